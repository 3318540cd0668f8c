// Beast is slow to compile: it stays in this file, in http_connection.cpp
// and in the connection layer both share (connection.h).
#include "engine/voice/voice_client.h"

#include "engine/base/atomic_file.h"
#include "engine/base/network_text.h"
#include "engine/base/random_ids.h"
#include "engine/base/threads.h"
#include "engine/net/cleartext_policy.h"
#include "engine/net/connection.h"
#include "engine/net/header_guard.h"
#include "engine/net/url_reading.h"
#include "engine/voice/voice_protocol.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace voice {

using namespace base;
using namespace net;

using namespace net;  // the connection layer and its short names for Asio and Beast

namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Bound what a misbehaving server can make us hold.
constexpr std::size_t max_frame_bytes = max_voice_message_bytes;
constexpr std::size_t max_audio_bytes = max_voice_audio_bytes;
constexpr std::size_t max_upgrade_bytes = max_voice_upgrade_bytes;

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

// How one connection ended.
struct Attempt {
    bool refused_403 = false;
    std::optional<std::string> server_date;  // the 403's Date header
};

// Where a connection goes and how it is secured.
struct Target {
    const VoiceSettings& settings;
    const ServiceAddress& endpoint;
    const ProxyRoute& route;
    ssl::context* tls = nullptr;
};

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

// One upgraded WebSocket, plain or over TLS, waiting for the two messages.
using OpenSocket =
    PlainOrTls<websocket::stream<ByteBudgetStream>, websocket::stream<beast::ssl_stream<ByteBudgetStream>>>;

// False once the service has closed it (it says nothing before our
// messages, so an end of stream is all there can be to read).
bool alive(OpenSocket& socket)
{
    return peek_idle(socket.socket()) != IdleSocket::closed;
}

// A connection being opened, or the socket it gave.
struct Opening {
    std::optional<OpenSocket> socket;
    Attempt refusal;  // refused_403 when there is no socket
};

