// Closing the window while a turn is in flight ends the real program at once:
// on a private X display, with a spoken phrase on SDL's disk microphone, the
// recognizer stand-in hearing it and the chat stand-in never answering, START
// is clicked, and once the request is stalled the window gets the close
// message a window manager sends when its close box is clicked. Closed while
// a reply is spoken, the program leaves no voice file behind, and at start-up
// it removes the temporary voice files of runs that have ended.
#include "standins/chat_standin.h"
#include "standins/fixtures.h"
#include "standins/recognizer_standin.h"
#include "standins/spoken_mp3.h"
#include "standins/voice_standin.h"
#include "tests/leftover_files.h"
#include "tests/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

using namespace base;

using namespace standin;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void run_shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// A child process, killed and reaped when this goes unless it has ended.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The exit status once it has ended within `timeout`; nullopt if not.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        do {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

    pid_t pid = -1;
    bool ended = false;
};

// An X server of our own on a display number it picks itself.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        xvfb_.pid = fork();
        if (xvfb_.pid == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1000x800x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start");
        name_ = ":" + number;
        // A window that goes while it is being looked at is no failure here.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(name_.c_str());
        if (!display_)
            throw std::runtime_error("cannot open display " + name_);
    }
    ~PrivateDisplay()
    {
        if (display_)
            XCloseDisplay(display_);
    }

    const std::string& name() const { return name_; }

    // The viewable top-level window with this title, or 0.
    Window find_window(const std::string& title)
    {
        Window root_return, parent_return, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent_return, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes;
            if (XFetchName(display_, children[i], &name) && name && title == name &&
                XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable)
                found = children[i];
            if (name)
                XFree(name);
        }
        if (children)
            XFree(children);
        return found;
    }

    // What a window manager sends when the user clicks the close box.
    void ask_to_close(Window window)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    Child xvfb_;
    std::string name_;
    Display* display_ = nullptr;
};

