/*
 * Picks the way to a service from the settings passed in. proxy_route() settles the exemptions
 * first and reads the proxy address only once one applies, so an unusable address cannot hold up
 * an exempt host. From there on the outcome is a tunnel or a refusal, never a direct connection.
 * no_proxy_names() brings the host into one comparable form, then tries the items in turn until
 * one matches.
 */
#include "engine/net/proxy_route.h"

#include "engine/base/network_text.h"
#include "engine/net/cleartext_policy.h"
#include "engine/net/url_reading.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <utility>

namespace net {

using namespace base;

namespace {

// curl's port for a proxy address that names none.
constexpr const char* default_proxy_port = "1080";

// A numeric address in a canonical binary form, so that "::1" and
// "0:0::1" compare equal; nullopt for a name.
std::optional<std::string> address_bytes(const std::string& text)
{
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string("4") + std::string(reinterpret_cast<char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string("6") + std::string(reinterpret_cast<char*>(bytes), 16);
    return std::nullopt;
}

// A no_proxy item without its port: "[::1]:80" and "::1" give "::1",
// "example.com:8080" gives "example.com".
std::string without_port(std::string_view item)
{
    if (item.starts_with('[')) {
        const std::size_t close = item.find(']');
        // For "[::1]:80" the bracket closes at 4, so 3 characters from index 1 are taken; with no
        // closing bracket, all that follows the first.
        return std::string(item.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos)
        return std::string(item.substr(0, colon));  // one colon: a port; more: an IPv6 address
    return std::string(item);
}

// "example.com." and "example.com" are the same host. A lone "." stays as it is.
std::string without_final_dot(std::string name)
{
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    return name;
}

// `host` must come lower-cased, without brackets or final dot, and `host_address` must be its
// address_bytes(): only the item is normalised here.
bool names_host(std::string_view item, const std::string& host, const std::optional<std::string>& host_address)
{
    std::string name = without_port(item);
    if (const auto item_address = address_bytes(name))
        return host_address == item_address;
    if (host_address)
        return false;  // a name never matches an address
    name = without_final_dot(lower_ascii(name));
    if (name.starts_with('.'))
        name.erase(0, 1);
    // Items such as "." or ":8080" end up empty here.
    if (name.empty())
        return false;
    // The name must start at a label: for "api.example.com" and "example.com" index 15 - 11 - 1 =
    // 3 holds the dot, while "badexample.com" has a "d" at 2. The size test comes first, or the
    // index could wrap below zero.
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

std::string refused_because(const std::string& variable, const std::string& why)
{
    return variable + " is refused: " + why + "; nothing is sent around it";
}

}  // namespace

bool no_proxy_names(std::string_view list, std::string_view host)
{
    // Brackets go first, since inet_pton takes none.
    const std::string plain_host = without_final_dot(lower_ascii(unbracketed(host)));
    const std::optional<std::string> host_address = address_bytes(plain_host);
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trim_blanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item == "*")
            return true;
        if (!item.empty() && names_host(item, plain_host, host_address))
            return true;
    }
    return false;
}

ProxyRoute proxy_route(bool tls, std::string_view host, const ProxyEnvironment& environment)
{
    if (!tls || is_loopback_host(host))
        return {};
    const std::pair<const char*, const std::string*> candidates[] = {
        {"https_proxy", &environment.https_proxy},
        {"HTTPS_PROXY", &environment.HTTPS_PROXY},
        {"all_proxy", &environment.all_proxy},
        {"ALL_PROXY", &environment.ALL_PROXY},
    };
    const std::pair<const char*, const std::string*>* chosen = nullptr;
    // An empty variable counts as unset. The first one set decides even if it proves unusable;
    // later ones are not tried instead.
    for (const auto& candidate : candidates)
        if (!candidate.second->empty()) {
            chosen = &candidate;
            break;
        }
    if (!chosen)
        return {};
    // One list or the other, never both joined.
    const std::string& no_proxy = environment.no_proxy.empty() ? environment.NO_PROXY : environment.no_proxy;
    if (no_proxy_names(no_proxy, host))
        return {};

    ProxyRoute route;
    route.variable = chosen->first;
    const std::optional<UrlReading> reading = read_url(*chosen->second, UrlLeniency::proxy);
    if (!reading) {
        route.way = ProxyRoute::Way::refused;
        route.refusal = refused_because(
            route.variable, "it is not a proxy address of the form http://[user[:password]@]host[:port]");
        return route;
    }
    if (reading->scheme != "http") {
        route.way = ProxyRoute::Way::refused;
        // The scheme alone: the rest may hold a password.
        route.refusal = refused_because(route.variable, "only http:// proxies are supported, not " +
                                                            printable_line(reading->scheme, 16) + "://");
        return route;
    }
    // Percent-decoded, they could hold a line break that would end the
    // Proxy-Authorization header early.
    for (const std::string* credential : {&reading->user, &reading->password})
        for (const char c : *credential)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                // The cast keeps bytes from 0x80 up, as in UTF-8, from counting as negative and
                // landing here.
                route.way = ProxyRoute::Way::refused;
                route.refusal = refused_because(route.variable, "its user or password holds a control character");
                return route;
            }
    route.way = ProxyRoute::Way::tunnel;
    route.proxy.host = unbracketed(reading->host);
    route.proxy.port = reading->port.empty() ? default_proxy_port : reading->port;
    route.proxy.has_credentials = !reading->user.empty() || !reading->password.empty();
    route.proxy.user = reading->user;
    route.proxy.password = reading->password;
    return route;
}

}  // namespace net
