// `speak` end to end through SDL's disk audio driver: the reply is heard in
// the personality's voice, STOP silences it at once, the voice file is
// unloaded before it is deleted, and failures follow the speaking rules. What
// is heard is what synthesis gave, whatever lies under the file's name.
#include "engine/base/network_text.h"
#include "engine/conversation.h"
#include "engine/speech.h"
#include "engine/voice/local_voice.h"
#include "tests/voice_test_support.h"
#include "tests/wait_until.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace base;
using namespace net;
using namespace audio;
using namespace chat;
using namespace voice;

using standin::VoiceStandin;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace voice_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Works out to 480 frames at 24000 Hz and 882 at 44100, so curves taken at different rates can be
// compared window by window.
constexpr int frames_per_window_at(int rate) { return rate / 50; }  // 20 ms loudness windows

// The audio device's output file, read back as loudness per 20 ms.
struct AudioOutput {
    // Raw samples with no header, so a byte offset divided by the frame size is a frame number.
    std::filesystem::path file;
    int rate = 0;
    int channels = 0;

    // Two bytes per sample holds because SetUpTestSuite insists on a 16-bit format; stereo gives
    // 4.
    std::size_t bytes_per_frame() const { return 2u * static_cast<std::size_t>(channels); }
    // The frame the device will write next.
    std::size_t position() const { return std::filesystem::file_size(file) / bytes_per_frame(); }

    std::vector<double> loudness(std::size_t from_frame, std::size_t to_frame) const
    {
        std::string raw = read_file(file);
        // The file may end before the frame asked for, so the range is cut to the whole frames
        // that were read; this keeps the memcpy below inside the buffer.
        to_frame = std::min(to_frame, raw.size() / bytes_per_frame());
        std::vector<double> windows;
        const std::size_t window = static_cast<std::size_t>(frames_per_window_at(rate));
        // A last, partial window is dropped: at 44100 Hz a range of 2000 frames gives two windows
        // of 882 and leaves 236 frames out.
        for (std::size_t start = from_frame; start + window <= to_frame; start += window) {
            double sum = 0;
            for (std::size_t f = start; f < start + window; ++f) {
                // Averaging the channels makes a stereo device comparable with the one-channel
                // reference.
                double mono = 0;
                for (int c = 0; c < channels; ++c) {
                    std::int16_t s;
                    // memcpy, since the offset in a char buffer need not be aligned for a 16-bit
                    // read. The bytes are taken in host order, which matches AUDIO_S16LSB on a
                    // little-endian machine.
                    std::memcpy(&s, raw.data() + f * bytes_per_frame() + 2 * static_cast<std::size_t>(c), 2);
                    mono += s;
                }
                mono /= channels;
                sum += mono * mono;
            }
            windows.push_back(std::sqrt(sum / static_cast<double>(window)));
        }
        return windows;
    }
};

// The fixture decoded by another decoder (lame), as loudness per 20 ms.
std::vector<double> reference_loudness()
{
    TempDir dir;
    auto mp3 = dir / "fixture.mp3", wav = dir / "reference.wav";
    write_file(mp3, voice_fixture());
    // A second decoder gives the expected curve independently of the one under test; lame must be
    // on the path.
    std::string command = "lame --decode --quiet '" + mp3.string() + "' '" + wav.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("lame could not decode the fixture");
    std::string data = read_file(wav);
    std::size_t at = data.find("data");
    if (at == std::string::npos)
        throw std::runtime_error("no data chunk in the decoded fixture");
    // Skips the chunk's 4-byte name and 4-byte length to reach the first sample.
    const char* samples = data.data() + at + 8;
    // The rest of the file counts as samples, two bytes each; the chunk's own length field is not
    // read.
    std::size_t count = (data.size() - at - 8) / 2;
    // The rate is fixed and the samples are read as one channel, so the fixture has to be 24000 Hz
    // mono for these windows to last 20 ms.
    const std::size_t window = static_cast<std::size_t>(frames_per_window_at(24000));
    std::vector<double> windows;
    for (std::size_t start = 0; start + window <= count; start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            std::int16_t s;
            std::memcpy(&s, samples + 2 * i, 2);
            sum += double(s) * s;
        }
        windows.push_back(std::sqrt(sum / static_cast<double>(window)));
    }
    return windows;
}

