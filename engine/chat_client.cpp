#include "engine/chat_client.h"

#include "engine/cleartext_policy.h"
#include "engine/network_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

using nlohmann::json;

namespace {

constexpr std::string_view failure_prefix = "chat request failed: ";
// A service message longer than this is cut: the console line stays readable
// and a hostile server cannot fill the console.
constexpr std::size_t max_message_bytes = 500;

// The service's own explanation in an error body, if it gives one.
std::string service_message(std::string_view body)
{
    const json j = json::parse(body, nullptr, false);
    if (!j.is_object())
        return {};
    const auto error = j.find("error");
    if (error == j.end())
        return {};
    if (error->is_string())
        return error->get<std::string>();
    if (error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string())
            return message->get<std::string>();
    }
    return {};
}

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

bool worth_retrying(long status)
{
    return status == 429 || status >= 500;
}

std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response,
                                                     std::chrono::milliseconds limit)
{
    const auto value = response.header("retry-after");
    if (!value)
        return std::nullopt;
    return retry_after_wait(*value, limit);
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value, std::chrono::milliseconds limit)
{
    double seconds = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || !(seconds >= 0))
        return std::nullopt;  // an HTTP date, or nonsense: use the back-off
    // Compared in seconds, before any conversion: inf or 1e300 fit no integer.
    if (!(seconds <= std::chrono::duration<double>(limit).count()))
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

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
            reply.error = std::string(failure_prefix) + "the reply is not JSON (or not UTF-8)";
        } else if (auto content = reply_content(j)) {
            reply.text = std::move(content);
        } else {
            reply.error = std::string(failure_prefix) + "the reply has no choices[0].message.content text";
        }
        return reply;
    }
    std::string explanation = service_message(body);
    if (explanation.empty())
        explanation = std::string(reason);
    reply.error = std::string(failure_prefix) + std::to_string(status);
    if (!explanation.empty())
        reply.error += " " + printable_line(explanation, max_message_bytes);
    return reply;
}

ChatClient::ChatClient(const Settings& settings, ChatClientOptions options)
    : key_(settings.chat_key), url_(settings.chat_url), model_(settings.chat_model),
      options_(options), url_refusal_(cleartext_refusal(url_, chat_url_variable)), http_(settings.ca_file)
{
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
        fail(std::string(failure_prefix) + "GROQ_API_KEY is not set");
    if (url_refusal_)
        fail(std::string(failure_prefix) + *url_refusal_);

    const std::string body = chat_request_body(model_, history);
    const std::vector<std::string> headers = {
        "Authorization: Bearer " + *key_,
        "Content-Type: application/json",
        "Accept: application/json",
    };
    const HttpTimeouts timeouts{options_.connect_timeout_ms, options_.total_timeout_ms};

    for (int retries_done = 0;; ++retries_done) {
        const std::chrono::milliseconds backoff = std::min<std::chrono::milliseconds>(
            options_.first_backoff_ms * (1L << std::min(retries_done, 20)), options_.max_backoff_ms);
        std::string failure;
        std::optional<std::chrono::milliseconds> wait;  // set when a retry may help
        try {
            const HttpResponse response = http_.post(url_, headers, body, timeouts);
            // A service may quote the key: hidden before a message is cut,
            // or the cut could leave part of it.
            ChatReply reply = parse_chat_reply(response.status, hide_secret(response.reason, *key_),
                                               hide_secret(response.body, *key_));
            if (reply.text)
                return std::move(*reply.text);
            failure = std::move(reply.error);
            if (worth_retrying(response.status))
                wait = retry_after(response, options_.max_retry_after_ms).value_or(backoff);
        } catch (const TransportError& e) {
            failure = std::string(failure_prefix) + printable_line(hide_secret(e.what(), *key_), max_message_bytes);
            if (e.retryable)
                wait = backoff;
        }
        if (!wait || retries_done >= options_.max_retries || stop.wait_for(*wait))
            fail(failure);
    }
}
