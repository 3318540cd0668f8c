// The one reading of a service address: what reads must name an address
// that reads back the same way from its Host header and target, and the
// judgements made on it (encryption, proxy) must agree with where it goes.
#include "engine/net/cleartext_policy.h"
#include "engine/net/proxy_route.h"
#include "engine/net/url_reading.h"
#include "tests/fuzz/fuzz_support.h"

#include <optional>
#include <string>

using namespace base;
using namespace net;

namespace {

void check(std::string_view url, std::string_view plain_scheme)
{
    const std::optional<ServiceAddress> address = service_address(url, plain_scheme);
    if (!address)
        return;
    FUZZ_CHECK(!address->host.empty());
    FUZZ_CHECK(!address->port.empty());
    FUZZ_CHECK(address->target.starts_with('/'));
    FUZZ_CHECK(address->host_header.find_first_of("\r\n ") == std::string::npos);

    // The Host header and the target rebuild an address of the same place.
    const std::string scheme = std::string(plain_scheme) + (address->tls ? "s" : "");
    const std::string rebuilt = scheme + "://" + address->host_header + address->target;
    const std::optional<ServiceAddress> again = service_address(rebuilt, plain_scheme);
    if (!again) {
        std::fprintf(stderr, "rebuilt address \"%s\" does not read\n", rebuilt.c_str());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(again->tls == address->tls);
    FUZZ_CHECK(again->host == address->host);
    FUZZ_CHECK(again->port == address->port);
    FUZZ_CHECK(again->target == address->target);

    // A plain address allowed is one to this computer, and never proxied.
    if (!address->tls && !cleartext_refusal(url, "SETTING"))
        FUZZ_CHECK(is_loopback_host(address->host));
    ProxyEnvironment everything_proxied;
    everything_proxied.https_proxy = "http://proxy.example:3128";
    const ProxyRoute route = proxy_route(address->tls, address->host, everything_proxied);
    FUZZ_CHECK(route.way != ProxyRoute::Way::refused);
    if (!address->tls || is_loopback_host(address->host))
        FUZZ_CHECK(route.way == ProxyRoute::Way::direct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view url = as_text(data, size);
    check(url, "ws");
    check(url, "http");
    return 0;
}