// About 56 dB below full scale: low enough to catch speech, high enough to pass over faint decoder
// noise.
constexpr double silence_level = 50;  // RMS of 16-bit samples

// Returns the size of the curve when nothing is loud, which callers can use as a start index that
// leaves no windows.
std::size_t first_loud(const std::vector<double>& w)
{
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i] > silence_level)
            return i;
    return w.size();
}

// Each window lasts 20 ms, so a count of 50 stands for one second of sound.
std::size_t loud_windows(const std::vector<double>& w)
{
    return static_cast<std::size_t>(std::count_if(w.begin(), w.end(), [](double v) { return v > silence_level; }));
}

// Pearson correlation of the two loudness curves, each from its first loud
// window, at the best small shift.
double similarity(const std::vector<double>& heard, const std::vector<double>& expected)
{
    // Starting both curves at their first loud window takes out the silence before the voice,
    // whose length differs between the device's output and the reference.
    std::size_t a0 = first_loud(heard), b0 = first_loud(expected);
    double best = -1;
    // Window borders need not fall on the same spot of the voice in both curves, so up to five
    // windows (100 ms) either way are tried and the best fit counts.
    for (int shift = -5; shift <= 5; ++shift) {
        long start_a = static_cast<long>(a0) + shift;
        if (start_a < 0)
            continue;
        // The overlap of what is left of both curves. The inner min stops the unsigned subtraction
        // from wrapping when the start lies past the end. With 100 windows heard from 12 and 90
        // expected from 3, n is min(88, 87) = 87.
        std::size_t n = std::min(heard.size() - std::min(heard.size(), std::size_t(start_a)), expected.size() - b0);
        // So short an overlap could match by chance. It also settles silence: when nothing heard
        // is loud, at most five windows overlap, each shift is skipped and the result stays -1.
        if (n < 10)
            continue;
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double a = heard[std::size_t(start_a) + i], b = expected[b0 + i];
            sa += a;
            sb += b;
            saa += a * a;
            sbb += b * b;
            sab += a * b;
        }
        // Both this and `var` lack the division by n, which cancels in the quotient. For a = 1, 3
        // and b = 2, 6: cov = 20 - 4 * 8 / 2 = 4 and var = sqrt(2 * 8) = 4, a correlation of 1.
        double cov = sab - sa * sb / double(n);
        double var = std::sqrt((saa - sa * sa / double(n)) * (sbb - sb * sb / double(n)));
        // A flat curve has no variance and would divide by zero, so it counts as 0. A NaN from
        // rounding below zero fails the comparison too.
        best = std::max(best, var > 0 ? cov / var : 0);
    }
    return best;
}

// An MP3 of silence: another program's reply, told apart from ours by it.
std::string silent_mp3(int seconds)
{
    TempDir dir;
    const std::string wav = (dir / "silence.wav").string(), mp3 = (dir / "silence.mp3").string();
    // The && carries a failure of either tool into the exit status tested below.
    const std::string command = "sox -n -r 24000 -c 1 '" + wav + "' trim 0 " + std::to_string(seconds) +
                                " && lame --quiet '" + wav + "' '" + mp3 + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("sox and lame could not make a silent MP3");
    return read_file(mp3);
}

// Whether this process holds a descriptor open on a file of this name.
bool holds_file_open(const std::string& name)
{
    // Linux lists a process's open descriptors here as links to their files.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Another thread may close a descriptor between the listing and this read; the error code
        // turns that into a skipped entry instead of an exception.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        // A substring match, because the link holds the full path and gains a " (deleted)" suffix
        // once the file is unlinked. An open file is therefore still found after its deletion.
        if (!ec && target.string().find(name) != std::string::npos)
            return true;
    }
    return false;
}

class SpeechTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        output_dir_ = new TempDir;
        output_.file = *output_dir_ / "speaker.raw";
        // SDL reads both variables when it opens its audio, so they must be set before SDL_Init.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", output_.file.c_str(), 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
        ASSERT_EQ(Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 1024), 0)
            << Mix_GetError();
        Uint16 format = 0;
        // The device may differ from what was asked for. The loudness sums use the rate and
        // channels it really has.
        Mix_QuerySpec(&output_.rate, &format, &output_.channels);
        ASSERT_EQ(format, AUDIO_S16LSB);
    }

    static void TearDownTestSuite()
    {
        // The device is closed before its folder goes, so that nothing is still writing to the
        // output file.
        Mix_CloseAudio();
        SDL_Quit();
        delete output_dir_;
    }

    // `speak` writes "voice.mp3" in the working directory: make that ours.
    void SetUp() override
    {
        // The working directory belongs to the whole process. It is remembered before the change
        // and put back in TearDown, which runs before `work_` is destroyed. A test must join its
        // threads by then, as they use "voice.mp3" by relative name.
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.path());
        set_voice_clock_skew_s(0);
    }
    void TearDown() override { std::filesystem::current_path(old_dir_); }

    // The real client, aimed at the stand-in.
    std::function<std::string(const VoiceRequest&)> real_synthesis()
    {
        VoiceSettings settings = voice_settings(settings_from_environment());
        settings.url = standin_.url();
        return [settings](const VoiceRequest& r) { return synthesize(settings, r); };
    }

    void wait_until_playing() { ASSERT_TRUE(wait_until([&] { return player_.playing(); }, 10s)); }

    // What stopping during playback, as STOP does, saw.
    struct Stopped {
        std::size_t frame;                  // the device's position at STOP
        Clock::duration until_not_speaking;  // from STOP until `speaking` fell
    };
    // Lets playback run `playing_for`, then stops it and waits for `speaking` to fall.
    Stopped stop_during_playback(std::chrono::milliseconds playing_for)
    {
        std::this_thread::sleep_for(playing_for);
        // Read before anything is stopped, so frames up to here were written while the voice still
        // played.
        const std::size_t frame = output_.position();
        const auto stopped = Clock::now();
        // The signal goes up before the sound is halted: a worker that notices playback has ended
        // already finds the stop set.
        stop_.set();
        stop_playback();
        // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_FALSE(player_.playing()) << "halted before stop_playback returns";
        while (state_.speaking)
            std::this_thread::sleep_for(1ms);
        return {frame, Clock::now() - stopped};
    }

    // Synthesis that gives the fixture at once.
    static std::string fixture_synthesis(const VoiceRequest&) { return voice_fixture(); }

    static inline TempDir* output_dir_ = nullptr;
    static inline AudioOutput output_;

    TempDir work_;
    std::filesystem::path old_dir_;
    VoiceStandin standin_{standin_options()};
    SharedState state_;
    StopSignal stop_;
    Player player_;
};

}  // namespace

TEST_F(SpeechTest, SpeaksTheReplyInThePersonalitysVoiceWithoutNonAsciiCharacters)
{
    state_.chosen = find_personality("depressed");
    // Starts true and can only be cleared, so a single bad moment among the polls is enough to
    // fail the test.
    std::atomic<bool> speaking_while_playing{true};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            // Playing is read first. `speaking` outlasts playback by the closing pauses, so a
            // voice that ends between the two reads does not raise a false alarm.
            if (player_.playing() && !state_.speaking)
                speaking_while_playing = false;
            std::this_thread::sleep_for(1ms);
        }
    });

    std::size_t start = output_.position();
    // The accented letter is two bytes and the emoji three, each above 0x7F; dropping them leaves
    // "caf".
    speak({state_, real_synthesis(), player_}, "caf\xc3\xa9\xe2\x98\x95", stop_);
    std::size_t end = output_.position();
    done = true;
    watcher.join();

    ASSERT_TRUE(standin_.wait_for_finished(1, 5s));
    auto log = standin_.connections().at(0);
    EXPECT_THAT(log.problems, testing::IsEmpty());
    EXPECT_EQ(log.text, "caf");
    EXPECT_EQ(log.voice, "Microsoft Server Speech Text to Speech Voice (en-US, EricNeural)");
    EXPECT_EQ(log.rate, "+1%");
    EXPECT_EQ(log.pitch, "-20Hz");

    EXPECT_TRUE(speaking_while_playing);
    EXPECT_FALSE(state_.speaking);
    EXPECT_FALSE(std::filesystem::exists("voice.mp3"));
    EXPECT_FALSE(holds_file_open("voice.mp3"));

    auto heard = output_.loudness(start, end);
    auto expected = reference_loudness();
    // Correlation ignores the level, so a change of volume does not matter here. The count of loud
    // windows below then checks the length within 0.1 s, which a cut or a second playing would
    // miss.
    EXPECT_GT(similarity(heard, expected), 0.9) << "the device played the voice";
    EXPECT_NEAR(double(loud_windows(heard)), double(loud_windows(expected)), 5.0) << "all of it, once";
    // The 0.5 s wait comes before the voice, the 1.3 s of pauses after it.
    const double windows_per_s = 50;
    // 0.5 s is 25 windows, counted from the frame taken before speak was called.
    EXPECT_GE(double(first_loud(heard)), 0.5 * windows_per_s);
}

