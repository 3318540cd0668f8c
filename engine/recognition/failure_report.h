#pragma once
// A service's failure said once while it lasts: the first failure after an
// answer is news, the same service failing again before it answers is not.
// The recognizers report so, on standard error, because each of their
// failures only makes a phrase count as silence. It guards itself, apart
// from its client's requests, so what was said is read without waiting for
// one under way.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace recognition {

class FailureReport {
public:
    // Where a line goes, without newline; empty: standard error, after "tavroai: ".
    using Sink = std::function<void(std::string_view)>;
    explicit FailureReport(Sink sink) : sink_(std::move(sink)) {}

    // Says `line` (already fit for one line, with no secret in it) unless a
    // failure was said since the last answer.
    void fail(const std::string& line);
    // The service answered: its next failure is news again.
    void answered();
    // The line said, until the service answers again.
    std::optional<std::string> said() const;

private:
    Sink sink_;
    mutable std::mutex mutex_;  // held for a moment, never across a request
    std::optional<std::string> said_;
};

}  // namespace recognition
