// The only translation unit that sees Boost.Beast: it is slow to compile.
#include "engine/voice_client.h"

#include "engine/atomic_file.h"
#include "engine/voice_protocol.h"

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

// GCC 12 flags Asio's recycling allocator for coroutine frames as a
// new/delete mismatch; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Bound what a misbehaving server can make us hold.
constexpr std::size_t max_frame_bytes = max_voice_message_bytes;
constexpr std::size_t max_audio_bytes = max_voice_audio_bytes;

std::atomic<std::int64_t> clock_skew_s{0};

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("voice failed: " + what);
}

std::int64_t local_time_s()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string describe(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

// Text from the network in an error message: printable, one line.
std::string printable(std::string_view s)
{
    std::string out;
    for (char c : s)
        out += static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?';
    return out;
}

// How one connection ended.
struct Attempt {
    bool refused_403 = false;
    std::optional<std::string> server_date;  // the 403's Date header
};

struct Job {
    const VoiceSettings& settings;
    const voice::Endpoint& endpoint;
    const std::string& ssml;
    const std::filesystem::path& out;
    ssl::context* tls = nullptr;
    // Set once the file is in place: a deadline that passes during the
    // closing handshake after that changes nothing.
    mutable bool written = false;
};

std::string where(const voice::Endpoint& e)
{
    return e.host + ":" + std::to_string(e.port);
}

template <class Stream>
net::awaitable<Attempt> converse(websocket::stream<Stream>& ws, const Job& job)
{
    beast::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    const std::int64_t now_s = local_time_s() + clock_skew_s.load();

    // The WebSocket stream has its own timers from here on.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = job.settings.connect_timeout;
    timeouts.idle_timeout = job.settings.idle_timeout;
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(max_frame_bytes);

    auto headers = voice::upgrade_headers(job.settings.version, voice::new_muid());
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers)
            req.set(name, value);
    }));

    std::string target = voice::connection_target(job.endpoint.path, job.settings.trusted_token,
                                                  voice::new_uuid_hex(),
                                                  voice::sec_ms_gec(now_s, job.settings.trusted_token),
                                                  job.settings.version);
    websocket::response_type response;
    co_await ws.async_handshake(response, voice::host_header(job.endpoint), target, token);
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
        fail("could not connect to the voice service at " + where(job.endpoint) + " within " +
             describe(job.settings.connect_timeout));
    if (ec)
        fail("WebSocket handshake with " + where(job.endpoint) + " failed: " + ec.message());

    const std::string timestamp = voice::js_timestamp(now_s);
    ws.text(true);
    co_await ws.async_write(net::buffer(voice::speech_config_message(timestamp)), token);
    if (!ec)
        co_await ws.async_write(net::buffer(voice::ssml_message(voice::new_uuid_hex(), timestamp, job.ssml)), token);
    if (ec)
        fail("cannot send the text to the voice service: " + ec.message());

    voice::AudioCollector collector;
    beast::flat_buffer buffer;
    while (!collector.turn_ended()) {
        buffer.clear();
        co_await ws.async_read(buffer, token);
        if (ec == websocket::error::closed) {
            const websocket::close_reason& why = ws.reason();
            if (!why.reason.empty())
                fail("the voice service closed the connection: " + std::to_string(why.code) + " " +
                     printable(std::string_view(why.reason.data(), why.reason.size())));
            if (collector.audio().empty())
                fail("no audio received");
            fail("the voice service closed the connection before the end of the audio");
        }
        if (ec == beast::error::timeout)
            fail("no data from the voice service for " + describe(job.settings.idle_timeout));
        if (ec == websocket::error::message_too_big)
            fail("a frame from the voice service exceeds " + std::to_string(max_frame_bytes) + " bytes");
        if (ec)
            fail("the connection to the voice service was lost: " + ec.message());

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

    // The file first: the close handshake adds nothing the listener waits for.
    try {
        write_file_atomically(job.out, collector.audio());
        job.written = true;
    } catch (const std::exception& e) {
        fail(e.what());
    }
    co_await ws.async_close(websocket::close_code::normal, token);  // a failed goodbye changes nothing
    co_return Attempt{};
}

