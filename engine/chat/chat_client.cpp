#include "engine/chat/chat_client.h"

#include "engine/base/network_text.h"
#include "engine/net/cleartext_policy.h"

#include <stdexcept>

namespace chat {

using namespace base;
using namespace net;

ChatClient::ChatClient(const Settings& settings, ChatClientOptions options)
    : key_(settings.chat_key), url_(settings.chat_url), model_(settings.chat_model),
      options_(options), url_refusal_(cleartext_refusal(url_, chat_url_variable)),
      key_refusal_(chat_key_refusal(settings))
{
    if (url_refusal_ || key_refusal_)
        return;  // nothing is ever sent
    try {
        connection_ = std::make_unique<HttpConnection>(url_, settings.ca_file, settings.proxies);
    } catch (const std::invalid_argument& e) {
        url_problem_ = e.what();
    }
}

void ChatClient::preconnect()
{
    if (key_ && connection_)
        connection_->preconnect(options_.connect_timeout);
}

void ChatClient::disconnect()
{
    if (connection_)
        connection_->close();
}

void ChatClient::fail(const std::string& line) const
{
    // A service may quote the key it refused; it must not reach the console.
    throw std::runtime_error(key_ ? hide_secret(line, *key_) : line);
}

std::string ChatClient::complete(const History& history, const StopSignal& stop)
{
    std::lock_guard lock(mutex_);
    if (!key_)
        fail(std::string(chat_failure_prefix) + chat_key_variable + " is not set");
    if (key_refusal_)
        fail(std::string(chat_failure_prefix) + *key_refusal_);
    if (url_refusal_)
        fail(std::string(chat_failure_prefix) + *url_refusal_);

    const std::string body = chat_request_body(model_, history);
    const std::vector<std::string> headers = {
        "Authorization: Bearer " + *key_,
        "Content-Type: application/json",
        "Accept: application/json",
    };
    const HttpTimeouts timeouts{options_.connect_timeout, options_.total_timeout};

    std::optional<std::string> text;
    std::string failure;
    run_with_retries(options_, stop, [&](std::chrono::milliseconds backoff) -> std::optional<std::chrono::milliseconds> {
        try {
            if (!connection_)
                throw TransportError(url_problem_, false);
            const HttpResponse response = connection_->post(headers, body, timeouts);
            // A service may quote the key: hidden before a message is cut,
            // or the cut could leave part of it.
            ChatReply reply = parse_chat_reply(response.status, hide_secret(response.reason, *key_),
                                               hide_secret(response.body, *key_));
            text = std::move(reply.text);
            if (text)
                return std::nullopt;
            if (reply.too_long)  // the key is hidden already; no retry helps as it is
                throw ConversationTooLong(reply.error);
            failure = std::move(reply.error);
            return retry_wait(options_, response, backoff);
        } catch (const TransportError& e) {
            failure = std::string(chat_failure_prefix) +
                      printable_line(hide_secret(e.what(), *key_), max_quoted_failure_bytes);
            return e.retryable ? std::optional(backoff) : std::nullopt;
        }
    });
    if (!text)
        fail(failure);
    return std::move(*text);
}

std::string ChatClient::complete_shortening(History& history, const StopSignal& stop)
{
    return ask_shortening(history, stop, [&](const History& shorter) { return complete(shorter, stop); });
}

}  // namespace chat
