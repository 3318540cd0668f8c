#pragma once
// A thin shell around one libcurl easy handle: POST a body, get the status,
// reason phrase, headers and body back. An HTTP client the program does not
// use, so that tests and benches speak to the stand-ins as an independent
// peer would: a stand-in that only our own connection could read would
// hide the faults both share. The reply and failure types are the
// program's (engine/net/http_types.h).
#include "engine/net/http_types.h"

#include <string>
#include <string_view>
#include <vector>

// Initialises libcurl for the whole process; call once at start-up, before
// any thread makes a request. Later calls do nothing. Also ignores SIGPIPE:
// a peer that closes a TLS connection must not end the program.
void http_global_init();

class HttpClient {
public:
    // `ca_file`: the only authorities trusted to verify servers; empty: the
    // system's.
    explicit HttpClient(std::string ca_file = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    static constexpr std::size_t max_reply_bytes = net::max_http_reply_bytes;

    // POSTs `body`; any status is a response, only a transport failure throws
    // (TransportError). `headers` are whole lines, "Name: value". Redirects
    // are returned, not followed. Not thread-safe: one request at a time.
    net::HttpResponse post(const std::string& url, const std::vector<std::string>& headers,
                      std::string_view body, net::HttpTimeouts timeouts);

private:
    void* curl_;  // CURL*, kept out of this header
    std::string ca_file_;
};
