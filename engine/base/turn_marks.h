#pragma once

namespace base {

// Moments of a turn that a benchmark times. Nothing is recorded unless a
// recorder is installed, and then it runs on the thread that reached the
// moment, so it must be quick.
enum class TurnMark {
    phrase_end,  // the buffer that ends the phrase has been read
};

using TurnMarkRecorder = void (*)(TurnMark);

void set_turn_mark_recorder(TurnMarkRecorder recorder);
void mark_turn(TurnMark mark);

}  // namespace base
