#pragma once
// A stop signal that can be set, tested and waited on. Each conversation owns
// one, so a conversation that was stopped stays stopped whatever later START
// presses do; waits (retry back-off, the pause after a failed microphone)
// end the moment it is set.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class StopSignal {
public:
    void set()
    {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }

    bool is_set() const
    {
        std::lock_guard lock(mutex_);
        return set_;
    }

    // Sleeps up to `timeout`; returns true at once if the signal is (or becomes) set.
    bool wait_for(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace base
