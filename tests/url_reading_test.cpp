// The one reading of an address, through curl's URL parser: strictly, as a
// service's address, or as curl takes a proxy; and the service address every
// client connects to.
#include "engine/net/url_reading.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace net;

TEST(UrlReading, StrictlyAsAServicesAddressOrAsAProxy)
{
    struct Case {
        const char* url;
        UrlLeniency leniency;
        std::optional<UrlReading> reading;
    };
    const Case cases[] = {
        {"https://api.example.com/openai/v1/chat?a=1&b=2", UrlLeniency::strict,
         UrlReading{"https", "api.example.com", "443", "/openai/v1/chat", "a=1&b=2", "", ""}},
        {"HTTP://[::1]:8080/v1", UrlLeniency::strict, UrlReading{"http", "[::1]", "8080", "/v1", "", "", ""}},
        {"https://example.com", UrlLeniency::strict, UrlReading{"https", "example.com", "443", "/", "", "", ""}},
        {"127.0.0.1:9000/v1/chat", UrlLeniency::strict, std::nullopt},
        {"127.0.0.1:9000/v1/chat", UrlLeniency::service, UrlReading{"http", "127.0.0.1", "9000", "/v1/chat", "", "", ""}},
        {"wss://speech.example.com/v1?t=x", UrlLeniency::service,
         UrlReading{"wss", "speech.example.com", "", "/v1", "t=x", "", ""}},
        {"wss://speech.example.com/v1", UrlLeniency::strict, UrlReading{"wss", "speech.example.com", "", "/v1", "", "", ""}},
        {"https://", UrlLeniency::service, std::nullopt},
        {"https://:443/v1", UrlLeniency::strict, std::nullopt},
        {"", UrlLeniency::service, std::nullopt},
        // A proxy: no scheme is http://, no port is none, credentials decoded.
        {"proxy.example:3128", UrlLeniency::proxy, UrlReading{"http", "proxy.example", "3128", "/", "", "", ""}},
        {"http://proxy.example", UrlLeniency::proxy, UrlReading{"http", "proxy.example", "", "/", "", "", ""}},
        {"http://us%40er:p%3Ass%20w@proxy.example:8080", UrlLeniency::proxy,
         UrlReading{"http", "proxy.example", "8080", "/", "", "us@er", "p:ss w"}},
        {"socks5h://10.0.0.1", UrlLeniency::proxy, UrlReading{"socks5h", "10.0.0.1", "", "/", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<UrlReading> reading = read_url(c.url, c.leniency);
        ASSERT_EQ(reading.has_value(), c.reading.has_value());
        if (!reading)
            continue;
        EXPECT_EQ(reading->scheme, c.reading->scheme);
        EXPECT_EQ(reading->host, c.reading->host);
        EXPECT_EQ(reading->port, c.reading->port);
        EXPECT_EQ(reading->path, c.reading->path);
        EXPECT_EQ(reading->query, c.reading->query);
        EXPECT_EQ(reading->user, c.reading->user);
        EXPECT_EQ(reading->password, c.reading->password);
    }
}

// Where each client connects, and the Host header it sends: the voice
// service's ws:// and wss:// as the HTTP services' http:// and https://.
TEST(ServiceAddress, TableOfAddresses)
{
    struct Case {
        const char* url;
        const char* plain_scheme;
        std::optional<ServiceAddress> address;
    };
    const Case cases[] = {
        {"wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1", "ws",
         ServiceAddress{true, "speech.platform.bing.com", "443", "/consumer/speech/synthesize/readaloud/edge/v1",
                        "speech.platform.bing.com"}},
        {"ws://127.0.0.1:8123/consumer/x", "ws", ServiceAddress{false, "127.0.0.1", "8123", "/consumer/x", "127.0.0.1:8123"}},
        {"ws://localhost", "ws", ServiceAddress{false, "localhost", "80", "/", "localhost"}},
        {"wss://[::1]:9443/v1", "ws", ServiceAddress{true, "::1", "9443", "/v1", "[::1]:9443"}},
        {"wss://host:443/v1", "ws", ServiceAddress{true, "host", "443", "/v1", "host"}},
        {"https://api.groq.com/openai/v1/chat/completions", "http",
         ServiceAddress{true, "api.groq.com", "443", "/openai/v1/chat/completions", "api.groq.com"}},
        {"https://user:secret@api.example.com:8443/v1?key=k", "http",
         ServiceAddress{true, "api.example.com", "8443", "/v1?key=k", "api.example.com:8443"}},
        {"127.0.0.1:9000/v1/chat", "http", ServiceAddress{false, "127.0.0.1", "9000", "/v1/chat", "127.0.0.1:9000"}},
        {"http://127.1/v1", "http", ServiceAddress{false, "127.0.0.1", "80", "/v1", "127.0.0.1"}},
        // A zone in brackets is curl's to read (and leave out), not a name.
        {"https://[fe80::1%25eth0]:8443/v1", "http", ServiceAddress{true, "fe80::1", "8443", "/v1", "[fe80::1]:8443"}},
        {"https://x/", "ws", std::nullopt},
        {"ws://x/", "http", std::nullopt},
        {"ws://", "ws", std::nullopt},
        {"ws://:80/", "ws", std::nullopt},
        {"ws://host:70000/", "ws", std::nullopt},
        {"ws://host:1x/", "ws", std::nullopt},
        {"wss://[::1/", "ws", std::nullopt},
        {"ws://[[]/", "ws", std::nullopt},
        {"ws://a]b/", "ws", std::nullopt},
        {"ws://ho st/", "ws", std::nullopt},
        {"ws://host\r\nX:1/", "ws", std::nullopt},
        {"ftp.example.com/x", "http", std::nullopt},
        // A percent-encoded host would read as another one the next time,
        // or carry a DEL into the Host header.
        {"http://%33/", "http", std::nullopt},
        {"11%31131/v1", "http", std::nullopt},
        {"https://a%7Fb/", "http", std::nullopt},
        {"http://0x7f%2E1/", "http", std::nullopt},
        {"wss://voice%2Eexample.com/v1", "ws", std::nullopt},
        // curl takes one or three slashes after the scheme as well as two.
        {"https:/%61pi.groq.com/", "http", std::nullopt},
        {"https:///%61pi.groq.com/", "http", std::nullopt},
        {"http:/%33/", "http", std::nullopt},
        {"https:/api.groq.com/v1", "http", ServiceAddress{true, "api.groq.com", "443", "/v1", "api.groq.com"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<ServiceAddress> address = service_address(c.url, c.plain_scheme);
        ASSERT_EQ(address.has_value(), c.address.has_value());
        if (!address)
            continue;
        EXPECT_EQ(address->tls, c.address->tls);
        EXPECT_EQ(address->host, c.address->host);
        EXPECT_EQ(address->port, c.address->port);
        EXPECT_EQ(address->target, c.address->target);
        EXPECT_EQ(address->host_header, c.address->host_header);
    }
}
