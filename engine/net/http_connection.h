#pragma once
// One kept-alive HTTP/1.1 connection to one server (plain or TLS) that can
// be opened ahead of its request: TCP and TLS are done in the background
// while the caller still prepares the body, and nothing is sent before the
// request itself. The Beast and OpenSSL machinery stays in the .cpp.
#include "engine/net/http_types.h"
#include "engine/net/proxy_route.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace net {

class HttpConnection {
public:
    // `url`: the whole request URL (http:// or https://), query included.
    // `ca_file`: the trust store; empty: the system's. `proxies`: the
    // environment's proxies (proxy_route.h), which every opening, ahead of
    // time or not, goes through. Throws std::invalid_argument for a URL it
    // cannot use.
    HttpConnection(const std::string& url, std::string ca_file, const base::ProxyEnvironment& proxies = {});
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Opens the connection in the background unless one is open (and still
    // alive) or being opened; returns at once. Cheap enough to call often.
    // A failure is left for post() to meet and report; until then no new
    // opening is tried. At most one opening a second starts here, however
    // often the server closes what was opened.
    void preconnect(std::chrono::milliseconds connect_timeout);
    // Closes the connection, waiting for an opening in progress.
    void close();

    // POSTs `body` to the URL over the open connection, or a new one when
    // there is none, it has died, or it holds bytes nobody asked for. On a
    // connection opened before the call, a close before any answer or a 408
    // sends the request once more on a new one, as if the first never was.
    // A connection is kept after its answer only when nothing more is
    // unread in any layer (blank lines read with the answer aside). Any
    // status is a response; a transport failure throws TransportError. `headers` are whole lines, "Name: value".
    HttpResponse post(const std::vector<std::string>& headers, std::string_view body, HttpTimeouts timeouts);

    // Every byte read for one reply counts: the body's cap and room for the
    // status line, headers, chunk lines, trailers and TLS framing. Beast's
    // parser leaves chunk lines and trailers unbounded.
    static constexpr std::size_t max_reply_read_bytes = max_http_reply_bytes + (std::size_t{64} << 10);

    // The way every connection goes: straight, through the proxy, or
    // nowhere when the proxy set cannot be used (each post() then fails
    // with its refusal).
    const ProxyRoute& route() const;

    // Bytes read from the service since the last request was sent: its
    // reply, answered or not, TLS framing included, and anything read while
    // the connection then stood idle (for tests).
    std::size_t last_reply_bytes_read() const;

    struct Impl;

private:
    std::mutex mutex_;  // one caller at a time
    std::unique_ptr<Impl> impl_;
};

}  // namespace net
