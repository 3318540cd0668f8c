#include "app/conversations.h"

#include "engine/threads.h"

#include <string>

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

bool Conversations::start()
{
    TurnServices services = make_services_();  // before the count: a throw here leaves no worker counted
    auto run = std::make_shared<Run>();
    current_ = run;
    {
        std::lock_guard lock(common_->mutex);
        ++common_->running;
    }
    const auto print_line = services.print_line;
    auto work = [&state = state_, run, common = common_, services = std::move(services)] {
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
        ended(*run, *common);
    };
    try {
        start_thread(std::move(work)).detach();  // closing the window must not wait for a worker
    } catch (const std::system_error& e) {
        print_line(std::string("conversation not started: ") + e.what());
        ended(*run, *common_);
        return false;
    }
    return true;
}

void Conversations::ended(Run& run, Common& common)
{
    run.alive = false;
    std::lock_guard lock(common.mutex);
    --common.running;
    common.idle.notify_all();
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
