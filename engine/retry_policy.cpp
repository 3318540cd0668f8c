/*
 * Repeats an attempt until it returns no wait, the retries are used up or the stop signal ends a
 * wait. The loop hands each attempt its backoff, and retry_wait turns a response into the wait
 * such an attempt can return.
 */
#include "engine/retry_policy.h"

#include "engine/chat_reply.h"

#include <algorithm>

std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, const HttpResponse& response,
                                                    std::chrono::milliseconds backoff)
{
    if (response.status != 429 && response.status < 500)
        return std::nullopt;
    // A missing or unusable header falls through to the backoff.
    if (const auto value = response.header("retry-after"))
        if (const auto asked = retry_after_wait(*value, policy.max_retry_after))
            return asked;
    return backoff;
}

void run_with_retries(const RetryPolicy& policy, const StopSignal& stop, const RetriedAttempt& attempt)
{
    // With max_retries 2 the attempt runs at most three times, and the last is followed by no
    // wait.
    for (int retries_done = 0;; ++retries_done) {
        // Shifted at most 20 times: the doubling cannot overflow, and the cap is long reached.
        const std::chrono::milliseconds backoff = std::min<std::chrono::milliseconds>(
            policy.first_backoff * (1L << std::min(retries_done, 20)), policy.max_backoff);
        const std::optional<std::chrono::milliseconds> wait = attempt(backoff);
        if (!wait || retries_done >= policy.max_retries || stop.wait_for(*wait))
            return;
    }
}
