#include "engine/recognition/failure_report.h"

#include "engine/base/console.h"

namespace recognition {

using namespace base;

void FailureReport::fail(const std::string& line)
{
    if (said_)
        return;
    said_ = line;
    if (sink_)
        sink_(line);
    else
        diagnostic_line("tavroai: " + line);
}

}  // namespace recognition
