// Listening turns through SDL's "disk" audio driver: the microphone reads a
// raw file (16 kHz mono s16, little endian). At the end of the file SDL 2.26
// closes it and delivers silence from then on, neither looping nor failing, so
// an input only needs to hold the audio a test is about. SDL_DISKAUDIODELAY=0
// makes it deliver as fast as it is read; nothing is lost, since the capture
// callback waits for the reader when its queue is full.
#include "engine/audio/microphone.h"
#include "engine/base/threads.h"
#include "engine/conversation.h"
#include "engine/recognition/listen.h"
#include "standins/temp_dir.h"

#include <FLAC/stream_decoder.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

using namespace base;
using namespace audio;
using namespace recognition;
using namespace chat;

namespace fs = std::filesystem;

namespace {

using Samples = std::vector<int16_t>;
constexpr int rate = 16000;
constexpr size_t buffer_frames = 1024;

Samples low_noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-40, 40);
    Samples s(n);
    for (auto& v : s)
        v = static_cast<int16_t>(d(rng));
    return s;
}

Samples concat(std::initializer_list<Samples> parts)
{
    Samples out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void write_raw(const fs::path& path, const Samples& s)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(int16_t)));
}

Samples read_raw(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Samples s(bytes.size() / sizeof(int16_t));
    std::memcpy(s.data(), bytes.data(), s.size() * sizeof(int16_t));
    return s;
}

// A phrase spoken by espeak-ng, as 16 kHz mono s16 samples.
Samples spoken(const std::string& text, const fs::path& dir)
{
    const fs::path wav = dir / "phrase.wav", raw = dir / "phrase.raw";
    const std::string command = "espeak-ng -w '" + wav.string() + "' '" + text + "' && sox '" + wav.string() +
                                "' -r 16000 -c 1 -b 16 -e signed-integer --endian little -t raw '" +
                                raw.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("could not make speech with espeak-ng and sox");
    return read_raw(raw);
}

Samples decode_flac(const std::vector<unsigned char>& flac)
{
    struct Ctx {
        const std::vector<unsigned char>* bytes;
        size_t pos = 0;
        Samples out;
    } ctx{&flac, 0, {}};
    auto read = [](const FLAC__StreamDecoder*, FLAC__byte b[], size_t* n, void* c) {
        auto& x = *static_cast<Ctx*>(c);
        *n = std::min(*n, x.bytes->size() - x.pos);
        std::memcpy(b, x.bytes->data() + x.pos, *n);
        x.pos += *n;
        return *n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    };
    auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const ch[], void* c) {
        for (unsigned i = 0; i < f->header.blocksize; ++i)
            static_cast<Ctx*>(c)->out.push_back(static_cast<int16_t>(ch[0][i]));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    FLAC__stream_decoder_init_stream(d, read, nullptr, nullptr, nullptr, nullptr, write, nullptr, error, &ctx);
    FLAC__stream_decoder_process_until_end_of_stream(d);
    FLAC__stream_decoder_finish(d);
    FLAC__stream_decoder_delete(d);
    return ctx.out;
}

// Reads `input` a buffer at a time and silence after its end, as the disk
// driver does; counts the reads.
struct VectorReader {
    const Samples& input;
    size_t position = 0;
    int reads = 0;

    void operator()(std::span<int16_t> out)
    {
        ++reads;
        for (auto& s : out)
            s = position < input.size() ? input[position++] : int16_t{0};
    }
};

// Capture devices SDL holds open right now.
int open_audio_devices()
{
    int n = 0;
    for (SDL_AudioDeviceID id = 1; id < 64; ++id)
        n += SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED;
    return n;
}

// Devices open and not paused: still delivering audio.
int capturing_audio_devices()
{
    int n = 0;
    for (SDL_AudioDeviceID id = 1; id < 64; ++id)
        n += SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_PLAYING;
    return n;
}

// What the recognizer was handed, and what it answers.
struct FakeRecognizer {
    std::optional<std::string> answer;
    bool fail = false;
    int calls = 0;
    int rate_given = 0;
    int devices_capturing_during_call = -1;
    int devices_open_during_call = -1;
    std::vector<unsigned char> flac;

    Transcriber function()
    {
        return [this](const std::vector<unsigned char>& f, int r) -> std::optional<std::string> {
            ++calls;
            flac = f;
            rate_given = r;
            devices_capturing_during_call = capturing_audio_devices();
            devices_open_during_call = open_audio_devices();
            if (fail)
                throw std::runtime_error("recognition connection failed: refused");
            return answer;
        };
    }
};

