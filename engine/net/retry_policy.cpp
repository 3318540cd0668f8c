#include "engine/net/retry_policy.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace net {

using namespace base;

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

std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, const HttpResponse& response,
                                                    std::chrono::milliseconds backoff)
{
    if (response.status != 429 && response.status < 500)
        return std::nullopt;
    if (const auto value = response.header("retry-after"))
        if (const auto asked = retry_after_wait(*value, policy.max_retry_after))
            return asked;
    return backoff;
}

void run_with_retries(const RetryPolicy& policy, const StopSignal& stop, const RetriedAttempt& attempt)
{
    for (int retries_done = 0;; ++retries_done) {
        // Shifted at most 20 times: the doubling cannot overflow, and the cap is long reached.
        const std::chrono::milliseconds backoff = std::min<std::chrono::milliseconds>(
            policy.first_backoff * (1L << std::min(retries_done, 20)), policy.max_backoff);
        const std::optional<std::chrono::milliseconds> wait = attempt(backoff);
        if (!wait || retries_done >= policy.max_retries || stop.wait_for(*wait))
            return;
    }
}

}  // namespace net
