#pragma once
// The frames the read-aloud voice service answers with: text frames that
// mark the turn, binary frames that carry the audio, and the collector that
// follows one synthesis through them. Pure functions on bytes, so tests and
// fuzzers drive them without a socket; voice_session.cpp reads the frames.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voice {

// Any departure from the protocol by the service: the message says what.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Header lines ("Name:Value" CRLF ...) looked up by name, case-insensitively.
class FrameHeaders {
public:
    // Parses `block`, which holds the header lines without the separating empty line.
    explicit FrameHeaders(std::string_view block);
    std::optional<std::string_view> get(std::string_view name) const;

private:
    std::vector<std::pair<std::string_view, std::string_view>> fields_;
};

struct TextFrame {
    std::string path;
    std::string body;
};

// A text frame: headers, an empty line, a body (the body may be missing).
// Throws ProtocolError when there is no Path.
TextFrame parse_text_frame(std::string_view frame);

struct AudioFrame {
    std::string path;
    std::optional<std::string> content_type;
    std::string_view payload;  // a view into the frame passed in
};

// A binary frame: 2-byte big-endian header length, header lines, payload.
// Throws ProtocolError on anything that does not fit; never reads outside `frame`.
AudioFrame parse_audio_frame(std::span<const std::uint8_t> frame);

// Follows one synthesis from the service's frames: collects the audio and
// says when the turn has ended. Rejects what the protocol does not allow.
class AudioCollector {
public:
    // Returns true once the frame is turn.end.
    bool on_text_frame(std::string_view frame);
    void on_binary_frame(std::span<const std::uint8_t> frame);

    bool turn_ended() const { return turn_ended_; }
    const std::string& audio() const { return audio_; }
    std::string take_audio() { return std::move(audio_); }

private:
    std::string audio_;
    bool turn_ended_ = false;
};

}  // namespace voice
