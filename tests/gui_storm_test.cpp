// A thousand random clicks on the real window with the real conversation
// control while turns are in flight: slow service doubles record how many
// workers are inside a turn at once, whether a stopped conversation acts after
// a newer one has begun, and how many voices play at once; a watchdog ends the
// run if the UI thread stops processing events. The seed is fixed (override
// with TAVROAI_STORM_SEED) and printed with every failure.
#include "tests/gui_window_fixture.h"

#include <QTimer>

#include <cstdio>
#include <random>
#include <sstream>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

using Clock = std::chrono::steady_clock;

// Raises `most` to `now` if it is higher.
void keep_highest(std::atomic<int>& most, int now)
{
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
}

// Fails the whole program if the UI thread goes `limit` without running its
// heartbeat timer: a worker and the UI thread waiting on each other would
// otherwise hang the test until ctest's timeout, with no word on why.
class UiWatchdog {
public:
    UiWatchdog(std::chrono::milliseconds limit, std::string context) : limit_(limit), context_(std::move(context))
    {
        beat();
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] { beat(); });
        heartbeat_.start(20);
        thread_ = std::thread([this] { watch(); });
    }
    ~UiWatchdog()
    {
        done_.set();
        thread_.join();
    }

    // What the UI thread was doing, for the report.
    void note(const char* action) { last_action_ = action; }

