#include "engine/voice/local_prosody.h"

#include "engine/base/network_text.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace voice {

namespace {

// espeak-ng's base pitch: 50 is the voice's own, each 50 up or down doubles
// or halves it, and 0 and 100 are the ends of its range.
constexpr int default_pitch = 50;
constexpr int lowest_pitch = 0;
constexpr int highest_pitch = 100;
constexpr double pitch_steps_per_octave = 50;
// The middle of espeak-ng's English voice, 82 to 118 Hz, that a change in
// hertz is taken against.
constexpr double reference_pitch_hz = 100;

// The number in "<sign><digits>[.<digits>]<unit>"; nullopt for anything else.
std::optional<double> signed_value(std::string_view text, std::string_view unit)
{
    if (text.size() <= unit.size() + 1 || !text.ends_with(unit) || (text[0] != '+' && text[0] != '-'))
        return std::nullopt;
    const std::string_view digits = text.substr(1, text.size() - 1 - unit.size());
    if (digits.empty() || !base::is_ascii_digit(digits[0]))
        return std::nullopt;  // no second sign, no "inf" or "nan"
    double value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
        return std::nullopt;
    return text[0] == '-' ? -value : value;
}

int rate_wpm(std::string_view rate)
{
    const std::optional<double> percent = signed_value(rate, "%");
    if (!percent)
        return espeakRATE_NORMAL;
    const double wpm = espeakRATE_NORMAL * (100 + *percent) / 100;  // exact for whole percentages
    return static_cast<int>(std::lround(std::clamp<double>(wpm, espeakRATE_MINIMUM, espeakRATE_MAXIMUM)));
}

int pitch_value(std::string_view pitch)
{
    const std::optional<double> change_hz = signed_value(pitch, "Hz");
    if (!change_hz)
        return default_pitch;
    const double ratio = (reference_pitch_hz + *change_hz) / reference_pitch_hz;
    if (ratio <= 0)
        return lowest_pitch;
    const double value = default_pitch + pitch_steps_per_octave * std::log2(ratio);
    return static_cast<int>(std::lround(std::clamp<double>(value, lowest_pitch, highest_pitch)));
}

}  // namespace

LocalProsody local_prosody(std::string_view rate, std::string_view pitch)
{
    return {rate_wpm(rate), pitch_value(pitch)};
}

}  // namespace voice
