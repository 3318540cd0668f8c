// Where the program finds its images: the working directory first, then the
// directory beside the executable, then the install data directory
// (share/tavroai beside the bin/ that holds the executable), so that a launch
// from a desktop menu (working directory: the home folder) still works.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// The directories searched, in order; the first is empty (the working directory).
std::vector<std::filesystem::path> asset_dirs();

// The first dir/name that is a regular file; the bare name when none is, so
// that an error names the file as the user knows it.
std::filesystem::path find_asset(std::string_view name, const std::vector<std::filesystem::path>& dirs);

// find_asset over asset_dirs().
std::filesystem::path asset_path(std::string_view name);