TEST_F(SpeechTest, StopDuringPlaybackSilencesAtOnceThenUnloadsAndDeletes)
{
    std::atomic<bool> open_when_deleted{false};
    std::atomic<bool> done{false};
    std::thread file_watcher([&] {
        // `done` lets the thread end even if the file never appears.
        while (!std::filesystem::exists("voice.mp3") && !done)
            std::this_thread::sleep_for(1ms);
        while (std::filesystem::exists("voice.mp3"))
            std::this_thread::sleep_for(1ms);
        // Asked as soon as the name is gone; a descriptor still open on the deleted file would
        // show in its link.
        open_when_deleted = holds_file_open("voice.mp3");
    });
    // speak blocks until the reply is over, so it runs on its own thread while this one plays the
    // part of STOP.
    std::thread worker([&] { speak({state_, real_synthesis(), player_}, "a long reply", stop_); });

    wait_until_playing();
    const Stopped stopped = stop_during_playback(600ms);
    const std::size_t stop_frame = stopped.frame;
    worker.join();
    done = true;
    file_watcher.join();

    // The pauses after playback, then no more: the rest of the voice would
    // add seconds. 1301 to 1304 ms under AddressSanitizer on two cores
    // beside a second build.
    EXPECT_GE(stopped.until_not_speaking, 1300ms) << "the pauses after playback still pass";
    EXPECT_LT(stopped.until_not_speaking, 3000ms);
    EXPECT_FALSE(std::filesystem::exists("voice.mp3"));
    EXPECT_FALSE(open_when_deleted) << "the player let go of the file before it was deleted";

    const std::size_t tenth_s = static_cast<std::size_t>(output_.rate / 10);
    // The 0.4 s before STOP lie within playback, which had been running for at least 600 ms.
    auto before = output_.loudness(stop_frame - 4 * tenth_s, stop_frame);
    // Starts 0.1 s late to let sound already buffered run out: 1024 frames last about 23 ms at
    // 44100 Hz.
    auto after = output_.loudness(stop_frame + tenth_s, output_.position());
    EXPECT_GT(loud_windows(before), 0u) << "the voice was playing";
    EXPECT_EQ(loud_windows(after), 0u) << "silence within 0.1 s of STOP";
}

TEST_F(SpeechTest, AStoppedConversationSynthesisesNothing)
{
    int syntheses = 0;
    auto counting = [&](const VoiceRequest&) {
        ++syntheses;
        return std::string();
    };
    stop_.set();
    // Raised by hand, so that finding it false afterwards shows speak clears it on the path
    // without synthesis too.
    state_.speaking = true;
    speak({state_, counting, player_}, "hello", stop_);
    speak({state_, real_synthesis(), player_}, "hello", stop_);
    EXPECT_EQ(syntheses, 0);
    EXPECT_FALSE(state_.speaking);
    EXPECT_TRUE(standin_.connections().empty());
}

