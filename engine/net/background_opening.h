#pragma once
// The one opening ahead a client runs in the background: at most one at a
// time, at most one started a second. Opening ahead is asked for at every
// buffer of a phrase (64 ms): a server that accepts and then closes at once
// would otherwise get some fifteen connections a second. The request itself
// still opens its own at once. Not thread-safe: its owner's lock guards it.
#include "engine/base/threads.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace net {

class BackgroundOpening {
public:
    static constexpr std::chrono::seconds min_time_between_openings{1};

    BackgroundOpening() = default;
    ~BackgroundOpening() { finish(); }
    BackgroundOpening(const BackgroundOpening&) = delete;
    BackgroundOpening& operator=(const BackgroundOpening&) = delete;

    // True while an opening runs; one that has ended is joined here.
    bool under_way()
    {
        if (!thread_.joinable())
            return false;
        if (!done_)
            return true;
        thread_.join();
        return false;
    }

    // True, and the time taken, when no opening started in the last second.
    bool due()
    {
        const auto now = std::chrono::steady_clock::now();
        if (last_start_ && now - *last_start_ < min_time_between_openings)
            return false;
        last_start_ = now;
        return true;
    }

    // Runs `open` on a thread of its own; false when the system has no
    // thread to give (nothing runs then).
    template <class Open>
    bool start(Open open)
    {
        done_ = false;
        thread_ = base::try_start_thread([this, open = std::move(open)]() mutable {
            open();
            done_ = true;
        });
        if (thread_.joinable())
            return true;
        done_ = true;
        return false;
    }

    // Waits for an opening under way.
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{true};
    std::optional<std::chrono::steady_clock::time_point> last_start_;
};

}  // namespace net
