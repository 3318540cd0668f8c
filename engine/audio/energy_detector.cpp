/*
 * Turns a stream of sample buffers into one phrase by comparing each buffer's energy with a
 * threshold that follows the room's noise. feed measures the buffer and passes it to the step for
 * the current state; that step updates the threshold or the counts and then moves the clock for
 * the buffer to come. The clock can itself change the state, on a time-out or at the phrase limit.
 * A phrase that proves too short sends the detector back to waiting, while phrase_done and
 * timed_out are final.
 */
#include "engine/audio/energy_detector.h"

#include <cmath>
#include <stdexcept>

namespace audio {

int buffer_energy(std::span<const int16_t> samples)
{
    if (samples.empty())
        return 0;
    // 64 bits, since a single square can reach 2^30 and two of those overflow an int.
    int64_t sum_squares = 0;
    for (int16_t s : samples)
        sum_squares += int64_t{s} * s;
    // The fraction is cut off: samples 3 and 4 give sqrt(12.5) = 3.5, so 3.
    return static_cast<int>(std::sqrt(static_cast<double>(sum_squares) / static_cast<double>(samples.size())));
}

double updated_threshold(double threshold, int energy, double seconds_per_buffer, double damping_per_s,
                         double target_ratio)
{
    // Scales the per-second weight to one buffer, so adaptation doesn't depend on buffer length.
    // At 0.15 and 0.064 s it is about 0.886: threshold 300 and energy 100 (target 150) give about
    // 283.
    const double damping = std::pow(damping_per_s, seconds_per_buffer);
    return threshold * damping + (target_ratio * energy) * (1 - damping);
}

namespace {

int buffers_for(double seconds, double seconds_per_buffer)
{
    // Rounded up: with 1024 frames at 16000 Hz (0.064 s), a 2 s pause is 31.25, so 32 buffers, 1.5
    // s of kept quiet is 24 and a 0.3 s phrase is 5.
    return static_cast<int>(std::ceil(seconds / seconds_per_buffer));
}

}  // namespace

EnergyDetector::EnergyDetector(const DetectorSettings& settings)
    : settings_(settings),
      seconds_per_buffer_(static_cast<double>(settings.buffer_frames) / settings.sample_rate_hz),
      pause_buffers_(buffers_for(settings.pause_s, seconds_per_buffer_)),
      keep_buffers_(buffers_for(settings.non_speaking_s, seconds_per_buffer_)),
      min_phrase_buffers_(buffers_for(settings.min_phrase_s, seconds_per_buffer_)),
      threshold_(settings.start_threshold)
{
    if (settings.sample_rate_hz <= 0 || settings.buffer_frames <= 0)
        throw std::invalid_argument("detector needs a positive sample rate and buffer size");
    // end_recording keeps its trailing quiet out of the pause, so the pause must not be shorter
    // than the quiet to keep.
    if (settings.pause_s < settings.non_speaking_s || settings.non_speaking_s < 0)
        throw std::invalid_argument("detector needs pause >= non-speaking duration >= 0");
    // Counts the first buffer before it is fed.
    advance_clock();
}

// The clock moves before each read and is compared while still a float sum,
// so the buffer counts match a reader that checks "elapsed > limit" first.
void EnergyDetector::advance_clock()
{
    switch (state_) {
    case DetectorState::calibrating:
        calibration_clock_s_ += seconds_per_buffer_;
        if (calibration_clock_s_ > settings_.calibration_s) {
            state_ = DetectorState::waiting;
            // The buffer that would overrun calibration is the first one of the wait, so it is
            // charged to that clock. By default 15 buffers calibrate, as 16 * 0.064 s exceeds 1 s.
            advance_clock();
        }
        return;
    case DetectorState::waiting:
        clock_s_ += seconds_per_buffer_;
        // A limit of 0 or less turns the time-out off; the phrase limit below works the same way.
        if (settings_.start_timeout_s > 0 && clock_s_ > settings_.start_timeout_s) {
            state_ = DetectorState::timed_out;
            phrase_buffers_.clear();
        }
        return;
    case DetectorState::in_phrase:
        clock_s_ += seconds_per_buffer_;
        if (settings_.phrase_limit_s > 0 && clock_s_ - phrase_start_s_ > settings_.phrase_limit_s)
            end_recording();
        return;
    case DetectorState::phrase_done:
    case DetectorState::timed_out:
        return;
    }
}

DetectorState EnergyDetector::feed(std::span<const int16_t> buffer)
{
    const int energy = buffer_energy(buffer);
    switch (state_) {
    case DetectorState::calibrating:
        // Calibration adapts on every buffer, loud or not.
        adapt(energy);
        advance_clock();
        break;
    case DetectorState::waiting:
        on_waiting({buffer.begin(), buffer.end()}, energy);
        break;
    case DetectorState::in_phrase:
        on_recording({buffer.begin(), buffer.end()}, energy);
        break;
    case DetectorState::phrase_done:
    case DetectorState::timed_out:
        throw std::logic_error("energy detector fed after it finished");
    }
    return state_;
}

void EnergyDetector::on_waiting(std::vector<int16_t> buffer, int energy)
{
    // A sliding window of the latest keep_buffers_ buffers, so the quiet just before speech is at
    // hand when it starts.
    phrase_buffers_.push_back(std::move(buffer));
    if (static_cast<int>(phrase_buffers_.size()) > keep_buffers_)
        phrase_buffers_.pop_front();
    if (energy > threshold_) {
        state_ = DetectorState::in_phrase;
        phrase_start_s_ = clock_s_;
        // The buffer that starts the phrase is kept but not counted; phrase_count_ begins with the
        // next one.
        pause_count_ = 0;
        phrase_count_ = 0;
    } else {
        adapt(energy);
    }
    advance_clock();
}

// The threshold stays put during the phrase: adapting to steady speech would
// make it count as quiet after well under a second and cut phrases short.
void EnergyDetector::on_recording(std::vector<int16_t> buffer, int energy)
{
    phrase_buffers_.push_back(std::move(buffer));
    ++phrase_count_;
    // One loud buffer starts the pause over. The phrase ends when the count passes pause_buffers_,
    // by default on the 33rd quiet buffer in a row.
    pause_count_ = energy > threshold_ ? 0 : pause_count_ + 1;
    if (pause_count_ > pause_buffers_)
        end_recording();
    else
        advance_clock();
}

void EnergyDetector::end_recording()
{
    // The quiet at the end doesn't count towards the minimum length: 40 buffers with 33 quiet ones
    // at the end leave 7, enough for the default of 5.
    phrase_count_ -= pause_count_;
    if (phrase_count_ < min_phrase_buffers_) {
        // A click: forget it and wait again, the time-out still counting from the start.
        phrase_buffers_.clear();
        state_ = DetectorState::waiting;
        advance_clock();
        return;
    }
    // Drops the quiet beyond what is kept: 33 - 24 = 9 buffers. When the phrase limit cuts in
    // during speech, the difference is negative and nothing is dropped.
    for (int i = 0; i < pause_count_ - keep_buffers_; ++i)
        phrase_buffers_.pop_back();
    state_ = DetectorState::phrase_done;
}

void EnergyDetector::adapt(int energy)
{
    threshold_ =
        updated_threshold(threshold_, energy, seconds_per_buffer_, settings_.damping_per_s, settings_.target_ratio);
}

std::vector<int16_t> EnergyDetector::phrase_samples() const
{
    size_t total = 0;
    for (const auto& f : phrase_buffers_)
        total += f.size();
    std::vector<int16_t> out;
    out.reserve(total);
    for (const auto& f : phrase_buffers_)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

}  // namespace audio
