#include "engine/conversation.h"

History fresh_history(const Personality& p)
{
    return {{"system", std::string(p.prompt)}, {"system", std::string(formatting_rule())}};
}

std::string ascii_only(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
    return out;
}

namespace {

void take_turn(SharedState& state, const StopSignal& stop, const TurnServices& services, History& ch)
{
    std::string heard = services.listen(stop);
    if (heard.empty())
        return;

    if (const Personality* target = switch_target(heard)) {
        state.chosen.store(target);
        ch = {{"system", std::string(target->prompt)}};
        services.set_mode_label(*target);
        return;
    }

    ch.push_back({"user", heard});
    std::string reply = services.chat(ch, stop);
    ch.push_back({"assistant", reply});

    services.print_line("TavroAI: " + ascii_only(reply));
    services.show_text("TavroAI: " + reply);
    services.speak(reply, stop);
}

// Prints the console line of the failure being handled.
void print_current_failure(const TurnServices& services)
{
    try {
        throw;
    } catch (const std::exception& e) {
        services.print_line(e.what());
    } catch (...) {
        services.print_line("unknown error");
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
            services.print_line(e.what());
            stop.wait_for(microphone_retry_delay);
        } catch (...) {
            print_current_failure(services);
        }
    }
    // Outside the turns, but no failure may leave the worker here either: its
    // thread would end the process.
    try {
        if (services.finish)
            services.finish();
    } catch (...) {
        print_current_failure(services);
    }
}
