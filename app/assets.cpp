#include "app/assets.h"

#include <system_error>

#ifndef TAVROAI_DATA_DIR
#error "TAVROAI_DATA_DIR must name the install data directory"
#endif

namespace fs = std::filesystem;

namespace {

// Linux-only: the path of the running executable.
fs::path executable_dir()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

} // namespace

std::vector<fs::path> asset_dirs()
{
    std::vector<fs::path> dirs{fs::path()};
    if (fs::path exe_dir = executable_dir(); !exe_dir.empty())
        dirs.push_back(std::move(exe_dir));
    dirs.emplace_back(TAVROAI_DATA_DIR);
    return dirs;
}

fs::path find_asset(std::string_view name, const std::vector<fs::path>& dirs)
{
    for (const fs::path& dir : dirs) {
        fs::path candidate = dir / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return fs::path(name);
}

fs::path asset_path(std::string_view name)
{
    return find_asset(name, asset_dirs());
}
