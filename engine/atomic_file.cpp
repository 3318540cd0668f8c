/*
 * Creates a temporary file in the target's own directory, sets its mode, writes and closes it, and
 * only then renames it. A failure after creation removes the temporary file and throws with the
 * system's error text.
 */
#include "engine/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes)
{
    std::filesystem::path dir = target.parent_path();
    // A bare "notes.txt" has no parent path, so the current directory is used.
    if (dir.empty())
        dir = ".";
    // mkstemp opens with O_EXCL: the temporary name is never a planted link.
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        fail("cannot create a temporary file in " + dir.string(), errno);

    auto abandon = [&](const std::string& what) {
        // Saved first, because close and unlink may overwrite errno.
        int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        fail(what, error);
    };
    // mkstemp creates the file readable by its owner alone; fchmod sets 0644 whatever the umask.
    if (::fchmod(fd, 0644) != 0)
        abandon("cannot set the permissions of " + temp);
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write may take fewer bytes than asked, so each pass goes on from `written`.
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            abandon("cannot write " + temp);
        written += static_cast<std::size_t>(n);
    }
    // The descriptor must not be closed again after this, so abandon is not used here.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        fail("cannot write " + temp, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        fail("cannot replace " + target.string(), error);
    }
}
