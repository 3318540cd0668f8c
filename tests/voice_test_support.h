#pragma once
// Helpers shared by the voice tests: temporary folders, the MP3 fixture
// and reading files back.
#include "standins/spoken_mp3.h"
#include "standins/temp_dir.h"
#include "standins/voice_standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace voice_test {

using standin::TempDir;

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
inline const std::string& voice_fixture()
{
    static const std::string mp3 = standin::spoken_mp3("Hello, this is the voice of the assistant speaking.");
    return mp3;
}

// A stand-in answering with the fixture; with a certificate, over TLS.
inline standin::VoiceStandinOptions standin_options(std::filesystem::path cert_file = {},
                                                   std::filesystem::path key_file = {})
{
    standin::VoiceStandinOptions o;
    o.audio = voice_fixture();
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
