// Conversation control: one worker per conversation, each with its own stop
// signal, and never two conversations taking turns at once.
#include "app/conversations.h"
#include "engine/base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

using namespace std::chrono_literals;

// A gate the test opens to let a blocked listen finish its turn.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Each conversation's listen records which conversation is taking a turn and
// how many take turns at the same moment. The first conversation's first
// listen blocks until `first_turn` opens, like a slow recognizer.
struct Bench {
    SharedState state;
    std::atomic<int> conversations{0};
    std::atomic<int> in_turn{0};
    std::atomic<int> most_in_turn{0};
    std::mutex m;
    std::vector<int> turns;  // the conversation number of each turn, in order
    std::vector<std::string> lines;  // console lines
    Gate first_turn;
    std::function<void()> finish;  // each worker's last step
    NoView view;

    Conversations::ServicesFactory factory()
    {
        return [this](WorkerView&) {
            int id = ++conversations;
            TurnServices services;
            services.listen = [this, id](const StopSignal& stop) {
                int now = ++in_turn;
                int seen = most_in_turn;
                while (now > seen && !most_in_turn.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard lock(m);
                    turns.push_back(id);
                }
                if (id == 1)
                    first_turn.wait();
                else
                    stop.wait_for(5ms);
                --in_turn;
                return std::string();
            };
            services.ask_chat = [](const History&, const StopSignal&) { return std::string(); };
            services.speak_reply = [](const std::string&, const StopSignal&) {};
            services.set_mode_label = [](const Personality&) {};
            services.show_text = [](std::string) {};
            services.print_line = [this](std::string_view line) {
                std::lock_guard lock(m);
                lines.emplace_back(line);
            };
            services.finish = finish;
            return services;
        };
    }

    std::vector<int> turns_so_far()
    {
        std::lock_guard lock(m);
        return turns;
    }

    std::vector<std::string> lines_so_far()
    {
        std::lock_guard lock(m);
        return lines;
    }
};

bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(Conversations, WorkerStateForTheStartLine)
{
    Bench bench;
    bench.first_turn.open();
    Conversations control(bench.state, bench.factory());
    EXPECT_EQ(control.last_worker_alive(), "None");
    control.start(bench.view);
    EXPECT_EQ(control.last_worker_alive(), "True");
    control.stop();
    ASSERT_TRUE(control.wait_idle(5s));
    EXPECT_EQ(control.last_worker_alive(), "False");
}

TEST(Conversations, StartAfterBackWaitsForTheOldWorkerToFinishItsTurn)
{
    Bench bench;
    Conversations control(bench.state, bench.factory());
    control.start(bench.view);
    ASSERT_TRUE(eventually([&] { return bench.turns_so_far().size() == 1; }));

    control.stop();             // BACK while conversation 1 is inside a long listen
    control.start(bench.view);  // START as soon as it is allowed again
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bench.turns_so_far(), std::vector<int>{1}) << "conversation 2 took a turn while 1 was in one";
    EXPECT_EQ(control.last_worker_alive(), "True");

    bench.first_turn.open();
    ASSERT_TRUE(eventually([&] { return bench.turns_so_far().size() >= 3; }));
    control.stop();
    ASSERT_TRUE(control.wait_idle(5s));

    auto turns = bench.turns_so_far();
    EXPECT_EQ(turns.front(), 1);
    EXPECT_EQ(std::count(turns.begin(), turns.end(), 1), 1) << "a stopped conversation took another turn";
    EXPECT_EQ(bench.most_in_turn.load(), 1);
}

TEST(Conversations, AConversationStoppedWhileWaitingNeverTakesATurn)
{
    Bench bench;
    Conversations control(bench.state, bench.factory());
    control.start(bench.view);
    ASSERT_TRUE(eventually([&] { return bench.turns_so_far().size() == 1; }));
    control.stop();
    control.start(bench.view);  // conversation 2 waits for 1 ...
    control.stop();             // ... and is stopped before 1 ends
    control.start(bench.view);  // conversation 3 must still wait for 1, not only for 2
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bench.turns_so_far(), std::vector<int>{1});

    bench.first_turn.open();
    ASSERT_TRUE(eventually([&] { return bench.turns_so_far().size() >= 2; }));
    control.stop();
    ASSERT_TRUE(control.wait_idle(5s));
    auto turns = bench.turns_so_far();
    EXPECT_EQ(std::count(turns.begin(), turns.end(), 2), 0);
    EXPECT_EQ(turns.back(), 3);
    EXPECT_EQ(bench.most_in_turn.load(), 1);
}

TEST(Conversations, StartDoesNotBlockWhileTheOldWorkerRuns)
{
    Bench bench;
    Conversations control(bench.state, bench.factory());
    control.start(bench.view);
    ASSERT_TRUE(eventually([&] { return bench.turns_so_far().size() == 1; }));
    control.stop();
    // The old worker stays blocked until the gate opens, so a START that
    // waited for it would never come back.
    auto started = std::async(std::launch::async, [&] { control.start(bench.view); });
    EXPECT_EQ(started.wait_for(2s), std::future_status::ready);
    bench.first_turn.open();
    started.wait();
    control.stop();
    ASSERT_TRUE(control.wait_idle(5s));
}

TEST(Conversations, AFailureAsAWorkerEndsIsOneConsoleLineAndTheNextConversationTakesTurns)
{
    Bench bench;
    bench.first_turn.open();
    bench.finish = [] { throw std::runtime_error("closing the connections failed"); };
    Conversations control(bench.state, bench.factory());
    control.start(bench.view);
    ASSERT_TRUE(eventually([&] { return !bench.turns_so_far().empty(); }));
    control.stop();
    ASSERT_TRUE(control.wait_idle(5s));
    EXPECT_EQ(bench.lines_so_far(), std::vector<std::string>{"closing the connections failed"});

    control.start(bench.view);
    ASSERT_TRUE(eventually([&] { return bench.turns_so_far().back() == 2; })) << "the turns were left to it";
    control.stop();
    ASSERT_TRUE(control.wait_idle(5s));
}

TEST(Conversations, AWorkerThreadTheSystemRefusesIsOneConsoleLineAndTheNextStartWorks)
{
    Bench bench;
    bench.first_turn.open();
    Conversations control(bench.state, bench.factory());
    refuse_thread_starts(1);
    EXPECT_FALSE(control.start(bench.view));
    EXPECT_EQ(
        bench.lines_so_far(),
        std::vector<std::string>{"conversation not started: cannot start a thread: Resource temporarily unavailable"});
    EXPECT_EQ(control.last_worker_alive(), "False");
    EXPECT_TRUE(control.wait_idle(0ms)) << "nothing is left running";

    EXPECT_TRUE(control.start(bench.view));
    ASSERT_TRUE(eventually([&] { return !bench.turns_so_far().empty(); }));
    control.stop();
    ASSERT_TRUE(control.wait_idle(5s));
    EXPECT_EQ(bench.lines_so_far().size(), 1u);
}