// The WebSocket upgrade with a fresh token; a refusal with HTTP 403 is an
// answer, every other failure throws.
template <class Stream>
asio::awaitable<Attempt> upgrade(websocket::stream<Stream>& ws, const Target& target)
{
    const VoiceSettings& settings = target.settings;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::int64_t now_s = local_time_s() + clock_skew_s.load();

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

// Sends the two messages and collects the whole audio into `audio`. False,
// with nothing received, when a connection opened ahead turns out to have
// been closed meanwhile: the caller then opens a new one.
template <class Stream>
asio::awaitable<bool> exchange(websocket::stream<Stream>& ws, const VoiceSettings& settings, const std::string& ssml,
                              std::string& audio, bool opened_ahead)
{
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::string timestamp = voice::js_timestamp(local_time_s() + clock_skew_s.load());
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

void write_audio(const std::filesystem::path& out, std::string_view audio)
{
    try {
        write_file_atomically(out, audio);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

}  // namespace

struct VoiceClient::Impl {
    VoiceSettings settings;
    std::optional<std::string> url_refusal;
    std::optional<std::string> setting_refusal;
    std::optional<ServiceAddress> endpoint;
    std::string endpoint_problem;  // why there is none
    ProxyRoute route;
    std::unique_ptr<ssl::context> tls;
    // Before the sockets made on it; replaced after an overtime, which
    // leaves work on it that must never run.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::optional<Opening> early;  // what the last preconnect() gave
    std::thread background;  // opening a connection ahead, or a goodbye

    ~Impl()
    {
        finish_background();
        early.reset();
    }

    void finish_background()
    {
        if (background.joinable())
            background.join();
    }

    // Takes the connection opened ahead, if any, to say goodbye to it on
    // the background thread; the caller has finished the background first.
    std::unique_ptr<OpenSocket> take_unused()
    {
        std::unique_ptr<OpenSocket> unused;
        if (early && early->socket)
            unused = std::make_unique<OpenSocket>(std::move(*early->socket));
        early.reset();
        return unused;
    }

    // Run on the background thread: the service is told we are leaving
    // rather than finding the connection dropped.
    void say_goodbye_to(std::unique_ptr<OpenSocket> socket)
    {
        if (!socket)
            return;
        try {
            run_on(*io, socket->with([](auto& ws) { return say_goodbye(ws); }));
        } catch (const std::exception&) {
        }
    }

    // The endpoint and the TLS context, made once; throws as fail() does.
    Target target()
    {
        if (url_refusal)
            fail(*url_refusal);  // before any connection, ahead of time or not
        if (setting_refusal)
            fail(*setting_refusal);
        if (!endpoint)
            fail(endpoint_problem);
        if (route.way == ProxyRoute::Way::refused)
            fail(route.refusal);
        if (endpoint->tls && !tls) {
            try {
                tls = client_tls_context(settings.ca_file);
            } catch (const std::runtime_error& e) {
                fail(e.what());
            }
        }
        return Target{settings, *endpoint, route, tls.get()};
    }

    // A refused handshake usually means our clock is off: learn the
    // service's time from its answer. False when it gave none.
    static bool correct_clock(const Attempt& refused)
    {
        std::optional<std::int64_t> server_time_s =
            refused.server_date ? voice::parse_http_date(*refused.server_date) : std::nullopt;
        if (!server_time_s)
            return false;
        clock_skew_s.store(*server_time_s - local_time_s());
        return true;
    }
};

namespace {

// Says goodbye to `socket` on the background thread; when the system refuses
// the thread, the socket is dropped instead: the service sees the connection
// end, and nothing the caller waits for is lost.
void start_goodbye(VoiceClient::Impl& impl, std::unique_ptr<OpenSocket> socket)
{
    impl.background = try_start_thread([&impl, closing = std::move(socket)]() mutable {
        impl.say_goodbye_to(std::move(closing));
    });
}

}  // namespace

VoiceClient::VoiceClient(VoiceSettings settings) : impl_(std::make_unique<Impl>())
{
    Impl& impl = *impl_;
    impl.url_refusal = cleartext_refusal(settings.url, tts_url_variable);
    impl.setting_refusal = control_character_refusal(tts_token_variable, settings.trusted_token);
    if (!impl.setting_refusal)
        impl.setting_refusal = control_character_refusal(tts_version_variable, settings.version);
    // Read as the cleartext judgement reads it: what is judged is what is
    // connected to.
    std::optional<ServiceAddress> address = service_address(settings.url, "ws");
    if (!address)
        impl.endpoint_problem = read_url(settings.url, UrlLeniency::as_sent)
                                    ? "the voice service address must start with ws:// or wss://"
                                    : "the voice service address cannot be read";
    else if (address->target.find('?') != std::string::npos)
        impl.endpoint_problem = "the voice service address must not carry a query";  // the tokens go there
    else {
        impl.route = proxy_route(address->tls, address->host, settings.proxies);
        impl.endpoint = std::move(address);
    }
    impl.settings = std::move(settings);
}

const ProxyRoute& VoiceClient::route() const
{
    return impl_->route;
}

const std::optional<std::string>& VoiceClient::url_refusal() const
{
    return impl_->url_refusal;
}

const std::optional<std::string>& VoiceClient::setting_refusal() const
{
    return impl_->setting_refusal;
}

VoiceClient::~VoiceClient() = default;

void VoiceClient::preconnect()
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    impl.finish_background();
    auto unused = impl.take_unused();  // its token may be old by the time it is used
    try {
        impl.target();
    } catch (const std::exception&) {
        return;  // synthesize() meets and reports the same failure
    }
    // Without a thread, nothing is opened ahead and the unused connection is
    // dropped without a goodbye: synthesize() opens its own.
    impl.background = try_start_thread([&impl, target = impl.target(), unused = std::move(unused)]() mutable {
        impl.say_goodbye_to(std::move(unused));
        try {
            impl.early = run_on(*impl.io, open_connection(target));
        } catch (const std::exception&) {
            // Left for synthesize(), which tries again and reports.
        }
    });
}

void VoiceClient::disconnect()
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    impl.finish_background();
    if (auto unused = impl.take_unused())
        start_goodbye(impl, std::move(unused));
}

std::string VoiceClient::synthesize(const VoiceRequest& request)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    impl.finish_background();
    std::optional<Opening> early = std::move(impl.early);
    impl.early.reset();

    const Target target = impl.target();
    std::string ssml;
    try {
        ssml = voice::ssml_document(request.voice, request.rate, request.pitch, voice::default_volume, request.text);
    } catch (const std::invalid_argument& e) {
        fail(e.what());
    }

    // The service is asked once more after a refusal, with the clock corrected.
    int refusals = 0;
    auto on_refusal = [&](const Attempt& refused) {
        if (++refusals == 2)
            fail("the voice service refused the connection with HTTP 403, also after correcting the clock");
        if (!Impl::correct_clock(refused))
            fail("the voice service refused the connection with HTTP 403 and sent no usable Date");
    };
    std::optional<OpenSocket> socket;
    std::string audio;
    if (early && early->refusal.refused_403)
        on_refusal(early->refusal);
    else if (early && early->socket && alive(*early->socket))
        socket = std::move(early->socket);
    early.reset();  // closes one that died

    while (true) {
        const bool opened_ahead = socket.has_value();
        // The whole of one connection has a limit: a service that keeps
        // sending without ever ending the turn resets the idle timer for ever.
        const auto deadline = std::chrono::steady_clock::now() + impl.settings.total_timeout;
        auto left = [&] { return deadline - std::chrono::steady_clock::now(); };
        bool done = false;
        try {
            if (!socket) {
                Opening opening = run_on(*impl.io, open_connection(target), left());
                if (opening.refusal.refused_403) {
                    on_refusal(opening.refusal);
                    continue;
                }
                socket = std::move(opening.socket);
            }
            done = run_on(*impl.io, socket->with([&](auto& ws) {
                return exchange(ws, impl.settings, ssml, audio, opened_ahead);
            }), left());
        } catch (const Overtime&) {
            socket.reset();
            impl.io = std::make_unique<asio::io_context>();  // drops the unfinished work unrun
            fail("the voice service did not finish within " + duration_text(impl.settings.total_timeout));
        }
        if (done) {
            // The audio is whole: the close handshake's round trip runs in the
            // background instead of before playback. The next use waits for it.
            start_goodbye(impl, std::make_unique<OpenSocket>(std::move(*socket)));
            return audio;
        }
        socket.reset();
        // The connection opened ahead had been closed: a new one, unseen.
    }
}

VoiceSettings voice_settings(const Settings& settings)
{
    VoiceSettings v;
    v.url = settings.tts_url;
    v.trusted_token = settings.tts_token;
    v.version = settings.tts_version;
    v.ca_file = settings.ca_file;
    v.proxies = settings.proxies;
    return v;
}

void VoiceClient::synthesize(const VoiceRequest& request, const std::filesystem::path& out)
{
    write_audio(out, synthesize(request));
}

std::string synthesize(const VoiceSettings& settings, const VoiceRequest& request)
{
    return VoiceClient(settings).synthesize(request);
}

void synthesize(const VoiceSettings& settings, const VoiceRequest& request, const std::filesystem::path& out)
{
    write_audio(out, synthesize(settings, request));
}

std::int64_t voice_clock_skew_s()
{
    return clock_skew_s.load();
}

void set_voice_clock_skew_s(std::int64_t skew_s)
{
    clock_skew_s.store(skew_s);
}

}  // namespace voice
