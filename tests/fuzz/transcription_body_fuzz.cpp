// The transcription service's answer, {"text": "..."}, and the form body
// that carries the phrase to it, whatever bytes the phrase holds.
#include "engine/recognition/transcription_protocol.h"
#include "tests/fuzz/fuzz_support.h"

#include <stdexcept>
#include <string>

using namespace recognition;

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void check_answer(std::string_view body)
{
    const TranscriptionReading reading = read_transcription_body(body);
    if (reading.kind == TranscriptionReading::Kind::heard) {
        FUZZ_CHECK(!reading.text.empty());
        FUZZ_CHECK(!is_blank(reading.text.front()) && !is_blank(reading.text.back()));
        FUZZ_CHECK(is_valid_utf8(reading.text));  // it came out of a JSON string
    } else {
        FUZZ_CHECK(reading.text.empty());
    }
    // JSON's own white space around the answer changes nothing.
    const TranscriptionReading padded = read_transcription_body(" \r\n" + std::string(body) + "\n\t");
    FUZZ_CHECK(padded.kind == reading.kind && padded.text == reading.text);
}

// The phrase's bytes as the file part: the body has exactly the three parts
// and the closing delimiter, the phrase intact before its delimiter; a
// boundary the phrase holds is refused instead.
void check_form(std::string_view audio)
{
    const std::string boundary = "tavroai-0123456789abcdef0123456789abcdef";
    const std::span<const unsigned char> flac(reinterpret_cast<const unsigned char*>(audio.data()), audio.size());
    std::string body;
    try {
        body = transcription_request_body(boundary, flac, "whisper-large-v3-turbo");
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(audio.find(boundary) != std::string_view::npos);
        return;
    }
    FUZZ_CHECK(audio.find(boundary) == std::string_view::npos);
    FUZZ_CHECK(body.starts_with("--" + boundary + "\r\n"));
    const std::vector<std::string_view> pieces = split(body, "\r\n--" + boundary);
    FUZZ_CHECK(pieces.size() == 4);
    FUZZ_CHECK(pieces[0].ends_with("\r\n\r\n" + std::string(audio)));
    FUZZ_CHECK(pieces[3] == "--\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = as_text(data, size);
    check_answer(input);
    check_form(input);
    return 0;
}
