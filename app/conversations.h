#pragma once
// Conversation control behind START, STOP and BACK: one worker thread per
// conversation, each with its own stop signal, and never two taking turns at
// once. A worker started while an earlier one is still finishing its last
// turn waits for it off the UI thread.
//
// A worker's lifetime: it starts with start(), and it ends after its current
// turn once stop() has set its signal. Nothing joins it (closing the window
// must not wait for a turn): the destructor waits until every worker has
// ended, and the program itself ends without running destructors.
#include "app/worker_view.h"
#include "engine/conversation.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class Conversations {
public:
    // Makes the services of one conversation, whose worker shows in `view`.
    using ServicesFactory = std::function<TurnServices(WorkerView& view)>;

    Conversations(SharedState& state, ServicesFactory make_services);
    // Stops the current conversation and waits for every worker to end.
    ~Conversations();

    // Starts a new conversation on a worker thread of its own, shown in
    // `view`. False when the system refuses the thread: that is said in one
    // console line and no conversation runs.
    bool start(WorkerView& view);
    // Stops the current conversation; its worker ends after its current turn.
    void stop();

    // The last worker's state for the START console line: "True" while it
    // runs, "False" once it has ended, "None" before the first START.
    std::string last_worker_alive() const;

    // For tests: waits until no worker runs; false if `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    // One conversation's worker.
    struct Worker {
        base::StopSignal stop;
        std::atomic<bool> alive{true};
    };
    // What every worker shares, and outlives this object for workers still running.
    struct AllWorkers {
        std::timed_mutex turns;  // held by the worker that is taking turns
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };

    // A worker's last step, or what is left of one that never started.
    static void mark_ended(Worker& worker, AllWorkers& all);

    SharedState& state_;
    ServicesFactory make_services_;
    std::shared_ptr<AllWorkers> all_ = std::make_shared<AllWorkers>();
    std::shared_ptr<Worker> last_worker_;
};
