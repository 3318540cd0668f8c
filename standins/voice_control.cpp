#include "standins/voice_control.h"

#include <stdexcept>
#include <utility>
#include <vector>

using nlohmann::json;

namespace standin {

namespace {

// The one list of names a script can use; a behaviour without a row here cannot be scripted by
// name.
const std::pair<const char*, VoiceBehaviour> behaviour_names[] = {
    {"speak", VoiceBehaviour::speak},
    {"refuse", VoiceBehaviour::refuse},
    {"refuse_without_date", VoiceBehaviour::refuse_without_date},
    {"reject_voice", VoiceBehaviour::reject_voice},
    {"no_audio", VoiceBehaviour::no_audio},
    {"close_halfway", VoiceBehaviour::close_halfway},
    {"drop_halfway", VoiceBehaviour::drop_halfway},
    {"never_end", VoiceBehaviour::never_end},
    {"malformed_frame", VoiceBehaviour::malformed_frame},
    {"unauthorized", VoiceBehaviour::unauthorized},
    {"rate_limited", VoiceBehaviour::rate_limited},
    {"server_error", VoiceBehaviour::server_error},
    {"endless_audio", VoiceBehaviour::endless_audio},
    {"endless_metadata", VoiceBehaviour::endless_metadata},
    {"huge_text_frame", VoiceBehaviour::huge_text_frame},
};

// Takes "refuse" as well as {"behaviour": "refuse"}. An object without that member makes at()
// throw.
VoiceBehaviour behaviour_from_json(const json& j)
{
    const json& name = j.is_object() ? j.at("behaviour") : j;
    if (!name.is_string())
        throw std::invalid_argument("a behaviour is a name, or {\"behaviour\": name}");
    if (auto behaviour = voice_behaviour_named(name.get<std::string>()))
        return *behaviour;
    throw std::invalid_argument("no voice behaviour named " + name.dump());
}

}  // namespace

std::optional<VoiceBehaviour> voice_behaviour_named(const std::string& name)
{
    for (const auto& [n, b] : behaviour_names)
        if (name == n)
            return b;
    return std::nullopt;
}

// The end of the turn is given as a yes or no, since a steady clock's time means nothing to
// another process.
json to_json(const VoiceConnectionLog& log)
{
    return {
        {"target", log.target},
        {"path", log.path},
        {"query", log.query},
        {"headers", log.headers},
        {"server_name", log.server_name},
        {"status", log.status},
        {"refusal", log.refusal},
        {"messages", log.messages},
        {"request_id", log.request_id},
        {"ssml", log.ssml},
        {"voice", short_voice_name(log.voice)},
        {"rate", log.rate},
        {"pitch", log.pitch},
        {"volume", log.volume},
        {"text", log.text},
        {"problems", log.problems},
        {"unused", log.unused},
        {"client_closed", log.client_closed},
        {"finished", log.finished},
        {"turn_end_sent", log.turn_end_sent.has_value()},
        {"audio_bytes_sent", log.audio_bytes_sent},
    };
}

json VoiceControl::control_log() const
{
    json connections = json::array();
    json violations = json::array();
    const auto logs = standin_.load()->connections();
    std::lock_guard lock(mutex_);
    // hidden_ is an index into the list connections() returns, which leaves control requests out.
    for (std::size_t i = hidden_; i < logs.size(); ++i) {
        const VoiceConnectionLog& log = logs[i];
        connections.push_back(to_json(log));
        for (const auto& p : log.problems)
            violations.push_back(p);
        if (log.status == 403 && log.refusal != "refused as scripted")
            violations.push_back(log.refusal);
    }
    return {{"connections", std::move(connections)}, {"violations", std::move(violations)}};
}

void VoiceControl::control_reset()
{
    standin_.load()->script({});
    standin_.load()->set_default(VoiceBehaviour::speak);
    const std::size_t seen = standin_.load()->connections().size();
    std::lock_guard lock(mutex_);
    hidden_ = seen;
}

std::size_t VoiceControl::control_script(const json& items)
{
    std::vector<VoiceBehaviour> behaviours;
    // Everything is converted before the queue is replaced, so an unknown name throws and leaves
    // the old script in force.
    for (const json& item : items)
        behaviours.push_back(behaviour_from_json(item));
    standin_.load()->script(behaviours);
    return behaviours.size();
}

void VoiceControl::control_default(const json& item)
{
    standin_.load()->set_default(behaviour_from_json(item));
}

ControlReply VoiceControl::handle(const ControlRequest& request)
{
    return answer_control(standin_.load() ? this : nullptr, request);
}

}  // namespace standin
