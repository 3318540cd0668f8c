// Prints the speech output's figures, measured with the real client against
// the local voice stand-in and SDL's disk audio driver paced like a device:
//  - voice service's turn.end -> first audio leaving the player, minus the
//    0.5 s wait before playback (target <= 10 ms);
//  - STOP -> silence (target <= 100 ms);
//  - resident memory during playback (target <= 80 MB for the program);
//  - with the local voice as fallback and the service refusing: the failure
//    line -> first local audio leaving the player, the first time (espeak-ng
//    loaded and started then) and after, with and without the 0.5 s wait.
#include "bench/stats.h"
#include "engine/speech.h"
#include "engine/voice/local_voice.h"
#include "standins/process_stats.h"
#include "standins/spoken_mp3.h"
#include "standins/temp_dir.h"
#include "standins/voice_standin.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace base;
using namespace net;
using namespace audio;
using namespace voice;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shared by the audio thread, which runs after_mix, and main, which clears the flags before a run
// and polls them.
std::atomic<bool> music_heard{false};
std::atomic<bool> silence_after_stop{false};
std::atomic<bool> stop_sent{false};
// Tick counts of the two moments. Each is stored before its flag is raised, so whoever sees the
// flag reads the matching time.
std::atomic<Clock::rep> first_music_buffer{0};
std::atomic<Clock::rep> first_silent_buffer{0};

// Runs on the audio thread with each mixed buffer, just before it goes to
// the device: the moment audio leaves the player.
void after_mix(void*, Uint8* stream, int size)
{
    auto now = Clock::now().time_since_epoch().count();
    // Only the first buffer mixed while music plays is stamped; later ones find the flag up until
    // main clears it for the next run.
    if (!music_heard && Mix_PlayingMusic()) {
        first_music_buffer = now;
        music_heard = true;
    }
    // Silence means that each byte of the buffer is zero. Checking stop_sent first keeps quiet
    // stretches before the STOP from counting.
    if (stop_sent && !silence_after_stop && std::all_of(stream, stream + size, [](Uint8 b) { return b == 0; })) {
        first_silent_buffer = now;
        silence_after_stop = true;
    }
}

// Turns a tick count kept in an atomic back into a time point that can be subtracted from the
// others.
Clock::time_point time_at(Clock::rep ticks)
{
    return Clock::time_point(Clock::duration(ticks));
}

// One entry per stopped run in each list, in milliseconds.
struct Figures {
    std::vector<double> to_synthesis_ms, to_playing_ms, to_audio_ms, stop_to_halted_ms, stop_to_silence_ms;
};

// With 20 samples the median is index 10 and p90 index 18 of the sorted values, the second
// largest.
void print(const char* what, const std::vector<double>& v)
{
    std::printf("  %-58s median %6.2f ms  p90 %6.2f ms  max %6.2f ms\n", what, median(v), percentile(v, 90),
                maximum(v));
}

// Polls p about every 50 microseconds, which bounds how finely a moment seen through it is timed.
// p is tested before the deadline, so a condition that already holds succeeds even with no time
// left; false means the timeout passed first.
template <class Predicate>
bool wait_until(Predicate p, Clock::duration timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!p()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

}  // namespace

