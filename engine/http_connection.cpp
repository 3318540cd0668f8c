// Beast is slow to compile: it stays in this file, in voice_client.cpp and
// in the stream layer both share.
#include "engine/http_connection.h"
#include "engine/threads.h"

#include "engine/byte_budget_stream.h"
#include "engine/resolve_before.h"

#include <curl/curl.h>

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>

// GCC 12 flags Asio's recycling allocator for coroutine frames as a
// new/delete mismatch; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct UrlParts {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;       // path and query
    std::string host_header;  // host, and the port when it is not the scheme's own
};

UrlParts split_url(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw std::invalid_argument("not a usable URL: " + url);
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK || !value)
            return {};
        std::string out = value;
        curl_free(value);
        return out;
    };
    UrlParts p;
    const std::string scheme = part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        throw std::invalid_argument("not an http or https URL: " + url);
    p.tls = scheme == "https";
    p.host = part(CURLUPART_HOST);
    const std::string explicit_port = part(CURLUPART_PORT);
    p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    p.target = part(CURLUPART_PATH);
    if (p.target.empty())
        p.target = "/";
    if (const std::string query = part(CURLUPART_QUERY); !query.empty())
        p.target += "?" + query;
    p.host_header = p.host + (explicit_port.empty() ? "" : ":" + explicit_port);
    if (p.host.empty())
        throw std::invalid_argument("no host in the URL: " + url);
    return p;
}

std::string describe(std::chrono::milliseconds duration)
{
    return std::to_string(duration.count()) + " ms";
}

// preconnect() runs at every buffer of a phrase (64 ms): a server that
// accepts and then closes at once would otherwise get some fifteen TCP and
// TLS handshakes a second. A request still opens its own at once.
constexpr std::chrono::seconds min_time_between_openings_ahead{1};

template <class T>
T run_on(net::io_context& io, net::awaitable<T> work)
{
    io.restart();
    std::exception_ptr failure;
    std::optional<T> result;
    net::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            result = std::move(value);
        io.stop();  // a stream's idle timer may still be pending: not our wait
    });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace

struct HttpConnection::Impl {
    UrlParts url;
    std::string ca_file;
    std::unique_ptr<ssl::context> tls_context;
    net::io_context io;  // before the streams made on it
    std::unique_ptr<ByteBudgetStream> plain;
    std::unique_ptr<beast::ssl_stream<ByteBudgetStream>> secure;
    std::thread opener;
    std::atomic<bool> opening_done{true};
    bool opening_failed = false;  // the last opening ahead failed; post() resets
    std::optional<std::chrono::steady_clock::time_point> last_opening_ahead;
    int opened = 0;
    bool answered = false;  // the open connection has carried an answer

    ~Impl()
    {
        finish_opening();
    }

    void finish_opening()
    {
        if (opener.joinable())
            opener.join();
    }

    bool is_open() const { return plain || secure; }

    void drop()
    {
        plain.reset();
        secure.reset();
    }

    // False once the server has closed the idle connection, or sent
    // something unasked (a time-out notice, a TLS close alert). Only a TLS
    // connection not used yet may hold data we did not ask for: the session
    // tickets that follow the handshake, read with the first answer.
    bool alive() const
    {
        const int fd = plain ? beast::get_lowest_layer(*plain).socket().native_handle()
                             : beast::get_lowest_layer(*secure).socket().native_handle();
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        return secure != nullptr && !answered;
    }

    ssl::context& context()
    {
        if (!tls_context) {
            tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
            beast::error_code ec;
            if (ca_file.empty())
                tls_context->set_default_verify_paths(ec);
            else
                tls_context->load_verify_file(ca_file, ec);
            if (ec)
                throw TransportError("cannot read the trust store " + (ca_file.empty() ? "of the system" : ca_file) +
                                         ": " + ec.message(),
                                     false);
        }
        return *tls_context;
    }

