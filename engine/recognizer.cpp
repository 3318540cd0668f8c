/*
 * Turns each FLAC phrase into text over one connection kept between phrases. The constructor
 * decides whether that connection may exist; if not, url_problem_ keeps the reason and transcribe
 * fails through the same path as a transport error. Silence and failure both come back as nullopt,
 * and failure_ tells them apart. It also mutes repeats: once set, nothing more is reported until a
 * well-formed answer clears it.
 */
#include "engine/recognizer.h"

#include "engine/cleartext_policy.h"
#include "engine/console.h"
#include "engine/network_text.h"

#include <memory>

Recognizer::Recognizer(const Settings& settings, RecognizerOptions options)
    : url_(recognizer_url(settings.speech_url, settings.speech_key)), key_(settings.speech_key),
      options_(std::move(options)),
      // Checked on the very URL the connection would use.
      url_refusal_(cleartext_refusal(url_, speech_url_variable))
{
    std::optional<std::string> refusal = url_refusal_;
    if (!refusal)
        refusal = control_character_refusal(speech_key_variable, key_);
    if (refusal) {
        // No connection is ever opened: said once now, each phrase then
        // counts as silence without a word.
        url_problem_ = *refusal;
        report_once("recognition connection failed: " + url_problem_);
        return;
    }
    try {
        connection_ = std::make_unique<HttpConnection>(url_, settings.ca_file, settings.proxies);
    } catch (const std::invalid_argument& e) {
        // Only stored, unlike a refusal: the first transcribe throws this text as a TransportError
        // and reports it then.
        url_problem_ = e.what();
    }
}

void Recognizer::preconnect()
{
    if (connection_)
        connection_->preconnect(options_.connect_timeout);
}

void Recognizer::disconnect()
{
    if (connection_)
        connection_->close();
}

std::optional<std::string> Recognizer::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

// Secrets are hidden before the line is shortened, since a key cut in half would no longer match
// and its start would show. Calls from transcribe run with mutex_ held, the report callback
// included.
void Recognizer::report_once(const std::string& line)
{
    if (failure_)
        return;
    // The line may quote the server (its reason phrase) or the URL with the key.
    failure_ = printable_line(hide_secret(hide_key_parameters(line), key_), max_quoted_failure_bytes);
    if (options_.report)
        options_.report(*failure_);
    else
        diagnostic_line("tavroai: " + *failure_);
}

std::optional<std::string> Recognizer::transcribe(const std::vector<unsigned char>& flac, int sample_rate)
{
    std::lock_guard lock(mutex_);
    const std::vector<std::string> headers = {"Content-Type: audio/x-flac; rate=" + std::to_string(sample_rate)};
    // A view, not a copy: `flac` must stay unchanged until post returns.
    const std::string_view body(reinterpret_cast<const char*>(flac.data()), flac.size());
    HttpResponse response;
    try {
        if (!connection_)
            throw TransportError(url_problem_, false);
        response = connection_->post(headers, body, {options_.connect_timeout, options_.total_timeout});
    } catch (const TransportError& e) {
        report_once(std::string("recognition connection failed: ") + e.what());
        return std::nullopt;
    }
    // Redirects count as failures too: a 302 is reported, not followed here.
    if (response.status < 200 || response.status >= 300) {
        std::string line = "recognition request failed: " + std::to_string(response.status);
        if (!response.reason.empty())
            line += " " + response.reason;
        report_once(line);
        return std::nullopt;
    }
    RecognizerReading reading = read_recognizer_body(response.body);
    if (reading.kind == RecognizerReading::Kind::malformed) {
        report_once("recognition request failed: the reply is not the recognizer's JSON");
        return std::nullopt;
    }
    // Reached by unintelligible speech too, but not by a malformed reply: statuses 503, 503, 200,
    // 503 give two reports, the last because the 200 cleared the first.
    failure_.reset();  // the service answers again: a new failure is news
    if (reading.kind == RecognizerReading::Kind::nothing_intelligible)
        return std::nullopt;
    return std::move(reading.transcript);
}
