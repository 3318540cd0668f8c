#pragma once
// The typing-speed entry's text as the reply display's delay.
#include <string_view>

inline constexpr int default_typing_delay_ms = 35;
inline constexpr int max_typing_delay_ms = 100;

// A whole decimal number with an optional sign and blanks around it; 0 and
// negatives are taken (they type without delay). Anything else, a value
// above the maximum, or one too large for an int gives the default.
int parse_typing_delay(std::string_view text);
