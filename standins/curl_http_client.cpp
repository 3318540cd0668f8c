/*
 * Sends a POST through one reused curl handle and gathers the reply in two callbacks that share a
 * Receiver. The callbacks enforce the size cap by stopping the transfer, and post turns that, or
 * any other curl failure, into a TransportError with a retry flag. Each call sets its options
 * afresh on the handle, while connections stay open between calls.
 */
#include "standins/curl_http_client.h"

#include "engine/base/network_text.h"
#include "engine/base/platform.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

using namespace base;
using namespace net;

namespace {

// Lives for one post call. too_large tells a stop made by the callbacks from a write error of
// another kind, since curl reports both with the same code.
struct Receiver {
    HttpResponse response;
    std::size_t header_bytes = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<Receiver*>(user);
    const size_t n = size * count;
    // Checked before the append, so the stored body never exceeds the cap; a body of exactly the
    // cap is accepted.
    if (r->response.body.size() + n > HttpClient::max_reply_bytes) {
        r->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    r->response.body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<Receiver*>(user);
    const size_t n = size * count;
    // Not reset at a new status line, so the cap covers the headers of interim responses as well.
    r->header_bytes += n;
    if (r->header_bytes > HttpClient::max_reply_bytes) {
        r->too_large = true;
        return 0;
    }
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue, say) starts a new response.
        r->response.headers.clear();
        r->response.reason.clear();
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found".
        // With no second space the reason stays empty.
        const auto code_start = line.find(' ');
        const auto reason_start =
            code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
        if (reason_start != std::string_view::npos)
            r->response.reason = std::string(trim_blanks(line.substr(reason_start + 1)));
        return n;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped. Names are stored in lower
    // case, so a lookup must use lower case; repeated headers stay separate entries in order of
    // arrival.
    if (colon != std::string_view::npos)
        r->response.headers.emplace_back(lower_ascii(trim_blanks(line.substr(0, colon))),
                                         std::string(trim_blanks(line.substr(colon + 1))));
    return n;
}

// True for failures to reach the peer or to finish the exchange, which another attempt may get
// past. The rest, such as a certificate that does not verify, would likely fail the same way
// again.
bool is_retryable(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return true;
    default:
        return false;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void http_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ignore_broken_pipe_signal();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

HttpClient::HttpClient(std::string ca_file) : ca_file_(std::move(ca_file))
{
    http_global_init();
    curl_ = curl_easy_init();
    if (!curl_)
        throw std::runtime_error("cannot create an HTTP client");
}

HttpClient::~HttpClient()
{
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse HttpClient::post(const std::string& url, const std::vector<std::string>& headers,
                              std::string_view body, HttpTimeouts timeouts)
{
    CURL* curl = static_cast<CURL*>(curl_);
    // Reset clears the last request's options but keeps open connections.
    curl_easy_reset(curl);

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    // curl_slist_append returns the head of the list, or null with the old list untouched.
    // Ownership is therefore given up only after success; releasing earlier would leak the list
    // when bad_alloc is thrown.
    auto add_header = [&](const char* line) {
        curl_slist* grown = curl_slist_append(header_list.get(), line);
        if (!grown)
            throw std::bad_alloc();
        header_list.release();
        header_list.reset(grown);
    };
    for (const auto& line : headers)
        add_header(line.c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    add_header("Expect:");

    Receiver receiver;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 keeps the reason phrase that error lines quote.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Never a null pointer: curl would then read the body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    // The length is explicit because a string_view need not end in a NUL and may contain one. curl
    // does not copy the body, so it must stay valid until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "TavroAI");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Straight to the stand-ins, whatever proxies the environment names.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) {
        // Exactly this file, as the program trusts: curl would also keep its
        // compiled-in directory of authorities.
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // The total limit includes the time spent connecting. For curl a total of 0 means no limit.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total_timeout.count()));
    // A Content-Length over the cap fails before any of the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &receiver);

    const CURLcode code = curl_easy_perform(curl);
    // The buffers above die with this call; curl must not keep pointers to them.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    // Comes before the general check, because a stop by a callback also arrives as a curl error
    // and would be reported as a plain write failure. Not retryable: the same request would likely
    // bring the same large reply.
    if (receiver.too_large || code == CURLE_FILESIZE_EXCEEDED)
        throw TransportError("reply too large", false);
    if (code != CURLE_OK) {
        // curl does not fill the buffer for each failure, so the generic text for the code stands
        // in when it is empty.
        std::string message = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        throw TransportError(std::string(trim_blanks(message)), is_retryable(code));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &receiver.response.status);
    return std::move(receiver.response);
}
