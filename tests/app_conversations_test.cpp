// Conversation control: one worker per conversation, each with its own stop
// signal, and never two conversations taking turns at once.
#include "app/conversations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A gate the test opens to let a blocked listen finish its turn.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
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
    Gate first_turn;

    Conversations::ServicesFactory factory()
    {
        return [this] {
            int id = ++conversations;
            TurnServices s;
            s.listen = [this, id](const StopSignal& stop) {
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
            s.chat = [](const History&, const StopSignal&) { return std::string(); };
            s.speak = [](const std::string&, const StopSignal&) {};
            s.set_mode_label = [](const Personality&) {};
            s.show_text = [](std::string) {};
            s.print_line = [](std::string_view) {};
            return s;
        };
    }

    std::vector<int> turns_so_far()
    {
        std::lock_guard lock(m);
        return turns;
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
    Bench b;
    b.first_turn.open();
    Conversations c(b.state, b.factory());
    EXPECT_EQ(c.last_worker_alive(), "None");
    c.start();
    EXPECT_EQ(c.last_worker_alive(), "True");
    c.stop();
    ASSERT_TRUE(c.wait_idle(5s));
    EXPECT_EQ(c.last_worker_alive(), "False");
}

TEST(Conversations, StartAfterBackWaitsForTheOldWorkerToFinishItsTurn)
{
    Bench b;
    Conversations c(b.state, b.factory());
    c.start();
    ASSERT_TRUE(eventually([&] { return b.turns_so_far().size() == 1; }));

    c.stop();   // BACK while conversation 1 is inside a long listen
    c.start();  // START as soon as it is allowed again
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.turns_so_far(), std::vector<int>{1}) << "conversation 2 took a turn while 1 was in one";
    EXPECT_EQ(c.last_worker_alive(), "True");

    b.first_turn.open();
    ASSERT_TRUE(eventually([&] { return b.turns_so_far().size() >= 3; }));
    c.stop();
    ASSERT_TRUE(c.wait_idle(5s));

    auto turns = b.turns_so_far();
    EXPECT_EQ(turns.front(), 1);
    EXPECT_EQ(std::count(turns.begin(), turns.end(), 1), 1) << "a stopped conversation took another turn";
    EXPECT_EQ(b.most_in_turn.load(), 1);
}

TEST(Conversations, AConversationStoppedWhileWaitingNeverTakesATurn)
{
    Bench b;
    Conversations c(b.state, b.factory());
    c.start();
    ASSERT_TRUE(eventually([&] { return b.turns_so_far().size() == 1; }));
    c.stop();
    c.start();  // conversation 2 waits for 1 ...
    c.stop();   // ... and is stopped before 1 ends
    c.start();  // conversation 3 must still wait for 1, not only for 2
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.turns_so_far(), std::vector<int>{1});

    b.first_turn.open();
    ASSERT_TRUE(eventually([&] { return b.turns_so_far().size() >= 2; }));
    c.stop();
    ASSERT_TRUE(c.wait_idle(5s));
    auto turns = b.turns_so_far();
    EXPECT_EQ(std::count(turns.begin(), turns.end(), 2), 0);
    EXPECT_EQ(turns.back(), 3);
    EXPECT_EQ(b.most_in_turn.load(), 1);
}

TEST(Conversations, StartDoesNotBlockWhileTheOldWorkerRuns)
{
    Bench b;
    Conversations c(b.state, b.factory());
    c.start();
    ASSERT_TRUE(eventually([&] { return b.turns_so_far().size() == 1; }));
    c.stop();
    // The old worker stays blocked until the gate opens, so a START that
    // waited for it would never come back.
    auto started = std::async(std::launch::async, [&] { c.start(); });
    EXPECT_EQ(started.wait_for(2s), std::future_status::ready);
    b.first_turn.open();
    started.wait();
    c.stop();
    ASSERT_TRUE(c.wait_idle(5s));
}
