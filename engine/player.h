#pragma once
// The voice file's player: SDL_mixer's one music slot. The audio output is
// opened once at start-up, elsewhere; this only loads, plays and stops.
#include <filesystem>
#include <mutex>

struct _Mix_Music;

// Opens the audio output for the whole run with the mixer's default rate,
// format and channels, and a 512-frame buffer (about 12 ms) so the voice
// does not wait long for the device once playback starts. Throws
// std::runtime_error naming what failed.
void open_audio_output();

class Player {
public:
    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player();

    // Loads `file` and starts playing it once; throws std::runtime_error
    // with SDL_mixer's reason. The file stays open until unload().
    void play_once(const std::filesystem::path& file);

    bool playing() const;

    // Halts the music and releases the loaded file, so it can be deleted.
    void unload();

private:
    mutable std::mutex mutex_;
    _Mix_Music* music_ = nullptr;
};

// Silences the voice at once, from any thread (STOP and BACK call it on
// the UI thread while the worker polls the player); nothing playing: no-op.
void stop_playback();
