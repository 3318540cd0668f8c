/*
 * Makes a uniquely named folder with mkdtemp, counts what it holds on request and deletes the
 * whole tree when the owning object goes.
 */
#include "standins/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace standin {

TempDir::TempDir(const std::string& prefix)
{
    // Not fs::temp_directory_path(): its error would not say which folder failed.
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = (fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's, so the pattern must be a mutable string.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder like " + pattern + ": " +
                                 std::generic_category().message(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::size_t TempDir::entries() const
{
    // Counts direct children; what lies in subfolders is not added.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
}

}  // namespace standin
