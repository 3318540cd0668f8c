#pragma once
// The conversation history sent with every chat request (whole, until it
// outgrows the model: history_shortening.h).
#include <string>
#include <vector>

namespace chat {

struct Message {
    std::string role;     // "system", "user" or "assistant"
    std::string content;
    bool operator==(const Message&) const = default;
};

using History = std::vector<Message>;

}  // namespace chat
