#pragma once
// The conversation history sent whole with every chat request.
#include <string>
#include <vector>

struct Message {
    std::string role;     // "system", "user" or "assistant"
    std::string content;
    bool operator==(const Message&) const = default;
};

using History = std::vector<Message>;
