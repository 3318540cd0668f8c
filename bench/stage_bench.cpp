// Prints where a turn's time goes between "the user stopped speaking" and
// "the voice starts", stage by stage, for the first (cold) turn of a
// conversation and the later (warm) ones, with no added latency and with a
// 50 ms round trip per network exchange. The real service clients, wired as
// the program wires them, talk TLS to the local stand-ins through a relay
// that holds every chunk 25 ms each way, so TCP and TLS handshakes cost what
// they cost across a network. The microphone and speaker are SDL's disk
// driver, paced like a device. Also prints the CPU used while listening and
// the memory growth over many turns. --recognizer whisper has the
// transcription service hear the phrases instead of the free recognizer.
//
// With --proxy, the same turns again with every service reached through a
// CONNECT proxy (the relay then sits between the program and the proxy),
// the services named by host names only the proxy resolves.
//
// usage: stage_bench [--rounds N] [--warm N] [--soak-turns N] [--standin-nagle] [--proxy]
//                    [--recognizer google|whisper]
#include "app/services.h"
#include "bench/stats.h"
#include "engine/audio/player.h"
#include "engine/base/turn_marks.h"
#include "engine/conversation.h"
#include "engine/recognition/listen.h"
#include "standins/chat_standin.h"
#include "standins/connect_proxy.h"
#include "standins/curl_http_client.h"
#include "standins/delay_proxy.h"
#include "standins/fixtures.h"
#include "standins/process_stats.h"
#include "standins/recognizer_standin.h"
#include "standins/spoken_mp3.h"
#include "standins/temp_dir.h"
#include "standins/transcription_standin.h"
#include "standins/voice_standin.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace base;
using namespace net;
using namespace audio;
using namespace recognition;
using namespace chat;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace standin;

constexpr const char* chat_key = "gsk_bench_key";
constexpr const char* speech_key = "bench_speech_key";
constexpr const char* heard_text = "what is the weather like today";
constexpr std::chrono::milliseconds recognizer_service_time{150};
constexpr std::chrono::milliseconds chat_service_time{300};
// Through a proxy, the services go by names only the proxy resolves.
constexpr const char* speech_host = "speech.bench.test";
constexpr const char* chat_host = "chat.bench.test";
constexpr const char* voice_host = "voice.bench.test";
constexpr const char* transcription_host = "transcription.bench.test";

FILE* table = stdout;  // standard output itself carries the program's console lines

// The status line's reports, kept as a window's queue keeps them: their cost
// counts in the stages.
class ReportsKept : public NoView {
public:
    void post_stage(TurnStage stage) override
    {
        keep(std::string(1, static_cast<char>('0' + static_cast<int>(stage))));
    }
    void post_failure(std::string text) override { keep(std::move(text)); }

private:
    void keep(std::string report)
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
    }
    std::mutex mutex_;
    std::vector<std::string> reports_;
};
// The HTTP stand-ins' replies wait on Nagle's algorithm, as they did before
// they were told not to: for figures comparable with older ones.
bool standin_nagle = false;
// TAVROAI_RECOGNIZER for the turns: "google" or "whisper".
std::string recognizer_name = "google";

// --- what the turn's moments were ---------------------------------------

std::mutex marks_mutex;
std::vector<Clock::time_point> phrase_ends;
std::atomic<bool> await_first_audio{false};
std::atomic<Clock::rep> first_audio_at{0};

void on_mark(TurnMark mark)
{
    if (mark != TurnMark::phrase_end)
        return;
    std::lock_guard lock(marks_mutex);
    phrase_ends.push_back(Clock::now());
}

// Runs on the audio thread with each mixed buffer, just before it goes to
// the device: the moment audio leaves the player.
void after_mix(void*, Uint8*, int)
{
    if (await_first_audio && Mix_PlayingMusic()) {
        first_audio_at = Clock::now().time_since_epoch().count();
        await_first_audio = false;
    }
}

// --- fixtures --------------------------------------------------------------