TEST_F(SpeechTest, AnEmojiOnlyReplySendsAnEmptyTextAndItsFailureIsPrintedOnce)
{
    int heard = 0;
    std::vector<std::string> lines;
    SpeechOutput output{state_, real_synthesis(), player_};
    TurnServices s;
    s.listen = [&](const StopSignal&) {
        // The first call gives a phrase. The second sets the stop and hears nothing, which is what
        // ends conversation_worker, run here on the test's own thread.
        if (++heard > 1)
            stop_.set();
        return heard == 1 ? std::string("tell me something") : std::string();
    };
    s.ask_chat = [](const History&, const StopSignal&) { return std::string("\xe2\x98\x95\xf0\x9f\x98\x80"); };
    s.speak_reply = [&](const std::string& text, const StopSignal& stop) { speak(output, text, stop); };
    // These do nothing but must be set, since calling an empty std::function throws.
    s.set_mode_label = [](const Personality&) {};
    s.show_text = [](std::string) {};
    s.print_line = [&](std::string_view line) { lines.emplace_back(line); };

    conversation_worker(state_, stop_, s);

    // The reply line is bare because the emoji are dropped from it, and the failure follows as a
    // single line.
    EXPECT_THAT(lines, ElementsAre("TavroAI: ", "voice failed: no audio received"));
    EXPECT_FALSE(state_.speaking);
    ASSERT_TRUE(standin_.wait_for_finished(1, 5s));
    auto log = standin_.connections().at(0);
    EXPECT_THAT(log.problems, testing::IsEmpty());
    EXPECT_EQ(log.text, "");
    EXPECT_FALSE(std::filesystem::exists("voice.mp3"));
}

TEST_F(SpeechTest, FailuresWhileSynthesisingOrPlayingClearSpeakingAndPassOn)
{
    struct Case {
        std::string name;
        std::function<std::string()> synthesis;
        std::string message;  // empty: speak returns normally
        bool file_stays;
    };
    // Bytes that are not MP3 are written before they fail to load, so the file stays. Empty audio
    // is no failure: speak returns normally and leaves no file.
    std::vector<Case> cases = {
        {"synthesis fails", []() -> std::string { throw std::runtime_error("voice failed: test"); },
         "voice failed: test", false},
        {"the audio is not MP3", [] { return std::string("not an mp3 at all"); }, "cannot load voice.mp3: ", true},
        {"synthesis gives no audio", [] { return std::string(); }, "", false},
    };
    for (const Case& c : cases) {
        // The row with bad audio leaves its file behind, which would spoil the next row's check.
        std::filesystem::remove("voice.mp3");
        bool speaking_during_synthesis = false;
        SpeechOutput output{state_,
                            [&](const VoiceRequest&) {
                                // Noted from inside the synthesis, the one moment that shows
                                // `speaking` was raised before the work began.
                                speaking_during_synthesis = state_.speaking;
                                return c.synthesis();
                            },
                            player_};
        std::string message = failure_of([&] { speak(output, "hello", stop_); });
        if (c.message.empty())
            EXPECT_EQ(message, "") << c.name;
        else
            EXPECT_THAT(message, testing::StartsWith(c.message)) << c.name;
        EXPECT_TRUE(speaking_during_synthesis) << c.name;
        EXPECT_FALSE(state_.speaking) << c.name;
        EXPECT_FALSE(player_.playing()) << c.name;
        EXPECT_EQ(std::filesystem::exists("voice.mp3"), c.file_stays) << c.name;
    }
}

TEST_F(SpeechTest, AStopDuringSynthesisStillRunsTheLaterStepsWithoutPlaying)
{
    std::size_t start = 0;
    SpeechOutput output{state_,
                        [&](const VoiceRequest&) {
                            // Set from inside the synthesis, so speak is already past its check
                            // for a stop before synthesising.
                            stop_.set();  // STOP arrives while the service works
                            start = output_.position();
                            return voice_fixture();
                        },
                        player_};
    speak(output, "hello", stop_);
    EXPECT_FALSE(state_.speaking);
    EXPECT_FALSE(player_.playing());
    EXPECT_FALSE(std::filesystem::exists("voice.mp3"));
    // Three windows are 60 ms, allowed because playback may start for a moment before the stop
    // takes hold.
    EXPECT_LE(loud_windows(output_.loudness(start, output_.position())), 3u) << "at most a blip of the voice";
}

