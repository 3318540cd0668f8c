// The voice file's writer: whole or nothing, never through a planted link.
#include "engine/atomic_file.h"
#include "tests/voice_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace voice_test;

TEST(AtomicFile, ReplacesAnExistingFileOrLinkAndLeavesNoTemporaryFile)
{
    ScratchDir dir;
    auto target = dir / "voice.mp3";
    write_file_atomically(target, "first");
    EXPECT_EQ(read_file(target), "first");
    write_file_atomically(target, std::string(100000, 'x'));
    EXPECT_EQ(read_file(target), std::string(100000, 'x'));

    auto victim = dir / "victim";
    write_file(victim, "keep");
    std::filesystem::remove(target);
    std::filesystem::create_symlink(victim, target);
    write_file_atomically(target, "new");
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(dir.entries(), 2u);
}

TEST(AtomicFile, WritesARelativeNameInTheWorkingDirectory)
{
    ScratchDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    write_file_atomically("voice.mp3", "data");
    std::filesystem::current_path(old);
    EXPECT_EQ(read_file(dir / "voice.mp3"), "data");
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, FailsWithItsReasonAndCreatesNothing)
{
    ScratchDir dir;
    EXPECT_THAT(failure_of([&] { write_file_atomically(dir / "missing" / "voice.mp3", "data"); }),
                testing::StartsWith("cannot create a temporary file in " + (dir / "missing").string() + ": "));
    std::filesystem::create_directory(dir / "voice.mp3");  // a directory cannot be replaced by a file
    EXPECT_THAT(failure_of([&] { write_file_atomically(dir / "voice.mp3", "data"); }),
                testing::StartsWith("cannot replace " + (dir / "voice.mp3").string() + ": "));
    EXPECT_EQ(dir.entries(), 1u) << "the temporary file is gone again";
}
