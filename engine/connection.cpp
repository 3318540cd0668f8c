// Beast is slow to compile: it stays in this file, in the two clients that
// use it (http_connection.cpp, voice_client.cpp) and in the stream layer.
#include "engine/connection.h"

#include "engine/threads.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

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
    const auto address = net::ip::make_address(host, ec);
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
net::awaitable<std::vector<tcp::endpoint>> resolve_before(const std::string& host, const std::string& port,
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
                net::io_context io;
                tcp::resolver resolver(io);
                for (const auto& entry : resolver.resolve(host, port, error))
                    endpoints.push_back(entry.endpoint());
            } catch (const std::exception&) {
                error = net::error::no_memory;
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
    net::steady_timer wake(co_await net::this_coro::executor);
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
        co_await wake.async_wait(net::redirect_error(net::use_awaitable, wait_error));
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

net::awaitable<ByteBudgetStream> connect_before(const std::string& host, const std::string& port,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::size_t read_budget)
{
    beast::error_code ec;
    auto endpoints = co_await resolve_before(host, port, deadline, ec);
    if (ec)
        throw OpenFailure{OpenFailure::Step::resolve, ec};
    beast::tcp_stream tcp_stream(co_await net::this_coro::executor);
    tcp_stream.expires_at(deadline);
    co_await tcp_stream.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec)
        throw OpenFailure{OpenFailure::Step::connect, ec};
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    ByteBudgetStream stream(std::move(tcp_stream));
    stream.limit_reads(read_budget);
    co_return stream;
}

net::awaitable<beast::ssl_stream<ByteBudgetStream>> tls_handshake(ByteBudgetStream stream, ssl::context& context,
                                                                  const std::string& host)
{
    beast::ssl_stream<ByteBudgetStream> tls(std::move(stream), context);
    beast::error_code ec;
    net::ip::make_address(host, ec);
    if (ec &&  // SNI names hosts, never addresses
        !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        throw OpenFailure{OpenFailure::Step::tls_server_name, net::error::invalid_argument};
    tls.set_verify_mode(ssl::verify_peer);
    // OpenSSL checks the name itself (an address as an address), so a
    // mismatch is a verification result that can be named, as an untrusted
    // authority is.
    if (!SSL_set1_host(tls.native_handle(), host.c_str()))
        throw OpenFailure{OpenFailure::Step::tls_server_name, net::error::invalid_argument};
    ec = {};
    co_await tls.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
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
