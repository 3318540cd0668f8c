#pragma once
// Energy-based phrase detection on 16-bit mono buffers: calibrate to the room,
// wait for speech, record until a pause, keep some quiet at both ends. A plain
// value with no I/O, fed one buffer at a time, so synthetic signals can drive
// it in tests and any capture shell can sit in front of it.
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace audio {

struct DetectorSettings {
    int sample_rate_hz = 16000;
    int buffer_frames = 1024;
    double calibration_s = 1.0;          // ambient-noise calibration before listening
    double start_threshold = 300.0;      // energy threshold of a fresh detector
    double damping_per_s = 0.15;         // weight left to the old threshold after one second
    double target_ratio = 1.5;           // threshold target = ratio x buffer energy
    double start_timeout_s = 2.0;        // wait this long for speech to begin
    double pause_s = 2.0;                // quiet time that ends a phrase
    double non_speaking_s = 1.5;         // quiet audio kept before and after the phrase
    double min_phrase_s = 0.3;           // shorter bursts are clicks and are dropped
    double phrase_limit_s = 20.0;        // a phrase is cut after this long
};

enum class DetectorState { calibrating, waiting, in_phrase, phrase_done, timed_out };

// Integer-truncated RMS of the samples; 0 for no samples.
int buffer_energy(std::span<const int16_t> samples);

// One step of the adaptive threshold towards ratio x energy, for a buffer
// lasting `seconds_per_buffer`.
double updated_threshold(double threshold, int energy, double seconds_per_buffer,
                         double damping_per_s = 0.15, double target_ratio = 1.5);

class EnergyDetector {
public:
    explicit EnergyDetector(const DetectorSettings& settings = {});

    // Takes the next buffer (settings().buffer_frames samples) and says what
    // the detector wants next: more buffers while calibrating, waiting or in
    // a phrase; nothing more once the phrase is done or the wait timed out.
    // Feeding a finished detector throws std::logic_error.
    DetectorState feed(std::span<const int16_t> buffer);

    DetectorState state() const { return state_; }
    bool finished() const { return state_ == DetectorState::phrase_done || state_ == DetectorState::timed_out; }
    double threshold() const { return threshold_; }
    const DetectorSettings& settings() const { return settings_; }

    // Buffer counts derived from the settings (ceilings of time / buffer length).
    int pause_buffers() const { return pause_buffers_; }
    int keep_buffers() const { return keep_buffers_; }
    int min_phrase_buffers() const { return min_phrase_buffers_; }

    // Once the phrase is done: the buffers that make it up (pre-roll with the
    // buffer that started the speech, the speech, trailing quiet).
    const std::deque<std::vector<int16_t>>& phrase_buffers() const { return phrase_buffers_; }
    // The same, as one run of samples.
    std::vector<int16_t> phrase_samples() const;

private:
    void advance_clock();
    void on_waiting(std::vector<int16_t> buffer, int energy);
    void on_recording(std::vector<int16_t> buffer, int energy);
    void end_recording();
    void adapt(int energy);

    DetectorSettings settings_;
    double seconds_per_buffer_;
    int pause_buffers_, keep_buffers_, min_phrase_buffers_;
    DetectorState state_ = DetectorState::calibrating;
    double threshold_;
    double calibration_clock_s_ = 0;
    // One clock for the whole listening call, after calibration: a dropped
    // click does not restart the start-of-speech time-out.
    double clock_s_ = 0;
    double phrase_start_s_ = 0;
    int pause_count_ = 0;
    int phrase_count_ = 0;
    std::deque<std::vector<int16_t>> phrase_buffers_;
};

}  // namespace audio
