#include "app/conversations.h"

#include "engine/base/threads.h"

#include <string>

namespace {

// How often a worker waiting for an earlier conversation's last turn looks
// whether it was stopped itself: a stopped wait ends within this.
constexpr std::chrono::milliseconds stopped_check_interval{50};

}  // namespace

Conversations::Conversations(SharedState& state, ServicesFactory make_services)
    : state_(state), make_services_(std::move(make_services))
{
}

Conversations::~Conversations()
{
    stop();
    std::unique_lock lock(all_->mutex);
    all_->idle.wait(lock, [this] { return all_->running == 0; });
}

bool Conversations::start(WorkerView& view)
{
    TurnServices services = make_services_(view);  // before the count: a throw here leaves no worker counted
    auto worker = std::make_shared<Worker>();
    last_worker_ = worker;
    {
        std::lock_guard lock(all_->mutex);
        ++all_->running;
    }
    const auto print_line = services.print_line;
    auto work = [&state = state_, worker, all = all_, services = std::move(services)] {
        // An earlier conversation may still be inside its last turn (a listen,
        // a request, a synthesis): wait for it, unless this one is stopped too.
        bool got_turns = false;
        while (!worker->stop.is_set()) {
            if (all->turns.try_lock_for(stopped_check_interval)) {
                got_turns = true;
                break;
            }
        }
        if (got_turns) {
            conversation_worker(state, worker->stop, services);
            all->turns.unlock();
        }
        mark_ended(*worker, *all);
    };
    try {
        base::start_thread(std::move(work)).detach();  // closing the window must not wait for a worker
    } catch (const std::system_error& e) {
        print_line(std::string("conversation not started: ") + e.what());
        mark_ended(*worker, *all_);
        return false;
    }
    return true;
}

void Conversations::mark_ended(Worker& worker, AllWorkers& all)
{
    worker.alive = false;
    std::lock_guard lock(all.mutex);
    --all.running;
    all.idle.notify_all();
}

void Conversations::stop()
{
    if (last_worker_)
        last_worker_->stop.set();
}

std::string Conversations::last_worker_alive() const
{
    if (!last_worker_)
        return "None";
    return last_worker_->alive ? "True" : "False";
}

bool Conversations::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(all_->mutex);
    return all_->idle.wait_for(lock, timeout, [this] { return all_->running == 0; });
}
