#pragma once
// One listening turn: calibrate to the room, wait for speech, record the
// phrase, have it transcribed while the microphone closes.
#include "engine/audio/energy_detector.h"
#include "engine/base/turn_stage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recognition {

// The recognizers' call (in the program, those TAVROAI_RECOGNIZER orders:
// recognizers.h): the text of a FLAC phrase, or nullopt when nothing
// intelligible was heard or every recognizer asked failed.
using Transcriber = std::function<std::optional<std::string>(const std::vector<unsigned char>& flac, int sample_rate)>;

// Fills its argument with the next whole buffer of samples.
using BufferReader = std::function<void(std::span<int16_t>)>;

// The program's listening values: 16 kHz, 1024-frame buffers.
inline constexpr audio::DetectorSettings listen_settings{};

// Feeds buffers from `read` through a fresh detector until it decides: the
// phrase samples, or nullopt when no speech began in time. No I/O of its own.
// `while_speaking`, if set, runs after each buffer that leaves the detector
// inside a phrase: from the one that starts speech to the last before the
// phrase is done (again after a discarded click). `once_calibrated`, if set,
// runs once, after the buffer that ends the calibration.
std::optional<std::vector<int16_t>> record_phrase(const BufferReader& read,
                                                  const audio::DetectorSettings& settings = listen_settings,
                                                  const std::function<void()>& while_speaking = {},
                                                  const std::function<void()>& once_calibrated = {});

// The phrase as FLAC, handed to `transcribe`; the text, printed as "YOU: "
// and the text, or "" when nothing was heard, transcription failed or the
// line could not be printed.
std::string transcribe_phrase(std::span<const int16_t> phrase, int sample_rate_hz, const Transcriber& transcribe,
                              const std::function<void(std::string_view)>& print_line);

// What one listening turn works with.
struct ListenRequest {
    // While true, the turn returns "" at once, with no device opened.
    const std::atomic<bool>& speaking;
    Transcriber transcribe;
    // Prints "YOU: " and the text heard.
    std::function<void(std::string_view)> print_line;
    // Optional: runs on the listening thread after each buffer of the phrase
    // being recorded (the services' connections are opened, and kept open, then).
    std::function<void()> while_speaking{};
    // Optional: told of calibrating once the microphone is open, of listening
    // once calibrated, and of heard once the phrase is recorded.
    base::StageReporter show_stage{};
    // The microphone by name (audio_devices.h); empty: the default one.
    std::string microphone{};
};

// The whole turn. Microphone failures throw MicrophoneError. The microphone
// stops capturing when the phrase ends; it is closed while the phrase is
// sent, and always before the transcription is used.
std::string listen(const ListenRequest& request);

}  // namespace recognition