TEST_F(SpeechTest, StoppingWhenNothingPlaysDoesNothing)
{
    stop_playback();
    player_.unload();
    player_.unload();
    EXPECT_FALSE(player_.playing());
    // Both empty and undecodable audio must throw and not pass for a reply that was played.
    EXPECT_THROW(player_.play_once("", "voice.mp3"), std::runtime_error);
    EXPECT_THROW(player_.play_once("not audio", "voice.mp3"), std::runtime_error);
    stop_playback();
}

TEST_F(SpeechTest, TwoProgramsInOneFolderEachHearTheirOwnReplyAndDeleteOnlyTheirOwnFile)
{
    // The other program (started from the same menu, in the same folder)
    // writes its reply, silence, in the half second before this one plays.
    const std::string others_reply = silent_mp3(3);
    VoiceFile others_file;
    // Stays empty if the file never appears or the write fails, which the ASSERT catches before
    // the value is used.
    std::optional<FileIdentity> others_written;
    std::thread other_program([&] {
        // Waiting for this program's file first makes the other write land on a name already in
        // use.
        if (wait_until([] { return std::filesystem::exists("voice.mp3"); }, 10s))
            others_written = others_file.write(others_reply);
    });

    const std::size_t start = output_.position();
    speak({state_, fixture_synthesis, player_}, "hello", stop_);
    const std::size_t end = output_.position();
    other_program.join();
    ASSERT_TRUE(others_written);

    // Silence has no loud window, so hearing the other reply would score -1.
    EXPECT_GT(similarity(output_.loudness(start, end), reference_loudness()), 0.9)
        << "this program's reply was heard, not the silence under the name";
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole MP3s.
    EXPECT_TRUE(read_file("voice.mp3") == others_reply) << "the other program's file stays";
    // Removal takes the identity that write returned, which is how a program tells its own file
    // from another under the same name.
    others_file.remove(*others_written);
    EXPECT_FALSE(std::filesystem::exists("voice.mp3"));
}

