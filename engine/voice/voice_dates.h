#pragma once
// The two dates the voice service's protocol writes: the JavaScript
// timestamp the client's messages carry, and the HTTP Date of a refused
// upgrade, from which the clock's skew is learnt. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voice {

// "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)".
std::string js_timestamp(std::int64_t unix_time_s);

// RFC 1123 date ("Tue, 14 Nov 2023 22:13:20 GMT") to Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view date);

}  // namespace voice
