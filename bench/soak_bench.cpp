// Soak: many answered turns of the real conversation control and worker,
// with the program's real recognizer, chat and voice clients against the
// stand-in commands and the real speech output playing through SDL's disk
// driver. Prints resident memory, open descriptors and threads after the
// warm-up turns and at the end, and the files left behind in the working
// directory and in /tmp.
//
//   soak_bench [--turns N] [--warm-up N] [--real-listen]
//
// By default each listen makes the real recognizer request with a FLAC
// phrase recorded once at start-up, and skips the microphone (its fixed
// second of calibration and two seconds of pause would make a turn ~5 s);
// --real-listen runs the program's own listen on the disk microphone.
#include "app/conversations.h"
#include "app/services.h"
#include "engine/audio/player.h"
#include "engine/base/console.h"
#include "engine/base/settings.h"
#include "engine/recognition/google_recognizer.h"
#include "standins/curl_http_client.h"
#include "standins/spoken_mp3.h"
#include "standins/standin_process.h"
#include "standins/temp_dir.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace base;
using namespace net;
using namespace audio;
using namespace recognition;
using namespace chat;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* chat_key = "gsk_soak_key";
constexpr const char* speech_key = "soak-speech-key";
constexpr const char* heard_text = "what is the weather like today";

// The window's part in a turn without a window: the worker's calls still
// make their trips to the UI thread, and show nothing.
class NoWindow : public QObject, public WorkerView {
public:
    void set_mode_label_and_wait(const Personality&) override
    {
        // Waits until the thread that owns this object has run the empty call. It must therefore
        // come from another thread, and that owner's event loop must be running, or the caller
        // waits for ever.
        QMetaObject::invokeMethod(this, [] {}, Qt::BlockingQueuedConnection);
    }
    void post_show_text(std::string output) override
    {
        // The text moves into the queued call, so it crosses to the other thread and is freed
        // there after the empty body has run.
        QMetaObject::invokeMethod(this, [output = std::move(output)] {}, Qt::QueuedConnection);
    }
    void post_stage(TurnStage) override
    {
        QMetaObject::invokeMethod(this, [] {}, Qt::QueuedConnection);
    }
    void post_failure(std::string text) override
    {
        QMetaObject::invokeMethod(this, [text = std::move(text)] {}, Qt::QueuedConnection);
    }
};

void run_shell(const std::string& command)
{
    // The commands are chained with &&, so the first one that fails gives the whole chain its
    // non-zero status.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::vector<unsigned char> read_bytes(const fs::path& path)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the process holds at one moment.
struct Footprint {
    // Zero also means "not measured yet": the listen callback tests it before taking the warm-up
    // figures.
    long rss_kb = 0;
    int threads = 0;
    int open_fds = 0;
};

Footprint footprint()
{
    Footprint f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The number follows the label and some blanks, which stol skips, and it stops at the
        // unit: "VmRSS:   51200 kB" gives 51200.
        if (line.starts_with("VmRSS:"))
            f.rss_kb = std::stol(line.substr(6));
        else if (line.starts_with("Threads:"))
            f.threads = std::stoi(line.substr(8));
    }
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++f.open_fds;
    --f.open_fds;  // the iterator's own
    return f;
}

