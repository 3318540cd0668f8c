#pragma once
// Text from outside the program (a transcript, a service's reply or message,
// a reason phrase, a header, an error that quotes one) as every client reads
// it and on its way to a console or standard-error line. A terminal obeys
// what such text holds: a line feed forges a console line, ESC and the C1
// controls start sequences that clear the screen or write the clipboard.
// Pure functions, the same in any locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// `text` as one line that a terminal can only show: bytes that are not UTF-8
// become U+FFFD, and each control character (C0, DEL, C1 U+0080-U+009F) a
// space. Applying it twice changes nothing more.
std::string printable_line(std::string_view text);

// Text from a service or the network that a failure line quotes is cut to
// this: the line stays readable and a hostile server cannot fill the console
// (a reason phrase may be as long as the header cap).
inline constexpr std::size_t max_quoted_failure_bytes = 500;

// printable_line(text) cut to at most `max_bytes` bytes, never inside a
// character.
std::string printable_line(std::string_view text, std::size_t max_bytes);

// `text` with every occurrence of `secret` replaced by "***"; unchanged when
// `secret` is empty. A service may quote the key it refused.
std::string hide_secret(std::string text, std::string_view secret);

// `text` with every "key=<value>" (in any case) given "***" for its value,
// which ends at &, a quote, #, <, > or a blank: a URL that carries a key.
std::string hide_key_parameters(std::string text);

// `text` in double quotes for an error line: its first 64 bytes, each one
// outside printable ASCII shown as '?', and "..." when it was longer.
std::string quoted_excerpt(std::string_view text);

// Header text as every client keeps it: `text` without the blanks (space,
// tab, CR, LF, VT, FF) at either end.
std::string_view trim_blanks(std::string_view text);

// `text` without any byte outside ASCII.
std::string ascii_only(std::string_view text);

// `text` percent-encoded for a URL's query, every byte but A-Z, a-z, 0-9
// and "-._~": libcurl's escaping (the program links libcurl for its URL
// parser; no request goes through it).
std::string url_encoded(std::string_view text);

// `text` with A-Z in lower case (header names); other bytes unchanged.
std::string lower_ascii(std::string_view text);

// '0' to '9', whatever the locale.
inline bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace base