struct Console {
    std::vector<std::string> lines;
    bool fail = false;
    int devices_open_at_last_line = -1;
    std::function<void(std::string_view)> function()
    {
        return [this](std::string_view line) {
            devices_open_at_last_line = open_audio_devices();
            if (fail)
                throw std::runtime_error("stdout closed");
            lines.emplace_back(line);
        };
    }
};

// ---- The pure part: buffers in, phrase out ---------------------------------

TEST(RecordPhrase, SilenceReadsCalibrationAndWaitThenGivesNothing)
{
    const Samples silence;
    VectorReader reader{silence};
    EXPECT_FALSE(record_phrase(std::ref(reader)).has_value());
    EXPECT_EQ(reader.reads, 15 + 31);
}

// 20 quiet buffers (calibration, then 5 of waiting), 10 loud ones, 60 quiet.
Samples quiet_loud_quiet()
{
    Samples input = low_noise(buffer_frames * 20, 1);
    for (size_t i = 0; i < buffer_frames * 10; ++i)
        input.push_back(static_cast<int16_t>(i % 40 < 20 ? 6000 : -6000));
    const Samples tail = low_noise(buffer_frames * 60, 2);
    input.insert(input.end(), tail.begin(), tail.end());
    return input;
}

TEST(RecordPhrase, StopsReadingWhenThePhraseIsDone)
{
    // Calibration, 5 quiet buffers, 10 loud ones, then quiet.
    const Samples input = quiet_loud_quiet();

    VectorReader reader{input};
    const auto phrase = record_phrase(std::ref(reader));
    ASSERT_TRUE(phrase.has_value());
    EXPECT_EQ(reader.reads, 15 + 5 + 10 + 33);
    // From the first waiting buffer to 24 quiet buffers after the speech.
    const Samples expected(input.begin() + 15 * buffer_frames, input.begin() + (15 + 5 + 10 + 24) * buffer_frames);
    EXPECT_EQ(*phrase, expected);
}

TEST(RecordPhrase, CallsBackFromTheStartOfSpeechUntilThePhraseIsDone)
{
    // Calibration, 5 quiet buffers, 10 loud ones, then quiet: speech begins
    // with the 21st buffer, and 33 more are read before the phrase is done.
    const Samples input = quiet_loud_quiet();

    VectorReader reader{input};
    std::vector<int> called_at_read;
    ASSERT_TRUE(record_phrase(std::ref(reader), listen_settings, [&] { called_at_read.push_back(reader.reads); }));
    ASSERT_EQ(called_at_read.size(), 42u) << "each buffer of the phrase but the one that ends it";
    EXPECT_EQ(called_at_read.front(), 21);
    EXPECT_EQ(called_at_read.back(), 62);

    const Samples silence;
    VectorReader quiet{silence};
    int calls = 0;
    EXPECT_FALSE(record_phrase(std::ref(quiet), listen_settings, [&] { ++calls; }));
    EXPECT_EQ(calls, 0) << "no speech, no early connection";
}

// ---- Whole turns on the disk driver -----------------------------------------

class ListenTurn : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        speech_dir_.emplace("tavroai-listen");
        speech_ = spoken("turn on the kitchen lights please", speech_dir_->path());
    }
    static void TearDownTestSuite() { speech_dir_.reset(); }

    void TearDown() override
    {
        if (SDL_WasInit(SDL_INIT_AUDIO))
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    // The microphone will hear `input`, then silence.
    void start_audio(const Samples& input)
    {
        const fs::path file = dir_ / "microphone.raw";
        write_raw(file, input);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", file.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    }

    // 1 s of low noise, the phrase, 3 s of low noise.
    static Samples phrase_input()
    {
        return concat({low_noise(rate, 10), speech_, low_noise(3 * rate, 11)});
    }

    // One turn on a thread of its own, as the conversation worker runs it.
    std::string listen_on_worker(const std::atomic<bool>& speaking, FakeRecognizer& recognizer, Console& console,
                                 const StageReporter& show_stage = {}, std::string_view microphone = {})
    {
        std::string heard;
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                heard = listen({.speaking = speaking,
                                .transcribe = recognizer.function(),
                                .print_line = console.function(),
                                .show_stage = show_stage,
                                .microphone = std::string(microphone)});
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure)
            std::rethrow_exception(failure);
        return heard;
    }

    static inline std::optional<standin::TempDir> speech_dir_;
    static inline Samples speech_;
    const standin::TempDir dir_{"tavroai-listen"};
    std::atomic<bool> speaking_{false};
};

