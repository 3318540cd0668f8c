#pragma once
// Files that appear whole or not at all, removed only while still ours.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace base {

// Which file a name referred to when we wrote it: a later file under the
// same name, someone else's, has another device or inode, or, when the
// system gave the freed inode number to it at once, another size or
// modification time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// `bytes` written whole to a fresh temporary file beside the target, not yet
// under the target's name. The temporary name is "." + the target's name +
// "." + this process's id + "." + 8 random hexadecimal digits, so that a
// later start can tell whose it was. Created with the user's umask, never
// through a planted link. Removed again unless committed.
class PendingFile {
public:
    // Throws std::runtime_error saying why, and leaves nothing behind.
    PendingFile(const std::filesystem::path& target, std::string_view bytes);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Renames the file over the target: readers never see a partial file,
    // and a link planted at the target is replaced, never written through.
    // Throws std::runtime_error saying why; the temporary file is gone then.
    FileIdentity commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    FileIdentity identity_;
    bool committed_ = false;
};

// Writes `bytes` under `target` through a PendingFile and returns what it wrote.
FileIdentity write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Removes `path` only while it is still the regular file `written` (looked
// at without following a link, just before the removal). True if removed.
bool remove_if_same(const std::filesystem::path& path, const FileIdentity& written);

// A temporary file lives for one write. Only an older one is taken for a
// leftover: in a folder several computers share (a home folder on a network
// file system) the process id in a name may be another machine's writer.
inline constexpr std::chrono::seconds min_orphan_age{60};

// Removes the temporary files of `target`'s PendingFiles whose process has
// ended: only names of that pattern, only regular files owned by this user
// and untouched for min_orphan_age, never following a link. Returns how many
// it removed.
int remove_orphaned_temporary_files(const std::filesystem::path& target);

}  // namespace base
