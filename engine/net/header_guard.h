#pragma once
// The last guard before a header is written: Beast's set and insert take a
// value as it is, so a CR or LF in one would end its line early and let the
// rest pass as headers of its own (or as a second request), and a NUL cuts
// the line short at many servers. The settings that become headers are
// refused sooner (settings.h); this catches whatever else might carry one.
// Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace net {

// True when `text` holds CR, LF or NUL: it cannot be part of one header line
// or of the request line.
bool breaks_header_line(std::string_view text);

// Why the header `name: value` is not sent: "the <name> header holds a line
// break or a NUL byte"; nullopt when it can be. Never quotes the value, which
// may be a key.
std::optional<std::string> header_refusal(std::string_view name, std::string_view value);

}  // namespace net
