// The recognizer's reply body: one JSON object per line, the first line with
// a non-empty result decides.
#include "engine/recognition/recognizer_reply.h"
#include "tests/fuzz/fuzz_support.h"

#include <string>

using namespace recognition;

namespace {

bool same(const RecognizerReading& a, const RecognizerReading& b)
{
    return a.kind == b.kind && a.transcript == b.transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body = as_text(data, size);
    const RecognizerReading reading = read_recognizer_body(body);
    const auto picked = pick_transcript(body);

    FUZZ_CHECK(picked.has_value() == (reading.kind == RecognizerReading::Kind::transcript));
    if (picked) {
        FUZZ_CHECK(*picked == reading.transcript);
        FUZZ_CHECK(is_valid_utf8(*picked));  // it came out of a JSON string
    } else {
        FUZZ_CHECK(reading.transcript.empty());
    }

    // Blank lines before the reply change nothing.
    FUZZ_CHECK(same(read_recognizer_body("\n \r\n\t\n" + std::string(body)), reading));

    // Once a line has decided, later lines do not count.
    if (reading.kind != RecognizerReading::Kind::nothing_intelligible) {
        const std::string later =
            std::string(body) + "\n{\"result\":[{\"alternative\":[{\"transcript\":\"later\"}]}]}\n";
        FUZZ_CHECK(same(read_recognizer_body(later), reading));
    }
    return 0;
}
