/*
 * Translates between the chat service's JSON and the program's own types, without any network
 * access. chat_request_body writes a history out, and parse_chat_reply turns a status, reason and
 * body into either a text or an error line, with too_long marking a history the model cannot take.
 * Parsing is done without exceptions: a body that is not JSON becomes a discarded value, which the
 * helpers treat like a missing field.
 */
#include "engine/chat_reply.h"

#include "engine/network_text.h"

#include <nlohmann/json.hpp>

#include <charconv>

using nlohmann::json;

namespace {

// The service's own explanation in an error body, if it gives one.
std::string service_message(const json& j)
{
    if (!j.is_object())
        return {};
    const auto error = j.find("error");
    if (error == j.end())
        return {};
    // Two shapes are accepted, {"error": "busy"} and {"error": {"message": "busy"}}; anything else
    // yields an empty text and the caller falls back on the HTTP reason.
    if (error->is_string())
        return error->get<std::string>();
    if (error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string())
            return message->get<std::string>();
    }
    return {};
}

// The error object's `code`, if the body has one.
std::string service_code(const json& j)
{
    if (!j.is_object())
        return {};
    const auto error = j.find("error");
    if (error == j.end() || !error->is_object())
        return {};
    const auto code = error->find("code");
    // The type is tested before get, which would throw on a numeric or null code.
    return code != error->end() && code->is_string() ? code->get<std::string>() : std::string();
}

// Walks choices[0].message.content and gives nullopt at the first step that is missing or of
// another type, a null content included. Only the first choice is read, and the emptiness test
// must precede front(), which is undefined on an empty array.
std::optional<std::string> reply_content(const json& j)
{
    if (!j.is_object())
        return std::nullopt;
    const auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty())
        return std::nullopt;
    const json& first = choices->front();
    if (!first.is_object())
        return std::nullopt;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object())
        return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string())
        return std::nullopt;
    return content->get<std::string>();
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value, std::chrono::milliseconds limit)
{
    // from_chars leaves its output untouched when it cannot parse.
    double seconds = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole value has to be a number, so "5 s" is rejected. Writing the range test as a
    // negation also turns away NaN, which from_chars accepts and which compares false with
    // everything.
    if (error != std::errc() || end != value.data() + value.size() || !(seconds >= 0))
        return std::nullopt;  // an HTTP date, or nonsense: use the back-off
    // Compared in seconds, before any conversion: inf or 1e300 fit no integer.
    if (!(seconds <= std::chrono::duration<double>(limit).count()))
        return std::nullopt;
    // Fractions of a second survive and anything below a millisecond is cut off: "1.5" gives 1500
    // ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::string chat_request_body(std::string_view model, const History& history)
{
    // Ordered, so the fields go out in the order the service documents them.
    using ordered = nlohmann::ordered_json;
    // Made an array explicitly, so that an empty history is sent as [] and not as null.
    ordered messages = ordered::array();
    for (const Message& m : history)
        messages.push_back({{"role", m.role}, {"content", m.content}});
    const ordered body = {{"model", model}, {"messages", std::move(messages)}, {"max_tokens", 200}};
    // Invalid UTF-8 in a message becomes U+FFFD instead of failing the turn.
    return body.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

ChatReply parse_chat_reply(long status, std::string_view reason, std::string_view body)
{
    ChatReply reply;
    if (status >= 200 && status < 300) {
        const json j = json::parse(body, nullptr, false);
        if (j.is_discarded()) {
            reply.error = std::string(chat_failure_prefix) + "the reply is not JSON (or not UTF-8)";
        } else if (auto content = reply_content(j)) {
            // An empty string is still a reply; only a missing or non-text content is an error.
            reply.text = std::move(content);
        } else {
            reply.error = std::string(chat_failure_prefix) + "the reply has no choices[0].message.content text";
        }
        return reply;
    }
    const json j = json::parse(body, nullptr, false);
    // Status 413 is enough by itself, while a 400 can mean many things and counts only with this
    // code in the body.
    reply.too_long = status == 413 || (status == 400 && service_code(j) == "context_length_exceeded");
    std::string explanation = service_message(j);
    if (explanation.empty())
        explanation = std::string(reason);
    // A 503 with an empty body and the reason "Service Unavailable" ends as the prefix followed by
    // "503 Service Unavailable"; with neither text, the number stands alone.
    reply.error = std::string(chat_failure_prefix) + std::to_string(status);
    if (!explanation.empty())
        reply.error += " " + printable_line(explanation, max_quoted_failure_bytes);
    return reply;
}
