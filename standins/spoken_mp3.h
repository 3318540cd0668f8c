#pragma once
// Speech as MP3, made on the spot with espeak-ng and lame: the voice
// stand-in's audio, its demo mode's answers and the tests' fixtures.
#include <string>

namespace standin {

// The MP3 bytes of `text` spoken by espeak-ng (24 kHz, 48 kbit/s, mono, as
// the service sends); throws std::runtime_error when the tools fail.
std::string spoken_mp3(const std::string& text);

}  // namespace standin
