#include "app/services.h"

#include "engine/console.h"

#include <iostream>
#include <stdexcept>

struct Services::Clients {};

Services::Services(Settings settings) : settings_(std::move(settings)), clients_(std::make_unique<Clients>())
{
    if (!settings_.chat_key)
        std::cerr << "tavroai: GROQ_API_KEY is not set; replies will fail until it is.\n";
}

Services::~Services() = default;

TurnServices Services::turn_services(SharedState&, std::function<void(const Personality&)> set_mode_label,
                                     std::function<void(std::string)> show_text)
{
    TurnServices s;
    s.listen = [](const StopSignal& stop) {
        stop.wait_for(std::chrono::seconds(3));
        return std::string();
    };
    s.chat = [](const History&, const StopSignal&) -> std::string {
        throw std::runtime_error("chat request failed: no chat client yet");
    };
    s.speak = [](const std::string&, const StopSignal&) {};
    s.set_mode_label = std::move(set_mode_label);
    s.show_text = std::move(show_text);
    s.print_line = console_line;
    return s;
}
