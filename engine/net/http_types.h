#pragma once
// What every HTTP client of the program shares: the reply, the failure that
// means no complete reply came, the time limits, and the cap on a reply.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// A hostile server must not be able to exhaust memory: no transcript or chat
// reply comes near a mebibyte.
inline constexpr std::size_t max_http_reply_bytes = std::size_t{1} << 20;

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase, e.g. "Unauthorized"
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view lower_name) const
    {
        for (const auto& [name, value] : headers)
            if (name == lower_name)
                return value;
        return std::nullopt;
    }
};

// The request never got a complete answer: refused, unresolved, timed out,
// TLS failure, connection lost, or a reply over the size limit.
struct TransportError : std::runtime_error {
    TransportError(const std::string& message, bool retryable)
        : std::runtime_error(message), retryable(retryable) {}
    // True for failures a later attempt may not meet (connection, time-out).
    bool retryable;
};

struct HttpTimeouts {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
};

}  // namespace net