net::awaitable<Attempt> connect_and_converse(const Job& job)
{
    auto executor = co_await net::this_coro::executor;
    beast::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    const std::string timeout_message = "could not connect to the voice service at " + where(job.endpoint) +
                                        " within " + describe(job.settings.connect_timeout);

    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(job.endpoint.host, std::to_string(job.endpoint.port), token);
    if (ec)
        fail("cannot find the voice service host " + job.endpoint.host + ": " + ec.message());

    beast::tcp_stream tcp_stream(executor);
    tcp_stream.expires_after(job.settings.connect_timeout);
    co_await tcp_stream.async_connect(endpoints, token);
    if (ec == beast::error::timeout)
        fail(timeout_message);
    if (ec)
        fail("cannot connect to the voice service at " + where(job.endpoint) + ": " + ec.message());

    // The two messages go out back to back and the close follows turn.end:
    // Nagle's algorithm would hold each small write for the peer's delayed ACK.
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);

    if (!job.tls) {
        websocket::stream<beast::tcp_stream> ws(std::move(tcp_stream));
        co_return co_await converse(ws, job);
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp_stream), *job.tls);
    auto& tls_stream = ws.next_layer();
    beast::error_code address_error;
    net::ip::make_address(job.endpoint.host, address_error);
    if (address_error &&  // SNI names hosts, never addresses
        !SSL_set_tlsext_host_name(tls_stream.native_handle(), job.endpoint.host.c_str()))
        fail("cannot set the TLS server name");
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(job.endpoint.host));
    co_await tls_stream.async_handshake(ssl::stream_base::client, token);
    if (ec == beast::error::timeout)
        fail(timeout_message);
    if (ec)
        fail("TLS handshake with " + where(job.endpoint) + " failed: " + ec.message());
    co_return co_await converse(ws, job);
}

Attempt run(const Job& job)
{
    std::exception_ptr failure;
    Attempt result;
    bool finished = false;
    net::io_context io;  // after what the handler writes: destroying it releases the coroutine
    net::co_spawn(io, connect_and_converse(job), [&](std::exception_ptr e, Attempt a) {
        finished = true;
        failure = e;
        result = std::move(a);
    });
    io.run_for(job.settings.total_timeout);
    if (!finished) {
        if (job.written)
            return Attempt{};
        fail("the voice service did not finish within " + describe(job.settings.total_timeout));
    }
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

std::unique_ptr<ssl::context> tls_context(const VoiceSettings& settings)
{
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (settings.ca_file.empty())
        context->set_default_verify_paths(ec);
    else
        context->load_verify_file(settings.ca_file, ec);
    if (ec)
        fail("cannot read the trust store " + (settings.ca_file.empty() ? "of the system" : settings.ca_file) +
             ": " + ec.message());
    return context;
}

}  // namespace

VoiceSettings voice_settings(const Settings& settings)
{
    VoiceSettings v;
    v.url = settings.tts_url;
    v.trusted_token = settings.tts_token;
    v.version = settings.tts_version;
    v.ca_file = settings.ca_file;
    return v;
}

void synthesize(const VoiceSettings& settings, const VoiceRequest& request, const std::filesystem::path& out)
{
    voice::Endpoint endpoint;
    std::string ssml;
    try {
        endpoint = voice::parse_endpoint(settings.url);
        ssml = voice::ssml_document(request.voice, request.rate, request.pitch, voice::default_volume,
                                    request.text);
    } catch (const std::invalid_argument& e) {
        fail(e.what());
    }
    std::unique_ptr<ssl::context> tls = endpoint.tls ? tls_context(settings) : nullptr;
    Job job{settings, endpoint, ssml, out, tls.get()};

    // A refused handshake usually means our clock is off: learn the
    // service's time from its answer and try once more.
    for (int attempt = 1;; ++attempt) {
        Attempt a = run(job);
        if (!a.refused_403)
            return;
        if (attempt == 2)
            fail("the voice service refused the connection with HTTP 403, also after correcting the clock");
        std::optional<std::int64_t> server_time_s = a.server_date ? voice::parse_http_date(*a.server_date)
                                                                  : std::nullopt;
        if (!server_time_s)
            fail("the voice service refused the connection with HTTP 403 and sent no usable Date");
        clock_skew_s.store(*server_time_s - local_time_s());
    }
}

std::int64_t voice_clock_skew_s()
{
    return clock_skew_s.load();
}

void set_voice_clock_skew_s(std::int64_t skew_s)
{
    clock_skew_s.store(skew_s);
}
