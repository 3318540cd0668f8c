#include "app/conversations.h"

#include <thread>

Conversations::Conversations(SharedState& state, ServicesFactory make_services)
    : state_(state), make_services_(std::move(make_services))
{
}

Conversations::~Conversations()
{
    stop();
    std::unique_lock lock(common_->mutex);
    common_->idle.wait(lock, [this] { return common_->running == 0; });
}

void Conversations::start()
{
    auto run = std::make_shared<Run>();
    current_ = run;
    {
        std::lock_guard lock(common_->mutex);
        ++common_->running;
    }
    std::thread([&state = state_, run, common = common_, services = make_services_()] {
        // An earlier conversation may still be inside its last turn (a listen,
        // a request, a synthesis): wait for it, unless this one is stopped too.
        bool got_turns = false;
        while (!run->stop.is_set()) {
            if (common->turns.try_lock_for(std::chrono::milliseconds(50))) {
                got_turns = true;
                break;
            }
        }
        if (got_turns) {
            conversation_worker(state, run->stop, services);
            common->turns.unlock();
        }
        run->alive = false;
        std::lock_guard lock(common->mutex);
        --common->running;
        common->idle.notify_all();
    }).detach();  // closing the window must not wait for a worker
}

void Conversations::stop()
{
    if (current_)
        current_->stop.set();
}

std::string Conversations::last_worker_alive() const
{
    if (!current_)
        return "None";
    return current_->alive ? "True" : "False";
}

bool Conversations::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(common_->mutex);
    return common_->idle.wait_for(lock, timeout, [this] { return common_->running == 0; });
}
