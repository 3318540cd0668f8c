#pragma once
// The online services and the microphone, wired into the conversation
// worker's plain-function seams.
#include "app/worker_view.h"
#include "engine/conversation.h"
#include "engine/settings.h"

#include <functional>
#include <memory>
#include <string>

class Services {
public:
    // Creates the service clients; says once on standard error when no chat
    // key is set, and for each service whose address is refused
    // (cleartext_policy.h).
    explicit Services(const Settings& settings);
    ~Services();

    // The seams of one conversation. `set_mode_label` must return only once
    // the label shows the personality; `show_text` must return at once.
    TurnServices turn_services(SharedState& state,
                               std::function<void(const Personality&)> set_mode_label,
                               std::function<void(std::string)> show_text);
    // The same, showing in `window`.
    TurnServices turn_services(SharedState& state, WorkerView& window);

    // For the end of the run, from any thread: removes the voice file this
    // run wrote if it is still there and still ours (the window may close
    // while it is spoken), and has no later reply write one.
    void remove_voice_file();

private:
    struct Clients;
    std::unique_ptr<Clients> clients_;
};
