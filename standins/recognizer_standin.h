#pragma once
// A stand-in for the speech recognizer: checks the query, the Content-Type
// and the FLAC header of each request and answers with scripted replies.
#include "standins/scripted_server.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

inline constexpr const char* recognizer_path = "/speech-api/v2/recognize";

// What a FLAC file's STREAMINFO says, or nullopt when `body` does not start
// with "fLaC" and a STREAMINFO block.
struct FlacStreamInfo {
    unsigned sample_rate_hz;
    unsigned channels;
    unsigned bits_per_sample;
};
std::optional<FlacStreamInfo> read_flac_stream_info(std::string_view body);

// The violations of one recognition request by a client holding `key`.
std::vector<std::string> check_recognizer_request(const RecordedRequest& request, const std::string& key);

class RecognizerStandin : public ScriptedServer {
public:
    explicit RecognizerStandin(std::string key, std::optional<TlsFiles> tls = std::nullopt);

    // The base URL a client appends its query to.
    std::string url() const { return base_url() + recognizer_path; }

    // 200: an empty result line, then one with `text` as the best alternative.
    static ScriptedReply transcript(const std::string& text);
    static ScriptedReply nothing_intelligible();  // 200, {"result":[]} only
    static ScriptedReply empty_body();            // 200, no body
    static ScriptedReply empty_alternative();     // 200, a result whose alternatives are empty
    static ScriptedReply html_error(int status);  // 400 or 403 with an HTML page
    static ScriptedReply not_json();              // 200 with an HTML page
    static ScriptedReply stall() { return ScriptedReply::stall(); }

    // The "make" builders of scripts: transcript, nothing_intelligible,
    // empty_body, empty_alternative, html_error, not_json, stall.
    static std::optional<ScriptedReply> named(const nlohmann::json& recipe);
};

}  // namespace standin
