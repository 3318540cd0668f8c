// The client around one session at a time (voice_session.h): the address
// read once, a connection opened ahead, a refusal answered by correcting the
// clock, and the goodbye said in the background.
#include "engine/voice/voice_client.h"

#include "engine/base/threads.h"
#include "engine/net/cleartext_policy.h"
#include "engine/net/connection.h"
#include "engine/net/url_reading.h"
#include "engine/voice/voice_dates.h"
#include "engine/voice/voice_request.h"
#include "engine/voice/voice_session.h"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace voice {

using namespace base;
using namespace net;  // the connection layer and its short names for Asio and Beast

namespace {

std::atomic<std::int64_t> clock_skew_s{0};

// False once the service has closed it (it says nothing before our
// messages, so an end of stream is all there can be to read).
bool alive(OpenSocket& socket)
{
    return peek_idle(socket.socket()) != IdleSocket::closed;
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
            run_on(*io, say_goodbye(*socket));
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
        impl.endpoint_problem = read_url(settings.url, UrlLeniency::service)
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
            done = run_on(*impl.io, exchange(*socket, impl.settings, ssml, audio, opened_ahead), left());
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

std::string synthesize(const VoiceSettings& settings, const VoiceRequest& request)
{
    return VoiceClient(settings).synthesize(request);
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
