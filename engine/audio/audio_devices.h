#pragma once
// Capture and playback devices by name, as SDL lists them, and the rule that
// picks one from a piece of its name (TAVROAI_MICROPHONE, TAVROAI_SPEAKER and
// the settings screen's selectors): device indices change from one boot to
// the next, names do not.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

enum class AudioDeviceKind { microphone, speaker };

// SDL's names of the devices of `kind`, in SDL's order; empty when SDL's
// audio subsystem is not initialised or lists none. Any thread: SDL's
// device list is read under one lock, and each name copied before another
// call can free it.
std::vector<std::string> list_audio_devices(AudioDeviceKind kind);

// The device `asked` names among `names`: one whose name equals it, else the
// first whose name contains it; both ignoring the case of ASCII letters.
// Equality comes first so that a name picked from a list opens that device,
// also where another name contains it. nullopt when `asked` is empty or no
// name holds it.
std::optional<std::string> choose_device(const std::vector<std::string>& names, std::string_view asked);

// The standard-error line for an `asked` that no name among `names` holds.
std::string missing_device_line(AudioDeviceKind kind, std::string_view asked, const std::vector<std::string>& names);

// The name to open for `asked` now, or "" for the default device (asked is
// empty, or names no device: then missing_device_line goes to standard
// error, once for each text asked in a row, as a device is opened for each
// listening turn).
std::string device_to_open(AudioDeviceKind kind, std::string_view asked);

}  // namespace audio
