// The chat reply: the first input line is "<status> <reason>", the rest is
// the body.
#include "engine/chat/chat_reply.h"
#include "tests/fuzz/fuzz_support.h"

#include <charconv>
#include <string>

using namespace chat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = as_text(data, size);
    const std::size_t newline = input.find('\n');
    const std::string_view status_line = input.substr(0, newline);
    const std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    long status = 200;
    const auto [end, error] = std::from_chars(status_line.data(), status_line.data() + status_line.size(), status);
    if (error != std::errc())
        status = 200;
    std::string_view reason = status_line.substr(static_cast<std::size_t>(end - status_line.data()));
    if (reason.starts_with(' '))
        reason.remove_prefix(1);

    const ChatReply reply = parse_chat_reply(status, reason, body);

    constexpr std::string_view prefix = "chat request failed: ";
    FUZZ_CHECK(reply.text.has_value() == reply.error.empty());
    if (reply.text) {
        FUZZ_CHECK(status >= 200 && status < 300);
        FUZZ_CHECK(is_valid_utf8(*reply.text));  // it came out of a JSON string
        return 0;
    }
    FUZZ_CHECK(reply.error.starts_with(prefix));
    if (status >= 200 && status < 300)
        return 0;

    // A failure from the service is one console line of bounded length,
    // however long or odd the service's explanation.
    const std::string status_text = std::string(prefix) + std::to_string(status);
    FUZZ_CHECK(reply.error.starts_with(status_text));
    FUZZ_CHECK(is_one_printable_line(reply.error));
    FUZZ_CHECK(reply.error.size() <= status_text.size() + 1 + 500);
    // Cutting the explanation never splits a UTF-8 character.
    if (is_valid_utf8(reason))
        FUZZ_CHECK(is_valid_utf8(reply.error));
    return 0;
}