TEST_F(SpeechTest, AFifoPlantedAtTheVoiceFileBlocksNeitherPlaybackNorStop)
{
    // Opening a FIFO for reading blocks until a writer comes, so a player that went back to the
    // name would hang here.
    std::thread planter([] {
        if (wait_until([] { return std::filesystem::exists("voice.mp3"); }, 10s)) {
            std::filesystem::remove("voice.mp3");
            ::mkfifo("voice.mp3", 0600);
        }
    });
    std::atomic<bool> returned{false};
    std::string failure;
    std::thread worker([&] {
        failure = failure_of([&] { speak({state_, fixture_synthesis, player_}, "hello", stop_); });
        returned = true;
    });
    planter.join();
    // The result is kept and checked after the join: leaving the test early with a joinable thread
    // would end the whole program.
    const bool played = wait_until([&] { return player_.playing(); }, 5s);
    stop_.set();
    stop_playback();
    const bool ended = wait_until([&] { return returned.load(); }, 3s);
    if (!ended) {  // a load stuck opening the FIFO: give it a writer, so the test can end
        // With O_NONBLOCK this open succeeds only if a reader is waiting, and fails at once
        // otherwise. Closing it then gives that reader an end of file.
        const int fd = ::open("voice.mp3", O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    worker.join();

    EXPECT_TRUE(played);
    EXPECT_TRUE(ended) << "speak returned within 3 s of STOP";
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(std::filesystem::is_fifo("voice.mp3")) << "not ours: left alone";

    // The next reply replaces it and is spoken as ever.
    StopSignal next_conversation;
    EXPECT_EQ(failure_of([&] { speak({state_, fixture_synthesis, player_}, "hello", next_conversation); }), "");
    EXPECT_FALSE(std::filesystem::exists("voice.mp3"));
}

TEST_F(SpeechTest, AVoiceFileThatCannotBeWrittenSilencesNothingAndIsSaidOnce)
{
    std::vector<std::string> reports;
    VoiceFile file("voice.mp3", [&](std::string_view line) { reports.emplace_back(line); });
    // A name that cannot be replaced by a file, as another user's file in a
    // sticky folder cannot (root may replace those, a directory it may not).
    std::filesystem::create_directory("voice.mp3");
    // The content matters: std::filesystem::remove would delete an empty directory, but not one
    // with a file in it.
    write_file("voice.mp3/inside", "x");

    const std::size_t start = output_.position();
    EXPECT_EQ(failure_of([&] { speak({state_, fixture_synthesis, player_, file}, "hello", stop_); }), "");
    EXPECT_GT(similarity(output_.loudness(start, output_.position()), reference_loudness()), 0.9)
        << "the reply was heard";
    EXPECT_FALSE(state_.speaking);
    EXPECT_THAT(reports, ElementsAre(testing::StartsWith("cannot write the voice file: cannot replace voice.mp3: ")));
    EXPECT_TRUE(std::filesystem::is_directory("voice.mp3"));

    // Once until a write works again.
    EXPECT_FALSE(file.write("more"));
    EXPECT_EQ(reports.size(), 1u);
    std::filesystem::remove_all("voice.mp3");
    // A write that succeeds ends the quiet spell; the next failure, after the directory is put
    // back, brings the count to 2.
    ASSERT_TRUE(file.write("more"));
    std::filesystem::remove("voice.mp3");
    std::filesystem::create_directory("voice.mp3");
    EXPECT_FALSE(file.write("more"));
    EXPECT_EQ(reports.size(), 2u);
}

// ---- the local voice for a reply the online voice could not speak ----------

TEST_F(SpeechTest, ARefusedReplyIsSpokenByTheLocalVoiceAfterItsFailureLineAndStopSilencesIt)
{
    standin_.set_default(standin::VoiceBehaviour::refuse);
    std::vector<std::string> lines;
    // Written on the worker's thread by the line printer. It splits the output into before and
    // after the failure line.
    std::atomic<std::size_t> line_frame{0};
    SpeechOutput output{state_, real_synthesis(), player_, VoiceFile{}, local_voice_wav, [&](std::string_view line) {
                            line_frame = output_.position();
                            lines.emplace_back(line);
                        }};
    std::atomic<bool> done{false}, file_seen{false};
    std::thread file_watcher([&] {
        for (; !done; std::this_thread::sleep_for(1ms))
            if (std::filesystem::exists("voice.mp3"))
                file_seen = true;
    });

    const std::size_t start = output_.position();
    std::thread worker([&] {
        speak(output, "This reply is spoken on this computer, long enough to be stopped halfway through.", stop_);
    });
    wait_until_playing();
    const bool speaking_while_playing = state_.speaking;
    const Stopped stopped = stop_during_playback(600ms);
    const std::size_t stop_frame = stopped.frame;
    worker.join();
    done = true;
    file_watcher.join();

    // After the joins, so that stopping here leaves no thread running, and before lines[0] is
    // read.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith("voice failed: the voice service refused the connection with HTTP 403"));
    EXPECT_TRUE(speaking_while_playing);
    // The pauses, then no more, as for the online voice.
    EXPECT_GE(stopped.until_not_speaking, 1300ms) << "the pauses after playback still pass";
    EXPECT_LT(stopped.until_not_speaking, 3000ms);
    EXPECT_FALSE(file_seen) << "no voice file for the local voice";

    const std::size_t tenth_s = static_cast<std::size_t>(output_.rate / 10);
    EXPECT_EQ(loud_windows(output_.loudness(start, line_frame)), 0u) << "nothing before the failure line";
    const auto spoken = output_.loudness(line_frame, stop_frame);
    // More than 10 windows is over 0.2 s of sound, out of the 600 ms that played before STOP.
    EXPECT_GT(loud_windows(spoken), 10u) << "the local voice was heard after the failure line";
    EXPECT_GE(double(first_loud(spoken)), 0.5 * 50) << "after the 0.5 s wait";
    EXPECT_EQ(loud_windows(output_.loudness(stop_frame + tenth_s, output_.position())), 0u)
        << "silence within 0.1 s of STOP";
}

TEST_F(SpeechTest, WithoutAFallbackARefusedReplyStaysSilent)
{
    standin_.set_default(standin::VoiceBehaviour::refuse);
    const std::size_t start = output_.position();
    // With no fallback given, speak throws the failure on to its caller, whereas the test above
    // sees it printed.
    const std::string failure =
        failure_of([&] { speak({state_, real_synthesis(), player_}, "This reply is not spoken.", stop_); });
    EXPECT_THAT(failure, testing::StartsWith("voice failed: the voice service refused the connection with HTTP 403"));
    EXPECT_FALSE(state_.speaking);
    // Silence proves something only once the time has passed in which a second voice would have
    // started.
    std::this_thread::sleep_for(before_playback_wait + 300ms);  // when a fallback would be heard
    EXPECT_EQ(loud_windows(output_.loudness(start, output_.position())), 0u);
    EXPECT_FALSE(std::filesystem::exists("voice.mp3"));
}

TEST_F(SpeechTest, TheFallbackSpeaksOnlyForAFailedSynthesisAndPassesItsOwnFailureOn)
{
    const auto local_fails = [](const VoiceRequest&) -> std::string {
        throw std::runtime_error("local voice failed: test");
    };
    struct Case {
        std::string name;
        std::string reply;
        bool online_fails;
        bool stop_during_synthesis;
        std::function<std::string(const VoiceRequest&)> fallback;
        std::vector<std::string> lines;  // printed by speak
        std::string failure;             // thrown on; empty: none
        int fallback_calls;
        bool heard;
    };
    // A stop during the failed synthesis still prints the failure but skips the local voice. The
    // emoji-only reply does reach the local voice, with empty text, and that gives silence without
    // an error.
    const std::vector<Case> cases = {
        {"the online voice speaks", "Hello.", false, false, local_voice_wav, {}, "", 0, true},
        {"the local voice speaks", "Hello.", true, false, local_voice_wav, {"voice failed: test"}, "", 1, true},
        {"the local voice fails too", "Hello.", true, false, local_fails, {"voice failed: test"},
         "local voice failed: test", 1, false},
        {"STOP during the failed synthesis", "Hello.", true, true, local_voice_wav, {"voice failed: test"}, "", 0,
         false},
        {"an emoji-only reply: nothing to say", "\xe2\x98\x95", true, false, local_voice_wav, {"voice failed: test"},
         "", 1, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove("voice.mp3");
        // New for each row, since the stop set by one row would silence the rows after it.
        StopSignal stop;
        std::vector<std::string> lines;
        int fallback_calls = 0;
        // Not empty, so that a fallback called with "" can be told from one not called.
        std::string fallback_text = "none";
        SpeechOutput output{state_,
                            [&](const VoiceRequest&) {
                                // The stop comes before the throw, so speak already finds it set
                                // when it handles the failure.
                                if (c.stop_during_synthesis)
                                    stop.set();
                                if (c.online_fails)
                                    throw std::runtime_error("voice failed: test");
                                return voice_fixture();
                            },
                            player_,
                            VoiceFile{},
                            [&](const VoiceRequest& r) {
                                ++fallback_calls;
                                fallback_text = r.text;
                                return c.fallback(r);
                            },
                            [&](std::string_view line) { lines.emplace_back(line); }};
        const std::size_t start = output_.position();
        EXPECT_EQ(failure_of([&] { speak(output, c.reply, stop); }), c.failure) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(fallback_calls, c.fallback_calls) << c.name;
        if (fallback_calls) {
            EXPECT_EQ(fallback_text, ascii_only(c.reply)) << c.name;
        }
        // Turned into yes or no, because the local voice has no reference curve to compare with.
        EXPECT_EQ(loud_windows(output_.loudness(start, output_.position())) > 0, c.heard) << c.name;
        EXPECT_FALSE(state_.speaking) << c.name;
        EXPECT_FALSE(player_.playing()) << c.name;
        EXPECT_FALSE(std::filesystem::exists("voice.mp3")) << c.name;
    }
}
