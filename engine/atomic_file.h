#pragma once
// Files that appear whole or not at all.
#include <filesystem>
#include <string_view>

// Writes `bytes` to a fresh temporary file beside `target` and renames it
// over `target`: readers never see a partial file, and a link planted at
// `target` is replaced, never written through. On failure nothing is left
// behind and std::runtime_error says why.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
