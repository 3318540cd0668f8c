#pragma once
// Text from outside the program (a transcript, a service's reply or message,
// a reason phrase, an error that quotes one) on its way to a console or
// standard-error line. A terminal obeys what such text holds: a line feed
// forges a console line, ESC and the C1 controls start sequences that clear
// the screen or write the clipboard. Pure functions.
#include <cstddef>
#include <string>
#include <string_view>

// `text` as one line that a terminal can only show: bytes that are not UTF-8
// become U+FFFD, and each control character (C0, DEL, C1 U+0080-U+009F) a
// space. Applying it twice changes nothing more.
std::string printable_line(std::string_view text);

// printable_line(text) cut to at most `max_bytes` bytes, never inside a
// character.
std::string printable_line(std::string_view text, std::size_t max_bytes);

// `text` with every occurrence of `secret` replaced by "***"; unchanged when
// `secret` is empty. A service may quote the key it refused.
std::string hide_secret(std::string text, std::string_view secret);
