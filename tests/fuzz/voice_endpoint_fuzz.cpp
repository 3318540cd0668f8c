// The voice service address: what parses must describe an address that
// reads back the same way.
#include "engine/voice_protocol.h"
#include "tests/fuzz/fuzz_support.h"

#include <optional>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view url = as_text(data, size);
    std::optional<voice::Endpoint> endpoint;
    try {
        endpoint = voice::parse_endpoint(url);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    FUZZ_CHECK(url.starts_with(endpoint->tls ? "wss://" : "ws://"));
    FUZZ_CHECK(!endpoint->host.empty());
    FUZZ_CHECK(endpoint->port >= 1);
    FUZZ_CHECK(endpoint->path.starts_with('/'));
    FUZZ_CHECK(endpoint->path.find_first_of("?#") == std::string::npos);

    // The Host header and the path rebuild an address of the same endpoint.
    const std::string rebuilt = (endpoint->tls ? "wss://" : "ws://") + voice::host_header(*endpoint) + endpoint->path;
    voice::Endpoint again;
    try {
        again = voice::parse_endpoint(rebuilt);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "rebuilt address \"%s\" does not parse: %s\n", rebuilt.c_str(), e.what());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(again.tls == endpoint->tls);
    FUZZ_CHECK(again.host == endpoint->host);
    FUZZ_CHECK(again.port == endpoint->port);
    FUZZ_CHECK(again.path == endpoint->path);
    return 0;
}
