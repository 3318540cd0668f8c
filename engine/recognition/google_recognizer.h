#pragma once
// The free speech recognizer's client, "google" among the recognizers (its
// URL and reply parsing are in recognizer_reply.h): every failure is said
// once on standard error while the service cannot be reached, and the phrase
// goes to the next recognizer if there is one (recognizer_order.h), or
// counts as silence. Over the one HTTP connection every service uses
// (http_connection.h), opened while the phrase is still being recorded.
#include "engine/base/settings.h"
#include "engine/base/stop_signal.h"
#include "engine/net/http_connection.h"
#include "engine/recognition/failure_report.h"
#include "engine/recognition/recognizer_client.h"
#include "engine/recognition/recognizer_reply.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recognition {

struct GoogleRecognizerOptions {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
    // Where the once-only failure report goes: one line, no newline.
    std::function<void(std::string_view)> report;  // empty: standard error
};

class GoogleRecognizer final : public RecognizerClient {
public:
    // Keep one GoogleRecognizer across turns: the failure report is once per
    // instance until a request succeeds again.
    explicit GoogleRecognizer(const base::Settings& settings, GoogleRecognizerOptions options = {});

    // A failure's line starts "google recognition connection failed: " or
    // "google recognition request failed: ". One attempt per phrase, so
    // `stop` has no wait to cut short.
    Recognition recognize(const std::vector<unsigned char>& flac, int sample_rate_hz,
                          const base::StopSignal& stop) override;
    // The transcript alone: nullopt when nothing was heard or on any failure.
    std::optional<std::string> transcribe(const std::vector<unsigned char>& flac, int sample_rate);

    // The phrase being recorded finds TCP and TLS done.
    void preconnect() override;
    void disconnect() override;

    bool can_request() const override { return route_usable(route()); }
    const net::ProxyRoute* route() const override { return connection_ ? &connection_->route() : nullptr; }

    // As reported: an address or key refused is said when the client is
    // made, any other failure at the phrase it happens to.
    std::optional<std::string> failure() const override;

private:
    // `line` made one line without the key, said unless a failure was said
    // since the last answer; returned either way.
    std::string report_once(const std::string& line);

    std::string key_;
    GoogleRecognizerOptions options_;
    std::mutex mutex_;  // one request at a time
    std::unique_ptr<net::HttpConnection> connection_;  // none when the URL or the key is unusable
    std::optional<std::string> standing_failure_;       // why not, as said
    FailureReport report_;
};

}  // namespace recognition
