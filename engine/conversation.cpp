/*
 * Runs the conversation turn by turn on one worker, which owns the history and hands it by
 * reference to each turn. take_turn listens, then either switches personality or asks for a reply,
 * shows it and speaks it. A failure ends only its own turn: conversation_worker reports it and
 * listens again, with the history as that turn left it.
 */
#include "engine/conversation.h"

#include "engine/audio/microphone.h"
#include "engine/base/network_text.h"

using namespace base;
using namespace audio;
using namespace chat;

History fresh_history(const Personality& p)
{
    return {{"system", std::string(p.prompt)}, {"system", std::string(formatting_rule())}};
}

namespace {

// The console line of a failure, and the same text to whatever shows the turn.
void print_failure(const TurnServices& services, const StopSignal& stop, const std::string& text)
{
    services.print_line(text);
    services.display.show_failure(text, stop);
}

void take_turn(SharedState& state, const StopSignal& stop, const TurnServices& services, History& ch)
{
    std::string heard = services.listen(stop);
    if (heard.empty())
        return;

    // A phrase that switches personality is never sent to the chat: the old conversation is
    // dropped and the turn ends here.
    if (const Personality* target = switch_target(heard)) {
        state.chosen.store(target);
        ch = {{"system", std::string(target->prompt)}};
        services.set_mode_label(*target);
        return;
    }

    // Added before the request, which sends the history as it stands. If ask_chat throws, the
    // phrase stays unanswered, the lone user message next_omission allows for.
    ch.push_back({"user", heard});
    services.display.show_stage(TurnStage::waiting_for_reply, stop);
    std::string reply = services.ask_chat(ch, stop);
    // Recorded before anything is shown or spoken, so a failure in speaking does not lose the
    // reply from the history.
    ch.push_back({"assistant", reply});

    services.print_line("TavroAI: " + ascii_only(reply));
    services.show_text("TavroAI: " + reply);
    services.display.show_stage(TurnStage::speaking, stop);
    services.speak_reply(reply, stop);
}

// Prints the console line of the failure being handled.
void print_current_failure(const TurnServices& services, const StopSignal& stop)
{
    // Rethrows the exception in flight to learn its type, so this may be called only from inside a
    // catch handler; elsewhere the bare throw would end the process.
    try {
        throw;
    } catch (const std::exception& e) {
        print_failure(services, stop, e.what());
    } catch (...) {
        print_failure(services, stop, "unknown error");
    }
}

}  // namespace

void conversation_worker(SharedState& state, const StopSignal& stop, const TurnServices& services)
{
    History ch = fresh_history(*state.chosen.load());
    while (!stop.is_set()) {
        try {
            take_turn(state, stop, services, ch);
        } catch (const MicrophoneError& e) {
            print_failure(services, stop, e.what());
            // Setting stop cuts this pause short, and the loop condition then ends the worker.
            stop.wait_for(microphone_retry_delay);
        } catch (...) {
            print_current_failure(services, stop);
        }
    }
    // Outside the turns, but no failure may leave the worker here either: its
    // thread would end the process.
    try {
        // Calling an empty std::function would throw, and finish is optional.
        if (services.finish)
            services.finish();
    } catch (...) {
        print_current_failure(services, stop);
    }
}
