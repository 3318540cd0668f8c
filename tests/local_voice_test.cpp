// The local voice: the personalities' rates and pitches as espeak-ng's, and
// espeak-ng in this process speaking a reply as a WAV image the mixer reads,
// at that rate and pitch, within its length limit, from several threads, and
// failing with one line when its data is missing; no reply changes how it or
// a later one is spoken.
#include "engine/personalities.h"
#include "engine/voice/local_prosody.h"
#include "engine/voice/local_voice.h"
#include "tests/voice_test_support.h"

#include <SDL.h>
#include <dlfcn.h>
#include <espeak-ng/espeak_ng.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace base;
using namespace net;
using namespace voice;

using voice_test::failure_of;

namespace {

struct Pcm {
    int rate = 0;
    int channels = 0;
    SDL_AudioFormat format = 0;
    std::vector<std::int16_t> samples;

    double seconds() const { return double(samples.size()) / rate; }
};

// The WAV image as SDL reads it (the mixer's WAV music uses the same parser).
Pcm read_wav(const std::string& wav)
{
    SDL_AudioSpec wav_format{};
    Uint8* buffer = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV_RW(SDL_RWFromConstMem(wav.data(), static_cast<int>(wav.size())), 1, &wav_format, &buffer, &length))
        throw std::runtime_error(std::string("SDL cannot read the WAV image: ") + SDL_GetError());
    Pcm pcm{wav_format.freq, wav_format.channels, wav_format.format, std::vector<std::int16_t>(length / 2)};
    std::memcpy(pcm.samples.data(), buffer, pcm.samples.size() * 2);
    SDL_FreeWAV(buffer);
    return pcm;
}

double rms(const std::int16_t* s, std::size_t n)
{
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += double(s[i]) * s[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

// The median fundamental frequency of the voiced 40 ms windows, by
// autocorrelation over 60 to 400 Hz.
double median_pitch_hz(const Pcm& pcm)
{
    const std::size_t window = static_cast<std::size_t>(pcm.rate / 25);
    const std::size_t min_lag = static_cast<std::size_t>(pcm.rate / 400), max_lag = static_cast<std::size_t>(pcm.rate / 60);
    std::vector<double> pitches;
    for (std::size_t start = 0; start + window + max_lag <= pcm.samples.size(); start += window) {
        const std::int16_t* s = pcm.samples.data() + start;
        if (rms(s, window) < 1000)
            continue;
        double best = 0;
        std::size_t best_lag = 0;
        for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
            double sum = 0, energy = 0;
            for (std::size_t i = 0; i < window; ++i) {
                sum += double(s[i]) * s[i + lag];
                energy += double(s[i + lag]) * s[i + lag];
            }
            const double score = energy > 0 ? sum / std::sqrt(energy) : 0;
            if (score > best) {
                best = score;
                best_lag = lag;
            }
        }
        if (best_lag)
            pitches.push_back(double(pcm.rate) / double(best_lag));
    }
    if (pitches.empty())
        return 0;
    std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
    return pitches[pitches.size() / 2];
}

// The loudest sample, against 32767 at full scale.
int peak(const Pcm& pcm)
{
    int loudest = 0;
    for (std::int16_t s : pcm.samples)
        loudest = std::max(loudest, std::abs(int(s)));
    return loudest;
}

double level(const Pcm& pcm)
{
    return rms(pcm.samples.data(), pcm.samples.size());
}

// Where the loudest plain reply peaks below full scale: espeak-ng peaks at
// 28,000 to 30,500 for the sentence below, and at full scale once its
// volume is turned up.
constexpr int clipping_peak = 32000;

VoiceRequest request(std::string text, std::string rate = "+0%", std::string pitch = "+0Hz")
{
    return {std::move(text), "en-US-ChristopherNeural", std::move(rate), std::move(pitch)};
}

const std::string sentence = "Hello there, this is the local voice reading a reply aloud.";

}  // namespace

TEST(LocalProsody, EachPersonalitysRateAndPitchMapOntoEspeaks)
{
    struct Case {
        std::string_view key;
        int rate_wpm;
        int pitch;
    };
    // 175 wpm scaled by the percentage; 50 + 50 * log2((100 + Hz) / 100).
    const std::vector<Case> cases = {
        {"meanie", 219, 46},         {"ass", 219, 46},           {"zesty", 228, 42},
        {"hungry", 219, 46},         {"stupid", 219, 46},        {"depressed", 177, 34},
        {"fasttalker", 450, 100},    {"philosophical", 166, 46}, {"tung_tung", 219, 46},
        {"normal", 219, 46},
    };
    ASSERT_EQ(cases.size(), personalities().size());
    for (const Case& c : cases) {
        const Personality* p = find_personality(c.key);
        ASSERT_NE(p, nullptr) << c.key;
        const LocalProsody prosody = local_prosody(p->rate, p->pitch);
        EXPECT_EQ(prosody.rate_wpm, c.rate_wpm) << c.key << " " << p->rate;
        EXPECT_EQ(prosody.pitch, c.pitch) << c.key << " " << p->pitch;
    }
}

