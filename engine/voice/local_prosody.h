#pragma once
// A personality's rate and pitch, written for the online voice ("+25%",
// "-5Hz"), as espeak-ng's speaking rate and base pitch for the local voice.
// Pure functions.
#include <string_view>

namespace voice {

struct LocalProsody {
    int rate_wpm;  // espeakRATE: words per minute, 80 to 450
    int pitch;     // espeakPITCH: 0 to 100, 50 the voice's own
};

// The rate is a signed percentage change of the voice's normal rate and
// scales espeak-ng's normal 175 words per minute alike: "+25%" is 219.
// The pitch is a signed change in hertz of a voice whose middle pitch is
// taken as 100 Hz (espeak-ng's English voice spans 82 to 118 Hz, its
// `pitch 82 118`); espeakPITCH multiplies the base pitch by 2^((p - 50) / 50),
// so the change becomes p = 50 + 50 * log2((100 + change) / 100): "-5Hz" is
// 46, "+100Hz" (twice the pitch) is 100. Both are rounded and clamped to
// espeak-ng's ranges; a value not in that form (sign, number, "%" or "Hz")
// leaves the default, 175 or 50.
LocalProsody local_prosody(std::string_view rate, std::string_view pitch);

}  // namespace voice
