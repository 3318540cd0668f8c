#pragma once
// Conversation control behind START, STOP and BACK: one worker thread per
// conversation, each with its own stop signal, and never two taking turns at
// once. A worker started while an earlier one is still finishing its last
// turn waits for it off the UI thread.
#include "engine/conversation.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class Conversations {
public:
    using ServicesFactory = std::function<TurnServices()>;

    Conversations(SharedState& state, ServicesFactory make_services);
    // Stops the current conversation and waits for every worker to end.
    ~Conversations();

    // Starts a new conversation on a worker thread of its own. False when the
    // system refuses the thread: that is said in one console line and no
    // conversation runs.
    bool start();
    // Stops the current conversation; its worker ends after its current turn.
    void stop();

    // The last worker's state for the START console line: "True" while it
    // runs, "False" once it has ended, "None" before the first START.
    std::string last_worker_alive() const;

    // For tests: waits until no worker runs; false if `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    struct Run {
        StopSignal stop;
        std::atomic<bool> alive{true};
    };
    struct Common {
        std::timed_mutex turns;  // held by the worker that is taking turns
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };

    // A worker's last step, or what is left of one that never started.
    static void ended(Run& run, Common& common);

    SharedState& state_;
    ServicesFactory make_services_;
    std::shared_ptr<Common> common_ = std::make_shared<Common>();
    std::shared_ptr<Run> current_;
};
