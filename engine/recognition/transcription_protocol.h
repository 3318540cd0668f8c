#pragma once
// The OpenAI-compatible transcription service's request body and answer as
// pure functions: no network, so tests and fuzzers call them directly
// (transcription_client.h sends them).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace recognition {

// One field of a multipart/form-data body. `name`, `filename` and
// `content_type` are the program's own constants: no quote, CR or LF.
struct FormPart {
    std::string_view name;
    std::string_view content;
    std::string_view filename;      // empty: a plain field, not a file
    std::string_view content_type;  // empty: none said (plain text)
};

// The multipart/form-data body of `parts` (RFC 7578): each part is
// "--<boundary>" CRLF, its headers, a blank line, its bytes and CRLF; the
// body ends with "--<boundary>--" CRLF. Throws std::invalid_argument when
// `boundary` is not 1 to 70 letters, digits, '-' or '_', or occurs in a
// part's content, which would end that part early.
std::string multipart_form_body(std::string_view boundary, std::span<const FormPart> parts);

// The transcription request's body: `file` the FLAC phrase as
// "phrase.flac" of type audio/flac, `model`, and `response_format` json.
std::string transcription_request_body(std::string_view boundary, std::span<const unsigned char> flac,
                                       std::string_view model);

// What an answer's body says: {"text": "..."}, other fields ignored.
struct TranscriptionReading {
    enum class Kind { heard, nothing_heard, malformed } kind;
    std::string text;  // with Kind::heard: the transcript without blanks at its ends, never empty
};
TranscriptionReading read_transcription_body(std::string_view body);

}  // namespace recognition
