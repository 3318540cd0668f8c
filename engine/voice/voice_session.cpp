// Beast is slow to compile: it stays in the voice's .cpp files, in
// http_connection.cpp and in the connection layer they share (connection.h).
#include "engine/voice/voice_session.h"

#include "engine/base/network_text.h"
#include "engine/base/random_ids.h"
#include "engine/net/header_guard.h"
#include "engine/voice/voice_dates.h"
#include "engine/voice/voice_frames.h"
#include "engine/voice/voice_request.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace voice {

using namespace base;
using namespace net;  // the connection layer and its short names for Asio and Beast

namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Bound what a misbehaving server can make us hold.
constexpr std::size_t max_frame_bytes = max_voice_message_bytes;
constexpr std::size_t max_audio_bytes = max_voice_audio_bytes;
constexpr std::size_t max_upgrade_bytes = max_voice_upgrade_bytes;

std::string where(const ServiceAddress& endpoint)
{
    return endpoint.host + ":" + endpoint.port;
}

const std::string upgrade_too_large =
    "the voice service's answer to the connection exceeds " + std::to_string(max_upgrade_bytes) + " bytes";

// Opening, the upgrade included, took longer than its limit.
std::string not_open_in_time(const Target& target)
{
    return "could not connect to the voice service at " + where(target.endpoint) + " within " +
           duration_text(target.settings.connect_timeout);
}

// The voice's line for a step of opening that failed.
std::string opening_failure(const OpenFailure& failure, const Target& target)
{
    if (failure.timed_out() && failure.step != OpenFailure::Step::proxy)
        return not_open_in_time(target);
    const std::string why = failure.error.message();
    switch (failure.step) {
    case OpenFailure::Step::resolve:
        return "cannot find the voice service host " + target.endpoint.host + ": " + why;
    case OpenFailure::Step::connect:
        return "cannot connect to the voice service at " + where(target.endpoint) + ": " + why;
    case OpenFailure::Step::proxy:
        return failure.proxy_reason;
    case OpenFailure::Step::tls_server_name:
        return "cannot set the TLS server name";
    case OpenFailure::Step::tls_handshake:
        if (failure.error == ByteBudgetError::spent)
            return upgrade_too_large;
        return "TLS handshake with " + where(target.endpoint) + " failed: " + why;
    }
    return why;
}

// The WebSocket upgrade with a fresh token; a refusal with HTTP 403 is an
// answer, every other failure throws.
template <class Stream>
asio::awaitable<Attempt> upgrade(websocket::stream<Stream>& ws, const Target& target)
{
    const VoiceSettings& settings = target.settings;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::int64_t now_s = local_time_s() + voice_clock_skew_s();

    // The WebSocket stream has its own timers from here on.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = settings.connect_timeout;
    timeouts.idle_timeout = settings.idle_timeout;
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(max_frame_bytes);

    auto headers = voice::upgrade_headers(settings.version, voice::new_muid());
    for (const auto& [name, value] : headers)  // the decorator's, checked before any is sent
        if (std::optional<std::string> refusal = header_refusal(name, value))
            fail(*refusal);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers)
            req.set(name, value);
    }));

    const std::string request_target =
        voice::connection_target(target.endpoint.target, settings.trusted_token, new_uuid_hex(),
                                 voice::sec_ms_gec(now_s, settings.trusted_token), settings.version);
    if (breaks_header_line(request_target))
        fail("the request target holds a line break or a NUL byte");
    websocket::response_type response;
    co_await ws.async_handshake(response, target.endpoint.host_header, request_target, token);
    if (ec == ByteBudgetError::spent)
        fail(upgrade_too_large);
    if (ec == websocket::error::upgrade_declined) {
        if (response.result() == http::status::forbidden) {
            Attempt refused{true, std::nullopt};
            if (auto date = response.find(http::field::date); date != response.end())
                refused.server_date = std::string(date->value().data(), date->value().size());
            co_return refused;
        }
        fail("the voice service refused the connection with HTTP " + std::to_string(response.result_int()));
    }
    if (ec == beast::error::timeout)
        fail(not_open_in_time(target));
    if (ec)
        fail("WebSocket handshake with " + where(target.endpoint) + " failed: " + ec.message());
    byte_budget_layer(ws).unlimit_reads();  // the message and audio caps apply from here
    co_return Attempt{};
}


