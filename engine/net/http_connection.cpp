// Beast is slow to compile: it stays in this file, in the voice's .cpp
// files and in the connection layer they share (connection.h).
#include "engine/net/http_connection.h"

#include "engine/net/background_opening.h"

#include "engine/base/network_text.h"
#include "engine/net/connection.h"
#include "engine/net/header_guard.h"
#include "engine/net/http_failures.h"
#include "engine/net/url_reading.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace net {

using namespace base;

namespace {

namespace http = boost::beast::http;

// Reads into `buffer` until it holds the whole next status line, and cleans
// its reason phrase.
template <class Stream>
asio::awaitable<void> read_status_line(Stream& stream, beast::flat_buffer& buffer, beast::error_code& ec)
{
    constexpr std::size_t read_size = 64 << 10;
    for (std::size_t searched = 0;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (const auto end = seen.find('\n', searched); end != std::string_view::npos) {
            clean_reason_phrase(buffer, end);
            co_return;
        }
        searched = seen.size();
        if (buffer.size() == buffer.max_size())
            co_return;  // the parser reports the line as too long
        const std::size_t room = std::min(read_size, buffer.max_size() - buffer.size());
        const std::size_t n =
            co_await stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec)
            co_return;
    }
}

bool only_line_ends(const beast::flat_buffer& buffer)
{
    const std::string_view left(static_cast<const char*>(buffer.data().data()), buffer.size());
    return left.find_first_not_of("\r\n") == std::string_view::npos;
}

// 100 Continue, 103 Early Hints: answers before the answer, which curl
// passes over. 101 ends the exchange: see exchange().
bool is_interim(unsigned status)
{
    return status >= 100 && status < 200 && status != 101;
}

}  // namespace

struct HttpConnection::Impl {
    ServiceAddress address;
    ProxyRoute route;
    std::string ca_file;
    std::unique_ptr<ssl::context> tls_context;
    std::size_t last_reply_read = 0;  // counted by the stream: outlives it
    asio::io_context io;  // before the streams made on it
    PlainOrTls<ByteBudgetStream, beast::ssl_stream<ByteBudgetStream>> connection;
    bool opening_failed = false;  // the last opening ahead failed; post() resets
    BackgroundOpening opening;  // last: ends before the members it writes

    ~Impl()
    {
        finish_opening();
    }

    void finish_opening()
    {
        opening.finish();
    }

    // False once the server has closed the idle connection or sent
    // something unasked (a time-out notice, a stray answer), in any layer:
    // a request written now would be answered by what is already there.
    bool reusable()
    {
        const IdleSocket seen =
            connection.tls ? peek_idle_tls(*connection.tls) : peek_idle(connection.socket());
        return seen == IdleSocket::quiet;
    }

    ssl::context& context()
    {
        if (!tls_context) {
            try {
                tls_context = client_tls_context(ca_file);
            } catch (const std::runtime_error& e) {
                throw TransportError(e.what(), false);
            }
        }
        return *tls_context;
    }

    // Name resolution, TCP, and TLS when the URL says https, all within
    // `connect_timeout`; throws TransportError.
    asio::awaitable<bool> open(std::chrono::milliseconds connect_timeout)
    {
        try {
            // The budget covers the TLS handshake too, until the first request.
            ByteBudgetStream stream =
                co_await connect_before(address.host, address.port, route, connect_timeout, max_reply_read_bytes);
            if (address.tls) {
                connection.tls = std::make_unique<beast::ssl_stream<ByteBudgetStream>>(
                    co_await tls_handshake(std::move(stream), context(), address.host));
            } else {
                stream.next_layer().expires_never();
                connection.plain = std::make_unique<ByteBudgetStream>(std::move(stream));
            }
        } catch (const OpenFailure& failure) {
            throw opening_error(failure, address, connect_timeout);
        }
        co_return true;
    }

