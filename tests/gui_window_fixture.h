/*
 * Builds a real main window whose conversations take their services from a scripted double, and
 * drives Qt's event loop by hand. A phrase queued with `say` is picked up by the `listen` service,
 * answered by `ask_chat` with the fixed reply, and reaches the window through what `show_in` wires
 * up; the window reacts while a test pumps. `WindowFixture` owns the shared state, the turns, the
 * conversations and the window, and takes them down in an order that lets workers finish first.
 * `WindowTest` adds a stop hook that counts its calls and can be made to throw.
 */
#pragma once
// The main window on Qt's offscreen platform with conversation workers whose
// services are doubles: the fixture of the window tests.
#include "app/conversations.h"
#include "app/main_window.h"

#include "standins/temp_dir.h"
#include "tests/gui_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QImageReader>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs for the whole duration even when nothing is pending, and handles events at least once even
// for a duration of zero.
inline void pump(std::chrono::milliseconds duration = 20ms)
{
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    } while (timer.elapsed() < duration.count());
}

// The condition is tested before the first event pass and again after the last one, so a result
// that arrives just at the deadline still counts as success. False means the time ran out.
template <typename Pred>
inline bool pump_until(Pred done, std::chrono::milliseconds timeout = 5000ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// The pointer enters `widget`, as a hover begins.
inline void enter(QWidget* widget)
{
    // `sendEvent` delivers synchronously and does not take ownership: the event can live on the
    // stack, and the handlers have run when it returns, without a pump.
    QEnterEvent event(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(widget, &event);
}

// The pointer leaves `widget`.
inline void leave(QWidget* widget)
{
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &event);
}

// A user can click only what is shown.
inline void click(StyledButton* button)
{
    // A failed ASSERT returns from this helper only. The button is not clicked, but the calling
    // test goes on with its next line.
    ASSERT_TRUE(button->isVisible()) << button->text().toStdString();
    button->click();
}

// "#rrggbb".
inline std::string hex(const QColor& colour)
{
    return colour.name().toStdString();
}

// Services of one conversation: listening hands out the scripted phrases,
// then waits until the conversation is stopped; every chat gets one reply.
struct ScriptedTurns {
    // Guards `phrases` only. Set `reply` before calling `say`: the lock taken there and again in
    // `listen` makes the new value visible to the worker.
    std::mutex mutex;
    std::deque<std::string> phrases;
    std::string reply = "hi there";
    std::atomic<int> conversations_made{0};

    void say(std::string phrase)
    {
        std::lock_guard lock(mutex);
        phrases.push_back(std::move(phrase));
    }

    TurnServices make(WorkerView& window)
    {
        ++conversations_made;
        TurnServices services;
        // The stop signal is looked at before the queue, so phrases left over at a stop stay for
        // the next conversation. The lock ends before the wait; otherwise `say` would block for up
        // to 10 ms. The lambda uses `this`, so the turns must outlive the workers.
        services.listen = [this](const base::StopSignal& stop) {
            while (!stop.is_set()) {
                {
                    std::lock_guard lock(mutex);
                    if (!phrases.empty()) {
                        std::string next = phrases.front();
                        phrases.pop_front();
                        return next;
                    }
                }
                stop.wait_for(10ms);
            }
            return std::string();
        };
        services.ask_chat = [this](const chat::History&, const base::StopSignal&) { return reply; };
        services.speak_reply = [](const std::string&, const base::StopSignal&) {};
        show_in(services, window);  // the program's road to the UI thread
        // Dropping these lines keeps them out of the stdout that `press_start` captures and the
        // tests compare in full.
        services.print_line = [](std::string_view) {};
        return services;
    }
};

// The current directory belongs to the whole process, so two of these must not overlap in time
// unless they end in reverse order.
class WorkDir {
public:
    WorkDir()
    {
        const char* assets = std::getenv("TAVROAI_TEST_ASSETS");
        if (!assets)
            throw std::runtime_error("TAVROAI_TEST_ASSETS is not set");
        for (const char* name : {"TavroAI.ico", "TavroAI.jpg"})
            fs::copy_file(fs::path(assets) / name, dir_ / name);
        // Changed last: if a copy above throws, no destructor runs, and the current directory is
        // still the old one.
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // The old directory is restored before the member `dir_` is destroyed.
    ~WorkDir() { fs::current_path(previous_); }
    const fs::path& path() const { return dir_.path(); }

private:
    standin::TempDir dir_{"tavroai-gui"};
    fs::path previous_;
};

// Much shorter than the default of 4000 ms, so tests that wait for START stay quick.
constexpr auto lockout = 300ms;

// The window on the offscreen platform, its conversations' services made by
// `Turns::make(WorkerView&)`.
template <class Turns>
class WindowFixture : public ::testing::Test {
protected:
    // Called from `SetUp`, not from a constructor, so an override in a derived fixture takes
    // effect. The lists are read when asked for, so a test may fill them after `SetUp`.
    virtual MainWindowOptions window_options()
    {
        MainWindowOptions options;
        options.start_lockout = lockout;
        options.stop_playback = [] {};
        // The settings screen lists these, as the sound system would.
        options.list_microphones = [this] { return microphones; };
        options.list_speakers = [this] { return speakers; };
        return options;
    }

    void SetUp() override
    {
        app();
        conversations = std::make_unique<Conversations>(state, [this](WorkerView& view) { return turns.make(view); });
        window = std::make_unique<MainWindow>(state, *conversations, window_options());
        window->create_all(QIcon(QString::fromStdString((work.path() / "TavroAI.ico").string())));
        window->window().show();
        pump();
    }

    void TearDown() override
    {
        // Workers end first, then their posted calls run while the window still exists. The window
        // goes before the conversations because it was built with a reference to them.
        conversations->stop();
        EXPECT_TRUE(conversations->wait_idle(5s));
        pump();  // posted calls still aimed at the window
        window.reset();
        conversations.reset();
    }

    // Declared before the conversations and the window, which refer to the state and the turns, so
    // these members are destroyed after them.
    WorkDir work;
    SharedState state;
    Turns turns;
    std::vector<std::string> microphones;  // UI thread only
    std::vector<std::string> speakers;
    std::unique_ptr<Conversations> conversations;
    std::unique_ptr<MainWindow> window;
};

class WindowTest : public WindowFixture<ScriptedTurns> {
protected:
    MainWindowOptions window_options() override
    {
        MainWindowOptions options = WindowFixture::window_options();
        options.stop_playback = [this] {
            // Counted before the throw, so a failing call counts too.
            ++stop_playback_calls;
            if (stop_playback_fails)
                throw std::runtime_error("the speaker is on fire");
        };
        return options;
    }

    const MainWindow::Widgets& widgets() const { return window->widgets(); }

    // Every widget but the picture, in creation order.
    std::vector<QWidget*> all_widgets() const
    {
        const MainWindow::Widgets& made = widgets();
        std::vector<QWidget*> all = {
            made.header_first,    made.header_second, made.mode_label,    made.version_label, made.reply_box,
            made.colours_heading, made.fonts_heading, made.typing_hint,   made.disclaimer,    made.speed_entry,
                made.microphone_label, made.microphone_choice, made.speaker_label, made.speaker_choice,
            made.about_box,       made.forward_back,  made.backward_back, made.stop,          made.settings};
        // Made right after the disclaimer.
        all.insert(std::find(all.begin(), all.end(), made.disclaimer) + 1, made.status_line);
        all.insert(all.end(), made.colour_buttons.begin(), made.colour_buttons.end());
        all.insert(all.end(), made.font_buttons.begin(), made.font_buttons.end());
        all.push_back(made.start);
        all.push_back(made.about);
        return all;
    }

    // Exactly `shown` (and the picture if given) are visible.
    void expect_only_visible(std::set<QWidget*> shown) const
    {
        // Checked both ways: a listed widget that is hidden fails, and so does an unlisted one
        // that is visible. The picture is not in the list, so tests look at it themselves.
        for (QWidget* widget : all_widgets())
            EXPECT_EQ(widget->isVisible(), shown.count(widget) == 1)
                << widget->metaObject()->className() << " " << widget->property("text").toString().toStdString();
    }

    std::string press_start()
    {
        // No button is clicked here, so tests can also use this while START is hidden. The result
        // is the stdout text written during the call.
        testing::internal::CaptureStdout();
        window->a();
        return testing::internal::GetCapturedStdout();
    }

    std::atomic<int> stop_playback_calls{0};
    std::atomic<bool> stop_playback_fails{false};
};

}  // namespace
