#pragma once
// The voice's player: SDL_mixer's one music slot. The audio output is
// opened once at start-up, elsewhere; this loads, plays and stops, and
// moves the output to another speaker when one is chosen.
#include <mutex>
#include <string>
#include <string_view>

struct _Mix_Music;  // SDL_mixer's, kept out of this header

namespace audio {


// What the bytes handed to the player hold: the online voice's MP3, or the
// local voice's WAV image.
enum class AudioFormat { mp3, wav };

// Opens the audio output for the whole run with the mixer's default rate,
// format and channels, and a 512-frame buffer (about 12 ms) so the voice
// does not wait long for the device once playback starts; on the speaker
// `asked_speaker` names (audio_devices.h), the default one when it is empty
// or names none. A named speaker that cannot be opened (another program
// holds it) is said on standard error and the default one is used: false
// then, so the choice is not tried again at every reply. Throws
// std::runtime_error naming what failed when no output can be opened.
bool open_audio_output(std::string_view asked_speaker = {});

class Player {
public:
    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player();

    // Loads `audio` from memory and starts playing it once; throws
    // std::runtime_error naming `name` with SDL_mixer's reason. Playing the
    // bytes in hand, never a file by name, nothing another program puts under
    // that name can be heard or block the load. Kept until unload().
    void play_once(std::string audio, std::string_view name, AudioFormat format = AudioFormat::mp3);

    // Before a play: releases what was loaded and, when `asked` names another
    // speaker than the one open (audio_devices.h; empty or missing: the
    // default one), closes the audio output and opens it there. Nothing
    // chosen and nothing changed: nothing happens. Throws std::runtime_error
    // when the output cannot be opened; the next call tries again.
    void use_speaker(std::string_view asked);

    bool playing() const;

    // Halts the music and releases it with its audio.
    void unload();

private:
    void release();  // under mutex_

    mutable std::mutex mutex_;
    _Mix_Music* music_ = nullptr;
    std::string audio_;  // what music_ decodes from, alive as long as it
};

// Silences the voice at once, from any thread (STOP and BACK call it on
// the UI thread while the worker polls the player); nothing playing: no-op.
// Never waits for a speaker being opened.
void stop_playback();

}  // namespace audio
