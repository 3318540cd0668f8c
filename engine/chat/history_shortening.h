#pragma once
// A conversation that has outgrown the model: its oldest exchanges are left
// out until the service takes it. The rule of what goes is a pure function;
// the loop around a request keeps the history it shortened, so the next turn
// starts from there.
#include "engine/base/stop_signal.h"
#include "engine/chat/history.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace chat {

// What a chat request throws when the service answers that the conversation
// is too long for the model (a shorter one may be answered); what() is the
// failure's console line.
struct ConversationTooLong : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The messages history[first, first + count) that go next.
struct Omission {
    std::size_t first = 0;
    std::size_t count = 0;  // 0: nothing more may go
    bool operator==(const Omission&) const = default;
};

// The oldest messages after the leading system messages: a user message with
// the assistant's reply that follows it, or a message alone (a user message
// a failed turn left unanswered). The leading system messages and the last
// message (the newest phrase) never go.
Omission next_omission(const History& history);

// The standard-error line of a turn whose request left out `count` messages.
std::string shortening_line(std::size_t count);

// The reply `ask` gives to `history`. Each time `ask` throws
// ConversationTooLong, leaves out the next omission and asks again at once;
// when nothing more may go, or `stop` is set, that failure is thrown on.
// Other failures are thrown on as they come. What was left out stays out of
// `history` either way, and one standard-error line then says how many
// messages went in all.
std::string ask_shortening(History& history, const base::StopSignal& stop,
                           const std::function<std::string(const History&)>& ask);

}  // namespace chat
