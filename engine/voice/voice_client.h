#pragma once
// The read-aloud voice client: one WebSocket session with the voice service
// per synthesis (voice_session.h), its MP3 returned whole.
// WebSocket by Beast: TCP, TLS and the upgrade are done ahead of the reply,
// on the connection layer every service uses (connection.h). The Beast
// machinery stays in the .cpp files.
#include "engine/base/settings.h"
#include "engine/net/proxy_route.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace voice {

struct VoiceSettings {
    std::string url;            // ws:// or wss:// address of the service
    std::string trusted_token;  // TrustedClientToken, also hashed into Sec-MS-GEC
    std::string version;        // Sec-MS-GEC-Version, "1-<browser version>"
    std::string ca_file;        // trust store; empty: the system's
    base::ProxyEnvironment proxies;   // the way to the service (proxy_route.h)
    std::chrono::milliseconds connect_timeout{10'000};  // resolving, TCP and TLS together; the upgrade again
    std::chrono::milliseconds idle_timeout{60'000};     // longest wait for the next frame
    // The whole of one connection, handshakes included: a service that keeps
    // sending without ever ending the turn resets the idle timer for ever.
    std::chrono::milliseconds total_timeout{120'000};
};

// The most audio one synthesis accepts: 8 MiB is 23 minutes at the service's
// 48 kbit/s, while a reply of 200 tokens is spoken in a minute or two.
inline constexpr std::size_t max_voice_audio_bytes = std::size_t{8} << 20;
// The largest single WebSocket message accepted: audio comes in frames of a
// few kilobytes and the text frames are short JSON.
inline constexpr std::size_t max_voice_message_bytes = std::size_t{1} << 20;
// The most read on one connection before the upgrade is done: the answer to
// the upgrade is a status line and a few headers, and a TLS handshake's
// certificates take a few kilobytes. Beast itself bounds neither the chunk
// lines nor the trailers of a refusal, and lets its body reach 8 MiB.
inline constexpr std::size_t max_voice_upgrade_bytes = std::size_t{64} << 10;

VoiceSettings voice_settings(const base::Settings& settings);

struct VoiceRequest {
    std::string text;   // sent as is, apart from control characters and XML escaping
    std::string voice;  // short ("en-US-EricNeural") or long name
    std::string rate;   // "+25%"
    std::string pitch;  // "-5Hz"
};

// Speaks with the voice service, with the connection for the next synthesis
// opened ahead of time: TCP, TLS and the WebSocket upgrade (with its own
// fresh token) happen while the reply is still being written, so only the two
// messages remain when it is known. Each connection carries one synthesis.
class VoiceClient {
public:
    explicit VoiceClient(VoiceSettings settings);
    ~VoiceClient();
    VoiceClient(const VoiceClient&) = delete;
    VoiceClient& operator=(const VoiceClient&) = delete;

    // Starts opening a connection in the background and returns at once; a
    // connection opened before and not used is closed first. Sends no
    // message. Failures are left for synthesize() to meet again; without a
    // thread for it, nothing is opened ahead.
    void preconnect();
    // Says goodbye, in the background, to a connection opened ahead and not
    // used (the reply failed or the conversation ended); returns at once.
    // Without a thread for it, the connection is just closed.
    void disconnect();
    // The MP3 the service speaks for `request`, once the whole audio has
    // arrived, over the connection opened ahead when it is still alive, and
    // a new one when there is none or it has died. Throws std::runtime_error
    // with one line starting "voice failed: " on any failure.
    std::string synthesize(const VoiceRequest& request);

    // Why the address is not used (cleartext_policy.h); nullopt when it is.
    const std::optional<std::string>& url_refusal() const;
    // The way to the service (proxy_route.h): every connection, opened
    // ahead or not, goes that way.
    const net::ProxyRoute& route() const;
    // Why the token or version is never sent (control_character_refusal in
    // settings.h, the token's first); nullopt when both are.
    const std::optional<std::string>& setting_refusal() const;

    struct Impl;

private:
    std::mutex mutex_;  // one caller at a time
    std::unique_ptr<Impl> impl_;
};

// One synthesis on a client of its own, nothing opened ahead (for tests and
// benchmarks).
std::string synthesize(const VoiceSettings& settings, const VoiceRequest& request);

// The process-wide correction added to the local clock for the service's
// token, learnt from the Date of a refused handshake.
std::int64_t voice_clock_skew_s();
void set_voice_clock_skew_s(std::int64_t skew_s);

}  // namespace voice
