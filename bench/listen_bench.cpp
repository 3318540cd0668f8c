// Prints the listening figures: FLAC encoding time of a 20 s phrase at 16 kHz
// for each compression level (target: <= 5 ms at the level the program uses),
// and the time from the buffer that ends a phrase to the transcriber being
// called (detector, phrase assembly, FLAC; target: <= 10 ms). Also, for
// information, how long closing the microphone takes on SDL's disk driver
// when it paces itself like a real device.
#include "bench/stats.h"
#include "engine/audio/energy_detector.h"
#include "engine/audio/flac_encoder.h"
#include "engine/audio/microphone.h"
#include "engine/recognition/listen.h"
#include "standins/temp_dir.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace base;
using namespace audio;
using namespace recognition;

namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::vector<int16_t>;
constexpr int rate = 16000;
constexpr size_t phrase_samples = 20 * rate;

double ms_since(Clock::time_point start)
{
    return in_ms(Clock::now() - start);
}

// CPU time of this thread: the figure that holds when other work shares the cores.
double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Voiced syllables (a glottal-like pulse train through two formants) with
// pitch drift, short gaps and fricative noise, over low room noise.
Samples synthetic_speech(size_t n)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1);
    Samples out(n);
    double phase = 0, f1_state[2] = {0, 0}, f2_state[2] = {0, 0};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double syllable = std::fmod(t, 0.25) / 0.25;  // four syllables a second
        const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += f0 / rate;
        const double pulse = (phase - std::floor(phase)) < 0.1 ? 1.0 : 0.0;
        // Two resonators: about 700 Hz and 1200 Hz.
        auto resonate = [](double in, double* s, double f, double r) {
            const double y = in + 2 * r * std::cos(2 * M_PI * f / rate) * s[0] - r * r * s[1];
            s[1] = s[0];
            s[0] = y;
            return y;
        };
        const double voiced = resonate(pulse, f1_state, 700, 0.97) + 0.5 * resonate(pulse, f2_state, 1200, 0.95);
        const double envelope = syllable < 0.7 ? std::sin(M_PI * syllable / 0.7) : 0.0;
        const bool fricative = syllable > 0.75 && std::fmod(t, 1.0) < 0.5;
        const double v = 900 * envelope * voiced + (fricative ? 1500 : 30) * noise(rng);
        out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

// Real synthetic speech from espeak-ng, repeated to `n` samples; empty if the
// tools are missing.
Samples espeak_speech(size_t n)
{
    const standin::TempDir dir("tavroai-listen-bench");
    const auto wav = dir / "speech.wav", raw = dir / "speech.raw";
    const std::string command =
        "espeak-ng -w '" + wav.string() +
        "' 'what is the weather like tomorrow in the city, and should I take an umbrella with me' 2>/dev/null"
        " && sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer --endian little -t raw '" +
        raw.string() + "' 2>/dev/null";
    Samples one;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        one.resize(bytes.size() / 2);
        std::copy_n(bytes.data(), one.size() * 2, reinterpret_cast<char*>(one.data()));
    }
    Samples out;
    while (!one.empty() && out.size() < n)
        out.insert(out.end(), one.begin(), one.end());
    out.resize(one.empty() ? 0 : n);
    return out;
}

void bench_flac(const char* name, const Samples& audio)
{
    std::printf("FLAC, 20 s of %s at 16 kHz (median of 31 runs, wall / thread CPU):\n", name);
    for (unsigned level = 0; level <= 8; ++level) {
        std::vector<double> times, cpu_times;
        size_t bytes = 0;
        for (int run = 0; run < 31; ++run) {
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_ms();
            bytes = encode_flac(audio, rate, level).size();
            cpu_times.push_back(thread_cpu_ms() - cpu_start);
            times.push_back(ms_since(start));
        }
        std::printf("  level %u: %6.2f / %6.2f ms, %7zu bytes (%.1f%% of raw)%s\n", level, median(times),
                    median(cpu_times), bytes,
                    100.0 * static_cast<double>(bytes) / static_cast<double>(audio.size() * 2),
                    level == default_flac_compression_level ? "  <- used" : "");
    }
}

