#include "app/assets.h"

#include "engine/base/platform.h"

#include <system_error>

using namespace base;

#ifndef TAVROAI_DATA_DIR
#error "TAVROAI_DATA_DIR must name the install data directory"
#endif
#ifndef TAVROAI_DATA_DIR_FROM_BIN
#error "TAVROAI_DATA_DIR_FROM_BIN must name the data directory relative to the executable's"
#endif

namespace fs = std::filesystem;

std::vector<fs::path> asset_dirs()
{
    std::vector<fs::path> dirs{fs::path()};
    if (fs::path exe_dir = executable_dir(); !exe_dir.empty()) {
        // The data directory is found from the executable, not from the prefix
        // the build was configured for: a package installs under /usr what a
        // build configured for /usr/local made.
        fs::path data_dir = (exe_dir / TAVROAI_DATA_DIR_FROM_BIN).lexically_normal();
        dirs.push_back(std::move(exe_dir));
        dirs.push_back(std::move(data_dir));
    } else {
        dirs.emplace_back(TAVROAI_DATA_DIR);
    }
    return dirs;
}

fs::path find_asset(std::string_view name, const std::vector<fs::path>& dirs)
{
    for (const fs::path& dir : dirs) {
        fs::path candidate = dir / name;
        std::error_code error;
        if (fs::is_regular_file(candidate, error))
            return candidate;
    }
    return fs::path(name);
}

fs::path asset_path(std::string_view name)
{
    return find_asset(name, asset_dirs());
}
