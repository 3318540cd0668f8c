#pragma once
// The chat service's request body and reply as pure functions: no network,
// so tests and fuzzers call them directly (chat_client.h sends them).
#include "engine/chat/history.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chat {

// Every chat failure's console line starts so.
inline constexpr std::string_view chat_failure_prefix = "chat request failed: ";

// {"model":..., "messages":[{"role":..,"content":..},...], "max_tokens":200}
std::string chat_request_body(std::string_view model, const History& history);

// What one chat reply says: the reply text, or the one console line that
// reports the failure ("chat request failed: ...").
struct ChatReply {
    std::optional<std::string> text;
    std::string error;
    // The failure says the conversation is too long for the model: 400 with
    // the code context_length_exceeded, or 413 (over the key's tokens per
    // minute, or a body too large for whatever answered). A shorter history
    // may be answered.
    bool too_long = false;
};

ChatReply parse_chat_reply(long status, std::string_view reason, std::string_view body);

}  // namespace chat
