#include "engine/chat/chat_reply.h"

#include "engine/base/network_text.h"
#include "engine/net/service_error.h"

#include <nlohmann/json.hpp>

namespace chat {

using namespace base;
using namespace net;

using nlohmann::json;

namespace {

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

std::string chat_request_body(std::string_view model, const History& history)
{
    // Ordered, so the fields go out in the order the service documents them.
    using ordered = nlohmann::ordered_json;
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
            reply.text = std::move(content);
        } else {
            reply.error = std::string(chat_failure_prefix) + "the reply has no choices[0].message.content text";
        }
        return reply;
    }
    const ServiceError said = read_service_error(body);
    reply.too_long = status == 413 || (status == 400 && said.code == "context_length_exceeded");
    std::string explanation = said.message;
    if (explanation.empty())
        explanation = std::string(reason);
    reply.error = std::string(chat_failure_prefix) + std::to_string(status);
    if (!explanation.empty())
        reply.error += " " + printable_line(explanation, max_quoted_failure_bytes);
    return reply;
}

}  // namespace chat
