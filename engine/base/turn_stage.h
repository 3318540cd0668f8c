#pragma once
// Where a conversation's turn stands, as the worker reports it to whatever
// shows it (the window's status line). Plain values: the engine knows no UI.
#include "engine/base/stop_signal.h"

#include <functional>
#include <string>
#include <utility>

namespace base {

enum class TurnStage {
    calibrating,        // the microphone is open; the room's noise is being measured
    listening,          // waiting for speech, or recording it
    heard,              // the phrase is recorded; the recognizer has not answered yet
    waiting_for_reply,  // the chat request is out
    speaking,           // the reply is being synthesised and played
};

// Optional: each stage of a turn as it begins, on the worker's thread.
using StageReporter = std::function<void(TurnStage)>;
// Optional: a failed turn's text, exactly as its console line gives it.
using FailureReporter = std::function<void(std::string)>;

// What shows one conversation's turns. A stopped conversation's last turn
// shows nothing more, so that what shows it keeps the stop: this is the one
// place that says so.
struct TurnDisplay {
    StageReporter stage;      // optional
    FailureReporter failure;  // optional

    void show_stage(TurnStage reached, const StopSignal& stop) const
    {
        if (stage && !stop.is_set())
            stage(reached);
    }
    void show_failure(std::string text, const StopSignal& stop) const
    {
        if (failure && !stop.is_set())
            failure(std::move(text));
    }
};

}  // namespace base
