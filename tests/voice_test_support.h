#pragma once
// Helpers shared by the voice tests: temporary folders, the MP3 fixture,
// synthesis into a file and reading files back.
#include "engine/base/atomic_file.h"
#include "engine/voice/voice_client.h"
#include "standins/spoken_mp3.h"
#include "standins/temp_dir.h"
#include "standins/voice_standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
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

// `audio` written to `out`, which is replaced whole or left as it was; a
// failure to write is a "voice failed: " line, as the client's failures are.
inline void write_audio(const std::filesystem::path& out, const std::string& audio)
{
    try {
        base::write_file_atomically(out, audio);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("voice failed: ") + e.what());
    }
}

// One synthesis by `client`, or by a client of its own, written to `out`
// once the whole audio has arrived; on any failure `out` is left as it was.
inline void synthesize_to_file(voice::VoiceClient& client, const voice::VoiceRequest& request,
                               const std::filesystem::path& out)
{
    write_audio(out, client.synthesize(request));
}

inline void synthesize_to_file(const voice::VoiceSettings& settings, const voice::VoiceRequest& request,
                               const std::filesystem::path& out)
{
    write_audio(out, voice::synthesize(settings, request));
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
