#pragma once
// Which way a connection to a service goes: straight to it, or through a
// tunnel of the HTTP proxy the environment names, as curl and most tools
// read it. Pure: the environment is passed in.
#include "engine/base/settings.h"  // ProxyEnvironment

#include <string>
#include <string_view>

namespace net {

// An HTTP proxy to tunnel through.
struct ProxyServer {
    std::string host;  // to connect to: an IPv6 address without brackets
    std::string port;  // 1080 when the address gives none, as in curl
    bool has_credentials = false;
    std::string user, password;  // percent-decoded; sent as Proxy-Authorization: Basic
};

struct ProxyRoute {
    enum class Way {
        direct,   // no proxy applies
        tunnel,   // CONNECT through `proxy`
        refused,  // a proxy applies that cannot be used: nothing may go around it
    };
    Way way = Way::direct;
    ProxyServer proxy;     // for a tunnel
    std::string variable;  // the variable that named the proxy (tunnel, refused)
    std::string refusal;   // refused: why, one line naming the variable and never its password
};

// The way to `host` (as the URL reader gives it) for a service spoken with
// TLS (`tls`: https:// and wss://) or without. Plain connections never take
// a proxy: they go to this computer only (cleartext_policy.h). Nor does
// loopback (localhost, 127.0.0.0/8, ::1), nor a host no_proxy names. The
// proxy is https_proxy, then HTTPS_PROXY, all_proxy and ALL_PROXY, the
// first that is set.
ProxyRoute proxy_route(bool tls, std::string_view host, const base::ProxyEnvironment& environment);

// Whether `host` is named in a no_proxy list: items apart by commas, blanks
// around them ignored, and a port in an item too; "*" matches every host; a
// name matches itself and the names under it (a leading dot optional); an
// address matches exactly. Letters compare regardless of case.
bool no_proxy_names(std::string_view list, std::string_view host);

}  // namespace net