    // One request on the open connection. Throws NoAnswer when none came,
    // TransportError for any other failure.
    template <class Stream>
    asio::awaitable<HttpResponse> exchange(Stream& stream, const http::request<http::string_body>& req,
                                          HttpTimeouts timeouts)
    {
        beast::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        beast::get_lowest_layer(stream).expires_after(timeouts.total_timeout);
        byte_budget_layer(stream).limit_reads(max_reply_read_bytes, &last_reply_read);
        co_await http::async_write(stream, req, token);
        if (ec == beast::error::timeout)
            throw TransportError("Operation timed out after " + duration_text(timeouts.total_timeout), true);
        if (ec)
            throw NoAnswer("Send failure: " + ec.message());

        std::optional<http::response_parser<http::string_body>> parser;
        // Room for all a reply may read, taken at once and never more: a
        // buffer that doubled on its way to the cap would hold its bytes
        // twice while copying. Pages not written to cost no memory.
        beast::flat_buffer buffer(max_reply_read_bytes);
        buffer.reserve(max_reply_read_bytes);
        // The header first: an announced length over the cap ends the
        // exchange before any body is read. (The parser's own limit let a
        // body that came in one piece with its header through.) Interim
        // answers are read past; the byte budget bounds how many.
        bool heard = false;  // an interim answer came: the request was taken
        do {
            heard = heard || parser.has_value();
            parser.emplace();
            parser->body_limit(max_http_reply_bytes);
            parser->header_limit(static_cast<std::uint32_t>(max_http_reply_bytes));
            co_await read_status_line(stream, buffer, ec);
            if (!ec)
                co_await http::async_read_header(stream, buffer, *parser, token);
        } while (!ec && is_interim(parser->get().result_int()));
        if (!ec && parser->content_length().value_or(0) > max_http_reply_bytes)
            throw TransportError("reply too large", false);
        if (!ec && !parser->is_done())
            co_await http::async_read(stream, buffer, *parser, token);
        beast::get_lowest_layer(stream).expires_never();
        if (ec == http::error::body_limit || ec == http::error::header_limit || ec == ByteBudgetError::spent ||
            ec == http::error::buffer_overflow || parser->get().body().size() > max_http_reply_bytes)
            throw TransportError("reply too large", false);
        if (ec == beast::error::timeout)
            throw TransportError("Operation timed out after " + duration_text(timeouts.total_timeout), true);
        if (ec && !parser->got_some() && buffer.size() == 0) {
            // After an interim answer the request was taken: it is not sent
            // again unseen.
            if (!heard)
                throw NoAnswer(empty_reply);
            if (broke_off(ec))
                throw TransportError(empty_reply, true);
        }
        if (ec)
            throw broken_reply(ec, parser->is_header_done());
        // 101: the connection no longer speaks HTTP, and no upgrade was
        // asked for. Left open, the next request (key and all) would be
        // written into whatever it now carries.
        if (parser->get().result_int() == 101)
            throw TransportError(empty_reply, true);

        const auto& res = parser->get();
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
        // Bytes after the answer were not asked for: kept, the next request
        // would take them for its own answer. Blank lines read with the answer
        // are the exception (some servers end a body with one more CRLF; a
        // client ignores them before a status line); arriving later, they
        // close the connection like anything else, which costs a reconnect.
        if (!res.keep_alive() || !only_line_ends(buffer) || !reusable())
            connection.close();
        co_return out;
    }

    asio::awaitable<HttpResponse> exchange(const http::request<http::string_body>& req, HttpTimeouts timeouts)
    {
        co_return co_await connection.with([&](auto& stream) { return exchange(stream, req, timeouts); });
    }
};

HttpConnection::HttpConnection(const std::string& url, std::string ca_file, const ProxyEnvironment& proxies)
    : impl_(std::make_unique<Impl>())
{
    std::optional<ServiceAddress> address = service_address(url, "http");
    if (!address)
        throw std::invalid_argument("not a usable http or https URL: " + url);
    impl_->address = std::move(*address);
    impl_->route = proxy_route(impl_->address.tls, impl_->address.host, proxies);
    impl_->ca_file = std::move(ca_file);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::preconnect(std::chrono::milliseconds connect_timeout)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    if (impl.opening.under_way())
        return;
    if (impl.opening_failed || impl.route.way == ProxyRoute::Way::refused)
        return;  // not again before the request tries and reports
    if ((impl.connection.is_open() && impl.reusable()) || !impl.opening.due())
        return;
    impl.connection.close();
    const bool started = impl.opening.start([&impl, connect_timeout] {
        try {
            run_on(impl.io, impl.open(connect_timeout));
        } catch (const std::exception&) {
            impl.connection.close();  // post() opens again and reports what fails
            impl.opening_failed = true;
        }
    });
    if (!started)  // no thread to open with: post() opens its own
        impl.opening_failed = true;
}

void HttpConnection::close()
{
    std::lock_guard lock(mutex_);
    impl_->finish_opening();
    impl_->connection.close();
}

HttpResponse HttpConnection::post(const std::vector<std::string>& headers, std::string_view body, HttpTimeouts timeouts)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    impl.finish_opening();
    impl.opening_failed = false;

    http::request<http::string_body> req{http::verb::post, impl.address.target, 11};
    req.set(http::field::host, impl.address.host_header);
    req.set(http::field::user_agent, "TavroAI");
    for (const auto& line : headers) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        const std::string_view name = trim_blanks(std::string_view(line).substr(0, colon));
        const std::string_view value = trim_blanks(std::string_view(line).substr(colon + 1));
        if (std::optional<std::string> refusal = header_refusal(name, value))
            throw TransportError(*refusal, false);  // before anything is sent
        req.insert(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
    }
    req.body() = std::string(body);
    req.prepare_payload();

    if (impl.connection.is_open() && !impl.reusable())
        impl.connection.close();
    // A connection opened before this request (ahead of it, or kept from the
    // last) may have been given up on by the server just as the request
    // went: a close before any answer, or its 408. The request goes once
    // more on a fresh connection, as browsers do, and never a third time.
    for (bool opened_before = impl.connection.is_open();; opened_before = false) {
        if (!impl.connection.is_open())
            run_on(impl.io, impl.open(timeouts.connect_timeout));
        try {
            HttpResponse response = run_on(impl.io, impl.exchange(req, timeouts));
            if (response.status == 408 && opened_before) {
                impl.connection.close();
                continue;
            }
            return response;
        } catch (const NoAnswer&) {
            impl.connection.close();
            if (!opened_before)
                throw;
        } catch (...) {
            impl.connection.close();
            throw;
        }
    }
}

const ProxyRoute& HttpConnection::route() const
{
    return impl_->route;
}

std::size_t HttpConnection::last_reply_bytes_read() const
{
    return impl_->last_reply_read;
}

}  // namespace net
