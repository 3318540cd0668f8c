// Beast is slow to compile: it stays in this file, in the two clients that
// use it (http_connection.cpp, voice_client.cpp) and in the stream layer.
#include "engine/net/connection.h"

#include "engine/base/network_text.h"
#include "engine/base/threads.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace net {

using namespace base;

using tcp = boost::asio::ip::tcp;

namespace {

// What a lookup on its own thread hands back to the connection that waits.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    beast::error_code ec;
    std::vector<tcp::endpoint> endpoints;
};

// How often a waiting connection looks whether its lookup has answered: a
// name costs at most this much more to open; an address is not looked up.
constexpr auto lookup_poll_interval = std::chrono::milliseconds(1);

// The endpoint of `host` when it is an address and `port` a number: nothing
// to look up.
std::optional<tcp::endpoint> literal_endpoint(const std::string& host, const std::string& port)
{
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    unsigned short number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec || error != std::errc{} || end != port.data() + port.size())
        return std::nullopt;
    return tcp::endpoint(address, number);
}

// The addresses of `host`, or `ec` set: beast::error::timeout when `deadline`
// came first, else the lookup's own error. The system's getaddrinfo cannot be
// interrupted, so it runs on a thread that nobody waits for: Asio's own
// resolver thread is joined when its io_context goes, which would hold STOP,
// BACK or a client's time-out until a stalled name server gives up.
asio::awaitable<std::vector<tcp::endpoint>> resolve_before(const std::string& host, const std::string& port,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          beast::error_code& ec)
{
    if (auto endpoint = literal_endpoint(host, port))
        co_return std::vector<tcp::endpoint>{*endpoint};
    auto lookup = std::make_shared<Lookup>();
    try {
        start_thread([lookup, host, port] {
            beast::error_code error;
            std::vector<tcp::endpoint> endpoints;
            try {  // nothing may leave a thread
                asio::io_context io;
                tcp::resolver resolver(io);
                for (const auto& entry : resolver.resolve(host, port, error))
                    endpoints.push_back(entry.endpoint());
            } catch (const std::exception&) {
                error = asio::error::no_memory;
                endpoints.clear();
            }
            std::lock_guard lock(lookup->mutex);
            lookup->ec = error;
            lookup->endpoints = std::move(endpoints);
            lookup->done = true;
        }).detach();
    } catch (const std::system_error& e) {
        ec = beast::error_code(e.code().value(), boost::system::generic_category());
        co_return std::vector<tcp::endpoint>{};
    }
    asio::steady_timer wake(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(lookup->mutex);
            if (lookup->done) {
                ec = lookup->ec;
                co_return std::move(lookup->endpoints);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ec = beast::error::timeout;  // the lookup ends later, unheard
            co_return std::vector<tcp::endpoint>{};
        }
        wake.expires_at(std::min(deadline, now + lookup_poll_interval));
        beast::error_code wait_error;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    }
}

}  // namespace

std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

std::unique_ptr<ssl::context> client_tls_context(const std::string& ca_file)
{
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (ca_file.empty())
        context->set_default_verify_paths(ec);
    else
        context->load_verify_file(ca_file, ec);
    if (ec)
        throw std::runtime_error("cannot read the trust store " + (ca_file.empty() ? "of the system" : ca_file) + ": " +
                                 ec.message());
    return context;
}

OpenFailure::OpenFailure(Step step, beast::error_code error)
    : std::runtime_error(error.message()), step(step), error(error)
{
}

bool OpenFailure::timed_out() const
{
    return error == beast::error::timeout;
}