int main()
{
    constexpr int runs = 20;
    const standin::TempDir dir("tavroai-voice-bench");
    std::filesystem::current_path(dir.path());  // the voice file is written here

    // A device paced like real hardware, opened as the program opens it.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // SDL's disk driver writes the sound to this file, so it is discarded. Both variables must be
    // set before the audio output opens, which is when SDL reads them.
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    try {
        open_audio_output();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "voice_bench: %s\n", e.what());
        return 1;
    }
    // Registered before the first reply, so that its first buffer is seen too.
    Mix_SetPostMix(after_mix, nullptr);

    standin::VoiceStandinOptions options;
    options.audio = standin::spoken_mp3("This reply is spoken long enough to be stopped halfway through, as STOP does.");
    standin::VoiceStandin standin(options);

    VoiceSettings settings = voice_settings(settings_from_environment());
    settings.url = standin.url();
    SharedState state;
    Player player;
    // Set inside the synthesis callback while speak runs, and read here only after the worker is
    // joined.
    Clock::time_point synth_done;
    SpeechOutput output{state,
                        [&](const VoiceRequest& r) {
                            std::string audio = synthesize(settings, r);
                            synth_done = Clock::now();
                            return audio;
                        },
                        player};

    // The baseline, read before any reply is spoken; the playing figure below is the highest
    // reading of the runs.
    const long resident_before_kb = standin::resident_kb();
    long resident_playing_kb = 0;
    Figures f;
    for (int run = 0; run < runs; ++run) {
        // Cleared before the worker starts; a flag left up from the previous run would end the
        // waits at once with that run's times.
        music_heard = false;
        stop_sent = false;
        silence_after_stop = false;
        StopSignal stop;
        std::thread worker([&] { speak(output, "how are you today", stop); });

        if (!wait_until([] { return Mix_PlayingMusic() != 0; }, 10s)) {
            std::fprintf(stderr, "voice_bench: playback never started\n");
            return 1;
        }
        // Playback seen as started by polling; first_music_buffer gives the later moment when
        // sound is mixed.
        auto playing = Clock::now();
        wait_until([] { return music_heard.load(); }, 2s);
        // Lets the reply play on, so that memory is read and the STOP comes in the middle of
        // playback.
        std::this_thread::sleep_for(300ms);
        resident_playing_kb = std::max(resident_playing_kb, standin::resident_kb());

        auto stopped = Clock::now();
        // Raised before playback is halted, so the first silent buffer can't slip past after_mix.
        // The time is taken earlier still, so the whole STOP is counted.
        stop_sent = true;
        stop.set();
        stop_playback();
        auto halted = Clock::now();
        wait_until([] { return silence_after_stop.load(); }, 2s);
        // From here synth_done is settled and this run's worker touches nothing more.
        worker.join();

        // Counts on one connection per reply, so run 0 is connection 0; at() throws if there are
        // fewer.
        auto log = standin.connections().at(static_cast<std::size_t>(run));
        if (!log.turn_end_sent) {
            std::fprintf(stderr, "voice_bench: the stand-in sent no turn.end\n");
            return 1;
        }
        f.to_synthesis_ms.push_back(in_ms(synth_done - *log.turn_end_sent));
        // The 500 ms wait before playback is taken off: playback seen 508 ms after turn.end counts
        // as 8 ms.
        f.to_playing_ms.push_back(in_ms(playing - *log.turn_end_sent) - 500);
        // after_mix runs once per buffer, so this time and the silence time move in steps of about
        // 512 / 44100 s = 11.6 ms.
        f.to_audio_ms.push_back(in_ms(time_at(first_music_buffer) - *log.turn_end_sent) - 500);
        f.stop_to_halted_ms.push_back(in_ms(halted - stopped));
        f.stop_to_silence_ms.push_back(in_ms(time_at(first_silent_buffer) - stopped));
    }

    std::printf("speech output, %d replies (disk audio driver, 44100 Hz, 512-frame buffer = 12 ms)\n", runs);
    print("turn.end -> audio whole, synthesis returned", f.to_synthesis_ms);
    print("turn.end -> playback started, minus the 0.5 s wait", f.to_playing_ms);
    print("turn.end -> first audio buffer leaving the player, - 0.5 s", f.to_audio_ms);
    print("STOP -> player halted", f.stop_to_halted_ms);
    print("STOP -> first silent buffer leaving the player", f.stop_to_silence_ms);
    std::printf("  %-58s %7.1f MB (before the first reply %.1f MB)\n", "resident memory during playback",
                double(resident_playing_kb) / 1024, double(resident_before_kb) / 1024);

    // The local voice: the same speech output with the fallback, the service refusing.
    standin::VoiceStandin refusing(options);
    refusing.set_default(standin::VoiceBehaviour::refuse);
    settings.url = refusing.url();
    // Stamped by the callbacks below during speak and read after the join. The line and the
    // synthesis are timed apart, so synthesis can be told from the rest of the delay.
    Clock::time_point failure_line, local_synthesis_start, local_synthesis_done;
    SpeechOutput fallback_output{state,
                                 [&](const VoiceRequest& r) { return synthesize(settings, r); },
                                 player,
                                 VoiceFile{},
                                 [&](const VoiceRequest& r) {
                                     local_synthesis_start = Clock::now();
                                     std::string wav = local_voice_wav(r);
                                     local_synthesis_done = Clock::now();
                                     return wav;
                                 },
                                 [&](std::string_view) { failure_line = Clock::now(); }};
    // Read again, since the 20 replies before may have changed the memory in use.
    const long resident_before_local_kb = standin::resident_kb();
    long resident_local_kb = 0;
    double first_to_audio_ms = 0, first_synthesis_ms = 0;
    std::vector<double> line_to_audio_ms, synthesis_ms;
    // One run more than `runs`: run 0 carries the start of the local voice and is kept apart,
    // leaving 20 samples for the medians.
    for (int run = 0; run <= runs; ++run) {
        // Only this flag is cleared, as no silence is timed in this part.
        music_heard = false;
        StopSignal stop;
        std::thread worker([&] { speak(fallback_output, "how are you today", stop); });
        if (!wait_until([] { return music_heard.load(); }, 10s)) {
            std::fprintf(stderr, "voice_bench: the local voice was never heard\n");
            return 1;
        }
        resident_local_kb = std::max(resident_local_kb, standin::resident_kb());
        // The first buffer is all that is measured, so the rest of the reply is cut off.
        stop.set();
        stop_playback();
        worker.join();
        // Still includes the 0.5 s wait; after_wait below holds the same samples without it.
        const double to_audio_ms = in_ms(time_at(first_music_buffer) - failure_line);
        const double local_synthesis_ms = in_ms(local_synthesis_done - local_synthesis_start);
        if (run == 0) {
            first_to_audio_ms = to_audio_ms;
            first_synthesis_ms = local_synthesis_ms;
        } else {
            line_to_audio_ms.push_back(to_audio_ms);
            synthesis_ms.push_back(local_synthesis_ms);
        }
    }
    // A copy, so that the samples are printed both with the wait and without it.
    std::vector<double> after_wait = line_to_audio_ms;
    for (double& v : after_wait)
        v -= 500;
    std::printf("local voice after a refused synthesis, \"how are you today\" (%d replies after the first)\n", runs);
    std::printf("  %-58s %6.2f ms (local synthesis %.2f ms)\n",
                "the first, espeak-ng started: line -> first local audio", first_to_audio_ms, first_synthesis_ms);
    print("failure line -> first local audio leaving the player", line_to_audio_ms);
    print("the same, minus the 0.5 s wait", after_wait);
    print("local synthesis (espeak-ng, whole reply)", synthesis_ms);
    std::printf("  %-58s %7.1f MB (before the first local reply %.1f MB)\n",
                "resident memory with the local voice started", double(resident_local_kb) / 1024,
                double(resident_before_local_kb) / 1024);

    Mix_CloseAudio();
    SDL_Quit();
    // Leaves the temporary directory before `dir` is destroyed on return.
    std::filesystem::current_path("/");
    return 0;
}
