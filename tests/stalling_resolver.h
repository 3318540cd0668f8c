#pragma once
// Name resolution that stalls, for the tests of connection time-outs that
// must include resolving: a host name that resolves slowly is not to be had
// offline. This header defines the program's getaddrinfo, which takes the C
// library's place for every caller in the test program: the name
// `stalling_host` waits until released (or stall_limit), then fails as a
// lookup that timed out; every other name goes to the C library, counted.
// Include it in one source file of a test program only.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace stalling_resolver {

inline constexpr const char* stalling_host = "stalls.invalid";
// Far longer than the connect time-outs the tests set, so that a client
// that waited for the lookup is still waiting when it should have gone;
// short enough that a test that forgets to release ends.
inline constexpr auto stall_limit = std::chrono::seconds(5);

struct State {
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = true;
    int stall = 0;    // which stall is the current one
    int lookups = 0;  // of stalling_host, since the current stall began
    int waiting = 0;  // of those, the ones stalled now
};

inline State& state()
{
    static State s;
    return s;
}

// Lookups of any other name so far, in the whole program.
inline std::atomic<int>& other_lookups()
{
    static std::atomic<int> count{0};
    return count;
}

// While one lives, lookups of stalling_host stall; its end releases them.
class Stall {
public:
    Stall()
    {
        std::lock_guard lock(state().mutex);
        ++state().stall;  // an earlier stall's lookups end with it, uncounted
        state().released = false;
        state().lookups = 0;
        state().waiting = 0;
    }
    ~Stall()
    {
        std::lock_guard lock(state().mutex);
        state().released = true;
        state().released_changed.notify_all();
    }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

    int lookups() const
    {
        std::lock_guard lock(state().mutex);
        return state().lookups;
    }
    // Lookups still stalled: a caller that returns while one is has not
    // waited for it to end.
    int waiting() const
    {
        std::lock_guard lock(state().mutex);
        return state().waiting;
    }
};

}  // namespace stalling_resolver

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) noexcept
{
    using namespace stalling_resolver;
    if (node && std::strcmp(node, stalling_host) == 0) {
        std::unique_lock lock(state().mutex);
        const int stall = state().stall;
        ++state().lookups;
        ++state().waiting;
        state().released_changed.wait_for(lock, stall_limit,
                                          [stall] { return state().released || state().stall != stall; });
        if (state().stall == stall)
            --state().waiting;
        return EAI_AGAIN;
    }
    ++other_lookups();
    using Getaddrinfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto library_getaddrinfo = reinterpret_cast<Getaddrinfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return library_getaddrinfo(node, service, hints, result);
}
