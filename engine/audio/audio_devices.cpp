/*
 * Lists SDL's audio devices, matches a requested name against them and words the notice for a
 * request that matches nothing. device_to_open ties these together: it takes a fresh list, chooses
 * from it and falls back to the default device. Two locks guard separate state, one SDL's list and
 * one the last notices, and they are not held together.
 */
#include "engine/audio/audio_devices.h"

#include "engine/base/console.h"

#include <SDL2/SDL.h>

#include <mutex>

namespace audio {

using namespace base;

namespace {

// Serialises this program's calls into SDL's device list: a name SDL returns
// stays valid only until the next count of the list.
std::mutex device_list_mutex;

bool is_capture(AudioDeviceKind kind)
{
    return kind == AudioDeviceKind::microphone;
}

// The missing text last said, per kind: said again only once another text
// was asked or the device was found in between.
std::mutex said_mutex;
// Slot 0 is the microphone's and slot 1 the speaker's; read and written under said_mutex.
std::string said_missing[2];

std::string& last_said_missing(AudioDeviceKind kind)
{
    return said_missing[is_capture(kind) ? 0 : 1];
}

const char* kind_name(AudioDeviceKind kind)
{
    return is_capture(kind) ? "microphone" : "speaker";
}

}  // namespace

std::vector<std::string> list_audio_devices(AudioDeviceKind kind)
{
    std::lock_guard lock(device_list_mutex);
    std::vector<std::string> names;
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0)
        return names;
    const int count = SDL_GetNumAudioDevices(is_capture(kind) ? 1 : 0);
    // SDL may return -1 for the count, which runs no pass and gives an empty list.
    for (int index = 0; index < count; ++index)
        if (const char* name = SDL_GetAudioDeviceName(index, is_capture(kind) ? 1 : 0))
            names.emplace_back(name);
    return names;
}

std::optional<std::string> choose_device(const std::vector<std::string>& names, std::string_view asked)
{
    if (asked.empty())
        return std::nullopt;
    // A string_view need not end in a null character, which SDL's comparisons require.
    const std::string wanted(asked);
    // A full pass for equality comes first: with "USB Mic 2" listed before "USB Mic", asking for
    // "usb mic" gives the second.
    for (const std::string& name : names)
        if (SDL_strcasecmp(name.c_str(), wanted.c_str()) == 0)
            return name;
    for (const std::string& name : names)
        if (SDL_strcasestr(name.c_str(), wanted.c_str()))
            return name;
    return std::nullopt;
}

std::string missing_device_line(AudioDeviceKind kind, std::string_view asked, const std::vector<std::string>& names)
{
    std::string line = std::string("tavroai: no ") + kind_name(kind) + " is named like \"" + std::string(asked) +
                       "\"; the default " + kind_name(kind) + " is used. ";
    line += is_capture(kind) ? "Microphones:" : "Speakers:";
    if (names.empty())
        line += " none listed";
    for (size_t index = 0; index < names.size(); ++index)
        line += (index == 0 ? " \"" : ", \"") + names[index] + "\"";
    return line + ".";
}

std::string device_to_open(AudioDeviceKind kind, std::string_view asked)
{
    if (asked.empty())
        return "";
    const std::vector<std::string> names = list_audio_devices(kind);
    const std::optional<std::string> chosen = choose_device(names, asked);
    std::lock_guard lock(said_mutex);
    std::string& last = last_said_missing(kind);
    if (chosen) {
        // Forgetting the text lets the notice appear again if the device later disappears.
        last.clear();
        return *chosen;
    }
    // Compared exactly, so the same name in other letter case is reported anew.
    if (last != asked) {
        last = std::string(asked);
        diagnostic_line(missing_device_line(kind, asked, names));
    }
    return "";
}

}  // namespace audio
