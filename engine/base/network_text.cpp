#include "engine/base/network_text.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace base {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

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

std::string hide_key_parameters(std::string text)
{
    constexpr std::string_view marker = "key=";
    const std::string lowered = lower_ascii(text);  // byte for byte: the same positions
    std::string out;
    std::size_t copied = 0;
    for (auto found = lowered.find(marker); found != std::string::npos; found = lowered.find(marker, copied)) {
        const std::size_t value_start = found + marker.size();
        std::size_t value_end = value_start;
        while (value_end < text.size() && std::string_view("&\"'#<>").find(text[value_end]) == std::string_view::npos &&
               !is_blank(text[value_end]))
            ++value_end;
        out.append(text, copied, value_start - copied);
        out += "***";
        copied = value_end;
    }
    out.append(text, copied);
    return out;
}

std::string quoted_excerpt(std::string_view text)
{
    constexpr std::size_t max_bytes = 64;  // enough to recognise, short enough for one line
    std::string out = "\"";
    for (const char c : text.substr(0, max_bytes))
        out += c >= 0x20 && c < 0x7f ? c : '?';
    if (text.size() > max_bytes)
        out += "...";
    return out + "\"";
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text.size(), '\0');
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string url_encoded(std::string_view text)
{
    // curl_easy_escape has taken a null handle since curl 7.82.
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
    if (!escaped)
        throw std::bad_alloc();
    return escaped.get();
}

std::string ascii_only(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
    return out;
}

}  // namespace base
