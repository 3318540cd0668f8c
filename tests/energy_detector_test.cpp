#include "engine/audio/energy_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

using namespace audio;

namespace {

using Buffer = std::vector<int16_t>;

// Low noise, different in every buffer so a phrase can be matched to the input.
Buffer quiet(unsigned seed, int amplitude = 30, int frames = 1024)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    Buffer b(static_cast<size_t>(frames));
    for (auto& s : b)
        s = static_cast<int16_t>(d(rng));
    return b;
}

// A loud tone standing in for speech.
Buffer loud(unsigned seed, int frames = 1024)
{
    Buffer b(static_cast<size_t>(frames));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<int16_t>(8000 * std::sin(0.06 * static_cast<double>(i + seed * frames)));
    return b;
}

// Feeds buffers and keeps the whole stream, so a test can say which stretch
// of the input the phrase must be.
struct Feeder {
    EnergyDetector detector;
    std::vector<Buffer> fed;

    explicit Feeder(const DetectorSettings& s = {}) : detector(s) {}

    DetectorState feed(const Buffer& b)
    {
        fed.push_back(b);
        return detector.feed(b);
    }
    // Quiet buffers until the detector leaves `state` (or `limit` are fed); how many were fed.
    int feed_quiet_while(DetectorState state, int limit = 10000)
    {
        int n = 0;
        while (detector.state() == state && n < limit) {
            feed(quiet(static_cast<unsigned>(fed.size())));
            ++n;
        }
        return n;
    }
    Buffer stream(size_t first, size_t end) const
    {
        Buffer out;
        for (size_t i = first; i < end; ++i)
            out.insert(out.end(), fed[i].begin(), fed[i].end());
        return out;
    }
};

TEST(BufferEnergy, IsTruncatedRms)
{
    struct Case {
        Buffer samples;
        int energy;
    };
    const Case cases[] = {
        {{}, 0},
        {{0, 0, 0}, 0},
        {{3, 4}, 3},                     // sqrt(12.5) = 3.54
        {{1, -1, 1, -1}, 1},
        {{1000, 0}, 707},                // sqrt(500000) = 707.1
        {{-32768, -32768}, 32768},       // no overflow at full scale
        {Buffer(1024, 300), 300},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buffer_energy(c.samples), c.energy) << "first sample of " << c.samples.size();
}

TEST(ThresholdUpdate, MovesTowardsRatioTimesEnergy)
{
    struct Case {
        double threshold;
        int energy;
        double spb;
        double expected;
    };
    const Case cases[] = {
        {300, 0, 1.0, 45.0},                  // one second leaves 15 % of the old value
        {300, 200, 1.0, 300.0},               // already at 1.5 x energy: stays
        {100, 1000, 0.064, 260.06797745},     // one 16 kHz buffer, damping 0.8857
        {300, 1000, 0.064 * 15, 1305.80910885},  // 15 such buffers at once
        {300, 300, 0.0, 300.0},               // a zero-length buffer changes nothing
    };
    for (const auto& c : cases)
        EXPECT_NEAR(updated_threshold(c.threshold, c.energy, c.spb), c.expected, 1e-6)
            << c.threshold << " " << c.energy << " " << c.spb;
}

