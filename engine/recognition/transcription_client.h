#pragma once
// The client of an OpenAI-compatible transcription service, "whisper" among
// the recognizers (by default the chat service's own, with the chat's key;
// its body and answer are in transcription_protocol.h). Like the free
// recognizer's client (google_recognizer.h): the connection is opened while
// the phrase is recorded, and a failure is said once on standard error while
// it lasts, the phrase going to the next recognizer or counting as silence.
#include "engine/base/settings.h"
#include "engine/base/stop_signal.h"
#include "engine/net/http_connection.h"
#include "engine/net/retry_policy.h"
#include "engine/recognition/failure_report.h"
#include "engine/recognition/recognizer_client.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace recognition {

// 429 and 5xx are retried as the chat retries them. A lost connection or a
// time-out is not: the phrase waits in a turn, and the next recognizer, if
// any, is asked instead.
struct TranscriptionClientOptions : net::RetryPolicy {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};  // per attempt
    FailureReport::Sink report;  // the once-only failure lines; empty: standard error
};

class TranscriptionClient final : public RecognizerClient {
public:
    // Keep one across turns: the failure report is once per instance until
    // the service answers again. A refused address or a missing
    // GROQ_API_KEY is said at once, and each phrase then fails without a
    // connection. So does each phrase when GROQ_API_KEY holds a control
    // character, but that is not said here: the program names the chat's
    // key once, with the chat.
    explicit TranscriptionClient(const base::Settings& settings, TranscriptionClientOptions options = {});

    // A failure's line starts "whisper recognition connection failed: " or
    // "whisper recognition request failed: ". `stop` cuts a wait before a
    // retry short (no retry is made then). The FLAC stream says its own
    // sample rate.
    Recognition recognize(const std::vector<unsigned char>& flac, int sample_rate_hz,
                          const base::StopSignal& stop) override;

    void preconnect() override;
    void disconnect() override;

    // Nullopt also for a refused key, which this client does not say.
    std::optional<std::string> failure() const override;
    bool can_request() const override { return !standing_failure_ && route_usable(route()); }

    const net::ProxyRoute* route() const override { return connection_ ? &connection_->route() : nullptr; }

private:
    // `line` made one line without the key, said unless a failure was said
    // since the last answer; returned either way.
    std::string report_once(const std::string& line);

    std::optional<std::string> key_;
    std::string model_;
    TranscriptionClientOptions options_;
    std::mutex mutex_;  // one request at a time
    std::unique_ptr<net::HttpConnection> connection_;
    // Why no request is ever made (a refused address, no key, a refused key).
    std::optional<std::string> standing_failure_;
    FailureReport report_;
};

}  // namespace recognition
