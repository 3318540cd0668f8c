#pragma once
// Every thread the program starts begins here. The system may refuse one
// (std::thread throws std::system_error); each caller says what that means
// for it, and tests make the refusal happen on purpose, since a test run as
// root cannot provoke it through RLIMIT_NPROC.
#include <system_error>
#include <thread>
#include <utility>

namespace base {

// Throws the refusal start_thread() passes on while tests ask for one.
void check_thread_start();

// A new thread running `body`, or std::system_error whose message starts
// "cannot start a thread: " with the system's reason.
template <class Body>
std::thread start_thread(Body&& body)
{
    check_thread_start();
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "cannot start a thread");
    }
}

// The same, or a thread that is not joinable when the system refuses one:
// for work that may as well not be done in the background.
template <class Body>
std::thread try_start_thread(Body&& body)
{
    try {
        return start_thread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        return {};
    }
}

// For tests: the next `count` calls of start_thread() fail as if the system
// had no thread left to give (EAGAIN).
void refuse_thread_starts(int count);

}  // namespace base
