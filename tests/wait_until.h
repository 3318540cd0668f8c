#pragma once
// Waiting for what another thread or process brings about, by polling.
#include <chrono>
#include <thread>

// True once `done()` holds, asked every `poll`; false if `timeout` passed first.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
