#pragma once
// The chat stand-in's demo mode: answers in character with canned lines, so
// the whole program can be shown with no chat service and no key.
#include "standins/scripted_server.h"

#include <nlohmann/json.hpp>

#include <string>

namespace standin {

// The personality key whose prompt is the request's first system message
// ("normal" when none matches).
std::string demo_personality(const nlohmann::json& request_body);

// The canned line for a request: the personality's lines in turn, one per
// user message so far. Every line makes plain that it is a demo.
std::string demo_line(const nlohmann::json& request_body);

// A responder for ScriptedServer::set_responder that answers with demo_line.
ScriptedServer::Responder demo_chat_responder();

}  // namespace standin
