#pragma once
// The local voice: espeak-ng in this process, for a reply the online voice
// could not speak. The library is loaded and started on the first use, not
// at start-up: most runs never need it, and the menu should cost nothing for
// it. espeak-ng keeps one global state, so every use is serialised.
#include "engine/voice/voice_client.h"

#include <chrono>
#include <string>

namespace voice {

// The most speech one reply is given: replies take a minute or two, and five
// minutes of samples already hold 13 MB. Longer speech ends there.
inline constexpr std::chrono::minutes max_local_speech{5};

// A WAV image (16-bit mono PCM) of `request.text` spoken in American English
// at the request's rate and pitch (local_prosody.h) and espeak-ng's own
// volume, whatever earlier replies held; the voice name is not used. Control
// characters are read as blanks, so the text cannot command espeak-ng.
// Empty when the text holds nothing to say. Throws std::runtime_error
// with one line starting "local voice failed: " when espeak-ng cannot be
// loaded or started (said each time; it is tried once per run) or fails.
// Safe to call from any thread.
std::string local_voice_wav(const VoiceRequest& request);

}  // namespace voice
