/*
 * Turns typed text into a millisecond delay, giving the default instead of an error.
 */
#include "ui/typing_delay.h"

#include "engine/base/network_text.h"

#include <charconv>

using namespace base;

int parse_typing_delay(std::string_view text)
{
    text = trim_blanks(text);
    // from_chars takes a minus but not a plus sign.
    if (text.starts_with('+') && !(text.size() > 1 && text[1] == '-'))
        text.remove_prefix(1);

    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing "20ms" yields 20 but stops at the m, so the end check refuses it.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return default_typing_delay_ms;
    // Not clamped: 100 stays 100, 101 becomes 35.
    return value > max_typing_delay_ms ? default_typing_delay_ms : value;
}
