#include "engine/audio/microphone.h"

#include "engine/audio/audio_devices.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <string>

namespace audio {

namespace {

MicrophoneError sdl_failure(const std::string& what)
{
    return MicrophoneError(what + ": " + SDL_GetError());
}

}  // namespace

Microphone::Microphone(int sample_rate_hz, int buffer_frames, std::string_view asked)
    : capacity_samples_(static_cast<size_t>(sample_rate_hz) * 2)
{
    SDL_AudioSpec wanted{};
    wanted.freq = sample_rate_hz;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 1;
    wanted.samples = static_cast<Uint16>(buffer_frames);
    wanted.callback = &Microphone::on_audio;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    const std::string name = device_to_open(AudioDeviceKind::microphone, asked);
    // No allowed changes: SDL converts whatever the device does to this format.
    device_ = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 1, &wanted, &obtained, 0);
    if (device_ == 0)
        throw sdl_failure(name.empty() ? std::string("microphone could not be opened")
                                       : "microphone \"" + name + "\" could not be opened");
    SDL_PauseAudioDevice(device_, 0);
}

Microphone::~Microphone()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    has_room_.notify_all();  // release a callback waiting for room, or closing would wait for it forever
    SDL_CloseAudioDevice(device_);
}

void Microphone::stop_capture()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    has_room_.notify_all();  // pausing waits for a callback in progress: it must not wait for room
    SDL_PauseAudioDevice(device_, 1);
}

void SDLCALL Microphone::on_audio(void* self, Uint8* stream, int length_bytes)
{
    static_cast<Microphone*>(self)->take(reinterpret_cast<const int16_t*>(stream),
                                         static_cast<size_t>(length_bytes) / sizeof(int16_t));
}

// Runs on SDL's capture thread. When the queue is full it waits for the
// reader instead of dropping audio: a source faster than real time (a file
// standing in for the device) then loses nothing, while a real device that
// is not drained overruns in its own buffer, and overruns are ignored.
void Microphone::take(const int16_t* samples, size_t count)
{
    {
        std::unique_lock lock(mutex_);
        has_room_.wait(lock, [&] { return closing_ || queue_.empty() || queue_.size() + count <= capacity_samples_; });
        if (closing_)
            return;
        queue_.insert(queue_.end(), samples, samples + count);
    }
    has_audio_.notify_one();
}

void Microphone::read(std::span<int16_t> out)
{
    constexpr std::chrono::milliseconds poll{100};
    std::chrono::milliseconds quiet{0};
    std::unique_lock lock(mutex_);
    while (queue_.size() < out.size()) {
        // An unplugged device is marked stopped and then fed silence; SDL
        // records why on its own thread, so there is no error text to fetch.
        if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING)
            throw MicrophoneError("microphone stopped: the capture device was lost");
        const size_t before = queue_.size();
        has_audio_.wait_for(lock, poll);
        if (queue_.size() == before) {
            quiet += poll;
            if (quiet >= no_audio_timeout)
                throw MicrophoneError("microphone delivered no audio for " +
                                      std::to_string(no_audio_timeout.count() / 1000) + " s");
        } else {
            quiet = std::chrono::milliseconds{0};
        }
    }
    std::copy_n(queue_.begin(), out.size(), out.begin());
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(out.size()));
    lock.unlock();
    has_room_.notify_one();
}

}  // namespace audio
