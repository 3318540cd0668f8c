#pragma once
// What the Beast clients (the HTTP connection of the recognizers and the
// chat, and the voice's WebSocket) share below their protocols: opening TCP
// within a deadline, TLS as the settings ask, the liveness of a kept socket,
// and running a client's coroutine from the calling thread. The read budget
// under TLS is byte_budget_stream.h. Each client words its own failures: the
// HTTP connection's read like curl's, the voice's like the voice's.
#include "engine/net/byte_budget_stream.h"
#include "engine/net/proxy_route.h"

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// GCC 12 flags Asio's recycling allocator for coroutine frames as a
// new/delete mismatch; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace net {

// The short names of the Beast clients' files (only they include this one).
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;

// How failure lines give a limit: "10 s" for whole seconds, else "300 ms".
std::string duration_text(std::chrono::milliseconds duration);

// --- Running a client's work --------------------------------------------------

// The work took longer than its limit and was left unfinished on its
// io_context, which must then be destroyed, not run again.
struct Overtime {};

// Runs `work` on `io` from this thread until it is done: its result, or its
// failure rethrown. With a `limit`, throws Overtime once that has passed.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work,
         std::optional<std::chrono::steady_clock::duration> limit = std::nullopt)
{
    io.restart();
    std::exception_ptr failure;
    std::optional<T> result;
    bool finished = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        finished = true;
        failure = e;
        if (!e)
            result = std::move(value);
        io.stop();  // a stream's idle timer may still be pending: not our wait
    });
    if (limit)
        io.run_for(*limit);
    else
        io.run();
    if (!finished)
        throw Overtime{};
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// --- Opening ------------------------------------------------------------------

// The TLS side of every connection: servers verified against `ca_file`, or
// the system's trust store when it is empty. Throws std::runtime_error
// "cannot read the trust store ...".
std::unique_ptr<ssl::context> client_tls_context(const std::string& ca_file);

// The step of opening that failed, and its error: beast::error::timeout when
// the deadline came first. Each client words it for its own lines; what()
// is the bare error.
struct OpenFailure : std::runtime_error {
    enum class Step { resolve, connect, proxy, tls_server_name, tls_handshake };
    OpenFailure(Step step, beast::error_code error);
    bool timed_out() const;

    Step step;
    beast::error_code error;
    // OpenSSL's verdict on the server's certificate (X509_V_ERR_...), so a
    // refusal can say why; 0 (X509_V_OK) when the certificate was not the
    // problem.
    long certificate_verdict = 0;
    // Step::proxy: the reason, in words every client uses as they stand
    // ("the proxy refused the tunnel: 407 Proxy Authentication Required"),
    // and whether a later attempt may fare better.
    std::string proxy_reason;
    bool proxy_retryable = false;
};

// The most read from a proxy for its answer to CONNECT: a status line and a
// few headers. A refusal's body is never read.
inline constexpr std::size_t max_tunnel_answer_bytes = std::size_t{64} << 10;

// Opens TCP to `host` within `timeout`: straight to it, resolving the name
// here, or through the tunnel `route` names, where the proxy resolves it
// (a refused route throws before any connection). Nagle's algorithm is off
// (a request is one write; the voice's two messages go out back to back).
// Reads from the service are limited to `read_budget` bytes. The stream's
// timer still runs to the end of `timeout`, for the handshakes that follow;
// the caller stops it when none does. Throws OpenFailure.
asio::awaitable<ByteBudgetStream> connect_before(const std::string& host, const std::string& port,
                                                const ProxyRoute& route, std::chrono::milliseconds timeout,
                                                std::size_t read_budget);

// The TLS handshake over `stream`, within what is left of its timer, which
// is stopped once it is done: `host`'s certificate is verified and, when
// `host` is a name and not an address, sent as the server name (SNI).
// Throws OpenFailure.
asio::awaitable<beast::ssl_stream<ByteBudgetStream>> tls_handshake(ByteBudgetStream stream, ssl::context& context,
                                                                  const std::string& host);

// --- A kept connection ----------------------------------------------------------

// What a kept, idle socket holds, seen without reading from it.
enum class IdleSocket { quiet, has_data, closed };
IdleSocket peek_idle(asio::ip::tcp::socket& socket);

// The same for a kept TLS connection, every layer looked at: the kernel's,
// Asio's and OpenSSL's buffers. TLS's own records (the session tickets that
// follow a handshake) are read here and count as quiet; any byte of an
// answer nobody asked for, or of a record not yet whole, is has_data (a
// session ticket caught half-way counts too: that costs a new connection,
// never a wrong answer). No async operation may be under way on `tls`.
template <class TlsStream>
IdleSocket peek_idle_tls(TlsStream& tls)
{
    auto& socket = beast::get_lowest_layer(tls).socket();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec)
        return IdleSocket::closed;
    char byte;  // one byte of an answer is enough to know there is one
    const std::size_t n = tls.read_some(asio::buffer(&byte, 1), ec);
    beast::error_code ignored;
    socket.non_blocking(false, ignored);
    if (n > 0)
        return IdleSocket::has_data;
    if (ec != asio::error::would_block)
        return IdleSocket::closed;
    // Part of a record, still waiting for its rest, may be an answer too.
    SSL* ssl = tls.native_handle();
    if (SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)
        return IdleSocket::has_data;
    return IdleSocket::quiet;
}

// One connection, plain or over TLS: at most one of the two is set.
template <class Plain, class Tls>
struct PlainOrTls {
    using PlainStream = Plain;
    using TlsStream = Tls;
    std::unique_ptr<Plain> plain;
    std::unique_ptr<Tls> tls;

    bool is_open() const { return plain || tls; }
    void close()
    {
        plain.reset();
        tls.reset();
    }
    // `use` applied to the open stream; both kinds must give the same type
    // (an awaitable, say).
    template <class Use>
    auto with(Use&& use)
    {
        return plain ? use(*plain) : use(*tls);
    }
    asio::ip::tcp::socket& socket()
    {
        return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*tls).socket();
    }
};

}  // namespace net
