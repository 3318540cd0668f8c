/*
 * Takes the voice service's text and binary frames apart and gathers the audio of one turn. Both
 * kinds carry "Name: value" lines, read by the same header parser, and are told apart by their
 * Path. The collector joins audio data in order of arrival until a text frame ends the turn.
 * Anything malformed or unexpected throws ProtocolError rather than being skipped.
 */
#include "engine/voice/voice_frames.h"

#include "engine/base/network_text.h"

namespace voice {

using namespace base;

FrameHeaders::FrameHeaders(std::string_view block)
{
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        // Without a final line break the rest is the last line, and the emptied block ends the
        // loop.
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (trim_blanks(line).empty())
            continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            throw ProtocolError("malformed frame: header line without a colon: " + quoted_excerpt(line));
        // Split at the first colon, so a value may hold more of them: "X-Time: 10:20" gives
        // "10:20".
        fields_.emplace_back(trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
    }
}

// Names match whatever their case; of repeated headers the first counts.
std::optional<std::string_view> FrameHeaders::get(std::string_view name) const
{
    const std::string wanted = lower_ascii(name);
    for (const auto& [field, value] : fields_)
        if (field.size() == wanted.size() && lower_ascii(field) == wanted)
            return value;
    return std::nullopt;
}

// A frame without a blank line is all headers, with an empty body.
TextFrame parse_text_frame(std::string_view frame)
{
    std::size_t split = frame.find("\r\n\r\n");
    std::string_view header_block = frame.substr(0, split);
    std::string_view body = split == std::string_view::npos ? std::string_view() : frame.substr(split + 4);
    FrameHeaders headers(header_block);
    auto path = headers.get("Path");
    if (!path)
        throw ProtocolError("malformed frame: text frame without a Path header");
    return {std::string(*path), std::string(body)};
}

AudioFrame parse_audio_frame(std::span<const std::uint8_t> frame)
{
    if (frame.size() < 2)
        throw ProtocolError("malformed frame: binary frame of " + std::to_string(frame.size()) +
                            " bytes has no header length");
    // High byte first: 0x01 0x02 means 258 bytes of headers. The length leaves out these two
    // bytes, hence the `- 2` below, which cannot wrap round after the check above.
    std::size_t header_size = (std::size_t{frame[0]} << 8) | frame[1];
    if (header_size > frame.size() - 2)
        throw ProtocolError("malformed frame: header length " + std::to_string(header_size) +
                            " exceeds the binary frame's " + std::to_string(frame.size() - 2) + " bytes");
    const char* bytes = reinterpret_cast<const char*>(frame.data());
    FrameHeaders headers(std::string_view(bytes + 2, header_size));
    auto path = headers.get("Path");
    if (!path)
        throw ProtocolError("malformed frame: binary frame without a Path header");
    AudioFrame out;
    out.path = std::string(*path);
    if (auto type = headers.get("Content-Type"))
        out.content_type = std::string(*type);
    out.payload = std::string_view(bytes + 2 + header_size, frame.size() - 2 - header_size);
    return out;
}

// True only when the turn has ended; the other known paths need nothing done.
bool AudioCollector::on_text_frame(std::string_view frame)
{
    TextFrame f = parse_text_frame(frame);
    if (f.path == "turn.end") {
        turn_ended_ = true;
        return true;
    }
    if (f.path == "turn.start" || f.path == "response" || f.path == "audio.metadata")
        return false;
    throw ProtocolError("unexpected text frame with Path " + quoted_excerpt(f.path));
}

// Each check comes before the append, so a frame that throws adds nothing to the audio.
void AudioCollector::on_binary_frame(std::span<const std::uint8_t> frame)
{
    AudioFrame f = parse_audio_frame(frame);
    if (f.path != "audio")
        throw ProtocolError("unexpected binary frame with Path " + quoted_excerpt(f.path));
    if (!f.content_type) {
        // The end-of-stream marker carries no Content-Type and no data.
        if (!f.payload.empty())
            throw ProtocolError("malformed frame: audio frame without Content-Type carries data");
        return;
    }
    if (*f.content_type != "audio/mpeg")
        throw ProtocolError("unexpected audio Content-Type " + quoted_excerpt(*f.content_type));
    if (f.payload.empty())
        throw ProtocolError("malformed frame: audio/mpeg frame without audio data");
    audio_.append(f.payload);
}

}  // namespace voice
