/*
 * Replaces a file by filling a temporary one beside the target and renaming it over the target.
 * PendingFile's constructor does the writing, commit does the rename, and the destructor removes
 * what was not committed. The FileIdentity taken after the write lets remove_if_same tell later
 * whether a path still holds that file. Temporary names carry the process id, which
 * remove_orphaned_temporary_files reads back to find what ended processes left behind.
 */
#include "engine/base/atomic_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

fs::path directory_of(const fs::path& target)
{
    // A bare name such as "a.txt" has an empty parent path, which opendir would not accept; "."
    // names the same directory.
    fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

std::string temporary_prefix(const fs::path& target)
{
    return "." + target.filename().string() + ".";
}

constexpr std::size_t random_digits = 8;

std::string temporary_name(const fs::path& target)
{
    static thread_local std::random_device random;
    char digits[random_digits + 1];
    // Padded with zeros, so 0x2a becomes 0000002a: temporary_file_owner refuses a name whose last
    // part is not exactly random_digits long.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    return temporary_prefix(target) + std::to_string(::getpid()) + "." + digits;
}

// The process id in a temporary name of `target`'s pattern; nullopt for any
// other name.
std::optional<pid_t> temporary_file_owner(std::string_view name, const fs::path& target)
{
    const std::string prefix = temporary_prefix(target);
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    // For the target notes.txt, ".notes.txt.4242.0a1b2c3d" has been cut to "4242.0a1b2c3d" here:
    // dot is 4, and 13 - 4 - 1 gives the 8 digits required.
    const std::size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != random_digits)
        return std::nullopt;
    for (char c : name.substr(dot + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dot, pid);
    // The number must fill everything before the dot. Zero and negative ids are refused because
    // kill takes them for process groups.
    if (error != std::errc() || end != name.data() + dot || pid <= 0)
        return std::nullopt;
    return pid;
}

FileIdentity identity_of(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool process_is_gone(pid_t pid)
{
    // Signal 0 delivers nothing and only tests for existence. A running process of another user
    // gives EPERM, so it does not count as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A name of random digits collides only with names planted on purpose; give
// up rather than loop for ever against such a planter.
constexpr int name_attempts = 100;

}  // namespace

PendingFile::PendingFile(const fs::path& target, std::string_view bytes) : target_(target)
{
    const fs::path dir = directory_of(target);
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < name_attempts; ++attempt) {
        temp_ = dir / temporary_name(target);
        // O_EXCL: the name is never a planted link or someone's file. Mode
        // 0666 lets the kernel apply the user's umask, as for any new file.
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        fail("cannot create a temporary file in " + dir.string(), errno);

    // A destructor does not run for an object whose constructor throws, so the temporary file is
    // removed here. errno is saved first because close and unlink may change it.
    auto abandon = [&](const std::string& what) {
        int error = errno;
        ::close(fd);
        ::unlink(temp_.c_str());
        fail(what, error);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            abandon("cannot write " + temp_.string());
        written += static_cast<std::size_t>(n);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        abandon("cannot write " + temp_.string());
    // Taken after the last write, when the size is final. A rename keeps the inode, size and
    // modification time, so the identity also fits the file under the target's name.
    identity_ = identity_of(st);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp_.c_str());
        fail("cannot write " + temp_.string(), error);
    }
}

PendingFile::~PendingFile()
{
    if (!committed_)
        ::unlink(temp_.c_str());
}

FileIdentity PendingFile::commit()
{
    committed_ = true;  // gone one way or the other
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        int error = errno;
        ::unlink(temp_.c_str());
        fail("cannot replace " + target_.string(), error);
    }
    return identity_;
}

FileIdentity write_file_atomically(const fs::path& target, std::string_view bytes)
{
    return PendingFile(target, bytes).commit();
}

bool remove_if_same(const fs::path& path, const FileIdentity& written)
{
    struct stat st {};
    // lstat describes a link itself, so a link at this path is not a regular file and is left
    // alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st) != written)
        return false;
    return ::unlink(path.c_str()) == 0;
}

int remove_orphaned_temporary_files(const fs::path& target)
{
    DIR* dir = ::opendir(directory_of(target).c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::optional<pid_t> owner = temporary_file_owner(entry->d_name, target);
        if (!owner || !process_is_gone(*owner))
            continue;
        // Looked at and removed by name within the directory: a link is
        // judged as a link, and unlinking one never touches what it points to.
        struct stat st {};
        // With min_orphan_age at 60 s, a file modified 59 s ago stays and one modified 60 s ago
        // may go. The count rises only when unlinkat succeeds.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && ::time(nullptr) - st.st_mtime >= min_orphan_age.count() &&
            ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace base
