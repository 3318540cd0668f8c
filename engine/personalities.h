#pragma once
// The fixed table of the assistant's ten personalities.
#include <span>
#include <string_view>
#include <vector>

struct Personality {
    std::string_view key;
    std::string_view prompt;
    std::string_view label;
    std::string_view colour;
    std::string_view voice;
    std::string_view rate;
    std::string_view pitch;
    std::vector<std::string_view> phrases;  // lower case, in order
};

// All ten, in the order switching tests them; `normal` comes last.
std::span<const Personality> personalities();

// The start-up personality.
const Personality& normal_personality();

// nullptr for an unknown key.
const Personality* find_personality(std::string_view key);

// The second system message of every fresh conversation.
std::string_view formatting_rule();

// The personality whose switch phrase occurs in `utterance` (compared lower
// case; the first matching set in table order wins), or nullptr.
const Personality* switch_target(std::string_view utterance);
