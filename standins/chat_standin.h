#pragma once
// A stand-in for the chat-completions service: checks each request against
// the service's rules and answers with scripted replies in its shapes.
#include "standins/scripted_server.h"

#include <string>
#include <vector>

namespace standin {

inline constexpr const char* chat_path = "/openai/v1/chat/completions";
inline constexpr const char* chat_model = "llama-3.3-70b-versatile";

// The violations of one chat request by a client holding `key`; `path` and
// `model` differ for a local server that speaks the same protocol.
std::vector<std::string> check_chat_request(const RecordedRequest& request, const std::string& key,
                                            const std::string& model = chat_model,
                                            const std::string& path = chat_path);

class ChatStandin : public ScriptedServer {
public:
    explicit ChatStandin(std::string key, std::optional<TlsFiles> tls = std::nullopt,
                         std::string path = chat_path, std::string model = chat_model);

    std::string url() const { return base_url() + path_; }
    // The JSON bodies of the requests recorded so far.
    std::vector<nlohmann::json> request_bodies() const;

    // 200 with a whole completion whose reply is `content`.
    static ScriptedReply completion(const std::string& content, const std::string& finish_reason = "stop");
    // `status` with the service's error object.
    static ScriptedReply error(int status, const std::string& message, const std::string& type,
                               const std::string& code = {});
    static ScriptedReply invalid_key();              // 401
    static ScriptedReply context_length_exceeded();  // 400
    static ScriptedReply request_too_large();        // 413, over the tokens per minute
    static ScriptedReply rate_limited(int retry_after_s);  // 429 with retry-after
    static ScriptedReply server_error(int status = 500);   // 500, 502, 503
    static ScriptedReply stall() { return ScriptedReply::stall(); }

    // A model that takes at most `max_messages` messages: from now on each
    // request that finds the queue empty is answered `refusal` when it holds
    // more, and `answer` when it does not. Called again, the new limit holds.
    void refuse_above(std::size_t max_messages, ScriptedReply refusal,
                      ScriptedReply answer = completion("Hello from the stand-in."));

    // The "make" builders of scripts: ok, error, invalid_key,
    // context_length_exceeded, request_too_large, rate_limited, server_error,
    // stall.
    static std::optional<ScriptedReply> named(const nlohmann::json& recipe);

private:
    std::string path_;
};

}  // namespace standin