std::set<std::string> entries(const fs::path& dir)
{
    // Bare names of the top level only; a directory counts as one entry and is not searched.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Sets a stand-in's default reply through its control endpoint.
void set_default_reply(int port, const std::string& json)
{
    HttpClient http;
    const HttpResponse r = http.post("http://127.0.0.1:" + std::to_string(port) + "/__standin/default",
                                     {"Content-Type: application/json"}, json, {});
    // A refused setting ends the bench, since the turns would otherwise run against some other
    // reply than the one intended.
    if (r.status != 200)
        throw std::runtime_error("stand-in control said " + std::to_string(r.status) + ": " + r.body);
}

struct Options {
    int turns = 200;
    int warm_up = 10;
    bool real_listen = false;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and ends at the usage message.
        if (arg == "--turns" && i + 1 < argc)
            o.turns = std::atoi(argv[++i]);
        else if (arg == "--warm-up" && i + 1 < argc)
            o.warm_up = std::atoi(argv[++i]);
        else if (arg == "--real-listen")
            o.real_listen = true;
        else {
            std::cerr << "usage: soak_bench [--turns N] [--warm-up N] [--real-listen]\n";
            std::exit(2);
        }
    }
    // Also catches values that are not numbers, which atoi turns into 0. Requiring more turns than
    // warm-up keeps the divisor of the time per turn above zero: 200 and 10 leave 190 measured
    // turns.
    if (o.warm_up < 1 || o.turns <= o.warm_up) {
        std::cerr << "soak_bench: --turns must exceed --warm-up, which must be at least 1\n";
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    if (!std::getenv("TAVROAI_STANDIN"))
        setenv("TAVROAI_STANDIN", TAVROAI_STANDIN_PATH, 0);

    // Taken before the bench makes its own directory, so the comparison at the end starts from an
    // untouched list.
    const std::set<std::string> tmp_before = entries("/tmp");
    // Emptied before the look at /tmp, so that only what the program left shows.
    std::optional<standin::TempDir> top_dir;
    // Held in an optional because it has to be removed by hand: the process leaves through _Exit,
    // which runs no destructors.
    top_dir.emplace("tavroai-soak");
    const fs::path top = top_dir->path();
    const fs::path fixtures = top / "fixtures";
    const fs::path work = top / "run";
    fs::create_directories(fixtures);
    fs::create_directories(work);

    // The phrase the recognizer is sent, and the microphone of --real-listen:
    // room noise, the phrase, quiet long enough to end it. A short voice
    // reply keeps the turns quick.
    const std::string f = fixtures.string() + "/";
    const std::string raw = "-r 16000 -c 1 -b 16 -e signed-integer -t raw";
    // The 1.2 s of noise in front covers the one second of calibration, and the 3 s behind outlast
    // the two seconds of pause that end a phrase. All parts share one raw format, so cat can
    // simply join them.
    run_shell("espeak-ng -w " + f + "phrase.wav '" + heard_text + "' && sox " + f + "phrase.wav -r 16000 -c 1 -b 16 " +
              f + "phrase16.wav vol 0.8 && flac --silent -o " + f + "phrase.flac " + f + "phrase16.wav && sox " + f +
              "phrase16.wav " + raw + " " + f + "phrase.raw && sox -n " + raw + " " + f +
              "pre.raw synth 1.2 whitenoise vol 0.003 && sox -n " + raw + " " + f +
              "post.raw synth 3 whitenoise vol 0.003 && cat " + f + "pre.raw " + f + "phrase.raw " + f + "post.raw > " +
              f + "mic.raw");
    std::ofstream(fixtures / "reply.mp3", std::ios::binary) << standin::spoken_mp3("okay");
    const std::vector<unsigned char> phrase_flac = read_bytes(fixtures / "phrase.flac");

    standin::StandinProcess chat_standin({"chat", "--key", chat_key});
    standin::StandinProcess recognizer_standin({"recognizer", "--key", speech_key});
    standin::StandinProcess voice_standin({"voice", "--audio", (fixtures / "reply.mp3").string()});
    const int chat_port = chat_standin.read_port();
    const int recognizer_port = recognizer_standin.read_port();
    const int voice_port = voice_standin.read_port();
    // Comes before set_default_reply, which makes the first HTTP request here.
    http_global_init();
    set_default_reply(recognizer_port, std::string(R"({"make":"transcript","text":")") + heard_text + "\"}");
    set_default_reply(chat_port, R"({"make":"ok","content":"It is sunny and warm, a fine day for a walk."})");

    const std::string base = "http://127.0.0.1:";
    setenv("GROQ_API_KEY", chat_key, 1);
    setenv("TAVROAI_SPEECH_KEY", speech_key, 1);
    setenv("TAVROAI_CHAT_URL", (base + std::to_string(chat_port) + "/openai/v1/chat/completions").c_str(), 1);
    setenv("TAVROAI_SPEECH_URL", (base + std::to_string(recognizer_port) + "/speech-api/v2/recognize").c_str(), 1);
    setenv("TAVROAI_TTS_URL",
           ("ws://127.0.0.1:" + std::to_string(voice_port) + "/consumer/speech/synthesize/readaloud/edge/v1").c_str(),
           1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", (fixtures / "mic.raw").c_str(), 1);
    // Without this SDL's disk driver would write the played speech to a file in the working
    // directory, where it would count as left behind.
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    // From here on, a file the program creates under a relative path lands in the directory that
    // is listed at the end.
    fs::current_path(work);

    open_audio_output();
    QCoreApplication app(argc, argv);
    const Settings settings = settings_from_environment();
    SharedState state;
    Services services(settings);
    GoogleRecognizer recognizer(settings);

    // Shared between the worker, which runs the callbacks below, and the timers on the main
    // thread. The footprints and times are plain variables: the worker writes the end figures
    // before it sets `finished`, and the main thread reads them only after seeing that flag.
    std::atomic<int> answered{0};
    std::atomic<int> failures{0};
    std::atomic<bool> finished{false};
    Footprint warm{}, end{};
    Clock::time_point warm_at, end_at;
    // The callbacks need the object whose constructor receives them, so they reach it through this
    // pointer, filled in before start().
    Conversations* conversations_ptr = nullptr;

    NoWindow window;
    Conversations conversations(state, [&](WorkerView& view) {
        TurnServices s = services.turn_services(state, view);
        // Keeps the program's own listen, which the next assignment replaces in `s`. The new
        // callback takes a copy of it, because `real` is gone once this function returns.
        TurnServices real = s;
        // Each listen begins after the turn before it, speech included, has ended.
        s.listen = [&, real_listen = real.listen](const StopSignal& stop) -> std::string {
            const int done = answered;
            // Listen can run again at the same count when a turn brought no answer; the zero test
            // keeps the first measurement.
            if (done == options.warm_up && warm.rss_kb == 0) {
                warm = footprint();
                warm_at = Clock::now();
            }
            // The turn count is checked between turns, so the end figures are taken at the same
            // point of a turn as the warm-up ones.
            if (done >= options.turns) {
                end = footprint();
                end_at = Clock::now();
                finished = true;
                conversations_ptr->stop();
                return {};
            }
            if (options.real_listen)
                return real_listen(stop);
            if (state.speaking)
                return {};
            // The rate must match the fixture, which sox made at 16000 Hz. A failed recognition
            // becomes an empty text.
            const std::optional<std::string> text = recognizer.transcribe(phrase_flac, 16000);
            return text.value_or("");
        };
        // Console lines drive the count: a reply line is an answered turn, an echo of the user is
        // ignored, and everything else is a failure. With the defaults, the run ends at the first
        // listen after the 200th reply line.
        s.print_line = [&](std::string_view line) {
            if (line.starts_with("TavroAI: "))
                ++answered;
            else if (!line.starts_with("YOU: ")) {
                ++failures;
                std::cerr << "soak_bench: console: " << line << "\n";
            }
        };
        return s;
    });
    // Must be set before start(), after which the worker may call listen.
    conversations_ptr = &conversations;

    const auto started_at = Clock::now();
    conversations.start(window);
    QTimer poll;
    // Asks with a zero timeout instead of waiting, because the worker's blocking label call needs
    // this thread's event loop to keep turning.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (finished && conversations.wait_idle(std::chrono::milliseconds(0)))
            QCoreApplication::quit();
    });
    poll.start(100);
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout,
                     [&] { std::cerr << "soak_bench: " << answered << " answered turns\n"; });
    // Progress goes to stderr every 30 s, leaving stdout to the report.
    progress.start(30000);
    // Runs the window's queued calls as well as both timers, until the poll sees the worker idle.
    app.exec();

    // Read now, as the directory is deleted further down.
    const std::set<std::string> left_in_work = entries(work);
    // Covers only the turns after the warm-up: 380 s between the two measurements with the
    // defaults would give 380 / 190 = 2.00 s.
    const double per_turn_s =
        std::chrono::duration<double>(end_at - warm_at).count() / (options.turns - options.warm_up);
    const double total_s = std::chrono::duration<double>(end_at - started_at).count();

    std::printf("soak: %d answered turns, real conversation control and worker, real recognizer, chat and voice\n",
                options.turns);
    std::printf("      clients against the stand-in commands, real speech output on SDL's disk driver;\n");
    std::printf("      listen: %s\n",
                options.real_listen ? "the program's own, on the disk microphone"
                                    : "the real recognizer request with a pre-recorded FLAC phrase, no microphone");
    std::printf("      %.0f s in all, %.2f s per turn; %d console lines of failure\n", total_s, per_turn_s,
                failures.load());
    std::printf("%-22s %12s %12s %10s\n", "", "RSS (KiB)", "open fds", "threads");
    std::printf("%-22s %12ld %12d %10d\n", ("after turn " + std::to_string(options.warm_up)).c_str(), warm.rss_kb,
                warm.open_fds, warm.threads);
    std::printf("%-22s %12ld %12d %10d\n", ("after turn " + std::to_string(options.turns)).c_str(), end.rss_kb,
                end.open_fds, end.threads);
    std::printf("%-22s %+12ld %+12d %+10d\n", "growth", end.rss_kb - warm.rss_kb, end.open_fds - warm.open_fds,
                end.threads - warm.threads);
    // The limit is 5120 KiB: growth of exactly that much passes, and so does a shrinking process.
    const bool memory_ok = end.rss_kb - warm.rss_kb <= 5 * 1024;
    std::printf("RSS growth %s 5 MB; descriptors %s; threads %s\n", memory_ok ? "within" : "OVER",
                end.open_fds <= warm.open_fds ? "no growth" : "GREW", end.threads <= warm.threads ? "no growth" : "GREW");

    std::printf("left in the working directory: %s\n", left_in_work.empty() ? "nothing" : "");
    for (const std::string& name : left_in_work)
        std::printf("  %s\n", name.c_str());
    // Steps out of the working directory before it is removed.
    fs::current_path("/");
    // Removed before the second look at /tmp, so the bench's own directory is not reported as new.
    top_dir.reset();
    std::set<std::string> tmp_new;
    for (const std::string& name : entries("/tmp"))
        if (!tmp_before.count(name))
            tmp_new.insert(name);
    // For information only: other programs write there too, so these names do not affect the exit
    // status.
    std::printf("new in /tmp: %s\n", tmp_new.empty() ? "nothing" : "(other programs on this machine may have made them)");
    for (const std::string& name : tmp_new)
        std::printf("  %s\n", name.c_str());
    // _Exit does not flush stdio, so a report sent to a pipe or file could be lost without this.
    // The status is success only if memory stayed within its limit, descriptors and threads did
    // not grow, and the working directory is empty.
    std::fflush(stdout);
    // The stand-ins end with their pipes; the worker has ended.
    std::_Exit(memory_ok && end.open_fds <= warm.open_fds && end.threads <= warm.threads && left_in_work.empty()
                   ? EXIT_SUCCESS
                   : EXIT_FAILURE);
}
