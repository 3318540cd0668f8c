#pragma once
// The device a user asks for by a piece of its name, shared by the UI thread
// (the settings screen writes it) and the conversation worker (which reads it
// each time it opens a device). Empty: the system's default device.
#include <mutex>
#include <string>
#include <utility>

namespace audio {

class DeviceChoice {
public:
    std::string asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    void ask(std::string text)
    {
        std::lock_guard lock(mutex_);
        asked_ = std::move(text);
    }

private:
    mutable std::mutex mutex_;
    std::string asked_;
};

}  // namespace audio