TEST_F(ListenTurn, PhraseIsSentAsFlacWithItsMarginsAndPrinted)
{
    ASSERT_GT(speech_.size(), static_cast<size_t>(rate / 2));
    const Samples input = phrase_input();
    start_audio(input);
    FakeRecognizer recognizer;
    recognizer.answer = "turn on the kitchen lights please";
    Console console;

    EXPECT_EQ(listen_on_worker(speaking_, recognizer, console), "turn on the kitchen lights please");

    ASSERT_EQ(recognizer.calls, 1);
    EXPECT_EQ(recognizer.rate_given, rate);
    // Capture stops when the phrase ends; the device may still be closing
    // while the phrase is sent, but not once the text is used.
    EXPECT_EQ(recognizer.devices_capturing_during_call, 0);
    EXPECT_EQ(console.lines, std::vector<std::string>{"YOU: turn on the kitchen lights please"});
    EXPECT_EQ(console.devices_open_at_last_line, 0);

    const Samples sent = decode_flac(recognizer.flac);
    // Exactly what the detector makes of the same samples: nothing lost or
    // reordered between the device and the detector.
    VectorReader reader{input};
    const auto expected = record_phrase(std::ref(reader));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(sent, *expected);

    // The whole spoken phrase is inside, after the pre-roll that starts where
    // calibration (15 buffers) ended and before the kept trailing noise.
    const auto at = std::search(sent.begin(), sent.end(), speech_.begin(), speech_.end());
    ASSERT_NE(at, sent.end()) << "spoken phrase not found in what was sent";
    const size_t wait_start = 15 * buffer_frames;
    EXPECT_EQ(static_cast<size_t>(at - sent.begin()), rate - wait_start);
    const size_t after = static_cast<size_t>(sent.end() - (at + static_cast<std::ptrdiff_t>(speech_.size())));
    // 24 quiet buffers after the last loud one, which may straddle the end.
    EXPECT_GT(after, 0u);
    EXPECT_LE(after, 25 * buffer_frames);
    EXPECT_EQ(sent.size() % buffer_frames, 0u);
    EXPECT_EQ(open_audio_devices(), 0);
}

