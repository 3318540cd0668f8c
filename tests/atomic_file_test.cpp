// The voice file's writer: whole or nothing, never through a planted link,
// with the user's umask; removed only while still ours; the temporary files
// of ended processes removed at start-up.
#include "engine/base/atomic_file.h"
#include "tests/leftover_files.h"
#include "tests/voice_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace base;

using namespace voice_test;

// Each write must leave the target holding exactly the new data, whatever stood there before. The
// second write is far longer than the first, so a partial write or a leftover of the old text
// would show in the comparison.
TEST(AtomicFile, ReplacesAnExistingFileOrLinkAndLeavesNoTemporaryFile)
{
    TempDir dir;
    auto target = dir / "voice.mp3";
    write_file_atomically(target, "first");
    EXPECT_EQ(read_file(target), "first");
    write_file_atomically(target, std::string(100000, 'x'));
    EXPECT_EQ(read_file(target), std::string(100000, 'x'));

    auto victim = dir / "victim";
    write_file(victim, "keep");
    std::filesystem::remove(target);
    std::filesystem::create_symlink(victim, target);
    // The write has to replace the link itself. Had it opened the target by name, the data would
    // have gone through the link into the victim, which is why the victim's text is read back
    // first.
    write_file_atomically(target, "new");
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read_file(target), "new");
    // The two entries are the victim and the target, so a third would be a temporary file left by
    // one of the three writes.
    EXPECT_EQ(dir.entries(), 2u);
}

TEST(AtomicFile, WritesARelativeNameInTheWorkingDirectory)
{
    TempDir dir;
    auto old = std::filesystem::current_path();
    // The working directory belongs to the whole process, so the old one is put back right after
    // the write, before the result is checked and the temporary directory goes.
    std::filesystem::current_path(dir.path());
    write_file_atomically("voice.mp3", "data");
    std::filesystem::current_path(old);
    EXPECT_EQ(read_file(dir / "voice.mp3"), "data");
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, FailsWithItsReasonAndCreatesNothing)
{
    TempDir dir;
    EXPECT_THAT(failure_of([&] { write_file_atomically(dir / "missing" / "voice.mp3", "data"); }),
                testing::StartsWith("cannot create a temporary file in " + (dir / "missing").string() + ": "));
    std::filesystem::create_directory(dir / "voice.mp3");  // a directory cannot be replaced by a file
    EXPECT_THAT(failure_of([&] { write_file_atomically(dir / "voice.mp3", "data"); }),
                testing::StartsWith("cannot replace " + (dir / "voice.mp3").string() + ": "));
    // The one entry is the directory made above; the failed replacement has to take its own
    // temporary file away.
    EXPECT_EQ(dir.entries(), 1u) << "the temporary file is gone again";
}

TEST(AtomicFile, CreatesFilesWithTheUsersUmask)
{
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // The expected mode is 0666 with the umask's bits cleared: 027 takes write from the group and
    // everything from others, which gives 0640.
    for (const Case c : {Case{077, 0600}, Case{022, 0644}, Case{027, 0640}}) {
        TempDir dir;
        // umask can only be read by setting it, so the old value is kept from this call and
        // restored before the assertions, where an early return would leave it changed for later
        // tests.
        const mode_t previous = ::umask(c.umask);
        write_file_atomically(dir / "voice.mp3", "data");
        ::umask(previous);
        struct stat st {};
        ASSERT_EQ(::lstat((dir / "voice.mp3").c_str(), &st), 0);
        // The mask drops the file type bits from st_mode but keeps the set-user, set-group and
        // sticky bits, so one of those set by mistake fails too.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
    }
}

TEST(AtomicFile, RemovesTheFileOnlyWhileTheNameStillRefersToIt)
{
    TempDir dir;
    auto target = dir / "voice.mp3";
    const FileIdentity ours = write_file_atomically(target, "ours");
    const FileIdentity later = write_file_atomically(target, "theirs");  // another writer, same name
    EXPECT_NE(ours, later);
    EXPECT_FALSE(remove_if_same(target, ours));
    EXPECT_EQ(read_file(target), "theirs");

    // Planted the moment ours goes, a file may get our inode number again.
    for (int planted = 0; planted < 3; ++planted) {
        std::filesystem::remove(target);
        const FileIdentity ours_again = write_file_atomically(target, "ours");
        std::filesystem::remove(target);
        // Round 0 plants a FIFO, round 1 a file of four bytes like "ours", and round 2 one of six
        // bytes. An identity resting on the inode number alone, or on number and size, could take
        // the file of round 1 for ours.
        if (planted == 0)
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        else
            write_file(target, planted == 1 ? "them" : "theirs");  // same size, or not
        EXPECT_FALSE(remove_if_same(target, ours_again)) << planted;
        EXPECT_TRUE(std::filesystem::symlink_status(target).type() != std::filesystem::file_type::not_found);
    }

    std::filesystem::remove(target);
    const FileIdentity again = write_file_atomically(target, "ours again");
    EXPECT_TRUE(remove_if_same(target, again));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(remove_if_same(target, again)) << "gone already";
}

