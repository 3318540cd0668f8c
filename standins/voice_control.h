#pragma once
// The voice stand-in's side of the control plane (standins/control.h): a
// script of per-connection behaviours and a log of what each connection
// sent.
#include "standins/control.h"
#include "standins/voice_standin.h"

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

class VoiceControl : public Controllable {
public:
    // `standin` is set once the stand-in exists; requests before then fail.
    // The stand-in's own thread may already be serving a control request.
    void attach(VoiceStandin* standin) { standin_.store(standin); }
    ControlReply handle(const ControlRequest& request);

    // Behaviours replacing the queue, the default behaviour, the log of the
    // connections since the last reset, and a reset.
    std::size_t control_script(const nlohmann::json& items) override;
    void control_default(const nlohmann::json& item) override;
    nlohmann::json control_log() const override;
    void control_reset() override;

private:
    std::atomic<VoiceStandin*> standin_{nullptr};
    mutable std::mutex mutex_;
    std::size_t hidden_ = 0;  // connections logged before the last reset
};

}  // namespace standin
