#pragma once
// The main window on Qt's offscreen platform with conversation workers whose
// services are doubles: the fixture of the window tests.
#include "app/conversations.h"
#include "app/main_window.h"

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

inline void pump(std::chrono::milliseconds duration = 20ms)
{
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    } while (timer.elapsed() < duration.count());
}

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

inline void enter(QWidget* w)
{
    QEnterEvent event(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(w, &event);
}

inline void leave(QWidget* w)
{
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(w, &event);
}

// A user can click only what is shown.
inline void click(StyledButton* b)
{
    ASSERT_TRUE(b->isVisible()) << b->text().toStdString();
    b->click();
}

inline std::string hex(const QColor& c)
{
    return c.name().toStdString();
}

// Services of one conversation: listening hands out the scripted phrases,
// then waits until the conversation is stopped; every chat gets one reply.
struct ScriptedTurns {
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
        TurnServices s;
        s.listen = [this](const StopSignal& stop) {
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
        s.chat = [this](const History&, const StopSignal&) { return reply; };
        s.speak = [](const std::string&, const StopSignal&) {};
        // The same road the program takes to the UI thread.
        s.set_mode_label = [&window](const Personality& personality) { window.set_mode_label_and_wait(personality); };
        s.show_text = [&window](std::string output) { window.post_show_text(std::move(output)); };
        s.print_line = [](std::string_view) {};
        return s;
    }
};

class WorkDir {
public:
    WorkDir()
    {
        char pattern[] = "/tmp/tavroai-gui-XXXXXX";
        dir_ = mkdtemp(pattern);
        const char* assets = std::getenv("TAVROAI_TEST_ASSETS");
        if (!assets)
            throw std::runtime_error("TAVROAI_TEST_ASSETS is not set");
        for (const char* name : {"TavroAI.ico", "TavroAI.jpg"})
            fs::copy_file(fs::path(assets) / name, dir_ / name);
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~WorkDir()
    {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
    fs::path previous_;
};

constexpr auto lockout = 300ms;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        MainWindowOptions options;
        options.start_lockout = lockout;
        options.stop_playback = [this] {
            ++stop_playback_calls;
            if (stop_playback_fails)
                throw std::runtime_error("the speaker is on fire");
        };
        conversations = std::make_unique<Conversations>(state, [this](WorkerView& view) { return turns.make(view); });
        window = std::make_unique<MainWindow>(state, *conversations, options);
        window->create_all(QIcon(QString::fromStdString((work.path() / "TavroAI.ico").string())));
        window->window().show();
        pump();
    }

    void TearDown() override
    {
        conversations->stop();
        EXPECT_TRUE(conversations->wait_idle(5s));
        pump();  // posted calls still aimed at the window
        window.reset();
        conversations.reset();
    }

    const MainWindow::Widgets& w() const { return window->widgets(); }

    // Every widget but the picture, in creation order.
    std::vector<QWidget*> all_widgets() const
    {
        std::vector<QWidget*> v = {w().header_first, w().header_second, w().mode_label,     w().version_label,
                                   w().reply_box,    w().colours_heading, w().fonts_heading, w().typing_hint,
                                   w().disclaimer,   w().speed_entry,   w().about_box,       w().forward_back,
                                   w().backward_back, w().stop,         w().settings};
        v.insert(v.end(), w().colour_buttons.begin(), w().colour_buttons.end());
        v.insert(v.end(), w().font_buttons.begin(), w().font_buttons.end());
        v.push_back(w().start);
        v.push_back(w().about);
        return v;
    }

    // Exactly `shown` (and the picture if given) are visible.
    void expect_only_visible(std::set<QWidget*> shown) const
    {
        for (QWidget* x : all_widgets())
            EXPECT_EQ(x->isVisible(), shown.count(x) == 1) << x->metaObject()->className() << " "
                                                           << x->property("text").toString().toStdString();
    }

    std::string press_start()
    {
        testing::internal::CaptureStdout();
        window->a();
        return testing::internal::GetCapturedStdout();
    }

    WorkDir work;
    SharedState state;
    ScriptedTurns turns;
    std::atomic<int> stop_playback_calls{0};
    std::atomic<bool> stop_playback_fails{false};
    std::unique_ptr<Conversations> conversations;
    std::unique_ptr<MainWindow> window;
};

inline QPoint at(int x, int y)
{
    return {x, y};
}
}  // namespace
