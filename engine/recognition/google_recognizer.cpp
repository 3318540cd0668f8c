#include "engine/recognition/google_recognizer.h"

#include "engine/base/network_text.h"
#include "engine/net/cleartext_policy.h"

#include <memory>

namespace recognition {

using namespace base;
using namespace net;

namespace {

// Every failure line names the recognizer, for the fall-back says which one failed.
const std::string connection_failed = "google recognition connection failed: ";
const std::string request_failed = "google recognition request failed: ";

}  // namespace

GoogleRecognizer::GoogleRecognizer(const Settings& settings, GoogleRecognizerOptions options)
    : key_(settings.speech_key), options_(std::move(options)), report_(options_.report)
{
    const std::string url = recognizer_url(settings.speech_url, settings.speech_key);
    // Checked on the very URL the connection would use.
    std::optional<std::string> refusal = cleartext_refusal(url, speech_url_variable);
    if (!refusal)
        refusal = control_character_refusal(speech_key_variable, key_);
    if (!refusal) {
        try {
            connection_ = std::make_unique<HttpConnection>(url, settings.ca_file, settings.proxies);
        } catch (const std::invalid_argument& e) {
            refusal = e.what();
        }
    }
    // No connection is ever opened: said once now, each phrase then fails
    // without a word.
    if (refusal)
        standing_failure_ = report_once(connection_failed + *refusal);
}

void GoogleRecognizer::preconnect()
{
    if (connection_)
        connection_->preconnect(options_.connect_timeout);
}

void GoogleRecognizer::disconnect()
{
    if (connection_)
        connection_->close();
}

std::optional<std::string> GoogleRecognizer::failure() const
{
    return report_.said();  // never waits for a request under way
}

std::string GoogleRecognizer::report_once(const std::string& line)
{
    // The line may quote the server (its reason phrase) or the URL with the key.
    std::string said = printable_line(hide_secret(hide_key_parameters(line), key_), max_quoted_failure_bytes);
    report_.fail(said);
    return said;
}

Recognition GoogleRecognizer::recognize(const std::vector<unsigned char>& flac, int sample_rate_hz, const StopSignal&)
{
    std::lock_guard lock(mutex_);
    if (standing_failure_)
        return Recognition::failed(*standing_failure_);
    const std::vector<std::string> headers = {"Content-Type: audio/x-flac; rate=" + std::to_string(sample_rate_hz)};
    const std::string_view body(reinterpret_cast<const char*>(flac.data()), flac.size());
    HttpResponse response;
    try {
        response = connection_->post(headers, body, {options_.connect_timeout, options_.total_timeout});
    } catch (const TransportError& e) {
        return Recognition::failed(report_once(connection_failed + e.what()));
    }
    if (response.status < 200 || response.status >= 300) {
        std::string line = request_failed + std::to_string(response.status);
        if (!response.reason.empty())
            line += " " + response.reason;
        return Recognition::failed(report_once(line));
    }
    RecognizerReading reading = read_recognizer_body(response.body);
    if (reading.kind == RecognizerReading::Kind::malformed)
        return Recognition::failed(report_once(request_failed + "the reply is not the recognizer's JSON"));
    report_.answered();  // the service answers again: a new failure is news
    if (reading.kind == RecognizerReading::Kind::nothing_intelligible)
        return Recognition::nothing_heard();
    return Recognition::heard(std::move(reading.transcript));
}

std::optional<std::string> GoogleRecognizer::transcribe(const std::vector<unsigned char>& flac, int sample_rate)
{
    Recognition recognition = recognize(flac, sample_rate, StopSignal{});
    if (recognition.outcome != Recognition::Outcome::heard)
        return std::nullopt;
    return std::move(recognition.text);
}

}  // namespace recognition
