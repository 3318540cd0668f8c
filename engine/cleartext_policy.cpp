#include "engine/cleartext_policy.h"

#include "engine/network_text.h"
#include "engine/url_reading.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace {

// The host as curl's parser gives it: IPv4 addresses in every form
// ("127.1", "2130706433") already dotted-quad, IPv6 ones in brackets, the
// zone apart.
bool is_loopback_host(std::string host)
{
    if (lower_ascii(host) == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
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
    if (const auto reading = read_url(url, UrlLeniency::as_sent)) {
        return cleartext_host_refusal(!is_plain(reading->scheme), reading->scheme, reading->host, setting);
    }
    // The voice client reads its address with a parser of its own, which may
    // take what curl cannot read: a plain one is refused rather than guessed.
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = lower_ascii(url.substr(0, scheme_end));
    if (is_plain(scheme))
        return refusal(setting, scheme, "its host cannot be read");
    return std::nullopt;
}

std::optional<std::string> cleartext_host_refusal(bool tls, std::string_view scheme, std::string_view host,
                                                  std::string_view setting)
{
    if (tls || is_loopback_host(std::string(host)))
        return std::nullopt;
    return refusal(setting, lower_ascii(scheme), std::string(host) + " is not this computer");
}
