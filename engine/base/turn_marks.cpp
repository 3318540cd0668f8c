#include "engine/base/turn_marks.h"

#include <atomic>

namespace base {

namespace {

std::atomic<TurnMarkRecorder> recorder{nullptr};

}  // namespace

void set_turn_mark_recorder(TurnMarkRecorder r)
{
    recorder.store(r);
}

void mark_turn(TurnMark mark)
{
    if (TurnMarkRecorder r = recorder.load())
        r(mark);
}

}  // namespace base
