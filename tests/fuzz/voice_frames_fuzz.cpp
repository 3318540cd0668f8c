// The voice service's frames as one synthesis sees them. The input is a run
// of frames separated by "\n~~\n"; each starts with 'T' (a text frame) or
// 'B' (a binary frame: 2-byte header length, headers, payload); any other
// first byte reads the rest as a header block.
#include "engine/voice/voice_frames.h"
#include "tests/fuzz/fuzz_support.h"

#include <optional>
#include <string>

using namespace voice;

namespace {

// The text paths the collector must take. Any other path has to make on_text_frame throw, even
// where parse_text_frame accepts the same frame.
bool is_known_text_path(std::string_view path)
{
    return path == "turn.start" || path == "response" || path == "audio.metadata" || path == "turn.end";
}

// Changes the bytes a to z alone, so the result does not depend on the locale and the bytes of
// multi-byte characters stay as they are.
std::string upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void check_text_frame(std::string_view frame, voice::AudioCollector& collector)
{
    std::optional<voice::TextFrame> parsed;
    try {
        parsed = voice::parse_text_frame(frame);
    } catch (const voice::ProtocolError& e) {
        FUZZ_CHECK(is_one_printable_line(e.what()));
    }
    if (parsed) {
        // The body starts after the first blank line: in "Path:response\r\n\r\n{}" the split is at
        // 13, so the body is "{}" from 17 on. Without a blank line it must be empty.
        const std::size_t split = frame.find("\r\n\r\n");
        FUZZ_CHECK(parsed->body == (split == std::string_view::npos ? std::string_view() : frame.substr(split + 4)));
    }

    bool ended = false;
    bool rejected = false;
    try {
        ended = collector.on_text_frame(frame);
    } catch (const voice::ProtocolError& e) {
        FUZZ_CHECK(is_one_printable_line(e.what()));
        rejected = true;
    }
    FUZZ_CHECK(rejected == (!parsed || !is_known_text_path(parsed->path)));
    FUZZ_CHECK(ended == (parsed && parsed->path == "turn.end"));
    if (ended)
        FUZZ_CHECK(collector.turn_ended());
}

void check_binary_frame(std::string_view bytes, voice::AudioCollector& collector, std::string& expected_audio)
{
    const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::optional<voice::AudioFrame> parsed;
    try {
        parsed = voice::parse_audio_frame(frame);
    } catch (const voice::ProtocolError& e) {
        FUZZ_CHECK(is_one_printable_line(e.what()));
    }
    if (parsed) {
        // The payload is exactly what follows the headers, inside the frame.
        FUZZ_CHECK(bytes.size() >= 2);
        // Big-endian: bytes 0x01 0x02 mean 258 header bytes, so the payload starts at offset 260.
        // Comparing addresses, not contents, shows that the payload is a view into the frame and
        // not a copy.
        const std::size_t header_size = (std::size_t{frame[0]} << 8) | frame[1];
        FUZZ_CHECK(parsed->payload.data() == bytes.data() + 2 + header_size);
        FUZZ_CHECK(parsed->payload.size() == bytes.size() - 2 - header_size);
    }

    bool rejected = false;
    try {
        collector.on_binary_frame(frame);
    } catch (const voice::ProtocolError& e) {
        FUZZ_CHECK(is_one_printable_line(e.what()));
        rejected = true;
    }
    // The collector takes two kinds of binary frame, both on the path "audio": MPEG data with a
    // payload, and an end marker with neither content type nor payload. An audio/mpeg frame with
    // an empty payload is neither, so it must be refused.
    const bool accepted_audio = parsed && parsed->path == "audio" && parsed->content_type == "audio/mpeg" &&
                                !parsed->payload.empty();
    const bool end_marker = parsed && parsed->path == "audio" && !parsed->content_type && parsed->payload.empty();
    FUZZ_CHECK(rejected == !(accepted_audio || end_marker));
    if (accepted_audio)
        expected_audio.append(parsed->payload);
}

void check_header_block(std::string_view block)
{
    try {
        voice::FrameHeaders headers(block);
        // Whatever names the block holds, looking them up ignores case.
        for (std::string_view line : split(block, "\r\n")) {
            // On a line with no colon, find returns npos and substr takes the whole line; the two
            // lookups must still agree.
            const std::string_view name = line.substr(0, line.find(':'));
            FUZZ_CHECK(headers.get(name) == headers.get(upper(name)));
        }
        if (auto path = headers.get("path"))
            FUZZ_CHECK(path->find("\r\n") == std::string_view::npos);
    } catch (const voice::ProtocolError& e) {
        FUZZ_CHECK(is_one_printable_line(e.what()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One collector serves all frames of the input, so each frame meets the state that earlier
    // ones left.
    voice::AudioCollector collector;
    std::string expected_audio;
    for (std::string_view piece : split(as_text(data, size), "\n~~\n")) {
        if (piece.empty())
            continue;
        const char kind = piece.front();
        piece.remove_prefix(1);
        if (kind == 'T')
            check_text_frame(piece, collector);
        else if (kind == 'B')
            check_binary_frame(piece, collector, expected_audio);
        else
            check_header_block(piece);
    }
    // Checked after the last frame: rejected frames and end markers must have added nothing, and
    // accepted payloads must stand in order of arrival.
    FUZZ_CHECK(collector.audio() == expected_audio);
    return 0;
}
