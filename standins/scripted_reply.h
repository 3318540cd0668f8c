#pragma once
// What a stand-in server answers and what it records, and their JSON forms
// for the `standin` command's control endpoints.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct ScriptedReply {
    enum class Action {
        answer,  // send status, headers and body
        stall,   // never answer; released when the server stops or is reset
        drop,    // send the headers and half the body, then close the connection
        endless, // send the body over and over until the client hangs up: with
                 // `declared_bytes`, under that Content-Length; without, chunked
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::string body;
    std::chrono::milliseconds delay_ms{0};  // wait this long before answering
    Action action = Action::answer;
    std::uint64_t declared_bytes = 0;  // endless: the Content-Length claimed (0: chunked)

    static ScriptedReply stall();
    static ScriptedReply drop(std::string body = std::string(200, 'x'));
    static ScriptedReply endless(std::uint64_t declared_bytes = 0, std::string body = std::string(64 * 1024, 'x'));
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    int connection = 0;  // the same number for requests on one connection
    // When the whole request had arrived, and when its reply was handed to
    // the server to send (unset while it waits): for benchmarks.
    std::chrono::steady_clock::time_point received_at{};
    std::optional<std::chrono::steady_clock::time_point> answered_at;

    // The first header of that name, whatever its case; empty if none.
    std::string header(const std::string& name) const;
    std::size_t header_count(const std::string& name) const;
};

// JSON of a reply as the control endpoint takes it (format: standin_main.cpp).
// Fields it does not name keep `base`'s values. Throws std::invalid_argument.
ScriptedReply reply_from_json(const nlohmann::json& j, ScriptedReply base = {});

nlohmann::json to_json(const RecordedRequest& request);

}  // namespace standin
