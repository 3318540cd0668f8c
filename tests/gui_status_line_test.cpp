// The conversation screen's status line on Qt's offscreen platform: a turn
// whose services are held at each step, so the line can be read at every
// stage; each failure class; the start-up notices; STOP and BACK.
#include "engine/audio/microphone.h"
#include "engine/base/network_text.h"
#include "tests/gui_window_fixture.h"

#include <condition_variable>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

// A point a worker's service waits at until the test lets it pass.
class Gate {
public:
    // False when the conversation was stopped instead.
    bool pass(const StopSignal& stop)
    {
        std::unique_lock lock(mutex_);
        while (permits_ == 0) {
            if (stop.is_set())
                return false;
            opened_.wait_for(lock, 10ms);
        }
        --permits_;
        return true;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        ++permits_;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int permits_ = 0;
};

// One conversation's services, each stopping at the gate before it goes on,
// and reporting its stages on the program's road to the window. What the
// next listen, chat or speech does is set by the test beforehand.
struct HeldTurns {
    Gate gate;
    std::atomic<bool> microphone_fails{false};
    std::atomic<bool> recognizer_fails{false};
    std::atomic<bool> chat_fails{false};
    std::atomic<bool> speech_fails{false};
    std::atomic<int> listens{0};  // begun
    std::mutex lines_mutex;
    std::vector<std::string> console;  // what print_line was given

    TurnServices make(WorkerView& window)
    {
        TurnServices services;
        services.listen = [this, &window](const StopSignal& stop) {
            ++listens;
            // Each stage waits for the test, from the microphone's opening on.
            if (!gate.pass(stop))
                return std::string();
            if (microphone_fails)
                throw MicrophoneError("microphone: cannot open the default device: no such device");
            for (TurnStage stage : {TurnStage::calibrating, TurnStage::listening, TurnStage::heard}) {
                window.post_stage(stage);
                if (!gate.pass(stop))
                    return std::string();
            }
            if (recognizer_fails) {
                window.post_failure("google recognition connection failed: Connection refused");
                return std::string();
            }
            return std::string("hello there");
        };
        services.ask_chat = [this](const History&, const StopSignal& stop) {
            gate.pass(stop);
            if (chat_fails)
                throw std::runtime_error("chat request failed: 401 Invalid API Key\x1b[31m <b>bold</b>");
            return std::string("hi there");
        };
        services.speak_reply = [this](const std::string&, const StopSignal& stop) {
            gate.pass(stop);
            if (speech_fails)
                throw std::runtime_error("voice synthesis failed: the voice service closed the connection");
        };
        show_in(services, window);
        services.print_line = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex);
            console.emplace_back(line);
        };
        return services;
    }

    std::size_t console_lines()
    {
        std::lock_guard lock(lines_mutex);
        return console.size();
    }
    // The last console line, made one line as the console makes it.
    std::string last_console_line()
    {
        std::lock_guard lock(lines_mutex);
        return console.empty() ? "" : printable_line(console.back());
    }
};

class StatusLineTest : public WindowFixture<HeldTurns> {
protected:
    StyledLabel& line() const { return *window->widgets().status_line; }
    std::string shown() const { return line().text().toStdString(); }

    // Waits until the line reads `text`; says what it read instead.
    void expect_line(const std::string& text)
    {
        EXPECT_TRUE(pump_until([&] { return shown() == text; }, 3000ms)) << "shows: " << shown() << "\nwanted: " << text;
    }

    // Lets the worker through `count` more of its held steps.
    void open(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            turns.gate.open();
    }

    void start()
    {
        testing::internal::CaptureStdout();
        window->a();
        testing::internal::GetCapturedStdout();
    }
};

const std::string calibrating = "Calibrating to the room\xE2\x80\xA6";
const std::string heard = "Heard you \xE2\x80\x94 transcribing";
const std::string dash = " \xE2\x80\x94 ";

TEST_F(StatusLineTest, FollowsATurnThroughEveryStage)
{
    EXPECT_FALSE(line().isVisible());
    start();
    EXPECT_TRUE(line().isVisible());
    EXPECT_EQ(line().pos(), QPoint(14, 545));
    EXPECT_EQ(line().accessibleName(), "Conversation status");
    EXPECT_EQ(shown(), "Starting");
    // Speaking stays until the next turn's microphone is open.
    for (const std::string& next : {calibrating, std::string("Listening"), heard, std::string("Waiting for the reply"),
                                    std::string("Speaking"), std::string("Speaking"), calibrating}) {
        open();
        expect_line(next);
    }
    // The line lies between the reply box and the disclaimer, one line high.
    const QRect band = line().geometry();
    EXPECT_GE(band.top(), window->widgets().reply_box->geometry().bottom());
    EXPECT_LT(band.bottom(), window->widgets().disclaimer->geometry().top());
}

