/*
 * Runs one listening turn: samples go from the microphone through the energy detector until a
 * phrase ends, then as FLAC to the transcriber, and the text is printed and returned. An empty
 * string means there is nothing to answer, whether because speech output was on at the start, no
 * phrase came, or transcribing or printing failed. The callbacks run on the calling thread,
 * between reads.
 */
#include "engine/listen.h"

#include "engine/console.h"
#include "engine/flac_encoder.h"
#include "engine/microphone.h"
#include "engine/turn_marks.h"

#include <exception>
#include <memory>

std::optional<std::vector<int16_t>> record_phrase(const BufferReader& read, const DetectorSettings& settings,
                                                  const std::function<void()>& while_speaking,
                                                  const std::function<void()>& once_calibrated)
{
    EnergyDetector detector(settings);
    std::vector<int16_t> buffer(static_cast<size_t>(settings.buffer_frames));
    while (!detector.finished()) {
        read(buffer);
        // Read before feed(), which may change the state: comparing the two sides catches the one
        // buffer that ends calibration.
        const bool was_calibrating = detector.state() == DetectorState::calibrating;
        detector.feed(buffer);
        if (once_calibrated && was_calibrating && detector.state() != DetectorState::calibrating)
            once_calibrated();
        // Tested after feed(), so it runs for the buffer that opens the phrase but not for the one
        // that finishes it. A slow callback delays the next read.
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
    // Outside the try below: an encoder failure reaches the caller as an exception, not as
    // silence.
    const std::vector<unsigned char> flac = encode_flac(phrase, sample_rate_hz);
    std::optional<std::string> text;
    try {
        text = transcribe(flac, sample_rate_hz);
    } catch (const std::exception& e) {
        // A failed transcription counts as silence; the reason is only a diagnostic.
        diagnostic_line(std::string("transcription failed: ") + e.what());
    }
    // Reached both when the transcriber returned no text and when it threw.
    if (!text)
        return "";
    try {
        print_line("YOU: " + *text);
    } catch (...) {
        return "";
    }
    return *text;
}

std::string listen(const std::atomic<bool>& speaking, const Transcriber& transcribe,
                   const std::function<void(std::string_view)>& print_line,
                   const std::function<void()>& while_speaking, const StageReporter& show_stage,
                   std::string_view microphone_asked)
{
    // Checked only once: speech that starts later does not stop a recording under way.
    if (speaking.load())
        return "";
    auto report = [&show_stage](TurnStage stage) {
        if (show_stage)
            show_stage(stage);
    };
    // The device delivers in pieces shorter than the detector's buffer:
    // closing it waits for the piece under way, and that wait lies between
    // the end of the phrase and its transcription.
    constexpr int device_frames = 256;
    // Held by pointer so that it can be closed before this function ends.
    auto microphone = std::make_unique<Microphone>(listen_settings.sample_rate_hz, device_frames, microphone_asked);
    report(TurnStage::calibrating);
    std::optional<std::vector<int16_t>> phrase =
        record_phrase([&](std::span<int16_t> out) { microphone->read(out); }, listen_settings, while_speaking,
                      [&] { report(TurnStage::listening); });
    if (!phrase)
        return "";
    mark_turn(TurnMark::phrase_end);
    report(TurnStage::heard);
    microphone.reset();  // closed before the transcription, as the turn's order requires
    return transcribe_phrase(*phrase, listen_settings.sample_rate_hz, transcribe, print_line);
}
