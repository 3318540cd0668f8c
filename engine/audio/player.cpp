#include "engine/audio/player.h"

#include "engine/audio/audio_devices.h"
#include "engine/base/console.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <stdexcept>
#include <string>

namespace audio {

using namespace base;

namespace {

// The audio output as this program opened it. STOP's halt on the UI thread
// only tries the lock: while it is held the output is being reopened and
// nothing plays.
std::mutex output_mutex;
std::string output_device;    // the speaker's name; "" the default one, also before any opening
bool output_closed = false;  // a reopening failed: the next play tries again

// Under output_mutex. The mixer's default rate, format and channels, and a
// 512-frame buffer (about 12 ms) so the voice does not wait long for the
// device once playback starts; rate and channels may follow the device, as
// the mixer's default opening allows.
void open_output_on(const std::string& name)
{
    if (Mix_OpenAudioDevice(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 512,
                            name.empty() ? nullptr : name.c_str(),
                            SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE) != 0) {
        output_closed = true;
        throw std::runtime_error(name.empty() ? std::string("cannot open the audio output: ") + Mix_GetError()
                                              : "cannot open the speaker \"" + name + "\": " + Mix_GetError());
    }
    output_device = name;
    output_closed = false;
}

}  // namespace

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

void Player::use_speaker(std::string_view asked)
{
    std::lock_guard lock(mutex_);
    release();
    const std::string name = device_to_open(AudioDeviceKind::speaker, asked);
    std::lock_guard output_lock(output_mutex);
    if (name == output_device && !output_closed)
        return;
    if (!output_closed)
        Mix_CloseAudio();
    output_closed = true;
    open_output_on(name);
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
    // against the worker's polling and unloading. While the output is held,
    // a speaker is being opened (a device may take long to answer) and the
    // player has let go of its music: nothing plays to halt, and STOP must
    // not wait for the device.
    std::unique_lock lock(output_mutex, std::try_to_lock);
    if (lock.owns_lock())
        Mix_HaltMusic();
}

bool open_audio_output(std::string_view asked_speaker)
{
    // The program stops on SIGINT and SIGTERM like any other; SDL would turn
    // them into quit events that nothing reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        throw std::runtime_error(std::string("cannot open the audio output: SDL audio failed: ") + SDL_GetError());
    const std::string name = device_to_open(AudioDeviceKind::speaker, asked_speaker);
    std::lock_guard lock(output_mutex);
    try {
        open_output_on(name);
        return true;
    } catch (const std::runtime_error& failure) {
        if (name.empty())
            throw;
        diagnostic_line(std::string("tavroai: ") + failure.what() + "; the default speaker is used");
    }
    open_output_on("");
    return false;
}

}  // namespace audio