private:
    void beat() { last_beat_ns_ = Clock::now().time_since_epoch().count(); }

    void watch()
    {
        while (!done_.wait_for(100ms)) {
            const auto since = Clock::now() - Clock::time_point(Clock::duration(last_beat_ns_.load()));
            if (since > limit_) {
                std::fprintf(stderr,
                             "FAIL: the UI thread processed no events for %lld ms (last action: %s); %s\n",
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()),
                             last_action_.load(), context_.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }

    std::chrono::milliseconds limit_;
    std::string context_;
    QTimer heartbeat_;
    std::atomic<Clock::rep> last_beat_ns_{0};
    std::atomic<const char*> last_action_{"none"};
    StopSignal done_;
    std::thread thread_;
};

// Service doubles shared by every conversation of the storm. Each call sleeps
// a few tens of milliseconds, so STOP, BACK and START land inside turns.
class SlowServices {
public:
    explicit SlowServices(unsigned seed) : seed_(seed) {}

    TurnServices make(WorkerView& window, SharedState& state)
    {
        const int id = ++conversations_made;
        auto rng = std::make_shared<std::mt19937>(seed_ * 7919u + static_cast<unsigned>(id));
        TurnServices services;
        services.listen = [this, id, rng, &state](const StopSignal& stop) {
            Inside inside(*this, id);
            if (state.speaking)  // as the real listen: nothing while speaking
                return std::string();
            stop.wait_for(std::chrono::milliseconds(between(*rng, 2, 20)));
            const int pick = between(*rng, 0, 99);
            if (pick < 25)
                return std::string();
            if (pick < 40) {
                const auto all = personalities();
                const Personality& personality =
                    all[static_cast<size_t>(between(*rng, 0, static_cast<int>(all.size()) - 1))];
                return "please " + std::string(personality.phrases.front()) + " now";
            }
            return std::string("what is the weather like");
        };
        services.ask_chat = [this, id, rng](const History& history, const StopSignal&) {
            Inside inside(*this, id);
            // A request in flight is awaited whatever the stop signal says.
            std::this_thread::sleep_for(std::chrono::milliseconds(between(*rng, 5, 50)));
            if (between(*rng, 0, 9) == 0)
                throw std::runtime_error("chat request failed: the stand-in said no");
            ++replies;
            return "reply number " + std::to_string(history.size());
        };
        services.speak_reply = [this, id, rng](const std::string&, const StopSignal& stop) {
            Inside inside(*this, id);
            if (stop.is_set())  // as the real speech output: a stopped turn says nothing
                return;
            const unsigned halts_before = halts;
            const int now = ++voices;
            keep_highest(most_voices, now);
            const auto until = Clock::now() + std::chrono::milliseconds(between(*rng, 10, 40));
            while (Clock::now() < until && !stop.is_set() && halts == halts_before)
                std::this_thread::sleep_for(2ms);
            --voices;
            ++spoken;
        };
        show_in(services, window);
        services.set_mode_label = [this, id, shown = services.set_mode_label](const Personality& personality) {
            Inside inside(*this, id);
            shown(personality);
            ++switches;
        };
        services.print_line = [](std::string_view) {};
        return services;
    }

    // The stop_playback of the window: silences whatever voice is playing.
    void halt_voice() { ++halts; }

    std::atomic<int> conversations_made{0};
    std::atomic<int> most_inside{0};    // service calls under way at one moment
    std::atomic<int> late_calls{0};     // calls by a conversation after a newer one had begun its turns
    std::atomic<int> most_voices{0};
    std::atomic<int> replies{0}, spoken{0}, switches{0};

private:
    // Marks one service call of conversation `id` as under way.
    class Inside {
    public:
        Inside(SlowServices& services, int id) : services_(services)
        {
            keep_highest(services_.most_inside, ++services_.inside);
            // Conversations are numbered in START order, and a newer one may
            // take turns only once every older one has ended.
            int newest = services_.newest_acting;
            while (id > newest && !services_.newest_acting.compare_exchange_weak(newest, id)) {
            }
            if (id < newest)
                ++services_.late_calls;
        }
        ~Inside() { --services_.inside; }

    private:
        SlowServices& services_;
    };

    static int between(std::mt19937& rng, int lowest, int highest)
    {
        return std::uniform_int_distribution<int>(lowest, highest)(rng);
    }

    unsigned seed_;
    std::atomic<int> inside{0};
    std::atomic<int> voices{0};
    std::atomic<int> newest_acting{0};
    std::atomic<unsigned> halts{0};
};

unsigned storm_seed()
{
    const char* env = std::getenv("TAVROAI_STORM_SEED");
    return env ? static_cast<unsigned>(std::stoul(env)) : 20261215u;
}

class StormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        MainWindowOptions options;
        // Short enough that START comes back while the old worker is still inside its turn.
        options.start_lockout = 10ms;
        options.stop_playback = [this] { services.halt_voice(); };
        conversations =
            std::make_unique<Conversations>(state, [this](WorkerView& view) { return services.make(view, state); });
        window = std::make_unique<MainWindow>(state, *conversations, options);
        window->create_all(QIcon(QString::fromStdString((work.path() / "TavroAI.ico").string())));
        window->window().show();
        pump();
    }

    void TearDown() override
    {
        conversations->stop();
        // Pumping, not blocking: a worker may be waiting for the UI thread.
        EXPECT_TRUE(pump_until([&] { return conversations->wait_idle(0ms); }, 10s)) << seed_note;
        pump();
        window.reset();
        conversations.reset();
    }

    const MainWindow::Widgets& widgets() const { return window->widgets(); }

    const unsigned seed = storm_seed();
    const std::string seed_note = "storm seed " + std::to_string(seed) + " (TAVROAI_STORM_SEED)";
    WorkDir work;
    SharedState state;
    SlowServices services{seed};
    std::unique_ptr<Conversations> conversations;
    std::unique_ptr<MainWindow> window;
};

size_t count_lines_starting(const std::string& text, const std::string& start)
{
    size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        count += line.starts_with(start);
    return count;
}