// Sends the two messages and collects the whole audio into `audio`. False,
// with nothing received, when a connection opened ahead turns out to have
// been closed meanwhile: the caller then opens a new one.
template <class Stream>
asio::awaitable<bool> exchange(websocket::stream<Stream>& ws, const VoiceSettings& settings, const std::string& ssml,
                              std::string& audio, bool opened_ahead)
{
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::string timestamp = voice::js_timestamp(local_time_s() + voice_clock_skew_s());
    ws.text(true);
    co_await ws.async_write(asio::buffer(voice::speech_config_message(timestamp)), token);
    if (!ec)
        co_await ws.async_write(asio::buffer(voice::ssml_message(new_uuid_hex(), timestamp, ssml)), token);
    if (ec && opened_ahead)
        co_return false;
    if (ec)
        fail("cannot send the text to the voice service: " + ec.message());

    voice::AudioCollector collector;
    beast::flat_buffer buffer;
    bool heard_anything = false;
    while (!collector.turn_ended()) {
        buffer.clear();
        co_await ws.async_read(buffer, token);
        if (ec && opened_ahead && !heard_anything && ec != beast::error::timeout &&
            (ec != websocket::error::closed || ws.reason().reason.empty()))
            co_return false;  // it died while waiting; the text never reached the service
        if (ec == websocket::error::closed) {
            const websocket::close_reason& why = ws.reason();
            if (!why.reason.empty())
                fail("the voice service closed the connection: " + std::to_string(why.code) + " " +
                     printable_line(std::string_view(why.reason.data(), why.reason.size())));
            if (collector.audio().empty())
                fail("no audio received");
            fail("the voice service closed the connection before the end of the audio");
        }
        if (ec == beast::error::timeout)
            fail("no data from the voice service for " + duration_text(settings.idle_timeout));
        if (ec == websocket::error::message_too_big)
            fail("a frame from the voice service exceeds " + std::to_string(max_frame_bytes) + " bytes");
        if (ec)
            fail("the connection to the voice service was lost: " + ec.message());
        heard_anything = true;

        auto data = buffer.cdata();
        try {
            if (ws.got_text())
                collector.on_text_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
            else
                collector.on_binary_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        } catch (const voice::ProtocolError& e) {
            fail(e.what());
        }
        if (collector.audio().size() > max_audio_bytes)
            fail("more audio than any reply needs");
    }
    if (collector.audio().empty())
        fail("no audio received");
    audio = collector.take_audio();
    co_return true;  // the caller says goodbye, off the listener's path
}

// A service that never answers our close must not hold the next synthesis long.
constexpr std::chrono::seconds goodbye_timeout{2};

template <class Stream>
asio::awaitable<bool> say_goodbye(websocket::stream<Stream>& ws)
{
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = goodbye_timeout;
    timeouts.idle_timeout = goodbye_timeout;
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    beast::error_code ec;  // a failed goodbye changes nothing
    co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
}

}  // namespace

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("voice failed: " + what);
}

std::int64_t local_time_s()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Name resolution, TCP, TLS when asked for, and the upgrade: everything
// before the messages. Everything read until the upgrade is done counts
// against max_upgrade_bytes.
asio::awaitable<Opening> open_connection(const Target& target)
{
    const ServiceAddress& endpoint = target.endpoint;
    OpenSocket socket;
    try {
        ByteBudgetStream stream = co_await connect_before(endpoint.host, endpoint.port, target.route,
                                                          target.settings.connect_timeout, max_upgrade_bytes);
        if (target.tls)
            socket.tls = std::make_unique<OpenSocket::TlsStream>(
                co_await tls_handshake(std::move(stream), *target.tls, endpoint.host));
        else
            socket.plain = std::make_unique<OpenSocket::PlainStream>(std::move(stream));
    } catch (const OpenFailure& failure) {
        fail(opening_failure(failure, target));
    }
    Opening opening;
    opening.refusal = co_await socket.with([&](auto& ws) { return upgrade(ws, target); });
    if (!opening.refusal.refused_403)
        opening.socket = std::move(socket);
    co_return opening;
}

asio::awaitable<bool> exchange(OpenSocket& socket, const VoiceSettings& settings, const std::string& ssml,
                               std::string& audio, bool opened_ahead)
{
    return socket.with([&](auto& ws) { return exchange(ws, settings, ssml, audio, opened_ahead); });
}

asio::awaitable<bool> say_goodbye(OpenSocket& socket)
{
    return socket.with([](auto& ws) { return say_goodbye(ws); });
}

}  // namespace voice