TEST_F(StatusLineTest, ShowsEachFailureAsTheConsoleDoesUntilAPhraseIsHeard)
{
    struct Case {
        const char* what;
        std::atomic<bool> HeldTurns::*fails;
        int steps_to_failure;  // held steps of a fresh turn before the service fails
        bool printed;          // on the console; else said on standard error only
    };
    const Case cases[] = {
        {"chat", &HeldTurns::chat_fails, 5, true},
        {"speech", &HeldTurns::speech_fails, 6, true},
        {"recognizer", &HeldTurns::recognizer_fails, 4, false},
        {"microphone", &HeldTurns::microphone_fails, 1, true},
    };
    start();
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.what);
        turns.*failing.fails = true;
        const std::size_t lines_before = turns.console_lines();
        open(failing.steps_to_failure);
        std::string text = "google recognition connection failed: Connection refused";
        if (failing.printed) {
            // After the reply's own line, when there is one.
            ASSERT_TRUE(pump_until([&] {
                return turns.console_lines() > lines_before && !turns.last_console_line().starts_with("TavroAI: ");
            }));
            text = turns.last_console_line();
        }
        expect_line(text);
        turns.*failing.fails = false;
        // The next turn calibrates and listens with the failure still in view ...
        open();
        expect_line(calibrating + dash + text);
        open();
        expect_line("Listening" + dash + text);
        // ... until the user is heard again; that turn then runs to its end.
        open();
        expect_line(heard);
        const int listens_before = turns.listens;
        open(3);
        expect_line("Speaking");
        // The next case's failure is set once this turn is over.
        ASSERT_TRUE(pump_until([&] { return turns.listens == listens_before + 1; }));
    }
}

TEST_F(StatusLineTest, AFailureIsCleanedAndPlainAndTheLineStaysOneLineInTheWindow)
{
    turns.chat_fails = true;
    start();
    open(5);
    ASSERT_TRUE(pump_until([&] { return shown().starts_with("chat request failed"); }));
    EXPECT_EQ(line().textFormat(), Qt::PlainText);  // "<b>" is shown, not obeyed
    EXPECT_EQ(shown().find('\x1b'), std::string::npos);
    EXPECT_NE(shown().find("<b>bold</b>"), std::string::npos);
    EXPECT_TRUE(line().toolTip().contains("&lt;b&gt;bold")) << "nor in the tooltip";

    window->show_failure(std::string(400, 'x'));
    EXPECT_EQ(line().text().count(QChar(0x2026)), 1);  // cut with an ellipsis
    EXPECT_LE(line().geometry().right(), window->window().width());
    EXPECT_EQ(line().height(), line().sizeHint().height());
    EXPECT_TRUE(line().toolTip().contains(QString(400, 'x')));  // the whole text on hover

    // Unicode's line and paragraph separators break a label's line as a line
    // feed would: they stay one line too.
    const int one_line_px = line().height();
    window->show_failure("chat request failed: a\u2028b\u2029c\u2028d");
    EXPECT_EQ(shown(), "chat request failed: a b c d");
    EXPECT_EQ(line().height(), one_line_px);
}

TEST_F(StatusLineTest, StartUpNoticesStayBesideTheStageWhileAllElseIsWell)
{
    const std::string missing_key = "GROQ_API_KEY is not set; replies will fail until it is.";
    window->set_status_notices({missing_key});
    start();
    EXPECT_EQ(shown(), "Starting" + dash + missing_key);
    open();
    expect_line(calibrating + dash + missing_key);
    // A failure says more than the notice; once a phrase is heard the notice is back.
    turns.chat_fails = true;
    open(4);
    ASSERT_TRUE(pump_until([&] { return shown().starts_with("chat request failed"); }));
    const std::string failure = shown();
    turns.chat_fails = false;
    open();
    expect_line(calibrating + dash + failure);
    open(2);
    expect_line(heard + dash + missing_key);
}

TEST_F(StatusLineTest, StopSaysStoppedAndTheStoppedTurnCannotOverwriteIt)
{
    start();
    open(2);
    expect_line("Listening");
    window->stop();
    EXPECT_EQ(shown(), "stopped");
    // Calls the stopped worker queued, or a window call after the stop.
    window->show_stage(TurnStage::speaking);
    window->show_failure("late failure");
    pump(50ms);
    EXPECT_EQ(shown(), "stopped");
    EXPECT_TRUE(conversations->wait_idle(5s));
    EXPECT_TRUE(line().isVisible());

    // BACK hides it; the next START begins afresh.
    window->show();
    EXPECT_FALSE(line().isVisible());
    ASSERT_TRUE(pump_until([&] { return window->widgets().start->isEnabled(); }));
    start();
    EXPECT_EQ(shown(), "Starting");
    open();
    expect_line(calibrating);
}

}  // namespace
