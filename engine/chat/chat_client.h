#pragma once
// The chat-completions client: sends the history, retries what a later
// attempt may fix and shortens a history too long for the model (the request
// body and the reply are read in chat_reply.h). Over a connection opened
// ahead of the request (http_connection.h: TCP and TLS, through the user's
// proxy when one is set, are done while the phrase is recorded, so not even
// the first turn waits for them).
#include "engine/base/settings.h"
#include "engine/base/stop_signal.h"
#include "engine/chat/chat_reply.h"
#include "engine/chat/history.h"
#include "engine/chat/history_shortening.h"
#include "engine/net/http_connection.h"
#include "engine/net/retry_policy.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace chat {

// Retried after a refused connection, a time-out, 429 or 5xx.
struct ChatClientOptions : net::RetryPolicy {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{60000};
};

class ChatClient {
public:
    explicit ChatClient(const base::Settings& settings, ChatClientOptions options = {});

    // The reply to the whole history. Throws std::runtime_error whose what()
    // is the one console line (ConversationTooLong when the service says the
    // history is too long for the model). `stop` cuts a wait before a retry
    // short (no retry is made then); the request in flight is always
    // awaited. Calls from several threads take turns.
    std::string complete(const History& history, const base::StopSignal& stop);
    // The same, leaving out the oldest messages of `history` while the
    // service says it is too long (history_shortening.h); what went stays
    // out. These requests do not count among the retries.
    std::string complete_shortening(History& history, const base::StopSignal& stop);

    // Opens the connection of the next request in the background when that
    // request would otherwise open its own (nothing is sent but the TLS
    // handshake); nothing when no request can be made (no key, a refused
    // key, address or proxy). Returns at once.
    void preconnect();
    // Closes the chat's connection, kept from a reply or opened ahead.
    void disconnect();

    // The way to the service (proxy_route.h); nullptr for a refused address.
    const net::ProxyRoute* route() const { return connection_ ? &connection_->route() : nullptr; }

    // Why the address is not used (cleartext_policy.h); nullopt when it is.
    const std::optional<std::string>& url_refusal() const { return url_refusal_; }
    // Why the key is never sent (chat_key_refusal); nullopt when it is.
    const std::optional<std::string>& key_refusal() const { return key_refusal_; }

private:
    [[noreturn]] void fail(const std::string& line) const;

    std::optional<std::string> key_;
    std::string url_;
    std::string model_;
    ChatClientOptions options_;
    std::optional<std::string> url_refusal_;
    std::optional<std::string> key_refusal_;
    std::mutex mutex_;
    // None for a refused address, or one the connection cannot use.
    std::unique_ptr<net::HttpConnection> connection_;
    std::string url_problem_;
};

}  // namespace chat
