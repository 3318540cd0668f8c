#pragma once
// One WebSocket session with the voice service, under the client
// (voice_client.h): opening it (TCP, TLS and the upgrade with a fresh
// token), the two messages and the audio they bring back, and the goodbye.
// Each connection carries one synthesis. Only the voice's .cpp files include
// this header: Beast is slow to compile.
#include "engine/net/connection.h"
#include "engine/net/url_reading.h"
#include "engine/voice/voice_client.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace voice {

// Throws the voice's failure: std::runtime_error("voice failed: " + what).
[[noreturn]] void fail(const std::string& what);

// Unix seconds by the local clock, before the correction learnt from the
// service (voice_clock_skew_s).
std::int64_t local_time_s();

// How one connection ended.
struct Attempt {
    bool refused_403 = false;
    std::optional<std::string> server_date;  // the 403's Date header
};

// Where a connection goes and how it is secured.
struct Target {
    const VoiceSettings& settings;
    const net::ServiceAddress& endpoint;
    const net::ProxyRoute& route;
    net::ssl::context* tls = nullptr;
};

// One upgraded WebSocket, plain or over TLS, waiting for the two messages.
using OpenSocket = net::PlainOrTls<boost::beast::websocket::stream<net::ByteBudgetStream>,
                                   boost::beast::websocket::stream<net::beast::ssl_stream<net::ByteBudgetStream>>>;

// A connection being opened, or the socket it gave.
struct Opening {
    std::optional<OpenSocket> socket;
    Attempt refusal;  // refused_403 when there is no socket
};

// Name resolution, TCP, TLS when asked for, and the upgrade: everything
// before the messages. A refusal with HTTP 403 is an answer; every other
// failure throws as fail() does.
net::asio::awaitable<Opening> open_connection(const Target& target);

// Sends the two messages on `socket` and collects the whole audio into
// `audio`. False, with nothing received, when a connection opened ahead
// turns out to have been closed meanwhile: the caller then opens a new one.
net::asio::awaitable<bool> exchange(OpenSocket& socket, const VoiceSettings& settings, const std::string& ssml,
                                    std::string& audio, bool opened_ahead);

// Tells the service we are leaving, within a short limit; a failed goodbye
// changes nothing.
net::asio::awaitable<bool> say_goodbye(OpenSocket& socket);

}  // namespace voice