TEST(LocalProsody, ExtremesAreClampedToEspeaksRangesAndMalformedValuesLeaveTheDefaults)
{
    struct Case {
        std::string_view rate;
        int rate_wpm;
        std::string_view pitch;
        int pitch_value;
    };
    const std::vector<Case> cases = {
        {"+0%", 175, "+0Hz", 50},         // no change: espeak-ng's own
        {"-0%", 175, "-0Hz", 50},
        {"+157%", 450, "+99Hz", 100},     // 449.75 rounds to the top of the range
        {"+1000%", 450, "+300Hz", 100},   // far above: the top
        {"-54%", 81, "-50Hz", 0},         // 80.5 rounds up; half the pitch is the bottom
        {"-60%", 80, "-99Hz", 0},         // below: the bottom
        {"-100%", 80, "-100Hz", 0},       // nothing left of the rate or pitch
        {"-250%", 80, "-250Hz", 0},       // a negative rate or pitch
        {"+12.5%", 197, "+41.4Hz", 75},   // fractions
        {"+99999999999999999999%", 450, "-99999999999999999999Hz", 0},
        {"", 175, "", 50},                // malformed: the defaults
        {"25%", 175, "5Hz", 50},          // no sign
        {"+25", 175, "-5", 50},           // no unit
        {"+25Hz", 175, "-5%", 50},        // the other's unit
        {"+25%x", 175, "-5Hzx", 50},      // trailing text
        {"++25%", 175, "+-5Hz", 50},      // a second sign
        {"+%", 175, "-Hz", 50},           // no number
        {"+inf%", 175, "-nan Hz", 50},    // not a number
        {"+.5%", 175, "+1e3Hz", 50},      // no leading digit, an exponent
        {"+ 25%", 175, "-5hz", 50},       // a space, a lower-case unit
    };
    for (const Case& c : cases) {
        const LocalProsody prosody = local_prosody(c.rate, c.pitch);
        EXPECT_EQ(prosody.rate_wpm, c.rate_wpm) << "rate '" << c.rate << "'";
        EXPECT_EQ(prosody.pitch, c.pitch_value) << "pitch '" << c.pitch << "'";
    }
}

TEST(LocalVoice, SpeaksAReplyAsAWavImageTheMixerReads)
{
    const std::string wav = local_voice_wav(request(sentence));
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    const Pcm pcm = read_wav(wav);
    EXPECT_EQ(pcm.format, AUDIO_S16LSB);
    EXPECT_EQ(pcm.channels, 1);
    EXPECT_EQ(pcm.rate, 22050);
    EXPECT_GT(pcm.seconds(), 2.0) << "the whole sentence";
    EXPECT_LT(pcm.seconds(), 8.0);
    EXPECT_GT(rms(pcm.samples.data(), pcm.samples.size()), 500) << "speech, not silence";
}

TEST(LocalVoice, ThePersonalitysRateAndPitchAreHeard)
{
    const Pcm philosophical = read_wav(local_voice_wav(request(sentence, "-5%", "-5Hz")));
    const Pcm fasttalker = read_wav(local_voice_wav(request(sentence, "+200%", "-5Hz")));
    // 450 words a minute against 166.
    EXPECT_LT(fasttalker.seconds(), 0.6 * philosophical.seconds());

    const double low = median_pitch_hz(read_wav(local_voice_wav(request(sentence, "+0%", "-20Hz"))));
    const double high = median_pitch_hz(read_wav(local_voice_wav(request(sentence, "+0%", "+100Hz"))));
    ASSERT_GT(low, 0);
    // 0.8 and twice the voice's base pitch; its intonation is not scaled, so
    // the voice comes out about twice as high (87 against 170 Hz).
    EXPECT_GT(high / low, 1.5) << low << " Hz against " << high << " Hz";
    EXPECT_LT(high / low, 3.5) << low << " Hz against " << high << " Hz";
}

// Byte 0x01 brings in espeak-ng's embedded commands, SSML flag or not, and a
// reply can hold it: the chat's JSON decodes \u0001 and the ASCII filter
// keeps control characters. Obeyed, these set the volume to 300 (clipping),
// the rate to 450 words a minute and the pitch to its top, for that reply
// and, as espeak-ng keeps its volume, for every later one.
TEST(LocalVoice, EmbeddedCommandsInAReplyAreSpokenAsTextAndChangeNoLaterReply)
{
    const Pcm plain = read_wav(local_voice_wav(request(sentence)));
    const Pcm commanded = read_wav(local_voice_wav(request("\x01" "300A\x01" "450S\x01" "100P " + sentence)));
    const Pcm after = read_wav(local_voice_wav(request(sentence)));
    ASSERT_GT(level(plain), 500) << "the plain reply is heard";
    ASSERT_LT(peak(plain), clipping_peak);

    // Read out, the commands add their digits and letters at the voice's
    // own rate and level; obeyed, the reply takes under half its time.
    EXPECT_GE(commanded.seconds(), plain.seconds()) << "not sped up";
    EXPECT_LT(peak(commanded), clipping_peak) << "not turned up";
    EXPECT_LT(level(commanded), 1.2 * level(plain)) << "not turned up";

    // The next reply is the plain one again: its length and level (the
    // level varies by under 1% between syntheses, the length by a few ms).
    EXPECT_LT(peak(after), clipping_peak) << "not turned up";
    EXPECT_NEAR(level(after), level(plain), 0.05 * level(plain));
    EXPECT_NEAR(after.seconds(), plain.seconds(), 0.05 * plain.seconds());
}

