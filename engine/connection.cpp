// Beast is slow to compile: it stays in this file, in the two clients that
// use it (http_connection.cpp, voice_client.cpp) and in the stream layer.
#include "engine/connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

using tcp = boost::asio::ip::tcp;

namespace {

// The addresses of `host`, or `ec` set: beast::error::timeout when `deadline`
// came first, else the resolver's own error. Asio's resolver calls the
// system's getaddrinfo on a thread of its own, which nothing can interrupt
// (cancelling works only before it starts): at the deadline we stop waiting,
// and the lookup ends later unheard.
net::awaitable<tcp::resolver::results_type> resolve_before(const std::string& host, const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           beast::error_code& ec)
{
    auto executor = co_await net::this_coro::executor;
    // Outlives this frame when the deadline comes first: the lookup's handler
    // then runs after we have gone.
    struct Lookup {
        beast::error_code ec;
        tcp::resolver::results_type results;
        bool done = false;
        bool abandoned = false;
    };
    auto lookup = std::make_shared<Lookup>();
    net::steady_timer wake(executor, deadline);
    tcp::resolver resolver(executor);  // cancels the lookup when it goes, if it has not started yet
    resolver.async_resolve(host, port,
                           [lookup, &wake](const beast::error_code& e, tcp::resolver::results_type results) {
                               if (lookup->abandoned)
                                   return;  // `wake` is gone with the frame that waited
                               lookup->ec = e;
                               lookup->results = std::move(results);
                               lookup->done = true;
                               wake.cancel();
                           });
    beast::error_code wait_error;  // cancelled or expired: the lookup tells which
    co_await wake.async_wait(net::redirect_error(net::use_awaitable, wait_error));
    if (!lookup->done) {
        lookup->abandoned = true;
        ec = beast::error::timeout;
        co_return tcp::resolver::results_type{};
    }
    ec = lookup->ec;
    co_return std::move(lookup->results);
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
    tls.set_verify_callback(ssl::host_name_verification(host));
    ec = {};
    co_await tls.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (ec)
        throw OpenFailure{OpenFailure::Step::tls_handshake, ec};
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
