/*
 * Turns text into MP3 bytes by having make_voice_mp3 write a file into a fresh temporary folder,
 * reading it back and removing the folder, whether that worked or threw.
 */
#include "tests/standins/demo_voice.h"

#include "tests/standins/voice_standin.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace standin {

std::string spoken_mp3(const std::string& text)
{
    // An empty TMPDIR counts as unset.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin-voice-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary directory for the voice");
    const std::filesystem::path dir = pattern;
    std::string mp3;
    try {
        make_voice_mp3(text, dir / "voice.mp3");
        std::ifstream in(dir / "voice.mp3", std::ios::binary);
        mp3.assign(std::istreambuf_iterator<char>(in), {});
    } catch (...) {
        std::filesystem::remove_all(dir);
        throw;
    }
    std::filesystem::remove_all(dir);
    return mp3;
}

}  // namespace standin
