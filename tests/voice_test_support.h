#pragma once
// Helpers shared by the voice tests: scratch directories, the MP3 fixture
// and reading files back.
#include "tests/standins/voice_standin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

namespace voice_test {

// A fresh directory under the system's temporary directory, removed again.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavroai-voice-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch directory");
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    std::size_t entries() const
    {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(path_), std::filesystem::directory_iterator()));
    }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The spoken MP3 every test's stand-in answers with, made once per program.
inline const std::filesystem::path& voice_fixture()
{
    static ScratchDir dir;
    static std::filesystem::path mp3 = [] {
        auto path = dir / "fixture.mp3";
        standin::make_voice_mp3("Hello, this is the voice of the assistant speaking.", path);
        return path;
    }();
    return mp3;
}

// A stand-in answering with the fixture; with a certificate, over TLS.
inline standin::VoiceStandinOptions standin_options(std::filesystem::path cert_file = {},
                                                   std::filesystem::path key_file = {})
{
    standin::VoiceStandinOptions o;
    o.audio_file = voice_fixture();
    o.cert_file = std::move(cert_file);
    o.key_file = std::move(key_file);
    return o;
}

// The message of the std::runtime_error `action` throws; empty if none.
inline std::string failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

}  // namespace voice_test