void run(const std::string& command)
{
    if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// 16 kHz mono raw, as the capture reads it: room noise, the phrase, room noise.
void make_microphone_files(const fs::path& dir)
{
    const std::string raw = "-r 16000 -c 1 -b 16 -e signed-integer";
    run("espeak-ng -w '" + (dir / "phrase.wav").string() + "' '" + heard_text + "'");
    run("sox '" + (dir / "phrase.wav").string() + "' " + raw + " -t raw '" + (dir / "phrase.raw").string() +
        "' vol 0.8");
    run("sox -n " + raw + " -t raw '" + (dir / "pre.raw").string() + "' synth 1.2 whitenoise vol 0.003");
    run("sox -n " + raw + " -t raw '" + (dir / "post.raw").string() + "' synth 3 whitenoise vol 0.003");
    run("cat '" + (dir / "pre.raw").string() + "' '" + (dir / "phrase.raw").string() + "' '" +
        (dir / "post.raw").string() + "' > '" + (dir / "mic.raw").string() + "'");
    run("sox -n " + raw + " -t raw '" + (dir / "quiet.raw").string() + "' synth 30 whitenoise vol 0.003");
}

double process_cpu_s()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- one conversation against the stand-ins -------------------------------

struct TurnFigures {
    double phrase_to_recognizer_ms;  // phrase end -> recognizer request sent
    double recognizer_to_chat_ms;    // recognizer reply in -> chat request sent
    double chat_to_voice_ms;         // chat reply in -> voice text sent
    double voice_to_audio_ms;        // turn.end in -> first audio out, minus the fixed 0.5 s
    double total() const
    {
        return phrase_to_recognizer_ms + recognizer_to_chat_ms + chat_to_voice_ms + voice_to_audio_ms;
    }
};

struct Conversation {
    std::vector<TurnFigures> turns;
    std::vector<std::string> failures;
};

// The way to the stand-ins: a relay in front of each, or one in front of a
// CONNECT proxy that reaches them all.
enum class Way { relays, proxy };

struct StandIns {
    explicit StandIns(const TestCertificates& certificates, const std::string& voice_mp3,
                      std::chrono::milliseconds one_way, Way way = Way::relays)
        : way(way), recognizer(speech_key, certificates.server), transcription(chat_key, certificates.server),
          chat(chat_key, certificates.server), servers_started([this] {
              for (ScriptedServer* server : {static_cast<ScriptedServer*>(&recognizer),
                                             static_cast<ScriptedServer*>(&transcription),
                                             static_cast<ScriptedServer*>(&chat)}) {
                  server->set_no_delay(!standin_nagle);
                  // Real services keep an idle connection a minute or more; the
                  // stand-ins' default 5 s is shorter than one turn.
                  server->set_keep_alive(std::chrono::seconds(60));
                  server->start();
              }
              return true;
          }()),
          voice([&] {
              standin::VoiceStandinOptions o;
              o.audio = voice_mp3;
              o.cert_file = certificates.server.cert_file;
              o.key_file = certificates.server.key_file;
              return o;
          }()),
          recognizer_relay(static_cast<std::uint16_t>(recognizer.port()), way == Way::relays ? one_way : 0ms),
          transcription_relay(static_cast<std::uint16_t>(transcription.port()), way == Way::relays ? one_way : 0ms),
          chat_relay(static_cast<std::uint16_t>(chat.port()), way == Way::relays ? one_way : 0ms),
          voice_relay(voice.port(), way == Way::relays ? one_way : 0ms),
          proxy_relay(proxy.port(), one_way)
    {
        proxy.add_host(speech_host, recognizer_relay.port());
        proxy.add_host(chat_host, chat_relay.port());
        proxy.add_host(voice_host, voice_relay.port());
        proxy.add_host(transcription_host, transcription_relay.port());
        set_replies();
    }

    // Empties the stand-ins' logs, keeping their replies.
    void forget()
    {
        recognizer.reset();
        transcription.reset();
        chat.reset();
        set_replies();
    }

    void set_replies()
    {
        // The services' own time, about what the real ones take; the stages
        // start when an answer is sent, so it is not counted in them.
        ScriptedReply transcript = RecognizerStandin::transcript(heard_text);
        transcript.delay_ms = recognizer_service_time;
        recognizer.set_default_reply(transcript);
        ScriptedReply text = TranscriptionStandin::text(heard_text);
        text.delay_ms = recognizer_service_time;
        transcription.set_default_reply(text);
        ScriptedReply reply = ChatStandin::completion("Okay.");
        reply.delay_ms = chat_service_time;
        chat.set_default_reply(reply);
    }

    Settings settings(const std::string& ca_file) const
    {
        auto at = [&](const char* name, const standin::DelayProxy& relay) {
            return way == Way::proxy ? std::string(name) : "127.0.0.1:" + std::to_string(relay.port());
        };
        Settings s;
        s.chat_key = chat_key;
        s.chat_url = "https://" + at(chat_host, chat_relay) + chat_path;
        s.chat_model = chat_model;
        s.speech_url = "https://" + at(speech_host, recognizer_relay) + recognizer_path;
        s.speech_key = speech_key;
        s.recognizer = recognizer_name;
        s.transcribe_url = "https://" + at(transcription_host, transcription_relay) + transcription_path;
        s.transcribe_model = transcription_model;
        s.tts_url = "wss://" + at(voice_host, voice_relay) + "/consumer/speech/synthesize/readaloud/edge/v1";
        if (way == Way::proxy)
            s.proxies.https_proxy = "http://127.0.0.1:" + std::to_string(proxy_relay.port());
        s.tts_token = standin::voice_trusted_token;
        s.tts_version = "1-143.0.3650.75";
        s.ca_file = ca_file;
        return s;
    }

    // The requests of the recognizer the turns use.
    std::vector<RecordedRequest> recognitions() const
    {
        return recognizer_name == "whisper" ? transcription.requests() : recognizer.requests();
    }

    Way way;
    RecognizerStandin recognizer;
    TranscriptionStandin transcription;
    ChatStandin chat;
    bool servers_started;
    standin::VoiceStandin voice;
    standin::DelayProxy recognizer_relay;
    standin::DelayProxy transcription_relay;
    standin::DelayProxy chat_relay;
    standin::DelayProxy voice_relay;
    standin::ConnectProxy proxy;
    standin::DelayProxy proxy_relay;
};

Conversation converse(const TestCertificates& certificates, const std::string& voice_mp3,
                      std::chrono::milliseconds one_way, int turns, Way way)
{
    StandIns standins(certificates, voice_mp3, one_way, way);
    {
        std::lock_guard lock(marks_mutex);
        phrase_ends.clear();
    }
    Conversation result;
    std::vector<Clock::time_point> audio_out;
    {
        Services services(standins.settings(certificates.ca_file));
        SharedState state;
        StopSignal stop;
        ReportsKept window;
        TurnServices s = services.turn_services(state, window);
        int listens = 0, spoken = 0;
        auto listen = s.listen;
        s.listen = [&](const StopSignal& st) {
            if (++listens > turns * 4)  // the phrase is not being heard: give up
                stop.set();
            return listen(st);
        };
        auto speak = s.speak_reply;
        s.speak_reply = [&](const std::string& reply, const StopSignal& st) {
            first_audio_at = 0;
            await_first_audio = true;
            speak(reply, st);
            audio_out.push_back(Clock::time_point(Clock::duration(first_audio_at.load())));
            if (++spoken == turns)
                stop.set();
        };
        s.print_line = [&](std::string_view line) {
            if (!line.starts_with("TavroAI: ") && !line.starts_with("YOU: "))
                result.failures.emplace_back(line);
        };
        conversation_worker(state, stop, s);
    }

    const auto recognitions = standins.recognitions();
    const auto chats = standins.chat.requests();
    std::vector<standin::VoiceConnectionLog> voices;
    for (auto& v : standins.voice.connections())
        if (v.text_received_at)
            voices.push_back(v);
    std::lock_guard lock(marks_mutex);
    std::fprintf(stderr, "stage_bench: %zu phrases, %zu recognitions, %zu chats, %zu voices, %zu played\n",
                 phrase_ends.size(), recognitions.size(), chats.size(), voices.size(), audio_out.size());
    const std::size_t complete = std::min({phrase_ends.size(), recognitions.size(), chats.size(), voices.size(),
                                           audio_out.size()});
    for (std::size_t i = 0; i < complete; ++i) {
        if (!recognitions[i].answered_at || !chats[i].answered_at || !voices[i].turn_end_sent ||
            audio_out[i].time_since_epoch().count() == 0)
            continue;
        TurnFigures f{};
        f.phrase_to_recognizer_ms = in_ms(recognitions[i].received_at - one_way - phrase_ends[i]);
        f.recognizer_to_chat_ms = in_ms(chats[i].received_at - one_way - (*recognitions[i].answered_at + one_way));
        f.chat_to_voice_ms = in_ms(*voices[i].text_received_at - one_way - (*chats[i].answered_at + one_way));
        f.voice_to_audio_ms = in_ms(audio_out[i] - (*voices[i].turn_end_sent + one_way)) - 500;
        result.turns.push_back(f);
    }
    return result;
}

// --- printing ----------------------------------------------------------------

void print_stage_table(const char* title, const std::vector<TurnFigures>& turns, bool with_latency)
{
    auto column = [&](double TurnFigures::*field) {
        std::vector<double> v;
        for (const auto& t : turns)
            v.push_back(t.*field);
        return v;
    };
    std::vector<double> totals;
    for (const auto& t : turns)
        totals.push_back(t.total());
    // With a 50 ms round trip a handshake costs at least one more round trip.
    const char* stage_target = with_latency ? "< 50 ms: no handshake" : "";
    std::fprintf(table, "%s (%zu turns)\n", title, turns.size());
    std::fprintf(table, "  %-46s %9s %9s   %s\n", "stage", "median", "max", "target");
    auto row = [&](const char* name, const std::vector<double>& v, const char* target) {
        std::fprintf(table, "  %-46s %6.1f ms %6.1f ms   %s\n", name, median(v), maximum(v), target);
    };
    const std::string phrase_stage = "phrase end -> " + recognizer_name + " request sent";
    row(phrase_stage.c_str(), column(&TurnFigures::phrase_to_recognizer_ms), stage_target);
    row("recognizer reply -> chat request sent", column(&TurnFigures::recognizer_to_chat_ms), stage_target);
    row("chat reply -> voice request sent", column(&TurnFigures::chat_to_voice_ms), stage_target);
    row("voice turn.end -> first audio out, - 0.5 s", column(&TurnFigures::voice_to_audio_ms), stage_target);
    // With the round trip, a turn pays no handshake: the first one's
    // connections are opened while its phrase is recorded.
    row("all four stages", totals, with_latency ? "<= 45 ms: no handshake in the turn" : "<= 15 ms of our own work");
}

int option(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = option(argc, argv, "--rounds", 3);
    const int warm = option(argc, argv, "--warm", 3);
    const int soak_turns = option(argc, argv, "--soak-turns", 100);
    bool through_proxy = false;
    for (int i = 1; i < argc; ++i) {
        standin_nagle = standin_nagle || std::strcmp(argv[i], "--standin-nagle") == 0;
        through_proxy = through_proxy || std::strcmp(argv[i], "--proxy") == 0;
        if (std::strcmp(argv[i], "--recognizer") == 0 && i + 1 < argc)
            recognizer_name = argv[i + 1];
    }
    if (recognizer_name != "google" && recognizer_name != "whisper") {
        std::fprintf(stderr, "stage_bench: --recognizer is google or whisper\n");
        return 2;
    }

    // Standard output carries the program's console lines: the table goes
    // to a copy of it, the lines to nowhere.
    table = fdopen(dup(STDOUT_FILENO), "w");
    if (!table || !std::freopen("/dev/null", "w", stdout))
        return 1;
    setvbuf(table, nullptr, _IOLBF, 0);

    const standin::TempDir dir("tavroai-stage-bench");
    fs::current_path(dir.path());  // the voice file is written here
    TestCertificates certificates;
    std::string voice_mp3;
    try {
        make_microphone_files(dir.path());
        voice_mp3 = standin::spoken_mp3("Okay.");
        certificates = make_test_certificates(dir.path(), std::string("IP:127.0.0.1,DNS:") + speech_host +
                                                              ",DNS:" + chat_host + ",DNS:" + voice_host +
                                                              ",DNS:" + transcription_host);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stage_bench: %s\n", e.what());
        return 1;
    }

    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    unsetenv("SDL_DISKAUDIODELAY");
    try {
        open_audio_output();
        http_global_init();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stage_bench: %s\n", e.what());
        return 1;
    }
    Mix_SetPostMix(after_mix, nullptr);
    set_turn_mark_recorder(on_mark);

    // CPU while listening to a quiet room: turn after turn times out.
    {
        setenv("SDL_DISKAUDIOFILEIN", (dir / "quiet.raw").c_str(), 1);
        std::atomic<bool> speaking{false};
        const double cpu_before = process_cpu_s();
        const auto started = Clock::now();
        for (int i = 0; i < 2; ++i)
            listen({.speaking = speaking,
                    .transcribe = [](const std::vector<unsigned char>&, int) { return std::nullopt; },
                    .print_line = [](std::string_view) {}});
        const double wall_s = in_ms(Clock::now() - started) / 1000;
        std::fprintf(table, "CPU while listening (calibration and waiting, %.1f s): %.2f %% of a core\n\n", wall_s,
                     100 * (process_cpu_s() - cpu_before) / wall_s);
    }

    setenv("SDL_DISKAUDIOFILEIN", (dir / "mic.raw").c_str(), 1);
    std::fprintf(table,
                 "Stages of a turn, real clients over TLS to local stand-ins (the %s recognizer answering in %d ms, "
                 "chat in %d ms, not counted); a relay holds each chunk 25 ms each way for the 50 ms round trip.%s\n",
                 recognizer_name.c_str(), static_cast<int>(recognizer_service_time.count()),
                 static_cast<int>(chat_service_time.count()),
                 standin_nagle ? "\nThe HTTP stand-ins' replies wait on Nagle's algorithm (--standin-nagle)." : "");
    std::vector<Way> ways = {Way::relays};
    if (through_proxy)
        ways.push_back(Way::proxy);
    for (const Way way : ways) {
        for (auto one_way : {0ms, 25ms}) {
            std::vector<TurnFigures> cold, later;
            std::vector<std::string> failures;
            for (int r = 0; r < rounds; ++r) {
                Conversation c = converse(certificates, voice_mp3, one_way, 1 + warm, way);
                failures.insert(failures.end(), c.failures.begin(), c.failures.end());
                for (std::size_t i = 0; i < c.turns.size(); ++i)
                    (i == 0 ? cold : later).push_back(c.turns[i]);
            }
            const char* through = way == Way::proxy ? "through a proxy, " : "";
            char title[160];
            std::snprintf(title, sizeof title, "%sround trip %d ms, cold turn (the first of a conversation)", through,
                          static_cast<int>(2 * one_way.count()));
            print_stage_table(title, cold, one_way.count() > 0);
            std::snprintf(title, sizeof title, "%sround trip %d ms, warm turn (a later one)", through,
                          static_cast<int>(2 * one_way.count()));
            print_stage_table(title, later, one_way.count() > 0);
            for (const auto& f : failures)
                std::fprintf(table, "  failure: %s\n", f.c_str());
            std::fprintf(table, "\n");
        }
    }

    // Memory over many turns: the microphone runs as fast as it is read.
    if (soak_turns > 0) {
        setenv("SDL_DISKAUDIODELAY", "0", 1);
        const long before_kb = resident_kb();
        long after_first_kb = 0;
        StandIns standins(certificates, voice_mp3, 0ms);
        Services services(standins.settings(certificates.ca_file));
        SharedState state;
        StopSignal stop;
        NoView window;
        TurnServices s = services.turn_services(state, window);
        int spoken = 0, listens = 0;
        auto speak = s.speak_reply;
        s.speak_reply = [&](const std::string& reply, const StopSignal& st) {
            speak(reply, st);
            standins.forget();  // the stand-ins' own logs are not the program's memory
            if (++spoken == 1)
                after_first_kb = resident_kb();
            if (spoken == soak_turns)
                stop.set();
        };
        auto listen_once = s.listen;
        s.listen = [&](const StopSignal& st) {
            if (++listens > soak_turns * 4)
                stop.set();
            return listen_once(st);
        };
        s.print_line = [](std::string_view) {};
        conversation_worker(state, stop, s);
        const long after_kb = resident_kb();
        std::fprintf(table,
                     "resident memory of this process (clients, stand-ins without their logs): before %.1f MB, after 1 turn %.1f MB, "
                     "after %d turns %.1f MB: %+.1f MB over the last %d turns\n",
                     before_kb / 1024.0, after_first_kb / 1024.0, spoken, after_kb / 1024.0,
                     (after_kb - after_first_kb) / 1024.0, spoken - 1);
        unsetenv("SDL_DISKAUDIODELAY");
    }

    Mix_CloseAudio();
    SDL_Quit();
    fs::current_path("/");
    return 0;
}
