#include "engine/cleartext_policy.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The host as curl's parser gives it: IPv4 addresses in every form
// ("127.1", "2130706433") already dotted-quad, IPv6 ones in brackets, the
// zone apart.
bool is_loopback_host(std::string host)
{
    if (lower(host) == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct ParsedUrl {
    std::string scheme;  // lower case
    std::string host;
};

// Parsed by curl, as the chat and recognizer clients parse theirs: an
// address without a scheme is taken for http:// as libcurl takes it, and
// ws:// and wss:// are read like the others.
std::optional<ParsedUrl> parse(std::string_view url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    const std::string text(url);
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || !value)
            return std::nullopt;
        std::string out = value;
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    return ParsedUrl{lower(*scheme), std::move(*host)};
}

bool is_plain(std::string_view scheme)
{
    return scheme == "http" || scheme == "ws";
}

std::string secure_form(std::string_view plain_scheme)
{
    return plain_scheme == "ws" ? "wss://" : "https://";
}

std::string refusal(std::string_view setting, std::string_view scheme, std::string_view what_is_wrong)
{
    return std::string(setting) + " is refused: " + std::string(what_is_wrong) + ", and plain " +
           std::string(scheme) +
           ":// travels unencrypted, so it is allowed only to localhost, 127.0.0.0/8 and ::1; use " +
           secure_form(scheme);
}

}  // namespace

std::optional<std::string> cleartext_refusal(std::string_view url, std::string_view setting)
{
    if (const auto parsed = parse(url)) {
        return cleartext_host_refusal(!is_plain(parsed->scheme), parsed->scheme, parsed->host, setting);
    }
    // The voice client reads its address with a parser of its own, which may
    // take what curl cannot read: a plain one is refused rather than guessed.
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = lower(url.substr(0, scheme_end));
    if (is_plain(scheme))
        return refusal(setting, scheme, "its host cannot be read");
    return std::nullopt;
}

std::optional<std::string> cleartext_host_refusal(bool tls, std::string_view scheme, std::string_view host,
                                                  std::string_view setting)
{
    if (tls || is_loopback_host(std::string(host)))
        return std::nullopt;
    return refusal(setting, lower(scheme), std::string(host) + " is not this computer");
}
