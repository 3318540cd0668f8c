/*
 * Judges speech recognition requests and builds the scripted answers to them. The constructor
 * hands the base server a check bound to the expected key, the builder that turns script recipes
 * into replies, and a reply without a transcript. The check gathers violations as text and goes on
 * after most of them, ending early only where the later comparisons need a value that could not be
 * read. The reply builders are static and keep no state, so they work without a running server.
 */
#include "standins/recognizer_standin.h"

#include <regex>

namespace standin {

using nlohmann::json;

std::optional<FlacStreamInfo> read_flac_stream_info(std::string_view body)
{
    // "fLaC", a 4-byte block header (type 0 = STREAMINFO, length 34), then
    // STREAMINFO, whose rate, channels and bit depth start at file byte 18.
    if (body.size() < 8 + 34 || !body.starts_with("fLaC"))
        return std::nullopt;
    // The inner cast matters: where char is signed, a byte such as 0xAC would otherwise widen to a
    // huge unsigned value and spoil the shifts.
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(body[i])); };
    // The top bit only marks the last metadata block, so it is masked off; a file whose sole
    // metadata block is STREAMINFO still passes.
    const unsigned block_type = byte_at(4) & 0x7F;
    const unsigned block_length = byte_at(5) << 16 | byte_at(6) << 8 | byte_at(7);
    if (block_type != 0 || block_length != 34)
        return std::nullopt;
    // The fields are packed without padding: 20 bits of rate, 3 of channels less one, 5 of depth
    // less one. Bytes 03 E8 00 F0 give 12288 + 3712 + 0 = 16000 Hz, 0 + 1 = 1 channel and 15 + 1 =
    // 16 bits.
    return FlacStreamInfo{
        byte_at(18) << 12 | byte_at(19) << 4 | byte_at(20) >> 4,
        ((byte_at(20) >> 1) & 7) + 1,
        (((byte_at(20) & 1) << 4) | byte_at(21) >> 4) + 1,
    };
}

std::vector<std::string> check_recognizer_request(const RecordedRequest& request, const std::string& key)
{
    // Stays empty when the request keeps to the rules.
    std::vector<std::string> found;
    if (request.method != "POST")
        found.push_back("method is " + request.method + ", not POST");
    if (request.path != recognizer_path)
        found.push_back("path is " + request.path + ", not " + recognizer_path);
    const std::pair<const char*, std::string> expected_query[] = {
        {"client", "chromium"}, {"lang", "en-US"}, {"key", key}, {"pFilter", "0"}};
    for (const auto& [name, value] : expected_query) {
        const auto [first, last] = request.query.equal_range(name);
        // The order of the tests matters: std::next may be taken only once the range is known to
        // hold an element. Parameters outside the table are ignored, and the message never shows
        // the expected key itself.
        if (first == last || std::next(first) != last || first->second != value)
            found.push_back(std::string("query parameter ") + name + " is not exactly once \"" +
                            (std::string(name) == "key" ? "the key" : value) + "\"");
    }

    // Has to match the whole header, so "audio/x-flac; rate=16000" yields 16000, while a leading
    // zero, a second space or a further parameter is refused.
    static const std::regex content_type(R"(audio/x-flac; rate=([1-9][0-9]*))");
    std::smatch match;
    const std::string type = request.header("Content-Type");
    if (!std::regex_match(type, match, content_type)) {
        found.push_back("Content-Type is \"" + type + "\", not \"audio/x-flac; rate=N\"");
        return found;
    }
    const unsigned rate = static_cast<unsigned>(std::stoul(match[1]));
    const auto info = read_flac_stream_info(request.body);
    if (!info) {
        found.push_back("the body is not FLAC starting with a STREAMINFO block");
        return found;
    }
    if (info->sample_rate_hz != rate)
        found.push_back("FLAC sample rate " + std::to_string(info->sample_rate_hz) +
                        " differs from the Content-Type's " + std::to_string(rate));
    if (info->channels != 1)
        found.push_back("FLAC has " + std::to_string(info->channels) + " channels, not 1");
    if (info->bits_per_sample != 16)
        found.push_back("FLAC has " + std::to_string(info->bits_per_sample) + " bits per sample, not 16");
    return found;
}

// The lambda holds its own copy of the key, so the check does not depend on the constructor's
// argument living on.
RecognizerStandin::RecognizerStandin(std::string key, std::optional<TlsFiles> tls)
    : ScriptedServer(ServiceRules{[key](const RecordedRequest& r) { return check_recognizer_request(r, key); },
                                  &RecognizerStandin::named, nothing_intelligible()},
                     std::move(tls))
{
}

namespace {

ScriptedReply with_body(int status, std::string content_type, std::string body)
{
    ScriptedReply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

constexpr const char* json_type = "application/json; charset=utf-8";

}  // namespace

ScriptedReply RecognizerStandin::transcript(const std::string& text)
{
    // The nested braces make "result" an array of one object with two alternatives. For "hello"
    // these are "hello" with a confidence and "hellos" without one, so a client that picks the
    // wrong entry shows it.
    const json result = {{"result",
                          {{{"alternative", {{{"transcript", text}, {"confidence", 0.9}}, {{"transcript", text + "s"}}}},
                            {"final", true}}}},
                         {"result_index", 0}};
    // The body is two JSON documents, one per line, so a client cannot parse it whole. dump()
    // escapes line breaks inside the text, which keeps the second document on one line.
    return with_body(200, json_type, "{\"result\":[]}\n" + result.dump() + "\n");
}

ScriptedReply RecognizerStandin::nothing_intelligible()
{
    return with_body(200, json_type, "{\"result\":[]}\n");
}

ScriptedReply RecognizerStandin::empty_body()
{
    return with_body(200, json_type, "");
}

ScriptedReply RecognizerStandin::empty_alternative()
{
    // Unlike nothing_intelligible, a final result does arrive here, but its alternatives have no
    // element 0 to take.
    return with_body(200, json_type,
                     "{\"result\":[]}\n{\"result\":[{\"alternative\":[],\"final\":true}],\"result_index\":0}\n");
}

ScriptedReply RecognizerStandin::html_error(int status)
{
    // Every status other than 403 reads "Bad Request".
    const std::string reason = status == 403 ? "Forbidden" : "Bad Request";
    return with_body(status, "text/html; charset=UTF-8",
                     "<html><head><title>Error " + std::to_string(status) + " (" + reason +
                         ")</title></head><body><p>Your client has issued a malformed or illegal "
                         "request.</p></body></html>");
}

ScriptedReply RecognizerStandin::not_json()
{
    // The status reports success, so a client can notice the trouble only from the Content-Type or
    // the body.
    return with_body(200, "text/html; charset=UTF-8",
                     "<html><body>Our systems have detected unusual traffic from your computer network."
                     "</body></html>");
}

std::optional<ScriptedReply> RecognizerStandin::named(const json& recipe)
{
    // A missing "make" reads as an empty string, matches no builder and ends in nullopt, as an
    // unknown name does.
    const std::string make = recipe.value("make", "");
    if (make == "transcript")
        return transcript(recipe.value("text", ""));
    if (make == "nothing_intelligible")
        return nothing_intelligible();
    if (make == "empty_body")
        return empty_body();
    if (make == "empty_alternative")
        return empty_alternative();
    if (make == "html_error")
        return html_error(recipe.value("status", 400));
    if (make == "not_json")
        return not_json();
    if (make == "stall")
        return stall();
    return std::nullopt;
}

}  // namespace standin
