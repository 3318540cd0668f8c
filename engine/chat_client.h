#pragma once
// The chat-completions client: sends the history and retries what a later
// attempt may fix (the request body and the reply are read in chat_reply.h).
// HTTP by curl (http_client.h): it keeps the connection from turn to turn,
// tells the failures a retry may fix, and returns any reason phrase, where
// Beast refuses a status line holding control bytes and the turn would fail.
#include "engine/chat_reply.h"
#include "engine/history.h"
#include "engine/http_client.h"
#include "engine/settings.h"
#include "engine/stop_signal.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

struct ChatClientOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{60000};
    int max_retries = 2;
    std::chrono::milliseconds first_backoff{500};  // doubled per retry done
    std::chrono::milliseconds max_backoff{8000};
    std::chrono::milliseconds max_retry_after{60000};  // longer: use the back-off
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
    // request would otherwise open its own (http_client.h: TCP only,
    // nothing sent); nothing when no request can be made (no key, a refused
    // address). Returns at once.
    void preconnect();
    // Closes a connection opened ahead and not used.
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
    HttpClient http_;
};
