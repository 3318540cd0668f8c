#include "engine/base/threads.h"

#include <atomic>
#include <cerrno>

namespace base {

namespace {

std::atomic<int> refusals_due{0};

}  // namespace

void check_thread_start()
{
    int due = refusals_due.load();
    while (due > 0 && !refusals_due.compare_exchange_weak(due, due - 1)) {
    }
    if (due > 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a thread");
}

void refuse_thread_starts(int count)
{
    refusals_due.store(count);
}

}  // namespace base
