#pragma once
// How a client tries a request again after a failure a later attempt may
// mend (a busy service: 429 or 5xx; for the chat also a lost connection):
// how often, and how long it waits in between. The chat and the
// transcription client share it.
#include "engine/base/stop_signal.h"
#include "engine/net/http_types.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace net {

struct RetryPolicy {
    int max_retries = 2;  // after the first attempt
    std::chrono::milliseconds first_backoff{500};  // doubled per retry done
    std::chrono::milliseconds max_backoff{8000};
    std::chrono::milliseconds max_retry_after{60000};  // longer: use the back-off
};

// The wait a Retry-After value asks for (seconds, fractions accepted), or
// nullopt when the caller should use its own back-off: an HTTP date, text
// that is no number, a negative number, or one over `limit`.
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value, std::chrono::milliseconds limit);

// The wait before another attempt after `response`, when its status asks
// for one (429 or 5xx): its Retry-After when that is a number of seconds up
// to `policy.max_retry_after`, else `backoff`. nullopt for any other status.
std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, const HttpResponse& response,
                                                    std::chrono::milliseconds backoff);

// One attempt: given the back-off its retry would wait (first_backoff
// doubled per retry done, at most max_backoff), it returns the wait it asks
// for before another attempt, or nullopt when it is done (an answer, or a
// failure no retry mends). It keeps its outcome itself.
using RetriedAttempt = std::function<std::optional<std::chrono::milliseconds>(std::chrono::milliseconds backoff)>;

// Runs `attempt`, and again after each wait it asks for, until it asks for
// none, `policy.max_retries` retries are done, or `stop` is set: a wait ends
// the moment it is, and no retry follows.
void run_with_retries(const RetryPolicy& policy, const base::StopSignal& stop, const RetriedAttempt& attempt);

}  // namespace net