// Calibrating once the microphone is open, listening once calibrated, heard
// once the phrase is in and before the recognizer is asked; silence is
// never heard.
TEST_F(ListenTurn, ReportsEachStageAsItBegins)
{
    struct Case {
        const char* name;
        Samples input;
        std::vector<TurnStage> stages;
    };
    const Case cases[] = {
        {"a phrase", phrase_input(), {TurnStage::calibrating, TurnStage::listening, TurnStage::heard}},
        {"silence", Samples(3 * rate, 0), {TurnStage::calibrating, TurnStage::listening}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_audio(c.input);
        FakeRecognizer recognizer;
        recognizer.answer = "hello";
        Console console;
        std::vector<TurnStage> stages;
        std::vector<int> calls_at_stage;
        listen_on_worker(speaking_, recognizer, console, [&](TurnStage stage) {
            stages.push_back(stage);
            calls_at_stage.push_back(recognizer.calls);
        });
        EXPECT_EQ(stages, c.stages);
        EXPECT_EQ(calls_at_stage, std::vector<int>(c.stages.size(), 0));
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    // Not even calibrating while a reply is spoken.
    std::atomic<bool> speaking{true};
    FakeRecognizer recognizer;
    Console console;
    int reports = 0;
    listen_on_worker(speaking, recognizer, console, [&](TurnStage) { ++reports; });
    EXPECT_EQ(reports, 0);
}

// With no thread to close it beside the request, the microphone is closed
// before the phrase is sent, and the turn goes on as usual.
TEST_F(ListenTurn, WithoutAThreadToCloseTheMicrophoneItClosesFirst)
{
    start_audio(phrase_input());
    FakeRecognizer recognizer;
    recognizer.answer = "lights";
    Console console;
    refuse_thread_starts(1);
    EXPECT_EQ(listen_on_worker(speaking_, recognizer, console), "lights");
    refuse_thread_starts(0);
    EXPECT_EQ(recognizer.calls, 1);
    EXPECT_EQ(recognizer.devices_open_during_call, 0);
    EXPECT_EQ(console.devices_open_at_last_line, 0);
}

TEST_F(ListenTurn, SilenceGivesNothingWithoutTranscribing)
{
    start_audio(Samples(3 * rate, 0));
    FakeRecognizer recognizer;
    recognizer.answer = "should not be asked";
    Console console;
    EXPECT_EQ(listen_on_worker(speaking_, recognizer, console), "");
    EXPECT_EQ(recognizer.calls, 0);
    EXPECT_TRUE(console.lines.empty());
    EXPECT_EQ(open_audio_devices(), 0);
}

// While a reply is spoken, a turn returns at once: not even an audio
// subsystem is needed, so no device can have been opened.
TEST_F(ListenTurn, SpeakingReturnsAtOnceWithoutADevice)
{
    ASSERT_FALSE(SDL_WasInit(SDL_INIT_AUDIO));
    std::atomic<bool> speaking{true};
    FakeRecognizer recognizer;
    recognizer.answer = "x";
    Console console;
    EXPECT_EQ(listen_on_worker(speaking, recognizer, console), "");
    EXPECT_EQ(recognizer.calls, 0);
    EXPECT_TRUE(console.lines.empty());
}

// Every way transcription or the console can fail ends the turn with "".
TEST_F(ListenTurn, FailedTranscriptionOrPrintingGivesNothing)
{
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        bool recognizer_fails, console_fails;
    };
    const Case cases[] = {
        {"nothing intelligible", std::nullopt, false, false},
        {"recognizer throws", std::string("hello"), true, false},
        {"console fails", std::string("hello"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_audio(phrase_input());
        FakeRecognizer recognizer;
        recognizer.answer = c.answer;
        recognizer.fail = c.recognizer_fails;
        Console console;
        console.fail = c.console_fails;
        EXPECT_EQ(listen_on_worker(speaking_, recognizer, console), "");
        EXPECT_EQ(recognizer.calls, 1);
        EXPECT_TRUE(console.lines.empty());
        EXPECT_EQ(open_audio_devices(), 0) << "closed however the transcription ended";
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

// A microphone asked for by name: the one listed, or when none is named so,
// the default one after a line on standard error. Either way the turn hears.
TEST_F(ListenTurn, AMicrophoneAskedForByNameIsOpenedOrTheDefaultOneIs)
{
    struct Case {
        const char* asked;
        const char* said;  // our line on standard error, where the disk driver writes its own too
    };
    const Case cases[] = {
        {"capture", ""},
        {"System Audio Capture Device", ""},
        {"Blue Yeti", "tavroai: no microphone is named like \"Blue Yeti\"; the default microphone is used. "
                      "Microphones: \"System audio capture device\".\n"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.asked);
        start_audio(phrase_input());
        FakeRecognizer recognizer;
        recognizer.answer = "turn on the kitchen lights please";
        Console console;
        testing::internal::CaptureStderr();
        EXPECT_EQ(listen_on_worker(speaking_, recognizer, console, {}, entry.asked), "turn on the kitchen lights please");
        const std::string said = testing::internal::GetCapturedStderr();
        if (*entry.said)
            EXPECT_NE(said.find(entry.said), std::string::npos) << said;
        else
            EXPECT_EQ(said.find("no microphone"), std::string::npos) << said;
        EXPECT_EQ(recognizer.calls, 1);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

TEST_F(ListenTurn, MicrophoneThatCannotOpenThrowsNamingTheCause)
{
    FakeRecognizer recognizer;
    Console console;

    // The driver exists but its input file does not.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", (dir_ / "missing.raw").c_str(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    try {
        listen_on_worker(speaking_, recognizer, console);
        ADD_FAILURE() << "no MicrophoneError";
    } catch (const MicrophoneError& e) {
        EXPECT_NE(std::string(e.what()).find("microphone could not be opened: Couldn't open"), std::string::npos)
            << e.what();
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);

    // No such driver: audio never comes up, and the turn says so.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    ASSERT_NE(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
    try {
        listen_on_worker(speaking_, recognizer, console);
        ADD_FAILURE() << "no MicrophoneError";
    } catch (const MicrophoneError& e) {
        EXPECT_NE(std::string(e.what()).find("microphone could not be opened: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not initialized"), std::string::npos) << e.what();
    }
    EXPECT_EQ(recognizer.calls, 0);
    EXPECT_TRUE(console.lines.empty());
}

// Reads of any size come out whole and in order, then the driver's silence.
TEST_F(ListenTurn, MicrophoneReadsTheDeviceInOrder)
{
    Samples input(5000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<int16_t>(i + 1);
    start_audio(input);
    Microphone microphone(rate, static_cast<int>(buffer_frames));
    EXPECT_EQ(open_audio_devices(), 1);  // so the "closed before transcribing" check can see one
    Samples got;
    for (size_t size : {1u, 1024u, 999u, 3000u, 2000u}) {
        Samples chunk(size);
        microphone.read(chunk);
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(got.size(), 7024u);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 5000, got.end(), [](int16_t s) { return s == 0; }));
}

}  // namespace
