#pragma once
// The chat-completions client: sends the history and retries what a later
// attempt may fix (the request body and the reply are read in chat_reply.h).
// Straight to the service over a connection opened ahead of the request
// (http_connection.h: TCP and TLS are done while the phrase is recorded, so
// not even the first turn waits for them); through curl (http_client.h)
// when a proxy from the environment may carry the request, as curl reads
// proxies and the direct connection does not.
#include "engine/chat_reply.h"
#include "engine/history.h"
#include "engine/http_client.h"
#include "engine/http_connection.h"
#include "engine/retry_policy.h"
#include "engine/settings.h"
#include "engine/stop_signal.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Retried after a refused connection, a time-out, 429 or 5xx.
struct ChatClientOptions : RetryPolicy {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{60000};
};

class ChatClient {
public:
    explicit ChatClient(const Settings& settings, ChatClientOptions options = {});

    // The reply to the whole history. Throws std::runtime_error whose what()
    // is the one console line. `stop` cuts a wait before a retry short (no
    // retry is made then); the request in flight is always awaited. Calls
    // from several threads take turns.
    std::string complete(const History& history, const StopSignal& stop);

    // Opens the connection of the next request in the background when that
    // request would otherwise open its own (nothing is sent but the TLS
    // handshake); nothing when no request can be made (no key, a refused
    // address) or when curl takes it through a proxy. Returns at once.
    void preconnect();
    // Closes the chat's connection, kept from a reply or opened ahead (curl
    // keeps its own, through a proxy).
    void disconnect();

    // Why the address is not used (cleartext_policy.h); nullopt when it is.
    const std::optional<std::string>& url_refusal() const { return url_refusal_; }

private:
    [[noreturn]] void fail(const std::string& line) const;

    std::optional<std::string> key_;
    std::string url_;
    std::string model_;
    ChatClientOptions options_;
    std::optional<std::string> url_refusal_;
    std::mutex mutex_;
    // The one transport: straight to the service, or through curl. Neither
    // for a refused address.
    std::unique_ptr<HttpConnection> direct_;
    std::unique_ptr<HttpClient> through_curl_;
};