namespace {

OpenFailure proxy_failure(std::string reason, bool retryable, beast::error_code error = {})
{
    OpenFailure failure{OpenFailure::Step::proxy, error};
    failure.proxy_reason = std::move(reason);
    failure.proxy_retryable = retryable;
    return failure;
}

// TCP to `host`:`port` within `deadline`: resolved here, connected, Nagle off.
asio::awaitable<beast::tcp_stream> open_tcp(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline)
{
    beast::error_code ec;
    auto endpoints = co_await resolve_before(host, port, deadline, ec);
    if (ec)
        throw OpenFailure{OpenFailure::Step::resolve, ec};
    beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
    tcp_stream.expires_at(deadline);
    co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        throw OpenFailure{OpenFailure::Step::connect, ec};
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    co_return tcp_stream;
}

std::string basic_credentials(const ProxyServer& proxy)
{
    const std::string pair = proxy.user + ":" + proxy.password;
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

// The proxy's words for an opening step that failed on the way to it.
OpenFailure proxy_unreachable(const OpenFailure& failure, const ProxyServer& proxy, std::chrono::milliseconds timeout)
{
    const std::string where = proxy.host + ":" + proxy.port;
    const std::string why = failure.error.message();
    std::string reason = "the proxy cannot be reached: ";
    if (failure.step == OpenFailure::Step::resolve)
        reason += failure.timed_out() ? "resolving " + proxy.host + " timed out after " + duration_text(timeout)
                                      : "cannot resolve " + proxy.host + " (" + why + ")";
    else
        reason += failure.timed_out() ? "connecting to " + where + " timed out after " + duration_text(timeout)
                                      : "cannot connect to " + where + ": " + why;
    return proxy_failure(std::move(reason), true, failure.error);
}

// "CONNECT host:port" and the proxy's answer; from a 2xx on, the stream is a
// byte pipe to the service. Throws OpenFailure (Step::proxy).
asio::awaitable<void> open_tunnel(ByteBudgetStream& stream, const std::string& host, const std::string& port,
                                 const ProxyServer& proxy, std::chrono::milliseconds timeout)
{
    namespace http = beast::http;
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    request.set(http::field::user_agent, "TavroAI");
    if (proxy.has_credentials)
        request.set(http::field::proxy_authorization, basic_credentials(proxy));

    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    stream.limit_reads(max_tunnel_answer_bytes);
    const std::string late = "the proxy did not open the tunnel within " + duration_text(timeout);
    co_await http::async_write(stream, request, token);
    if (ec == beast::error::timeout)
        throw proxy_failure(late, true, ec);
    if (ec)
        throw proxy_failure("the proxy closed the connection before the tunnel was asked for: " + ec.message(),
                            true, ec);

    beast::flat_buffer buffer(max_tunnel_answer_bytes);
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a 2xx to CONNECT has no body, and a refusal's is not read
    answer.header_limit(static_cast<std::uint32_t>(max_tunnel_answer_bytes));
    co_await http::async_read_header(stream, buffer, answer, token);
    if (ec == beast::error::timeout)
        throw proxy_failure(late, true, ec);
    if (ec == ByteBudgetError::spent || ec == http::error::header_limit || ec == http::error::buffer_overflow)
        throw proxy_failure("the proxy's answer to CONNECT exceeds " + std::to_string(max_tunnel_answer_bytes) +
                                " bytes",
                            false, ec);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset)
        throw proxy_failure("the proxy closed the connection without answering CONNECT", true, ec);
    if (ec)
        throw proxy_failure("the proxy's answer to CONNECT is not HTTP: " + ec.message(), false, ec);
    const unsigned status = answer.get().result_int();
    if (status < 200 || status > 299) {
        const auto reason = answer.get().reason();
        const std::string status_line =
            std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason.data(), reason.size()));
        // A busy or failing proxy may let the next attempt through; one that
        // refuses the credentials or the target will not.
        throw proxy_failure("the proxy refused the tunnel: " + printable_line(status_line, 200), status >= 500);
    }
    // TLS speaks first: anything already here did not come from the service.
    if (buffer.size() != 0)
        throw proxy_failure("the proxy sent data before the tunnel was used", false);
}

}  // namespace

asio::awaitable<ByteBudgetStream> connect_before(const std::string& host, const std::string& port,
                                                const ProxyRoute& route, std::chrono::milliseconds timeout,
                                                std::size_t read_budget)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (route.way == ProxyRoute::Way::refused)
        throw proxy_failure(route.refusal, false);
    if (route.way == ProxyRoute::Way::direct) {
        ByteBudgetStream stream(co_await open_tcp(host, port, deadline));
        stream.limit_reads(read_budget);
        co_return stream;
    }
    std::optional<beast::tcp_stream> to_proxy;
    try {
        to_proxy.emplace(co_await open_tcp(route.proxy.host, route.proxy.port, deadline));
    } catch (const OpenFailure& failure) {
        throw proxy_unreachable(failure, route.proxy, timeout);
    }
    ByteBudgetStream stream(std::move(*to_proxy));
    co_await open_tunnel(stream, host, port, route.proxy, timeout);
    stream.limit_reads(read_budget);
    co_return stream;
}

asio::awaitable<beast::ssl_stream<ByteBudgetStream>> tls_handshake(ByteBudgetStream stream, ssl::context& context,
                                                                  const std::string& host)
{
    beast::ssl_stream<ByteBudgetStream> tls(std::move(stream), context);
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec &&  // SNI names hosts, never addresses
        !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        throw OpenFailure{OpenFailure::Step::tls_server_name, asio::error::invalid_argument};
    tls.set_verify_mode(ssl::verify_peer);
    // OpenSSL checks the name itself (an address as an address), so a
    // mismatch is a verification result that can be named, as an untrusted
    // authority is.
    if (!SSL_set1_host(tls.native_handle(), host.c_str()))
        throw OpenFailure{OpenFailure::Step::tls_server_name, asio::error::invalid_argument};
    ec = {};
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        OpenFailure failure{OpenFailure::Step::tls_handshake, ec};
        failure.certificate_verdict = SSL_get_verify_result(tls.native_handle());
        throw failure;
    }
    beast::get_lowest_layer(tls).expires_never();
    co_return tls;
}

IdleSocket peek_idle(tcp::socket& socket)
{
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return IdleSocket::has_data;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return IdleSocket::quiet;
    return IdleSocket::closed;
}

}  // namespace net