// espeak-ng keeps every setting in its one global state, whatever changed it
// last: each reply sets its own voice, volume, pitch range, rate and pitch.
TEST(LocalVoice, EachReplySetsEveryEspeakSettingItIsSpokenWith)
{
    const Pcm plain = read_wav(local_voice_wav(request(sentence)));
    // The library the local voice loaded, with the state it keeps.
    void* library = dlopen("libespeak-ng.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    const auto set_parameter =
        reinterpret_cast<decltype(&espeak_ng_SetParameter)>(dlsym(library, "espeak_ng_SetParameter"));
    const auto set_voice =
        reinterpret_cast<decltype(&espeak_ng_SetVoiceByName)>(dlsym(library, "espeak_ng_SetVoiceByName"));
    ASSERT_TRUE(set_parameter && set_voice);
    ASSERT_EQ(set_voice("de"), ENS_OK);
    const std::pair<espeak_PARAMETER, int> changed[] = {
        {espeakVOLUME, 300}, {espeakRANGE, 100}, {espeakRATE, 450}, {espeakPITCH, 100}};
    for (auto [parameter, value] : changed)
        ASSERT_EQ(set_parameter(parameter, value, 0), ENS_OK) << parameter;
    const Pcm after = read_wav(local_voice_wav(request(sentence)));
    dlclose(library);

    EXPECT_LT(peak(after), clipping_peak);
    EXPECT_NEAR(level(after), level(plain), 0.05 * level(plain));
    EXPECT_NEAR(after.seconds(), plain.seconds(), 0.05 * plain.seconds());
    EXPECT_NEAR(median_pitch_hz(after), median_pitch_hz(plain), 0.1 * median_pitch_hz(plain));
}

TEST(LocalVoice, ATextWithNothingToSayGivesNoAudio)
{
    for (const std::string text : {"", " ", "\t\n  "})
        EXPECT_EQ(local_voice_wav(request(text)), "") << "'" << text << "'";
}

TEST(LocalVoice, SpeechLongerThanTheLimitEndsThere)
{
    // About 1,400 words: over six minutes at the slowest rate, 80 a minute.
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "This sentence is one of very many in a reply far too long to speak. ";
    const Pcm pcm = read_wav(local_voice_wav(request(text, "-100%")));
    EXPECT_DOUBLE_EQ(pcm.seconds(), double(std::chrono::seconds(max_local_speech).count()));
    // The next reply is whole again.
    EXPECT_LT(read_wav(local_voice_wav(request(sentence))).seconds(), 8.0);
}

TEST(LocalVoice, RepliesFromSeveralThreadsAtOnceAreEachSpokenWhole)
{
    const std::vector<VoiceRequest> requests = {request(sentence, "+25%", "-5Hz"), request(sentence, "+1%", "-20Hz"),
                                                request("Another reply, spoken at the same time.", "+200%", "+100Hz")};
    std::vector<std::string> alone;
    for (const auto& r : requests)
        alone.push_back(local_voice_wav(r));
    std::vector<std::string> together(requests.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back([&, i] { together[i] = local_voice_wav(requests[i]); });
    for (auto& t : threads)
        t.join();
    // Each synthesis comes out a little different (by a few milliseconds), so
    // the comparison is of lengths within 5%: mixed-up speech would be far off.
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_NEAR(double(together[i].size()), double(alone[i].size()), 0.05 * double(alone[i].size()))
            << "request " << i << " came out as it does alone";
}

// As the process started, before any test started espeak-ng.
const std::string ctype_at_start = std::setlocale(LC_CTYPE, nullptr);

TEST(LocalVoice, KeepsTheProgramsCharacterLocale)
{
    local_voice_wav(request(sentence));
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), ctype_at_start);
}

// espeak-ng reads its data once per process: the checks run in a fresh
// process (gtest's "threadsafe" death-test style starts the test program
// anew) whose ESPEAK_DATA_PATH names an empty folder.
TEST(LocalVoiceWithoutData, EachUseFailsWithOneLineNamingWhatIsMissing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                voice_test::TempDir empty;  // gone before the process ends
                const std::string data = empty.path().string();
                setenv("ESPEAK_DATA_PATH", data.c_str(), 1);
                const std::string line = "local voice failed: espeak-ng cannot start: Error processing file '" +
                                         data + "/phontab': No such file or directory";
                const std::string before = std::setlocale(LC_CTYPE, nullptr);
                EXPECT_EQ(failure_of([] { local_voice_wav(request(sentence)); }), line);
                EXPECT_EQ(failure_of([] { local_voice_wav(request(sentence)); }), line) << "the same line each time";
                EXPECT_EQ(failure_of([] { local_voice_wav(request("")); }), line) << "before looking at the text";
                EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
            }
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}
