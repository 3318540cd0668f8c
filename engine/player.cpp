#include "engine/player.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <stdexcept>
#include <string>

Player::~Player()
{
    unload();
}

void Player::play_once(const std::filesystem::path& file)
{
    std::lock_guard lock(mutex_);
    if (music_) {
        Mix_FreeMusic(music_);
        music_ = nullptr;
    }
    music_ = Mix_LoadMUS(file.c_str());
    if (!music_)
        throw std::runtime_error("cannot load " + file.string() + ": " + Mix_GetError());
    if (Mix_PlayMusic(music_, 1) != 0) {
        std::string reason = Mix_GetError();
        Mix_FreeMusic(music_);
        music_ = nullptr;
        throw std::runtime_error("cannot play " + file.string() + ": " + reason);
    }
}

bool Player::playing() const
{
    return Mix_PlayingMusic() != 0;
}

void Player::unload()
{
    std::lock_guard lock(mutex_);
    if (!music_)
        return;
    Mix_HaltMusic();
    Mix_FreeMusic(music_);  // closes the file
    music_ = nullptr;
}

void stop_playback()
{
    // SDL_mixer takes the audio device's lock itself, so this is safe
    // against the worker's polling and unloading.
    Mix_HaltMusic();
}

void open_audio_output()
{
    // The program stops on SIGINT and SIGTERM like any other; SDL would turn
    // them into quit events that nothing reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        throw std::runtime_error(std::string("cannot open the audio output: SDL audio failed: ") + SDL_GetError());
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 512) != 0)
        throw std::runtime_error(std::string("cannot open the audio output: ") + Mix_GetError());
}
