#pragma once
// An address as libcurl's URL parser reads it: the one reading behind
// judging an address (cleartext_policy.h), choosing its proxy
// (proxy_route.h) and connecting to it (the HTTP connection and the voice
// client), so that what is judged is what is connected to.
// libcurl is linked for this parser and its escaping (network_text.h)
// alone: no request goes through it; every service connects over Beast
// (connection.h).
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct UrlReading {
    std::string scheme;    // lower case
    std::string host;      // as curl gives it: an IPv6 address in brackets
    std::string port;      // the scheme's own when none is written (but see UrlLeniency::proxy)
    std::string path;      // "/" when none is written
    std::string query;     // without its "?"; empty when none
    std::string user;      // percent-decoded; empty when none
    std::string password;  // percent-decoded; empty when none
};

enum class UrlLeniency {
    strict,   // a scheme must be written; schemes curl does not speak (ws://) read too
    service,  // a service's address: no scheme reads as http://
    proxy,    // no scheme: http://, as curl takes a proxy; the port empty when none is written
};

// nullopt when curl cannot read `url`, finds no scheme or host in it, or a
// host that is not plain letters, digits, dots, dashes and underscores (or
// an IPv6 address in brackets) as written: a percent-encoded host would be
// read as another one by the next reader.
std::optional<UrlReading> read_url(std::string_view url, UrlLeniency leniency);

// Where a connection to a service goes, read from its address.
struct ServiceAddress {
    bool tls = false;          // https:// or wss://
    std::string host;          // to connect to and verify: an IPv6 address without brackets
    std::string port;          // a number
    std::string target;        // the path and the query
    std::string host_header;   // the host, with the port when it is not the scheme's own
};

// The address `url` names, read as a service's (no scheme: http://), for
// `plain_scheme` ("http" or "ws") or its TLS form ("https", "wss"); nullopt
// when it cannot be read or has another scheme. A user or password in it
// is left out.
std::optional<ServiceAddress> service_address(std::string_view url, std::string_view plain_scheme);

// `host` as curl gives it, brackets taken off an IPv6 address.
std::string unbracketed(std::string_view host);

}  // namespace net
