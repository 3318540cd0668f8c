#pragma once
// A strict local stand-in for the read-aloud voice service: a WebSocket
// server on 127.0.0.1 (plain, or TLS with a given certificate) that checks
// every detail of what a client sends, answers with real MP3 audio, and can
// misbehave in each way the real service does. Everything it sees is logged
// for assertions. Its Beast code stays in voice_standin.cpp.
#include "standins/control.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// How the stand-in treats one connection.
enum class VoiceBehaviour {
    speak,                // the whole exchange: turn.start ... audio ... turn.end
                          // (no audio when the text has nothing speakable)
    refuse,               // HTTP 403 with a Date, whatever the request
    refuse_without_date,  // HTTP 403 with no Date header
    reject_voice,         // close 1007 "Unsupported voice <voice>."
    no_audio,             // turn.start, then turn.end
    close_halfway,        // a normal WebSocket close after half the audio
    drop_halfway,         // the TCP connection cut after half the audio
    never_end,            // all the audio, then silence: no turn.end
    malformed_frame,      // a binary frame whose header length exceeds the frame
    unauthorized,         // HTTP 401 at the upgrade
    rate_limited,         // HTTP 429 with Retry-After: 1 at the upgrade
    server_error,         // HTTP 500 at the upgrade
    endless_audio,        // audio frames for ever, never turn.end (until the client leaves)
    endless_metadata,     // an audio.metadata frame every 20 ms for ever, never any audio
    huge_text_frame,      // after turn.start, one text frame of 8 MiB
};

struct VoiceConnectionLog {
    // The upgrade request.
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // in the order sent
    std::map<std::string, std::string> headers;              // names lower case
    std::string server_name;                                 // TLS SNI; empty without
    int status = 0;                                          // 101, or the refusal's status
    std::string refusal;                                     // why a 403 was given

    // The two text messages, as received, and what the checks took from them.
    std::vector<std::string> messages;
    std::string config_timestamp;
    std::string request_id;
    std::string ssml_timestamp;
    std::string ssml;
    std::string voice;  // the long name
    std::string rate;
    std::string pitch;
    std::string volume;
    std::string text;  // unescaped
    // Every strict check the messages failed; empty for a faultless client.
    std::vector<std::string> problems;

    bool unused = false;         // upgraded, then closed before any message
    bool client_closed = false;  // the client said goodbye with a normal close
    bool finished = false;       // the stand-in is done with the connection
    std::optional<std::chrono::steady_clock::time_point> upgraded_at;       // 101 sent
    std::optional<std::chrono::steady_clock::time_point> first_message_at;  // speech.config in
    std::optional<std::chrono::steady_clock::time_point> text_received_at;  // the SSML in
    std::optional<std::chrono::steady_clock::time_point> turn_end_sent;
    std::size_t audio_bytes_sent = 0;
    bool control = false;  // a plain HTTP request for `control`, not a client: never listed
};

struct VoiceStandinOptions {
    std::string audio;  // the MP3 sent as the audio
    // Both set: the stand-in speaks TLS with this certificate (wss://).
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::size_t audio_chunk_bytes = 4000;
    std::uint16_t port = 0;  // 0: an ephemeral one
    // Set: a request whose path starts with /__standin/ is answered by this
    // and takes no behaviour. Called on the stand-in's thread.
    std::function<ControlReply(const ControlRequest&)> control;
    // Set: the MP3 to send for each spoken text, instead of `audio`
    // (a demo speaks what it is asked to). Called on the stand-in's thread.
    std::function<std::string(const std::string& text)> audio_for_text;
};

class VoiceStandin {
public:
    explicit VoiceStandin(VoiceStandinOptions options);
    ~VoiceStandin();
    VoiceStandin(const VoiceStandin&) = delete;
    VoiceStandin& operator=(const VoiceStandin&) = delete;

    std::uint16_t port() const;
    // ws://127.0.0.1:PORT/consumer/speech/synthesize/readaloud/edge/v1 (wss:// with TLS).
    std::string url(std::string_view host = "127.0.0.1") const;

    // Behaviours for the next connections, in order; afterwards the default.
    void script(std::vector<VoiceBehaviour> behaviours);
    void set_default(VoiceBehaviour behaviour);
    // The stand-in's clock runs this far from the real one (Date header, token).
    void set_clock_offset(std::chrono::seconds offset);

    std::vector<VoiceConnectionLog> connections() const;
    // Waits until `count` connections are finished; false on time-out.
    bool wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The trusted client token every request must carry.
inline constexpr const char* voice_trusted_token = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";

// "en-US-AriaNeural" for the long name
// "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)"; any
// other name as it is.
std::string short_voice_name(const std::string& long_name);

}  // namespace standin
