/*
 * Sends a phrase to the transcription service as a multipart form and turns the answer into heard,
 * nothing heard or failed. The constructor settles whether requests are possible at all and keeps
 * the reason in `standing_failure_`, which the other methods consult before touching the key or
 * the connection. recognize builds one body, posts it until an attempt is final, and only then
 * tells `report_`, whose state failure() reads back.
 */
#include "engine/recognition/transcription_client.h"

#include "engine/base/network_text.h"
#include "engine/base/random_ids.h"
#include "engine/net/cleartext_policy.h"
#include "engine/net/service_error.h"
#include "engine/recognition/transcription_protocol.h"

#include <algorithm>

namespace recognition {

using namespace base;
using namespace net;

namespace {

// Every failure line names the recognizer, for the fall-back says which one failed.
const std::string connection_failed = "whisper recognition connection failed: ";
const std::string request_failed = "whisper recognition request failed: ";

bool holds(std::span<const unsigned char> bytes, std::string_view text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// 40 characters, 128 of them random bits: one that occurs in the audio is
// all but impossible, and is drawn again.
std::string form_boundary_for(std::span<const unsigned char> flac, std::string_view model)
{
    std::string boundary;
    do
        boundary = "tavroai-" + new_uuid_hex();
    while (holds(flac, boundary) || model.find(boundary) != std::string_view::npos);
    return boundary;
}

}  // namespace

// `report_` is built from the member `options_`, not from the moved parameter; this works because
// `options_` is declared before it.
TranscriptionClient::TranscriptionClient(const Settings& settings, TranscriptionClientOptions options)
    : key_(settings.chat_key), model_(settings.transcribe_model),
      options_(std::move(options)), report_(options_.report)
{
    // Checked before a connection is made: on refusal `connection_` stays null, so route() gives
    // nullptr.
    if (const auto refusal = cleartext_refusal(settings.transcribe_url, transcribe_url_variable)) {
        standing_failure_ = report_once(connection_failed + *refusal);
        return;
    }
    try {
        connection_ = std::make_unique<HttpConnection>(settings.transcribe_url, settings.ca_file, settings.proxies);
    } catch (const std::invalid_argument& e) {
        standing_failure_ = report_once(connection_failed + e.what());
        return;
    }
    // The address is usable by now, so without a key the connection still exists and route() still
    // answers; only requests are barred.
    if (!key_)
        standing_failure_ = report_once(request_failed + "GROQ_API_KEY is not set");
    else if (const auto refusal = chat_key_refusal(settings))
        // Not said here: it is the chat's key, and the program names it once,
        // with the chat (services.h).
        standing_failure_ = connection_failed + *refusal;
}

void TranscriptionClient::preconnect()
{
    // This check also guards the pointer: `connection_` is null only when a standing failure is
    // set.
    if (!standing_failure_)
        connection_->preconnect(options_.connect_timeout);
}

void TranscriptionClient::disconnect()
{
    if (connection_)
        connection_->close();
}

std::optional<std::string> TranscriptionClient::failure() const
{
    return report_.said();  // never waits for a request under way
}

// The key is hidden before printable_line works on the line, since a key changed or cut short
// there would no longer match.
std::string TranscriptionClient::report_once(const std::string& line)
{
    // The line may quote the service, which may quote the key it refused.
    std::string said = printable_line(key_ ? hide_secret(line, *key_) : line, max_quoted_failure_bytes);
    report_.fail(said);
    return said;
}

Recognition TranscriptionClient::recognize(const std::vector<unsigned char>& flac, int, const StopSignal& stop)
{
    // Held through all attempts and the waits between them, so a second caller waits for the whole
    // exchange, not for one post.
    std::lock_guard lock(mutex_);
    // Past this check both `key_` and `connection_` are set, which the dereferences below rely on.
    if (standing_failure_)
        return Recognition::failed(*standing_failure_);  // said once, when the client was made
    // Drawn anew for each phrase, since it must not occur in this audio; the retries reuse it with
    // the same body.
    const std::string boundary = form_boundary_for(flac, model_);
    const std::string body = transcription_request_body(boundary, flac, model_);
    const std::vector<std::string> headers = {
        "Authorization: Bearer " + *key_,
        "Content-Type: multipart/form-data; boundary=" + boundary,
        "Accept: application/json",
    };
    const HttpTimeouts timeouts{options_.connect_timeout, options_.total_timeout};

    // Each attempt overwrites this and the last one counts: 503 and then 200 with text ends as
    // heard.
    Recognition outcome;
    // The callback returns how long to wait before the next attempt, or nullopt when the outcome
    // is final.
    run_with_retries(options_, stop, [&](std::chrono::milliseconds backoff) -> std::optional<std::chrono::milliseconds> {
        HttpResponse response;
        try {
            response = connection_->post(headers, body, timeouts);
        } catch (const TransportError& e) {
            outcome = Recognition::failed(connection_failed + e.what());
            return std::nullopt;
        }
        if (response.status >= 200 && response.status < 300) {
            TranscriptionReading reading = read_transcription_body(response.body);
            // A 2xx reply that cannot be read is final too: it is not asked for again, and the
            // phrase can go to the next recognizer.
            if (reading.kind == TranscriptionReading::Kind::malformed)
                outcome = Recognition::failed(request_failed + "the reply is not the transcription service's JSON");
            else if (reading.kind == TranscriptionReading::Kind::nothing_heard)
                outcome = Recognition::nothing_heard();
            else
                outcome = Recognition::heard(std::move(reading.text));
            return std::nullopt;
        }
        // The service's own message is preferred, then the HTTP reason. A 429 with no message and
        // the reason "Too Many Requests" gives "whisper recognition request failed: 429 Too Many
        // Requests"; with neither, the line ends at the number.
        std::string explanation = read_service_error(response.body).message;
        if (explanation.empty())
            explanation = response.reason;
        outcome = Recognition::failed(request_failed + std::to_string(response.status) +
                                      (explanation.empty() ? "" : " " + explanation));
        // The outcome is set before this, so it stands if no further attempt is made.
        return retry_wait(options_, response, backoff);
    });
    // Reported only after the last attempt, so a failure that a retry overcame is never said. The
    // text is replaced by the cleaned line, because the caller passes it on.
    if (outcome.outcome == Recognition::Outcome::failed)
        outcome.text = report_once(outcome.text);
    else
        report_.answered();  // a new failure is news again
    return outcome;
}

}  // namespace recognition
