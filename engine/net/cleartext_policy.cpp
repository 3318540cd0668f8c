/*
 * Decides whether a service address may be used without encryption. An http or ws URL passes only
 * when its host is this computer; otherwise the caller gets a message naming the setting and the
 * secure scheme to use. No value means no objection.
 */
#include "engine/net/cleartext_policy.h"

#include "engine/base/network_text.h"
#include "engine/net/url_reading.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace net {

using namespace base;

bool is_loopback_host(std::string_view host)
{
    // Names are not resolved: apart from localhost, only a literal address can count as loopback.
    if (lower_ascii(host) == "localhost")
        return true;
    const std::string address = unbracketed(host);
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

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
    const auto reading = read_url(url, UrlLeniency::service);
    if (!reading) {
        // A plain address that cannot be read is refused rather than guessed at.
        const auto scheme_end = url.find("://");
        // Without "://" this takes the whole text, which the npos test below then rules out as a
        // scheme.
        const std::string scheme = lower_ascii(url.substr(0, scheme_end));
        if (scheme_end != std::string_view::npos && is_plain(scheme))
            return refusal(setting, scheme, "its host cannot be read");
        // Not plain, so not refused here, even though it could not be read.
        return std::nullopt;
    }
    if (!is_plain(reading->scheme) || is_loopback_host(reading->host))
        return std::nullopt;
    return refusal(setting, reading->scheme, reading->host + " is not this computer");
}

}  // namespace net