TEST(AtomicFile, ATemporaryFileLeftByAnEndedProcessIsRemovedAtTheNextStart)
{
    TempDir dir;
    auto target = dir / "voice.mp3";
    // A run that ended while writing: the child leaves without committing or
    // cleaning up, as a killed process would.
    const pid_t child = ::fork();
    // _exit runs no destructors, so the child's PendingFile stays on disk, uncommitted.
    if (child == 0) {
        PendingFile pending(target, "half a reply");
        ::_exit(0);
    }
    // Waiting also reaps the child. Until then it would remain as a zombie whose process number
    // still exists.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ASSERT_EQ(dir.entries(), 1u);
    const std::string left = std::filesystem::directory_iterator(dir.path())->path().filename().string();
    // The name carries the writer's process number, then eight lower-case hex digits, such as
    // .voice.mp3.4321.0a1b2c3d for process 4321. The start-up cleaning tests rely on this form.
    EXPECT_THAT(left, testing::MatchesRegex("\\.voice\\.mp3\\." + std::to_string(child) + "\\.[0-9a-f]{8}"));

    // An ended process number is not enough for removal; the file must also be old, so the first
    // call removes nothing and the second, after ageing, removes one.
    EXPECT_EQ(remove_orphaned_temporary_files(target), 0) << "as fresh as another computer's writer in a shared folder";
    ASSERT_TRUE(age_past_orphan_limit(dir / left));
    EXPECT_EQ(remove_orphaned_temporary_files(target), 1);
    EXPECT_EQ(dir.entries(), 0u);
}

TEST(AtomicFile, StartUpCleaningKeepsWhatIsNotAnEndedProcesssTemporaryFileOfOurs)
{
    TempDir dir;
    auto target = dir / "voice.mp3";
    const std::string ended = std::to_string(ended_process());
    const std::string orphan = ".voice.mp3." + ended + ".0123abcd";
    write_file(dir / orphan, "orphan");

    // Most of these names differ from a removable one in a single part: nine or seven digits,
    // upper-case digits, a missing dot, or a process number that is empty or has a letter before
    // it.
    std::vector<std::string> kept = {
        ".voice.mp3." + std::to_string(::getpid()) + ".0123abcd",  // a live process's
        ".voice.mp3." + std::to_string(::getppid()) + ".0123abcd",
        "voice.mp3",
        ".voice.mp3." + ended + ".0123abcde",  // not the pattern
        ".voice.mp3." + ended + ".0123ABCD",
        ".voice.mp3." + ended + ".0123abc",
        ".voice.mp3." + ended + "0123abcd",
        ".voice.mp3.x" + ended + ".0123abcd",
        ".voice.mp3..0123abcd",
        ".voice.mp3.XXXXXX",  // mkstemp's names of older versions carry no process
        ".other.mp3." + ended + ".0123abcd",
        "voice.mp3." + ended + ".0123abcd",
    };
    for (const std::string& name : kept)
        write_file(dir / name, "keep");
    const std::string fresh = ".voice.mp3." + ended + ".00000005";  // as another computer's live writer
    write_file(dir / fresh, "keep");

    // Of the pattern and the ended process, but no regular file of ours.
    auto victim = dir / "victim";
    write_file(victim, "keep");
    const std::string link = ".voice.mp3." + ended + ".00000001";
    std::filesystem::create_symlink(victim, dir / link);
    const std::string fifo = ".voice.mp3." + ended + ".00000002";
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
    const std::string directory = ".voice.mp3." + ended + ".00000003";
    std::filesystem::create_directory(dir / directory);
    kept.insert(kept.end(), {"victim", link, fifo, directory});
    // All of these are made old, so that age cannot be what saves them and each is kept for its
    // own reason.
    for (const std::string& name : kept)
        ASSERT_TRUE(age_past_orphan_limit(dir / name)) << name;
    ASSERT_TRUE(age_past_orphan_limit(dir / orphan));
    // Added only after the ageing loop, so this file stays recent, and its age alone keeps it.
    kept.push_back(fresh);
    if (::geteuid() == 0) {  // only root can give a file away
        const std::string foreign = ".voice.mp3." + ended + ".00000004";
        write_file(dir / foreign, "someone else's");
        ASSERT_EQ(::chown((dir / foreign).c_str(), 12345, 12345), 0);
        ASSERT_TRUE(age_past_orphan_limit(dir / foreign));
        kept.push_back(foreign);
    }

    // The count must be exactly one: the orphan is the only entry that has the pattern, an ended
    // process, enough age, the right type and our ownership.
    EXPECT_EQ(remove_orphaned_temporary_files(target), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / orphan));
    for (const std::string& name : kept)
        EXPECT_TRUE(std::filesystem::symlink_status(dir / name).type() != std::filesystem::file_type::not_found)
            << name;
    EXPECT_EQ(read_file(victim), "keep");
    // With the orphan gone, the directory holds just the kept names: 17, or 18 when root added the
    // foreign file.
    EXPECT_EQ(dir.entries(), kept.size());
}
