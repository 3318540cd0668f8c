/*
 * Sends a history to the chat service and returns the reply text, or throws a failure fit for the
 * console. The constructor settles what can be known without a request: the key, the refusals and
 * the connection. complete checks these first, then posts the body, lets parse_chat_reply judge
 * the answer and loops while a retry may help. complete_shortening wraps it for histories the
 * model finds too long.
 */
#include "engine/chat_client.h"

#include "engine/cleartext_policy.h"
#include "engine/network_text.h"

#include <algorithm>
#include <stdexcept>

namespace {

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

// Members initialise in the order the class declares them, so url_ must stay declared ahead of
// url_refusal_, which is computed from it.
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
        // A malformed address does not fail construction: connection_ stays null and the text is
        // kept for complete to report.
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
    // Held through every retry and the waits between them, so a second caller may wait for the
    // whole sequence.
    std::lock_guard lock(mutex_);
    // Has to come before the requests, which dereference key_ unchecked.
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

    for (int retries_done = 0;; ++retries_done) {
        // Doubles with each retry: a first back-off of 500 ms gives 500, 1000, 2000 and so on up
        // to max_backoff. Capping the exponent at 20 keeps the shift in range however many retries
        // are allowed.
        const std::chrono::milliseconds backoff = std::min<std::chrono::milliseconds>(
            options_.first_backoff * (1L << std::min(retries_done, 20)), options_.max_backoff);
        std::string failure;
        std::optional<std::chrono::milliseconds> wait;  // set when a retry may help
        try {
            // Not retryable, so wait stays empty and the address problem is reported without a
            // second attempt.
            if (!connection_)
                throw TransportError(url_problem_, false);
            const HttpResponse response = connection_->post(headers, body, timeouts);
            // A service may quote the key: hidden before a message is cut,
            // or the cut could leave part of it.
            ChatReply reply = parse_chat_reply(response.status, hide_secret(response.reason, *key_),
                                               hide_secret(response.body, *key_));
            if (reply.text)
                return std::move(*reply.text);
            // The handler below takes only TransportError, so this leaves the loop with its type
            // intact, which ask_shortening needs to recognise it.
            if (reply.too_long)  // the key is hidden already; no retry helps as it is
                throw ConversationTooLong(reply.error);
            failure = std::move(reply.error);
            if (worth_retrying(response.status))
                wait = retry_after(response, options_.max_retry_after).value_or(backoff);
        } catch (const TransportError& e) {
            failure = std::string(chat_failure_prefix) +
                      printable_line(hide_secret(e.what(), *key_), max_quoted_failure_bytes);
            if (e.retryable)
                wait = backoff;
        }
        // With max_retries at 3, passes 0 to 2 may wait and go round again and pass 3 fails, which
        // makes four requests at most. The wait comes last in the condition, so a final failure is
        // reported without delay.
        if (!wait || retries_done >= options_.max_retries || stop.wait_for(*wait))
            fail(failure);
    }
}

std::string ChatClient::complete_shortening(History& history, const StopSignal& stop)
{
    // The lock is taken anew inside each complete call; holding mutex_ here as well would
    // deadlock, as it is not recursive.
    return ask_shortening(history, stop, [&](const History& shorter) { return complete(shorter, stop); });
}
