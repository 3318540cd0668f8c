/*
 * Latches one failure line: the first fills said_, later ones are dropped until an answer clears
 * it.
 */
#include "engine/recognition/failure_report.h"

#include "engine/base/console.h"

namespace recognition {

using namespace base;

void FailureReport::fail(const std::string& line)
{
    {
        std::lock_guard lock(mutex_);
        if (said_)
            return;
        said_ = line;
    }
    // Called after the lock is released, so a sink may call said() without deadlock.
    if (sink_)
        sink_(line);
    else
        diagnostic_line("tavroai: " + line);
}

void FailureReport::answered()
{
    std::lock_guard lock(mutex_);
    said_.reset();
}

std::optional<std::string> FailureReport::said() const
{
    std::lock_guard lock(mutex_);
    return said_;
}

}  // namespace recognition
