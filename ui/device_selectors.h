#pragma once
// The settings screen's microphone and speaker selectors: "default" first,
// then the devices the sound system lists at the moment the screen opens
// (a headset plugged in since then appears next time), with the device the
// current choice opens selected.
#include <QComboBox>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The names of the devices of one kind, as the sound system lists them now;
// the program passes SDL's list (engine/audio/audio_devices.h), tests their own.
using DeviceNames = std::function<std::vector<std::string>()>;

inline constexpr const char* default_device_item = "default";

// Puts "default" and `names` in `selector` and selects the device `asked`
// opens by the choosing rule, or "default" when it opens none.
void fill_device_selector(QComboBox& selector, const std::vector<std::string>& names, std::string_view asked);

// What the selected item asks for: "" for "default", else its device name.
std::string asked_by_selection(const QComboBox& selector);
