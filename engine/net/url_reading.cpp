#include "engine/net/url_reading.h"

#include "engine/base/network_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace net {

using namespace base;

namespace {

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A scheme as curl reads one: a letter, then letters, digits, "+", "-", ".".
bool is_scheme(std::string_view text)
{
    if (text.empty() || !is_ascii_letter(text[0]))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// The host and port as written: past the scheme's colon and every slash
// after it (curl takes one, two or three), or from the start when no scheme
// is written; past a user and password; up to the path, query or fragment.
std::string_view written_host_and_port(std::string_view url)
{
    const std::size_t colon = url.find(':');
    const bool scheme_written =
        colon != std::string_view::npos && url.substr(colon + 1).starts_with('/') && is_scheme(url.substr(0, colon));
    std::string_view rest = scheme_written ? url.substr(colon + 1) : url;
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');
    return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

// A host that names one place however often it is read: written as plain
// letters, digits, dots, dashes and underscores, or an IPv6 address in
// brackets. curl decodes a percent-encoded host after it has put numeric
// addresses in their usual form, so "%33" would be "3" here and "0.0.0.3"
// to the resolver, and a decoded DEL would reach the Host header.
bool settled(std::string_view written, const std::string& host)
{
    // curl reads what stands in brackets as an IPv6 address (a zone it
    // keeps apart, out of the host).
    if (host.front() == '[')
        return true;
    if (written.find('%') != std::string_view::npos)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

std::optional<UrlReading> read_url(std::string_view url, UrlLeniency leniency)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // curl takes a proxy without a scheme for http:// (its parser's own
    // default scheme is https://).
    const bool proxy_without_scheme = leniency == UrlLeniency::proxy && url.find("://") == std::string_view::npos;
    const std::string text = proxy_without_scheme ? "http://" + std::string(url) : std::string(url);
    unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (leniency == UrlLeniency::service)
        flags |= CURLU_GUESS_SCHEME;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    bool unreadable = false;
    auto part = [&](CURLUPart which, unsigned part_flags = 0) -> std::string {
        char* value = nullptr;
        const CURLUcode code = curl_url_get(parsed.get(), which, &value, part_flags);
        if (code != CURLUE_OK || !value) {
            // A part that is not there is empty; one curl will not decode
            // (a control character in a password, say) makes the whole
            // address unreadable rather than quietly another one.
            const bool absent = code == CURLUE_NO_SCHEME || code == CURLUE_NO_USER || code == CURLUE_NO_PASSWORD ||
                                code == CURLUE_NO_HOST || code == CURLUE_NO_PORT || code == CURLUE_NO_QUERY ||
                                code == CURLUE_OK;
            unreadable = unreadable || !absent;
            return {};
        }
        std::string out = value;
        curl_free(value);
        return out;
    };
    const unsigned port_flags = leniency == UrlLeniency::proxy ? 0 : CURLU_DEFAULT_PORT;
    UrlReading reading{lower_ascii(part(CURLUPART_SCHEME)),
                       part(CURLUPART_HOST),
                       part(CURLUPART_PORT, port_flags),
                       part(CURLUPART_PATH),
                       part(CURLUPART_QUERY),
                       part(CURLUPART_USER, CURLU_URLDECODE),
                       part(CURLUPART_PASSWORD, CURLU_URLDECODE)};
    if (unreadable)
        return std::nullopt;
    if (reading.scheme.empty() || reading.host.empty() || !settled(written_host_and_port(text), reading.host))
        return std::nullopt;
    return reading;
}

std::string unbracketed(std::string_view host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return std::string(host);
}

std::optional<ServiceAddress> service_address(std::string_view url, std::string_view plain_scheme)
{
    const std::optional<UrlReading> reading = read_url(url, UrlLeniency::service);
    if (!reading)
        return std::nullopt;
    const std::string tls_scheme = std::string(plain_scheme) + "s";
    if (reading->scheme != plain_scheme && reading->scheme != tls_scheme)
        return std::nullopt;
    ServiceAddress address;
    address.tls = reading->scheme == tls_scheme;
    const std::string own_port = address.tls ? "443" : "80";
    address.host = unbracketed(reading->host);
    // curl knows no port of its own for ws:// and wss://.
    address.port = reading->port.empty() ? own_port : reading->port;
    address.target = reading->path.empty() ? "/" : reading->path;
    if (!reading->query.empty())
        address.target += "?" + reading->query;
    address.host_header = reading->host + (address.port == own_port ? "" : ":" + address.port);
    return address;
}

}  // namespace net