// The real program in a folder of its own on a private display, its
// microphone saying one phrase that the recognizer stand-in hears.
class CloseWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        binary_ = std::getenv("TAVROAI_BINARY");
        const char* assets = std::getenv("TAVROAI_TEST_ASSETS");
        ASSERT_TRUE(binary_ && assets) << "TAVROAI_BINARY and TAVROAI_TEST_ASSETS must be set";
        fs::create_directory(run_);
        for (const char* name : {"TavroAI.ico", "TavroAI.jpg"})
            fs::copy_file(fs::path(assets) / name, run_ / name);
        // The microphone: room noise for the calibration, the phrase, then quiet
        // long enough to end it (16 kHz mono 16-bit, as the capture reads).
        const std::string raw = "-r 16000 -c 1 -b 16 -e signed-integer -t raw";
        run_shell("espeak-ng -w " + w_ + "phrase.wav 'hello there' && sox " + w_ + "phrase.wav " + raw + " " + w_ +
                  "phrase.raw vol 0.8 && sox -n " + raw + " " + w_ + "pre.raw synth 1.2 whitenoise vol 0.003 && sox -n " +
                  raw + " " + w_ + "post.raw synth 4 whitenoise vol 0.003 && cat " + w_ + "pre.raw " + w_ +
                  "phrase.raw " + w_ + "post.raw > " + w_ + "mic.raw");
        recognizer_.set_default_reply(RecognizerStandin::transcript("hello there"));
        recognizer_.start();
    }

    // Starts the program with the chat stand-in answering `chat_reply` and
    // the voice service at `voice_url`; returns once its window shows.
    void launch(ScriptedReply chat_reply, const std::string& voice_url)
    {
        chat_.set_default_reply(std::move(chat_reply));
        chat_.start();
        program_.pid = fork();
        if (program_.pid == 0) {
            const int out = open((w_ + "program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open((w_ + "program.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (chdir(run_.c_str()) != 0)
                _exit(126);
            unsetenv("QT_QPA_PLATFORM");
            setenv("DISPLAY", display_.name().c_str(), 1);
            setenv("GROQ_API_KEY", "gsk_close_test_key", 1);
            setenv("TAVROAI_SPEECH_KEY", "close-test-speech-key", 1);
            setenv("TAVROAI_CHAT_URL", chat_.url().c_str(), 1);
            setenv("TAVROAI_SPEECH_URL", recognizer_.url().c_str(), 1);
            setenv("TAVROAI_TTS_URL", voice_url.c_str(), 1);
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILEIN", (w_ + "mic.raw").c_str(), 1);
            setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
            execl(binary_, binary_, static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_until([&] { return (window_ = display_.find_window("tavroAI")) != 0; }, 30s, 20ms)) << errors();
    }

    // START, clicked where a user clicks it (again if the window was not yet
    // taking clicks); returns once the phrase has been heard and asked about.
    void start_conversation()
    {
        const std::string click = "DISPLAY=" + display_.name() + " xdotool mousemove --window " +
                                  std::to_string(window_) + " 200 260 click 1";
        bool started = false;
        for (int attempt = 0; attempt < 10 && !started; ++attempt) {
            run_shell(click);
            started = wait_until([&] { return console().find("started: ") != std::string::npos; }, 1s, 20ms);
        }
        ASSERT_TRUE(started) << console() << errors();
        ASSERT_TRUE(chat_.wait_for_requests(1, 30s)) << console() << errors();
        EXPECT_NE(console().find("YOU: hello there\n"), std::string::npos) << console();
    }

    // Closes the window as its close box does; the time the program took to
    // end, or nullopt if it did not end within 5 s (then with a failure).
    std::optional<std::chrono::milliseconds> close_window()
    {
        const auto asked = Clock::now();
        display_.ask_to_close(window_);
        const std::optional<int> status = program_.wait_exit(5s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        if (!status) {
            ADD_FAILURE() << "still running 5 s after the window was closed; " << errors();
            return std::nullopt;
        }
        EXPECT_EQ(*status, 0) << errors();
        return took;
    }

    std::string console() const { return read_file(work_.path() / "program.out"); }
    std::string errors() const { return read_file(work_.path() / "program.err"); }

    TempDir work_;
    const std::string w_ = work_.path().string() + "/";
    const fs::path run_ = work_.path() / "run";
    const char* binary_ = nullptr;
    RecognizerStandin recognizer_{"close-test-speech-key"};
    ChatStandin chat_{"gsk_close_test_key"};
    PrivateDisplay display_;
    Child program_;
    Window window_ = 0;
};

TEST_F(CloseWindow, MidTurnWithAStalledChatRequestTheProgramExitsAtOnce)
{
    launch(ChatStandin::stall(), "ws://127.0.0.1:9/never-reached");
    start_conversation();
    // The turn heard the phrase and its chat request is now stalled.
    const std::optional<std::chrono::milliseconds> took = close_window();
    ASSERT_TRUE(took);
    std::fprintf(stderr, "closed mid-turn: the program ended %lld ms after the close message\n",
                 static_cast<long long>(took->count()));
    // The time is the behaviour: closing ends the program at once, where
    // waiting for the stalled request would take its 60 s. It ended within
    // 211 ms under AddressSanitizer on two cores beside a second build.
    EXPECT_LE(took->count(), 2000) << "the program took " << took->count() << " ms to exit";
    EXPECT_EQ(console().find("TavroAI:"), std::string::npos) << "the stalled request was answered";
}

TEST_F(CloseWindow, StartUpRemovesOrphanedVoiceFilesAndClosingWhileSpeakingRemovesTheVoiceFile)
{
    // What a run that ended while writing its voice file left, beside what
    // is not such a leftover: a live process's, and the user's own file.
    const fs::path orphan = run_ / (".voice.mp3." + std::to_string(ended_process()) + ".0123abcd");
    const fs::path live = run_ / (".voice.mp3." + std::to_string(getpid()) + ".0123abcd");
    const fs::path unrelated = run_ / "notes.txt";
    for (const fs::path& p : {orphan, live, unrelated}) {
        std::ofstream(p) << "x";
        ASSERT_TRUE(age_past_orphan_limit(p));
    }

    // A reply spoken long enough to close the window while it plays.
    standin::VoiceStandinOptions voice_options;
    voice_options.audio = standin::spoken_mp3(
        "This reply is long enough that the window is closed while it is being spoken aloud, "
        "well before its last word.");
    standin::VoiceStandin voice(voice_options);

    launch(ChatStandin::completion("Hi there."), voice.url());
    EXPECT_FALSE(fs::exists(orphan)) << "removed at start-up";
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(unrelated));

    start_conversation();
    ASSERT_TRUE(wait_until([&] { return fs::exists(run_ / "voice.mp3"); }, 30s, 20ms)) << console() << errors();
    ASSERT_TRUE(close_window());
    EXPECT_NE(console().find("TavroAI: Hi there.\n"), std::string::npos) << console();
    EXPECT_FALSE(fs::exists(run_ / "voice.mp3")) << "the reply being spoken was left on disk";
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(unrelated));
}

}  // namespace
