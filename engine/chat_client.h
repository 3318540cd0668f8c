#pragma once
// The chat-completions client: the request body and the reply parsing as
// pure functions, and a client that sends the history and retries what a
// later attempt may fix.
#include "engine/history.h"
#include "engine/http_client.h"
#include "engine/settings.h"
#include "engine/stop_signal.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// {"model":..., "messages":[{"role":..,"content":..},...], "max_tokens":200}
std::string chat_request_body(std::string_view model, const History& history);

// What one chat reply says: the reply text, or the one console line that
// reports the failure ("chat request failed: ...").
struct ChatReply {
    std::optional<std::string> text;
    std::string error;
};

ChatReply parse_chat_reply(long status, std::string_view reason, std::string_view body);

// The wait a Retry-After value asks for (seconds, fractions accepted), or
// nullopt when the caller should use its own back-off: an HTTP date, text
// that is no number, a negative number, or one over `limit`.
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value, std::chrono::milliseconds limit);

struct ChatClientOptions {
    std::chrono::milliseconds connect_timeout_ms{5000};
    std::chrono::milliseconds total_timeout_ms{60000};
    int max_retries = 2;
    std::chrono::milliseconds first_backoff_ms{500};  // doubled per retry done
    std::chrono::milliseconds max_backoff_ms{8000};
    std::chrono::milliseconds max_retry_after_ms{60000};  // longer: use the back-off
};

class ChatClient {
public:
    explicit ChatClient(const Settings& settings, ChatClientOptions options = {});

    // The reply to the whole history. Throws std::runtime_error whose what()
    // is the one console line. `stop` cuts a wait before a retry short (no
    // retry is made then); the request in flight is always awaited. Calls
    // from several threads take turns.
    std::string complete(const History& history, const StopSignal& stop);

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
