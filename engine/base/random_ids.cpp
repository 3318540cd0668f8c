#include "engine/base/random_ids.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace base {

namespace {

std::vector<unsigned char> random_bytes(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random numbers from OpenSSL");
    return bytes;
}

std::string hex_of(const std::vector<unsigned char>& bytes, bool upper_case)
{
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

}  // namespace

std::string new_uuid_hex()
{
    std::vector<unsigned char> bytes = random_bytes(16);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return hex_of(bytes, false);
}

std::string random_hex(std::size_t byte_count, bool upper_case)
{
    return hex_of(random_bytes(byte_count), upper_case);
}

}  // namespace base
