#pragma once
// The online services and the microphone, wired into the conversation
// worker's plain-function seams.
#include "app/worker_view.h"
#include "engine/base/settings.h"
#include "engine/conversation.h"

#include <memory>
#include <string>
#include <vector>

class Services {
public:
    // Creates the service clients (of the recognizers, those
    // TAVROAI_RECOGNIZER asks for); says once on standard error when no chat
    // key is set, for each key, token or version refused for a control
    // character (settings.h), for each service whose address is refused
    // (cleartext_policy.h), for a proxy that cannot be used (proxy_route.h),
    // and when TAVROAI_RECOGNIZER names no recognizer.
    explicit Services(const base::Settings& settings);
    ~Services();

    // What the user should read of the lines said at creation, in their
    // order, without the program's name (none when all is well).
    const std::vector<std::string>& notices() const { return notices_; }

    // The seams of one conversation, showing in `window` (show_in). Its
    // failures are also told of a phrase every recognizer asked failed on,
    // with their standard-error lines joined by "; ".
    TurnServices turn_services(SharedState& state, WorkerView& window);

    // For the end of the run, from any thread: removes the voice file this
    // run wrote if it is still there and still ours (the window may close
    // while it is spoken), and has no later reply write one.
    void remove_voice_file();

private:
    struct Clients;
    class TurnSteps;
    std::unique_ptr<Clients> clients_;
    std::vector<std::string> notices_;
};
