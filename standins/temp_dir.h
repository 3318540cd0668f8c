#pragma once
// A fresh private folder for a test, a bench or a stand-in's scratch files,
// removed with everything in it when this goes.
#include <cstddef>
#include <filesystem>
#include <string>

namespace standin {

class TempDir {
public:
    // Made by mkdtemp under $TMPDIR (else /tmp) as "<prefix>-XXXXXX", so a
    // folder a killed run left behind says whose it was. Throws
    // std::runtime_error when it cannot be made.
    explicit TempDir(const std::string& prefix = "tavroai-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // How many entries it holds now.
    std::size_t entries() const;

private:
    std::filesystem::path path_;
};

}  // namespace standin
