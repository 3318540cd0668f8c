// The last guard before a header is written: a CR, LF or NUL in a header's
// name or value refuses it, without quoting the value, and a request holding
// one leaves nothing on the wire, a connection opened ahead included.
#include "engine/net/header_guard.h"
#include "engine/net/http_connection.h"
#include "standins/chat_standin.h"
#include "standins/delay_proxy.h"
#include "tests/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

using namespace base;
using namespace net;

namespace {

using namespace std::chrono_literals;

TEST(HeaderGuard, ALineBreakOrNulAnywhereInAHeaderRefusesIt)
{
    struct Case {
        std::string name;
        std::string value;
        bool refused;
    };
    const Case cases[] = {
        {"Authorization", "Bearer gsk_abc", false},
        {"Authorization", "Bearer gsk_abc\r\nX-Injected: 1", true},
        {"Authorization", "Bearer gsk\rabc", true},
        {"Authorization", "Bearer gsk\nabc", true},
        {"Authorization", std::string("Bearer gsk\0abc", 14), true},
        {"Authorization", "Bearer gsk_abc\r\n", true},  // at the end too
        {"Authorization", "\nBearer gsk_abc", true},    // and at the start
        {"X-Injected\r\nAuthorization", "Bearer gsk_abc", true},  // in the name
        // Not line breaks: refused sooner where they come from settings, but
        // no threat to the line.
        {"User-Agent", "Mozilla/5.0\t(X11)", false},
        {"User-Agent", "a\x01" "b\x7f" "c", false},
        {"User-Agent", "caf\xc3\xa9", false},
        {"Expect", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name + ": " + c.value));
        const std::optional<std::string> refusal = header_refusal(c.name, c.value);
        ASSERT_EQ(refusal.has_value(), c.refused);
        if (!refusal)
            continue;
        const std::string first_line_of_name = c.name.substr(0, c.name.find_first_of("\r\n"));
        EXPECT_EQ(*refusal, "the " + first_line_of_name + " header holds a line break or a NUL byte");
        EXPECT_EQ(refusal->find("gsk"), std::string::npos) << "the value may be a key";
    }
    EXPECT_TRUE(breaks_header_line("/v1?token=a\r\nHost: elsewhere"));
    EXPECT_FALSE(breaks_header_line("/v1?token=abc&version=1-143.0.3650.75"));
}

// A request whose header breaks its line fails at once and sends nothing:
// the stand-in, behind a relay that counts every byte, hears no request,
// and a connection opened ahead carries no byte.
TEST(HeaderGuard, ARequestWithABrokenHeaderLeavesNothingOnTheWire)
{
    const std::string key = "gsk_header_guard";
    standin::ChatStandin chat(key);
    chat.start();
    standin::DelayProxy relay(static_cast<std::uint16_t>(chat.port()), 0ms);
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + standin::chat_path;
    const std::vector<std::string> headers = {"Content-Type: application/json",
                                              "Authorization: Bearer " + key + "\r\nX-Injected: 1"};
    const HttpTimeouts timeouts{2000ms, 5000ms};
    const std::string refusal = "the Authorization header holds a line break or a NUL byte";

    {
        HttpConnection direct(url, "");
        direct.preconnect(timeouts.connect_timeout);
        try {
            direct.post(headers, "{}", timeouts);
            ADD_FAILURE() << "the request was sent";
        } catch (const TransportError& e) {
            EXPECT_EQ(std::string(e.what()), refusal);
            EXPECT_FALSE(e.retryable) << "no attempt will fare better";
        }
    }
    EXPECT_EQ(chat.request_count(), 0u);
    // The relay logs a connection once it has accepted it, and its end once
    // both sides are done: the one opened ahead, and no other.
    ASSERT_TRUE(wait_until([&] { return relay.connections().size() == 1 && relay.connections()[0].closed; }, 5000ms));
    EXPECT_EQ(relay.connections().size(), 1u);
    EXPECT_EQ(relay.connections()[0].client_bytes, 0u);
}

}  // namespace
