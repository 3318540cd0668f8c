#include "engine/player.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <stdexcept>
#include <string>

Player::~Player()
{
    unload();
}

void Player::play_once(std::string audio, std::string_view name, AudioFormat format)
{
    std::lock_guard lock(mutex_);
    release();
    audio_ = std::move(audio);
    // The mixer decodes as it plays, reading from audio_ until it is freed.
    SDL_RWops* source = SDL_RWFromConstMem(audio_.data(), static_cast<int>(audio_.size()));
    // Frees `source` with the music, or at once on failure.
    if (source)
        music_ = Mix_LoadMUSType_RW(source, format == AudioFormat::wav ? MUS_WAV : MUS_MP3, 1);
    if (!music_) {
        std::string reason = Mix_GetError();  // SDL's error, whichever of the two failed
        release();
        throw std::runtime_error("cannot load " + std::string(name) + ": " + reason);
    }
    if (Mix_PlayMusic(music_, 1) != 0) {
        std::string reason = Mix_GetError();
        release();
        throw std::runtime_error("cannot play " + std::string(name) + ": " + reason);
    }
}

bool Player::playing() const
{
    return Mix_PlayingMusic() != 0;
}

void Player::unload()
{
    std::lock_guard lock(mutex_);
    if (music_)
        Mix_HaltMusic();
    release();
}

void Player::release()
{
    if (music_)
        Mix_FreeMusic(music_);  // halts it if it plays
    music_ = nullptr;
    std::string().swap(audio_);  // its memory too, not just its length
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
