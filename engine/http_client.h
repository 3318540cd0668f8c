#pragma once
// A thin shell around one libcurl easy handle: POST a body, get the status,
// reason phrase, headers and body back. The handle is kept between requests
// so the service connection stays open from one turn to the next. It carries
// the chat when a proxy from the environment may (curl reads proxies; the
// direct connection of http_connection.h does not). The reply and failure
// types are http_types.h, shared by both.
#include "engine/http_types.h"

#include <string>
#include <string_view>
#include <vector>

// Initialises libcurl for the whole process; call once at start-up, before
// any thread makes a request. Later calls do nothing. Also ignores SIGPIPE:
// a peer that closes a TLS connection must not end the program.
void http_global_init();

// True when curl may send a request to `url` through a proxy named in the
// environment: https with https_proxy or all_proxy set (either case). Plain
// http never goes through one (see post()).
bool proxy_may_carry(std::string_view url);

class HttpClient {
public:
    // `ca_file`: the only authorities trusted to verify servers (and an HTTPS
    // proxy); empty: the system's.
    explicit HttpClient(std::string ca_file = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    static constexpr std::size_t max_reply_bytes = max_http_reply_bytes;

    // POSTs `body`; any status is a response, only a transport failure throws
    // (TransportError). `headers` are whole lines, "Name: value". Redirects
    // are returned, not followed. Not thread-safe: one request at a time.
    HttpResponse post(const std::string& url, const std::vector<std::string>& headers,
                      std::string_view body, HttpTimeouts timeouts);

private:
    void* curl_;  // CURL*, kept out of this header
    std::string ca_file_;
};
