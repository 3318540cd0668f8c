#pragma once
// The conversation worker: listen, switch personality or ask the chat
// service, then show and speak the reply; turn after turn until stopped.
#include "engine/base/stop_signal.h"
#include "engine/base/turn_stage.h"
#include "engine/chat/history.h"
#include "engine/shared_state.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

// The worker's ways out, as plain functions so that tests run the loop with
// doubles and the program wires in the real services and the UI thread.
struct TurnServices {
    // One listening turn; the empty text when nothing usable was heard.
    std::function<std::string(const base::StopSignal&)> listen;
    // The reply to the history; throws std::exception on failure. It may
    // leave out the oldest messages of a history too long for the model
    // (history_shortening.h): the next turn starts from what it left, also
    // after a failure.
    std::function<std::string(chat::History&, const base::StopSignal&)> ask_chat;
    // Speaks the reply and returns when speaking is over; throws on failure.
    std::function<void(const std::string&, const base::StopSignal&)> speak_reply;
    // Has the UI thread show the personality's label and returns once it has.
    std::function<void(const Personality&)> set_mode_label;
    // Posts the reply display to the UI thread and returns at once.
    std::function<void(std::string)> show_text;
    // One console line on standard output.
    std::function<void(std::string_view)> print_line;
    // Optional: told each stage of a turn the worker itself begins (waiting
    // for the reply, speaking; listening reports its own), and each failure
    // the console prints, with the same text; nothing once the conversation
    // is stopped.
    base::TurnDisplay display;
    // Optional: runs once when the worker ends, to close connections the
    // turns opened ahead of need. A failure is printed like a turn's.
    std::function<void()> finish;
};

// After a failure to open or read the microphone (MicrophoneError), the next
// listening turn waits this long first, so a missing device does not flood
// the console.
inline constexpr std::chrono::milliseconds microphone_retry_delay{1000};

// The two system messages that open a conversation with `p`.
chat::History fresh_history(const Personality& p);

// Runs turns until `stop` is found set before one.
void conversation_worker(SharedState& state, const base::StopSignal& stop, const TurnServices& services);