TEST_F(StormTest, AThousandRandomClicksWhileTurnsAreInFlight)
{
    SCOPED_TRACE(seed_note);
    UiWatchdog watchdog(3s, seed_note);
    std::mt19937 rng(seed);

    struct Action {
        const char* name;
        int weight;                      // START often, so conversations keep beginning
        std::function<bool()> possible;  // a user can click only what is shown and enabled
        std::function<void()> run;
    };
    auto clickable = [](StyledButton* button) { return button->isVisible() && button->isEnabled(); };
    std::vector<Action> actions = {
        {"START", 30, [&] { return clickable(widgets().start); }, [&] { widgets().start->click(); }},
        {"STOP", 6, [&] { return clickable(widgets().stop); }, [&] { widgets().stop->click(); }},
        {">>BACK", 8, [&] { return clickable(widgets().forward_back); }, [&] { widgets().forward_back->click(); }},
        {"<<BACK", 8, [&] { return clickable(widgets().backward_back); }, [&] { widgets().backward_back->click(); }},
        {"SETTINGS", 5, [&] { return clickable(widgets().settings); }, [&] { widgets().settings->click(); }},
        {"ABOUT", 5, [&] { return clickable(widgets().about); }, [&] { widgets().about->click(); }},
        {"colour", 3, [&] { return clickable(widgets().colour_buttons[0]); },
         [&] { widgets().colour_buttons[rng() % widgets().colour_buttons.size()]->click(); }},
        {"font", 3, [&] { return clickable(widgets().font_buttons[0]); },
         [&] { widgets().font_buttons[rng() % widgets().font_buttons.size()]->click(); }},
        {"typing speed", 3, [&] { return widgets().speed_entry->isVisible(); },
         [&] {
             widgets().speed_entry->setText(QString::number(rng() % 3));
             emit widgets().speed_entry->returnPressed();
         }},
    };
    // Between clicks the user sometimes waits a little, so turns get as far as speaking.
    constexpr int wait_weight = 10;

    constexpr int clicks = 1000;
    std::map<std::string, int> clicked;
    testing::internal::CaptureStdout();
    for (int done = 0; done < clicks;) {
        std::vector<const Action*> possible;
        int total = wait_weight;
        for (const Action& candidate : actions)
            if (candidate.possible()) {
                possible.push_back(&candidate);
                total += candidate.weight;
            }
        int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
        const Action* action = nullptr;
        for (const Action* candidate : possible) {
            if (pick < candidate->weight) {
                action = candidate;
                break;
            }
            pick -= candidate->weight;
        }
        if (!action) {
            watchdog.note("waiting");
            pump(std::chrono::milliseconds(10 + rng() % 30));
            continue;
        }
        watchdog.note(action->name);
        action->run();
        ++clicked[action->name];
        ++done;
        pump(std::chrono::milliseconds(rng() % 8));
    }
    watchdog.note("stopping the last conversation");
    if (clickable(widgets().stop))
        widgets().stop->click();
    conversations->stop();
    const bool idle = pump_until([&] { return conversations->wait_idle(0ms); }, 10s);
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(idle) << "a worker did not end after the storm";

    std::ostringstream summary;
    for (const auto& [name, n] : clicked)
        summary << name << " " << n << ", ";
    summary << "conversations " << services.conversations_made << ", replies " << services.replies << ", voices "
            << services.spoken << ", switches " << services.switches;
    SCOPED_TRACE(summary.str());
    std::fprintf(stderr, "storm: %s; START while the last worker ran: %zu\n", summary.str().c_str(),
                 count_lines_starting(console, "started: False thread alive: True"));

    EXPECT_EQ(services.most_inside.load(), 1) << "two workers were inside a turn at once";
    EXPECT_EQ(services.late_calls.load(), 0) << "a stopped conversation acted after a newer one had begun";
    EXPECT_LE(services.most_voices.load(), 1) << "two voices played at once";

    // Every START printed its line, and some came while the last worker was
    // still finishing its turn: the case where two workers could meet.
    EXPECT_EQ(count_lines_starting(console, "started: "), static_cast<size_t>(clicked["START"]));
    EXPECT_GT(count_lines_starting(console, "started: False thread alive: True"), 0u);

    // The storm reached every part of a turn.
    EXPECT_GT(services.conversations_made.load(), 20);
    EXPECT_GT(services.replies.load(), 20);
    EXPECT_GT(services.spoken.load(), 5);
    EXPECT_GT(services.switches.load(), 5);

    // The mode label ends showing the personality the last switch chose.
    const Personality& chosen = *state.chosen.load();
    EXPECT_EQ(widgets().mode_label->text().toStdString(), std::string(chosen.label));
    EXPECT_EQ(hex(widgets().mode_label->style_of().foreground), std::string(chosen.colour));
}

}  // namespace