    // Name resolution, TCP, and TLS when the URL says https, all within
    // `connect_timeout`; throws TransportError.
    net::awaitable<bool> open(std::chrono::milliseconds connect_timeout)
    {
        auto executor = co_await net::this_coro::executor;
        beast::error_code ec;
        auto token = net::redirect_error(net::use_awaitable, ec);
        const std::string where = url.host + ":" + url.port;
        const auto deadline = std::chrono::steady_clock::now() + connect_timeout;

        auto endpoints = co_await resolve_before(url.host, url.port, deadline, ec);
        if (ec == beast::error::timeout)
            throw TransportError("Resolving " + url.host + " timed out after " + describe(connect_timeout), true);
        if (ec)
            throw TransportError("Could not resolve host: " + url.host + " (" + ec.message() + ")", true);
        beast::tcp_stream tcp_stream(executor);
        tcp_stream.expires_at(deadline);
        co_await tcp_stream.async_connect(endpoints, token);
        if (ec == beast::error::timeout)
            throw TransportError("Connection to " + where + " timed out after " + describe(connect_timeout), true);
        if (ec)
            throw TransportError("Failed to connect to " + where + ": " + ec.message(), true);
        // A request is one write and its answer one read: Nagle would only delay.
        tcp_stream.socket().set_option(tcp::no_delay(true), ec);
        ++opened;
        answered = false;
        auto stream = std::make_unique<ByteBudgetStream>(std::move(tcp_stream));
        stream->limit_reads(max_reply_read_bytes);  // the TLS handshake too, until the first request

        if (!url.tls) {
            stream->next_layer().expires_never();
            plain = std::move(stream);
            co_return true;
        }
        auto tls = std::make_unique<beast::ssl_stream<ByteBudgetStream>>(std::move(*stream), context());
        beast::error_code address_error;
        net::ip::make_address(url.host, address_error);
        if (address_error &&  // SNI names hosts, never addresses
            !SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str()))
            throw TransportError("cannot set the TLS server name", false);
        tls->set_verify_mode(ssl::verify_peer);
        tls->set_verify_callback(ssl::host_name_verification(url.host));
        co_await tls->async_handshake(ssl::stream_base::client, token);
        if (ec == beast::error::timeout)
            throw TransportError("SSL/TLS handshake with " + where + " timed out after " + describe(connect_timeout), true);
        if (ec)
            throw TransportError("SSL/TLS handshake with " + where + " failed: " + ec.message(), false);
        beast::get_lowest_layer(*tls).expires_never();
        secure = std::move(tls);
        co_return true;
    }

    // One request on the open connection; nullopt when the connection was
    // found closed before any byte of an answer came.
    template <class Stream>
    net::awaitable<std::optional<HttpResponse>> exchange(Stream& stream, const http::request<http::string_body>& req,
                                                         HttpTimeouts timeouts)
    {
        beast::error_code ec;
        auto token = net::redirect_error(net::use_awaitable, ec);
        beast::get_lowest_layer(stream).expires_after(timeouts.total_ms);
        byte_budget_layer(stream).limit_reads(max_reply_read_bytes);
        co_await http::async_write(stream, req, token);
        if (ec == beast::error::timeout)
            throw TransportError("Operation timed out after " + describe(timeouts.total_ms), true);
        if (ec)
            co_return std::nullopt;

        http::response_parser<http::string_body> parser;
        parser.body_limit(HttpClient::max_reply_bytes);
        parser.header_limit(static_cast<std::uint32_t>(HttpClient::max_reply_bytes));
        // Room for all a reply may read, taken at once and never more: a
        // buffer that doubled on its way to the cap would hold its bytes
        // twice while copying. Pages not written to cost no memory.
        beast::flat_buffer buffer(max_reply_read_bytes);
        buffer.reserve(max_reply_read_bytes);
        // The header first: an announced length over the cap ends the
        // exchange before any body is read. (The parser's own limit let a
        // body that came in one piece with its header through.)
        co_await http::async_read_header(stream, buffer, parser, token);
        if (!ec && parser.content_length().value_or(0) > HttpClient::max_reply_bytes)
            throw TransportError("reply too large", false);
        if (!ec && !parser.is_done())
            co_await http::async_read(stream, buffer, parser, token);
        beast::get_lowest_layer(stream).expires_never();
        if (ec == http::error::body_limit || ec == http::error::header_limit || ec == ByteBudgetError::spent ||
            ec == http::error::buffer_overflow || parser.get().body().size() > HttpClient::max_reply_bytes)
            throw TransportError("reply too large", false);
        if (ec == beast::error::timeout)
            throw TransportError("Operation timed out after " + describe(timeouts.total_ms), true);
        if (ec && !parser.got_some() && buffer.size() == 0)
            co_return std::nullopt;
        if (ec)
            throw TransportError("the connection was lost during the answer: " + ec.message(), true);

        const auto& res = parser.get();
        HttpResponse out;
        out.status = res.result_int();
        const auto reason = res.reason();
        out.reason.assign(reason.data(), reason.size());
        for (const auto& field : res) {
            const auto name = field.name_string();
            const auto value = field.value();
            out.headers.emplace_back(lower_ascii(std::string_view(name.data(), name.size())),
                                     std::string(trim_blanks(std::string_view(value.data(), value.size()))));
        }
        out.body = res.body();
        answered = true;
        if (!res.keep_alive())
            drop();
        co_return out;
    }

    net::awaitable<std::optional<HttpResponse>> exchange(const http::request<http::string_body>& req,
                                                         HttpTimeouts timeouts)
    {
        if (plain)
            co_return co_await exchange(*plain, req, timeouts);
        co_return co_await exchange(*secure, req, timeouts);
    }
};

