#pragma once
// A thin shell around one libcurl easy handle: POST a body, get the status,
// reason phrase, headers and body back. The handle is kept between requests
// so the service connection stays open from one turn to the next.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Initialises libcurl for the whole process; call once at start-up, before
// any thread makes a request. Later calls do nothing. Also ignores SIGPIPE:
// a peer that closes a TLS connection must not end the program.
void http_global_init();

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase, e.g. "Unauthorized"
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view lower_name) const;
};

// The request never got a complete answer: refused, unresolved, timed out,
// TLS failure, connection lost, or a reply over the size limit.
struct TransportError : std::runtime_error {
    TransportError(const std::string& message, bool retryable)
        : std::runtime_error(message), retryable(retryable) {}
    // True for failures a later attempt may not meet (connection, time-out).
    bool retryable;
};

class SocketAhead;

struct HttpTimeouts {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
};

class HttpClient {
public:
    // `ca_file`: the only authorities trusted to verify servers (and an HTTPS
    // proxy); empty: the system's.
    explicit HttpClient(std::string ca_file = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A hostile server must not be able to exhaust memory.
    static constexpr std::size_t max_reply_bytes = 1 << 20;

    // POSTs `body`; any status is a response, only a transport failure throws
    // (TransportError). `headers` are whole lines, "Name: value". Redirects
    // are returned, not followed. Not thread-safe: one request at a time.
    HttpResponse post(const std::string& url, const std::vector<std::string>& headers,
                      std::string_view body, HttpTimeouts timeouts);

    // Opens a TCP connection to `url`'s server in the background when the
    // next post() to it would otherwise open one (before the first, after
    // one that left none); returns at once. Nothing is sent on it, and it
    // goes straight to the server, so nothing is opened while curl may take
    // the request through a proxy (one set for https; plain http goes to
    // this computer only, never through one). post() takes it over; one it
    // does not use is closed after it.
    void open_ahead(const std::string& url, std::chrono::milliseconds connect_timeout);
    // Closes a connection opened ahead and not used.
    void close_ahead();

private:
    void* curl_;  // CURL*, kept out of this header
    std::string ca_file_;
    std::unique_ptr<SocketAhead> ahead_;
    bool keeps_connection_ = false;  // the last answer left its connection open
};
