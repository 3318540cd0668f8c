#include "engine/network_text.h"

#include <nlohmann/json.hpp>

namespace {

// nlohmann's serializer replaces each ill-formed sequence (stray or missing
// continuation bytes, overlong forms, surrogates, code points past U+10FFFF)
// with U+FFFD; parsing the result back undoes its escaping.
std::string valid_utf8(std::string_view text)
{
    using nlohmann::json;
    return json::parse(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
}

}  // namespace

std::string printable_line(std::string_view text)
{
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // U+0080-U+009F: in valid UTF-8 a 0xC2 always has its
            // continuation byte, and 0x80-0x9F there makes a C1 control.
            out += ' ';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string printable_line(std::string_view text, std::size_t max_bytes)
{
    std::string out = printable_line(text);
    if (out.size() > max_bytes) {
        std::size_t end = max_bytes;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80)
            --end;  // back to the first byte of the character cut
        out.resize(end);
    }
    return out;
}

std::string hide_secret(std::string text, std::string_view secret)
{
    if (secret.empty())
        return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}
