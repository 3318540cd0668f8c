#include "engine/recognition/listen.h"

#include "engine/audio/flac_encoder.h"
#include "engine/audio/microphone.h"
#include "engine/base/console.h"
#include "engine/base/threads.h"
#include "engine/base/turn_marks.h"

#include <exception>
#include <memory>
#include <thread>

namespace recognition {

using namespace base;
using namespace audio;

namespace {

// Closes a stopped microphone on a thread of its own: closing waits for the
// device's piece under way (up to one device buffer), which then overlaps
// the encoding and the request instead of delaying them. wait(), or the
// destructor, returns once the device is closed.
class MicrophoneCloser {
public:
    explicit MicrophoneCloser(std::unique_ptr<Microphone> microphone) : microphone_(std::move(microphone))
    {
        closer_ = try_start_thread([this] { microphone_.reset(); });
        if (!closer_.joinable())
            microphone_.reset();  // no thread to spare: closed here, the request waits
    }
    ~MicrophoneCloser() { wait(); }
    MicrophoneCloser(const MicrophoneCloser&) = delete;
    MicrophoneCloser& operator=(const MicrophoneCloser&) = delete;

    void wait()
    {
        if (closer_.joinable())
            closer_.join();
    }

private:
    std::unique_ptr<Microphone> microphone_;
    std::thread closer_;
};

}  // namespace

std::optional<std::vector<int16_t>> record_phrase(const BufferReader& read, const DetectorSettings& settings,
                                                  const std::function<void()>& while_speaking,
                                                  const std::function<void()>& once_calibrated)
{
    EnergyDetector detector(settings);
    std::vector<int16_t> buffer(static_cast<size_t>(settings.buffer_frames));
    while (!detector.finished()) {
        read(buffer);
        const bool was_calibrating = detector.state() == DetectorState::calibrating;
        detector.feed(buffer);
        if (once_calibrated && was_calibrating && detector.state() != DetectorState::calibrating)
            once_calibrated();
        if (while_speaking && detector.state() == DetectorState::in_phrase)
            while_speaking();
    }
    if (detector.state() == DetectorState::timed_out)
        return std::nullopt;
    return detector.phrase_samples();
}

std::string transcribe_phrase(std::span<const int16_t> phrase, int sample_rate_hz, const Transcriber& transcribe,
                              const std::function<void(std::string_view)>& print_line)
{
    const std::vector<unsigned char> flac = encode_flac(phrase, sample_rate_hz);
    std::optional<std::string> text;
    try {
        text = transcribe(flac, sample_rate_hz);
    } catch (const std::exception& e) {
        // A failed transcription counts as silence; the reason is only a diagnostic.
        diagnostic_line(std::string("transcription failed: ") + e.what());
    }
    if (!text)
        return "";
    try {
        print_line("YOU: " + *text);
    } catch (...) {
        return "";
    }
    return *text;
}

std::string listen(const ListenRequest& request)
{
    if (request.speaking.load())
        return "";
    auto report = [&request](TurnStage stage) {
        if (request.show_stage)
            request.show_stage(stage);
    };
    // The device delivers in pieces shorter than the detector's buffer, so
    // a capture piece under way ends soon after the phrase does.
    constexpr int device_frames = 256;
    auto microphone = std::make_unique<Microphone>(listen_settings.sample_rate_hz, device_frames, request.microphone);
    report(TurnStage::calibrating);
    std::optional<std::vector<int16_t>> phrase =
        record_phrase([&](std::span<int16_t> out) { microphone->read(out); }, listen_settings, request.while_speaking,
                      [&] { report(TurnStage::listening); });
    if (!phrase)
        return "";
    mark_turn(TurnMark::phrase_end);
    microphone->stop_capture();
    report(TurnStage::heard);
    MicrophoneCloser closer(std::move(microphone));
    // The turn's order: the microphone is closed before the text is used.
    const Transcriber transcribe_then_close = [&](const std::vector<unsigned char>& flac, int rate) {
        struct WaitOnExit {
            MicrophoneCloser& closer;
            ~WaitOnExit() { closer.wait(); }
        } wait{closer};
        return request.transcribe(flac, rate);
    };
    return transcribe_phrase(*phrase, listen_settings.sample_rate_hz, transcribe_then_close, request.print_line);
}

}  // namespace recognition