// Quiet, speech for almost the whole phrase limit, then quiet: the phrase
// ends on the 33rd quiet buffer. Only that last step is timed.
void bench_phrase_to_request(const Samples& speech)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-40, 40);
    const DetectorSettings settings = listen_settings;
    const size_t frames = static_cast<size_t>(settings.buffer_frames);
    Samples input(frames * 20);
    for (auto& s : input)
        s = static_cast<int16_t>(d(rng));
    input.insert(input.end(), speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(frames * 290));
    for (size_t i = 0; i < frames * 40; ++i)
        input.push_back(static_cast<int16_t>(d(rng)));

    std::vector<double> times, cpu_times;
    size_t phrase_length = 0;
    for (int run = 0; run < 31; ++run) {
        EnergyDetector detector(settings);
        size_t position = 0;
        auto next = [&] {
            std::span<const int16_t> b(input.data() + position, frames);
            position += frames;
            return b;
        };
        // Feed up to the buffer before the one that ends the phrase.
        EnergyDetector probe = detector;
        size_t last = 0;
        while (!probe.finished()) {
            probe.feed(std::span<const int16_t>(input.data() + last, frames));
            last += frames;
        }
        while (position + frames < last)
            detector.feed(next());

        Clock::time_point called;
        double cpu_called = 0;
        const Transcriber transcriber = [&](const std::vector<unsigned char>&, int) -> std::optional<std::string> {
            called = Clock::now();
            cpu_called = thread_cpu_ms();
            return std::nullopt;
        };
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        detector.feed(next());
        const Samples phrase = detector.phrase_samples();
        transcribe_phrase(phrase, settings.sample_rate_hz, transcriber, [](std::string_view) {});
        times.push_back(std::chrono::duration<double, std::milli>(called - start).count());
        cpu_times.push_back(cpu_called - cpu_start);
        phrase_length = phrase.size();
    }
    std::printf("Phrase done -> transcriber called, %.1f s phrase at level %u (median of 31, wall / thread CPU): "
                "%.2f / %.2f ms\n",
                static_cast<double>(phrase_length) / rate, default_flac_compression_level, median(times),
                median(cpu_times));
}

// With real-time pacing, closing waits for the capture thread's current
// buffer; stopping the capture, which the phrase's end waits for, does not.
void bench_microphone_close()
{
    const standin::TempDir dir("tavroai-listen-bench");
    const auto file = dir / "microphone.raw";
    { std::ofstream(file, std::ios::binary).write(std::string(rate * 2, '\0').data(), rate * 2); }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", file.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::printf("Microphone close: skipped (%s)\n", SDL_GetError());
        return;
    }
    std::vector<double> stop_times, close_times;
    for (int run = 0; run < 9; ++run) {
        auto microphone = std::make_unique<Microphone>(rate, 1024);
        Samples buffer(1024);
        microphone->read(buffer);
        auto start = Clock::now();
        microphone->stop_capture();
        stop_times.push_back(ms_since(start));
        start = Clock::now();
        microphone.reset();
        close_times.push_back(ms_since(start));
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    std::printf("Microphone, disk driver paced at 64 ms per buffer (median of 9): capture stopped in %.2f ms, "
                "then closed in %.2f ms (beside the request)\n",
                median(stop_times), median(close_times));
}

}  // namespace

int main()
{
    const Samples synthetic = synthetic_speech(phrase_samples);
    const Samples espeak = espeak_speech(phrase_samples);
    bench_flac("synthetic voiced speech", synthetic);
    if (!espeak.empty())
        bench_flac("espeak-ng speech", espeak);
    bench_phrase_to_request(espeak.empty() ? synthetic : espeak);
    bench_microphone_close();
}
