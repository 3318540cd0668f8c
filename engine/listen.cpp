#include "engine/listen.h"

#include "engine/flac_encoder.h"
#include "engine/microphone.h"
#include "engine/turn_marks.h"

#include <exception>
#include <iostream>

std::optional<std::vector<int16_t>> record_phrase(const BufferReader& read, const DetectorSettings& settings)
{
    EnergyDetector detector(settings);
    std::vector<int16_t> buffer(static_cast<size_t>(settings.buffer_frames));
    while (!detector.finished()) {
        read(buffer);
        detector.feed(buffer);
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
        std::cerr << "transcription failed: " << e.what() << '\n';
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

std::string listen(const std::atomic<bool>& speaking, const Transcriber& transcribe,
                   const std::function<void(std::string_view)>& print_line)
{
    if (speaking.load())
        return "";
    std::optional<std::vector<int16_t>> phrase;
    {
        // Open for this turn only, and closed before the (slow) transcription.
        Microphone microphone(listen_settings.sample_rate_hz, listen_settings.buffer_frames);
        phrase = record_phrase([&](std::span<int16_t> out) { microphone.read(out); });
        if (phrase)
            mark_turn(TurnMark::phrase_end);
    }
    if (!phrase)
        return "";
    return transcribe_phrase(*phrase, listen_settings.sample_rate_hz, transcribe, print_line);
}
