/*
 * Repeats a chat request with an ever shorter history until the service takes it. On each
 * ConversationTooLong, ask_shortening erases the span that next_omission picks from the caller's
 * own history. The loop ends with a reply or an exception, since each further pass has removed at
 * least one message.
 */
#include "engine/chat/history_shortening.h"

#include "engine/base/console.h"

#include <cstddef>

namespace chat {

using namespace base;

Omission next_omission(const History& history)
{
    std::size_t first = 0;
    while (first < history.size() && history[first].role == "system")
        ++first;
    // The last message is the phrase this request asks about.
    if (history.size() < 2 || first >= history.size() - 1)
        return {first, 0};
    const std::size_t newest = history.size() - 1;
    // With roles system, system, user, assistant, user, first is 2 and newest is 4, so {2, 2}
    // goes; the three messages left then give {2, 0}. Testing first + 1 < newest keeps the newest
    // message out of the pair.
    const bool answered = history[first].role == "user" && first + 1 < newest &&
                          history[first + 1].role == "assistant";
    return {first, answered ? 2u : 1u};
}

std::string shortening_line(std::size_t count)
{
    return "tavroai: the conversation was too long for the model; the " + std::to_string(count) +
           " oldest messages were left out";
}

std::string ask_shortening(History& history, const StopSignal& stop,
                           const std::function<std::string(const History&)>& ask)
{
    std::size_t left_out = 0;
    // Once per turn, however many requests it took.
    const auto say_what_went = [&] {
        if (left_out > 0)
            diagnostic_line(shortening_line(left_out));
    };
    try {
        for (;;) {
            try {
                std::string reply = ask(history);
                say_what_went();
                return reply;
            } catch (const ConversationTooLong&) {
                const Omission next = next_omission(history);
                // A stopped conversation sends nothing more, as after a refusal to a busy service.
                if (next.count == 0 || stop.is_set())
                    throw;
                const auto from = history.begin() + static_cast<std::ptrdiff_t>(next.first);
                history.erase(from, from + static_cast<std::ptrdiff_t>(next.count));
                left_out += next.count;
            }
        }
    } catch (...) {
        // The rethrow from the inner handler lands here too, so a turn that fails after shortening
        // still reports its count.
        say_what_went();
        throw;
    }
}

}  // namespace chat
