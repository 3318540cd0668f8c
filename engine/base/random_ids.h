#pragma once
// Fresh random identifiers from OpenSSL's generator: request and connection
// ids, cookies, form boundaries. Each throws std::runtime_error when the
// generator gives nothing.
#include <cstddef>
#include <string>

namespace base {

// A UUID v4 as 32 lower-case hex digits, without dashes.
std::string new_uuid_hex();

// `byte_count` random bytes as hex digits, upper or lower case.
std::string random_hex(std::size_t byte_count, bool upper_case);

}  // namespace base
