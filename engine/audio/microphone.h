#pragma once
// A capture device for one listening turn: opened on construction,
// closed on destruction, read a whole buffer at a time. SDL's audio subsystem
// must already be initialised (the program does it at start-up). Open it on
// the thread that listens; the buffers never pass through the UI.
#include <SDL2/SDL_audio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>

namespace audio {

// A failure to open or read the microphone; what() is its console line.
struct MicrophoneError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Microphone {
public:
    // 16-bit mono at `sample_rate_hz`; SDL converts if the device differs.
    // The device is the one `asked` names (audio_devices.h), the default one
    // when it is empty or names none. Throws MicrophoneError naming SDL's
    // error when the device cannot be opened.
    Microphone(int sample_rate_hz, int buffer_frames, std::string_view asked = {});
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // Fills `out` completely, waiting for the device as long as needed.
    // Throws MicrophoneError if the device stops or goes silent for good.
    void read(std::span<int16_t> out);

    // Stops taking audio at once: nothing captured from now on reaches
    // read(). Closing (the destructor) still waits for the device's piece
    // under way, so it can run later or on another thread.
    void stop_capture();

    // How long read() waits for any audio before it gives the device up.
    static constexpr std::chrono::milliseconds no_audio_timeout{5000};

private:
    static void SDLCALL on_audio(void* self, Uint8* stream, int length_bytes);
    void take(const int16_t* samples, size_t count);

    std::mutex mutex_;
    std::condition_variable has_audio_;
    std::condition_variable has_room_;
    std::deque<int16_t> queue_;
    size_t capacity_samples_;
    bool closing_ = false;
    SDL_AudioDeviceID device_ = 0;
};

}  // namespace audio
