#pragma once
// The control plane every stand-in serves beside its service, so that
// scripts and other processes drive the chat, recognizer and voice
// stand-ins alike: POST /__standin/script, POST /__standin/default,
// GET /__standin/log and POST /__standin/reset (formats: standin_main.cpp).
// Whichever server carried the request hands it here and sends the reply.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace standin {

inline constexpr std::string_view control_prefix = "/__standin/";

// A request whose path starts with control_prefix.
struct ControlRequest {
    std::string method;
    std::string target;  // path, and the query if any (ignored)
    std::string body;
};
struct ControlReply {
    int status = 200;
    std::string body;  // JSON
};

// What one stand-in does for each endpoint. A script or default it cannot
// read throws std::invalid_argument or a JSON error, answered 400.
class Controllable {
public:
    virtual ~Controllable() = default;
    // Takes a JSON array of what to answer next; returns how many it took.
    virtual std::size_t control_script(const nlohmann::json& items) = 0;
    virtual void control_default(const nlohmann::json& item) = 0;
    virtual nlohmann::json control_log() const = 0;
    virtual void control_reset() = 0;
};

// The reply to one control request; `target` nullptr: not ready yet (503).
ControlReply answer_control(Controllable* target, const ControlRequest& request);

}  // namespace standin
