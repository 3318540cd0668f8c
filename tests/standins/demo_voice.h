#pragma once
// MP3 speech made on the spot with espeak-ng and lame, for the voice
// stand-in's demo mode and its default audio.
#include <string>

namespace standin {

// The MP3 bytes of `text` spoken by espeak-ng (24 kHz, 48 kbit/s, mono);
// throws std::runtime_error when the tools fail.
std::string spoken_mp3(const std::string& text);

}  // namespace standin