// The buffer counts of the reference table, including where the float clock
// lands near an exact multiple of the buffer length.
TEST(EnergyDetector, BufferCountsPerRate)
{
    struct Case {
        int rate;
        int calibration, wait, max_phrase, pause_n, keep_n, phrase_n;
    };
    const Case cases[] = {
        {16000, 15, 31, 312, 32, 24, 5},
        {44100, 43, 86, 861, 87, 65, 13},
        {48000, 46, 93, 937, 94, 71, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        DetectorSettings s;
        s.sample_rate_hz = c.rate;
        EnergyDetector probe(s);
        EXPECT_EQ(probe.pause_buffers(), c.pause_n);
        EXPECT_EQ(probe.keep_buffers(), c.keep_n);
        EXPECT_EQ(probe.min_phrase_buffers(), c.phrase_n);

        Feeder silent(s);
        EXPECT_EQ(silent.feed_quiet_while(DetectorState::calibrating), c.calibration);
        EXPECT_EQ(silent.feed_quiet_while(DetectorState::waiting), c.wait);
        EXPECT_EQ(silent.detector.state(), DetectorState::timed_out);

        // Speech from the first waiting buffer on, never ending.
        Feeder endless(s);
        endless.feed_quiet_while(DetectorState::calibrating);
        unsigned loud_fed = 0;
        while (endless.feed(loud(loud_fed++)) == DetectorState::in_phrase) {
        }
        EXPECT_EQ(endless.detector.state(), DetectorState::phrase_done);
        EXPECT_EQ(loud_fed, 1u + c.max_phrase);  // the buffer that started it, then the phrase
    }
}

TEST(EnergyDetector, SilenceTimesOutAfterTheLastWaitBuffer)
{
    Feeder f;
    ASSERT_EQ(f.feed_quiet_while(DetectorState::calibrating), 15);
    for (int i = 1; i < 31; ++i)
        ASSERT_EQ(f.feed(quiet(100 + i)), DetectorState::waiting) << i;
    EXPECT_EQ(f.feed(quiet(200)), DetectorState::timed_out);
    EXPECT_TRUE(f.detector.finished());
    EXPECT_TRUE(f.detector.phrase_samples().empty());
    EXPECT_THROW(f.detector.feed(quiet(201)), std::logic_error);
}

// Speech counts only strictly above the threshold (300 with no calibration).
TEST(EnergyDetector, SpeechIsStrictlyAboveTheThreshold)
{
    DetectorSettings s;
    s.calibration_s = 0;
    EnergyDetector at(s);
    ASSERT_EQ(at.state(), DetectorState::waiting);
    EXPECT_EQ(at.feed(Buffer(1024, 300)), DetectorState::waiting);
    EnergyDetector above(s);
    EXPECT_EQ(above.feed(Buffer(1024, 301)), DetectorState::in_phrase);
}

// A phrase of `loud_after_trigger` + 1 loud buffers followed by quiet: below
// phrase_n it is a click, dropped; with the program's values the 2 s wait has
// run out by then, so the call times out at once.
TEST(EnergyDetector, ShortClickIsDroppedThenTimesOut)
{
    struct Case {
        int loud_after_trigger;
        DetectorState outcome;
    };
    for (const Case c : {Case{0, DetectorState::timed_out}, Case{4, DetectorState::timed_out},
                         Case{5, DetectorState::phrase_done}}) {
        SCOPED_TRACE(c.loud_after_trigger);
        Feeder f;
        f.feed_quiet_while(DetectorState::calibrating);
        f.feed_quiet_while(DetectorState::waiting, 3);
        ASSERT_EQ(f.feed(loud(0)), DetectorState::in_phrase);
        for (int i = 0; i < c.loud_after_trigger; ++i)
            ASSERT_EQ(f.feed(loud(static_cast<unsigned>(i + 1))), DetectorState::in_phrase);
        EXPECT_EQ(f.feed_quiet_while(DetectorState::in_phrase), 33);  // pause_n + 1 quiet buffers
        EXPECT_EQ(f.detector.state(), c.outcome);
    }
}

// With a longer time-out the wait resumes after a click, the clock still
// counting from the start, and the click is not part of the next phrase.
TEST(EnergyDetector, ClickKeepsTheClockRunningAndIsForgotten)
{
    DetectorSettings s;
    s.calibration_s = 0;
    s.start_timeout_s = 4.0;   // 62 buffers of waiting and recording in all
    s.pause_s = 0.5;           // pause_n 8
    s.non_speaking_s = 0.25;   // keep_n 4
    Feeder f(s);
    ASSERT_EQ(f.detector.pause_buffers(), 8);
    ASSERT_EQ(f.detector.keep_buffers(), 4);

    f.feed_quiet_while(DetectorState::waiting, 10);
    f.feed(loud(0));
    f.feed(loud(1));
    ASSERT_EQ(f.feed_quiet_while(DetectorState::in_phrase), 9);
    ASSERT_EQ(f.detector.state(), DetectorState::waiting);
    ASSERT_EQ(f.fed.size(), 21u);
    EXPECT_EQ(f.feed_quiet_while(DetectorState::waiting), 62 - 21);
    EXPECT_EQ(f.detector.state(), DetectorState::timed_out);

    // Same start, then a real phrase right after the click: its pre-roll
    // holds only buffers read after the click ended.
    Feeder g(s);
    g.feed_quiet_while(DetectorState::waiting, 10);
    g.feed(loud(0));
    g.feed(loud(1));
    g.feed_quiet_while(DetectorState::in_phrase);
    ASSERT_EQ(g.fed.size(), 21u);
    g.feed(quiet(500));
    for (unsigned i = 0; i < 8; ++i)
        g.feed(loud(10 + i));
    g.feed_quiet_while(DetectorState::in_phrase);
    ASSERT_EQ(g.detector.state(), DetectorState::phrase_done);
    // 1 quiet + 8 loud + 4 kept of the 9 trailing quiet buffers.
    EXPECT_EQ(g.detector.phrase_samples(), g.stream(21, 21 + 1 + 8 + 4));
}

// Speech, then a pause: pre-roll (at most keep_n buffers, the trigger
// included), the speech with its short inner gap, and keep_n quiet buffers.
TEST(EnergyDetector, PhraseKeepsItsMargins)
{
    struct Case {
        int quiet_before;
        int pre_roll_quiet;
    };
    for (const Case c : {Case{10, 10}, Case{28, 23}}) {
        SCOPED_TRACE(c.quiet_before);
        Feeder f;
        f.feed_quiet_while(DetectorState::calibrating);
        const size_t wait_start = f.fed.size();
        for (int i = 0; i < c.quiet_before; ++i)
            ASSERT_EQ(f.feed(quiet(1000 + i)), DetectorState::waiting);
        for (unsigned i = 0; i < 12; ++i)
            ASSERT_EQ(f.feed(loud(i)), DetectorState::in_phrase);
        for (unsigned i = 0; i < 20; ++i)  // a gap of 1.3 s does not end the phrase
            ASSERT_EQ(f.feed(quiet(2000 + i)), DetectorState::in_phrase);
        for (unsigned i = 0; i < 8; ++i)
            ASSERT_EQ(f.feed(loud(100 + i)), DetectorState::in_phrase);
        const size_t speech_end = f.fed.size();
        EXPECT_EQ(f.feed_quiet_while(DetectorState::in_phrase), 33);
        ASSERT_EQ(f.detector.state(), DetectorState::phrase_done);

        const size_t first = wait_start + static_cast<size_t>(c.quiet_before - c.pre_roll_quiet);
        EXPECT_EQ(f.detector.phrase_buffers().size(), static_cast<size_t>(c.pre_roll_quiet) + 12 + 20 + 8 + 24);
        EXPECT_EQ(f.detector.phrase_samples(), f.stream(first, speech_end + 24));
    }
}

TEST(EnergyDetector, EndlessSpeechIsCutAtThePhraseLimit)
{
    Feeder f;
    f.feed_quiet_while(DetectorState::calibrating);
    const size_t wait_start = f.fed.size();
    for (int i = 0; i < 5; ++i)
        f.feed(quiet(1000 + i));
    unsigned loud_fed = 0;
    while (f.feed(loud(loud_fed++)) == DetectorState::in_phrase) {
    }
    EXPECT_EQ(loud_fed, 1u + 312u);
    ASSERT_EQ(f.detector.state(), DetectorState::phrase_done);
    // Nothing quiet at the end to drop: 5 quiet, the trigger, 312 loud.
    EXPECT_EQ(f.detector.phrase_samples(), f.stream(wait_start, wait_start + 5 + 1 + 312));
}

// Room noise louder than the starting threshold: calibration lifts the
// threshold above it, so the same noise is then not taken for speech.
TEST(EnergyDetector, CalibrationOnLoudNoiseRaisesTheThreshold)
{
    const int amplitude = 1700;  // uniform noise: energy about 980
    const int noise_energy = buffer_energy(quiet(1, amplitude));
    ASSERT_GT(noise_energy, 900);

    Feeder f;
    int n = 0;
    while (f.detector.state() == DetectorState::calibrating)
        f.feed(quiet(static_cast<unsigned>(n++), amplitude));
    EXPECT_GT(f.detector.threshold(), noise_energy * 1.25);
    while (f.detector.state() == DetectorState::waiting)
        f.feed(quiet(static_cast<unsigned>(n++), amplitude));
    EXPECT_EQ(f.detector.state(), DetectorState::timed_out);

    // Without calibration the first noise buffer already counts as speech.
    DetectorSettings uncalibrated;
    uncalibrated.calibration_s = 0;
    EnergyDetector raw(uncalibrated);
    EXPECT_EQ(raw.feed(quiet(1, amplitude)), DetectorState::in_phrase);
}

// Quiet while waiting pulls the threshold down; during the phrase it stays put.
TEST(EnergyDetector, ThresholdAdaptsOnlyWhileWaiting)
{
    Feeder f;
    f.feed_quiet_while(DetectorState::calibrating);
    const double after_calibration = f.detector.threshold();
    f.feed(Buffer(1024, 0));
    EXPECT_LT(f.detector.threshold(), after_calibration);
    const double before_speech = f.detector.threshold();
    f.feed(loud(0));
    f.feed(loud(1));
    f.feed(Buffer(1024, 0));
    EXPECT_EQ(f.detector.state(), DetectorState::in_phrase);
    EXPECT_EQ(f.detector.threshold(), before_speech);
}

TEST(EnergyDetector, RejectsPauseShorterThanKeptQuiet)
{
    DetectorSettings s;
    s.pause_s = 1.0;
    s.non_speaking_s = 1.5;
    EXPECT_THROW(EnergyDetector{s}, std::invalid_argument);
}

}  // namespace
