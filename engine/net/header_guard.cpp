#include "engine/net/header_guard.h"

namespace net {

bool breaks_header_line(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> header_refusal(std::string_view name, std::string_view value)
{
    if (!breaks_header_line(name) && !breaks_header_line(value))
        return std::nullopt;
    // A name that breaks its line is not quoted either: only its first line.
    const std::string_view shown = name.substr(0, name.find_first_of(std::string_view("\r\n\0", 3)));
    return "the " + std::string(shown) + " header holds a line break or a NUL byte";
}

}  // namespace net
