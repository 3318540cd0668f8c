/*
 * Builds the request URL and reads the reply, a body of one JSON object per line, as a transcript,
 * silence or malformed. read_recognizer_body cuts the body into lines and has result_array check
 * each; the first non-empty `result` goes to first_transcript, and later lines are not parsed.
 * pick_transcript folds silence and malformed into one nullopt.
 */
#include "engine/recognition/recognizer_reply.h"

#include "engine/base/network_text.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace recognition {

using namespace base;

using nlohmann::json;

namespace {

// One body line: nullopt when it is not JSON or has no `result` array.
std::optional<json> result_array(std::string_view line)
{
    // With `false` bad JSON throws nothing: it gives a discarded value, which is no object and
    // fails the next check.
    json j = json::parse(line, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    const auto result = j.find("result");
    if (result == j.end() || !result->is_array())
        return std::nullopt;
    return std::move(*result);
}

RecognizerReading first_transcript(const json& result)
{
    // Past this point an unexpected shape counts as nothing intelligible, not as malformed.
    const RecognizerReading nothing{RecognizerReading::Kind::nothing_intelligible, {}};
    // front() needs a non-empty array; the caller has checked that.
    const json& best = result.front();
    if (!best.is_object())
        return nothing;
    const auto alternatives = best.find("alternative");
    if (alternatives == best.end() || !alternatives->is_array() || alternatives->empty())
        return nothing;
    const json& first = alternatives->front();
    if (!first.is_object())
        return nothing;
    const auto transcript = first.find("transcript");
    if (transcript == first.end() || !transcript->is_string())
        return nothing;
    return {RecognizerReading::Kind::transcript, transcript->get<std::string>()};
}

}  // namespace

std::string recognizer_url(std::string_view base, std::string_view key)
{
    std::string url(base);
    url += base.find('?') == std::string_view::npos ? '?' : '&';
    url += "client=chromium&lang=en-US&key=" + url_encoded(key) + "&pFilter=0";
    return url;
}

RecognizerReading read_recognizer_body(std::string_view body)
{
    while (!body.empty()) {
        const auto end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        // A last line without '\n' must empty the body here: npos + 1 wraps to 0, and substr(0)
        // would give the same line for ever.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (trim_blanks(line).empty())
            continue;
        const auto result = result_array(line);
        if (!result)
            return {RecognizerReading::Kind::malformed, {}};
        // An empty `result` is passed over: `{"result":[]}` followed by a line with a transcript
        // gives that transcript, and empty ones alone give nothing intelligible.
        if (!result->empty())
            return first_transcript(*result);  // the first non-empty result decides
    }
    return {RecognizerReading::Kind::nothing_intelligible, {}};
}

std::optional<std::string> pick_transcript(std::string_view body)
{
    RecognizerReading reading = read_recognizer_body(body);
    if (reading.kind != RecognizerReading::Kind::transcript)
        return std::nullopt;
    return std::move(reading.transcript);
}

}  // namespace recognition
