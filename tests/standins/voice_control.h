#pragma once
// The `standin voice` command's control endpoints, the same as the HTTP
// stand-ins' (/__standin/script, default, log, reset), over a VoiceStandin:
// a script of per-connection behaviours and a log of what each connection
// sent.
#include "tests/standins/voice_standin.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace standin {

// "speak", "refuse", ... as in VoiceBehaviour; nullopt for an unknown name.
std::optional<VoiceBehaviour> voice_behaviour_named(const std::string& name);

// One connection's log as JSON: the upgrade request, what the SSML said
// (voice as its short name), the problems found, how it ended.
nlohmann::json to_json(const VoiceConnectionLog& log);

class VoiceControl {
public:
    // `standin` is set once the stand-in exists; requests before then fail.
    // The stand-in's own thread may already be serving a control request.
    void attach(VoiceStandin* standin) { standin_.store(standin); }
    VoiceControlReply handle(const VoiceControlRequest& request);

private:
    nlohmann::json log_json() const;

    std::atomic<VoiceStandin*> standin_{nullptr};
    mutable std::mutex mutex_;
    std::size_t hidden_ = 0;  // connections logged before the last reset
};

}  // namespace standin