HttpConnection::HttpConnection(const std::string& url, std::string ca_file) : impl_(std::make_unique<Impl>())
{
    impl_->url = split_url(url);
    impl_->ca_file = std::move(ca_file);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::preconnect(std::chrono::milliseconds connect_timeout)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    if (impl.opener.joinable()) {
        if (!impl.opening_done)
            return;  // under way
        impl.opener.join();
    }
    if (impl.opening_failed)
        return;  // not again before the request tries and reports
    if (impl.is_open() && impl.alive())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (impl.last_opening_ahead && now - *impl.last_opening_ahead < min_time_between_openings_ahead)
        return;
    impl.last_opening_ahead = now;
    impl.drop();
    impl.opening_done = false;
    impl.opener = try_start_thread([&impl, connect_timeout] {
        try {
            run_on(impl.io, impl.open(connect_timeout));
        } catch (const std::exception&) {
            impl.drop();  // post() opens again and reports what fails
            impl.opening_failed = true;
        }
        impl.opening_done = true;
    });
    if (!impl.opener.joinable()) {  // no thread to open with: post() opens its own
        impl.opening_failed = true;
        impl.opening_done = true;
    }
}

void HttpConnection::close()
{
    std::lock_guard lock(mutex_);
    impl_->finish_opening();
    impl_->drop();
}

HttpResponse HttpConnection::post(const std::vector<std::string>& headers, std::string_view body, HttpTimeouts timeouts)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    impl.finish_opening();
    impl.opening_failed = false;

    http::request<http::string_body> req{http::verb::post, impl.url.target, 11};
    req.set(http::field::host, impl.url.host_header);
    req.set(http::field::user_agent, "TavroAI");
    for (const auto& line : headers) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        const std::string_view name = trim_blanks(std::string_view(line).substr(0, colon));
        const std::string_view value = trim_blanks(std::string_view(line).substr(colon + 1));
        req.insert(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
    }
    req.body() = std::string(body);
    req.prepare_payload();

    if (impl.is_open() && !impl.alive())
        impl.drop();
    for (bool kept = impl.is_open();; kept = false) {
        if (!impl.is_open())
            run_on(impl.io, impl.open(timeouts.connect_ms));
        std::optional<HttpResponse> response;
        try {
            response = run_on(impl.io, impl.exchange(req, timeouts));
        } catch (...) {
            impl.drop();
            throw;
        }
        if (response)
            return std::move(*response);
        impl.drop();
        if (!kept)
            throw TransportError("the server closed the connection without answering", true);
        // A kept connection had been closed by the server: a new one, unseen.
    }
}

int HttpConnection::connections_opened() const
{
    return impl_->opened;
}
