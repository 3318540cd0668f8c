#pragma once
// The free recognizer's URL and reply as pure functions: no network, so tests and
// fuzzers call them directly.
#include <optional>
#include <string>
#include <string_view>

namespace recognition {

// base + "?client=chromium&lang=en-US&key=<url-encoded key>&pFilter=0"
std::string recognizer_url(std::string_view base, std::string_view key);

// What a recognizer reply body says.
struct RecognizerReading {
    enum class Kind { transcript, nothing_intelligible, malformed } kind;
    std::string transcript;  // with Kind::transcript; may be empty
};
RecognizerReading read_recognizer_body(std::string_view body);

// The transcript, or nullopt when nothing intelligible was heard or the body
// cannot be read.
std::optional<std::string> pick_transcript(std::string_view body);

}  // namespace recognition
