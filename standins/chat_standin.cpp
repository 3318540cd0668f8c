#include "standins/chat_standin.h"

#include <set>

namespace standin {

using nlohmann::json;

std::vector<std::string> check_chat_request(const RecordedRequest& request, const std::string& key,
                                            const std::string& model, const std::string& path)
{
    std::vector<std::string> found;
    if (request.method != "POST")
        found.push_back("method is " + request.method + ", not POST");
    if (request.path != path)
        found.push_back("path is " + request.path + ", not " + path);
    if (request.header_count("Authorization") != 1 || request.header("Authorization") != "Bearer " + key)
        found.push_back("Authorization is not exactly \"Bearer \" and the key");
    const std::string type = request.header("Content-Type");
    if (type != "application/json" && !type.starts_with("application/json;"))
        found.push_back("Content-Type is \"" + type + "\", not application/json");

    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) {
        found.push_back("the body is not a JSON object");
        return found;
    }
    if (body.value("model", json()) != model)
        found.push_back("model is not " + model);
    const json messages = body.value("messages", json());
    if (!messages.is_array() || messages.empty()) {
        found.push_back("messages is not a non-empty array");
    } else {
        static const std::set<std::string> roles = {"system", "user", "assistant"};
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const json& m = messages[i];
            const bool role_ok = m.is_object() && m.contains("role") && m["role"].is_string() &&
                                 roles.contains(m["role"].get<std::string>());
            const bool content_ok = m.is_object() && m.contains("content") && m["content"].is_string();
            if (!role_ok || !content_ok)
                found.push_back("messages[" + std::to_string(i) + "] needs a known role and string content");
        }
    }
    if (body.value("max_tokens", json()) != 200)
        found.push_back("max_tokens is not 200");
    if (body.value("stream", json()) == true)
        found.push_back("stream is true");
    return found;
}

ChatStandin::ChatStandin(std::string key, std::optional<TlsFiles> tls, std::string path, std::string model)
    : ScriptedServer(ServiceRules{[key, model, path](const RecordedRequest& r) {
                                      return check_chat_request(r, key, model, path);
                                  },
                                  &ChatStandin::named, completion("Hello from the stand-in.")},
                     std::move(tls)),
      path_(std::move(path))
{
}

std::vector<json> ChatStandin::request_bodies() const
{
    std::vector<json> bodies;
    for (const auto& r : requests())
        bodies.push_back(json::parse(r.body, nullptr, false));
    return bodies;
}

ScriptedReply ChatStandin::completion(const std::string& content, const std::string& finish_reason)
{
    const json body = {
        {"id", "chatcmpl-standin"},
        {"object", "chat.completion"},
        {"created", 1700000000},
        {"model", chat_model},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", content}}},
           {"logprobs", nullptr},
           {"finish_reason", finish_reason}}}},
        {"usage",
         {{"queue_time", 0.02},
          {"prompt_tokens", 57},
          {"prompt_time", 0.003},
          {"completion_tokens", 12},
          {"completion_time", 0.04},
          {"total_tokens", 69},
          {"total_time", 0.043}}},
        {"system_fingerprint", "fp_standin"},
        {"x_groq", {{"id", "req_standin"}}},
    };
    ScriptedReply r;
    r.body = body.dump();
    return r;
}

ScriptedReply ChatStandin::error(int status, const std::string& message, const std::string& type,
                                 const std::string& code)
{
    json error = {{"message", message}, {"type", type}};
    if (!code.empty())
        error["code"] = code;
    ScriptedReply r;
    r.status = status;
    r.body = json{{"error", error}}.dump();
    return r;
}

ScriptedReply ChatStandin::invalid_key()
{
    return error(401, "Invalid API Key", "invalid_request_error", "invalid_api_key");
}

ScriptedReply ChatStandin::context_length_exceeded()
{
    ScriptedReply r = error(400, "Please reduce the length of the messages or completion.",
                            "invalid_request_error", "context_length_exceeded");
    json body = json::parse(r.body);
    body["error"]["param"] = "messages";
    r.body = body.dump();
    return r;
}

ScriptedReply ChatStandin::request_too_large()
{
    return error(413,
                 "Request too large for model `llama-3.3-70b-versatile` in organization `org_standin` service "
                 "tier `on_demand` on tokens per minute (TPM): Limit 12000, Requested 14137, please reduce "
                 "your message size and try again.",
                 "tokens", "rate_limit_exceeded");
}

void ChatStandin::refuse_above(std::size_t max_messages, ScriptedReply refusal, ScriptedReply answer)
{
    set_responder([max_messages, refusal = std::move(refusal), answer = std::move(answer)](const RecordedRequest& r) {
        // A request that breaks the rules never gets here: its messages are an array.
        const json body = json::parse(r.body, nullptr, false);
        return body.at("messages").size() > max_messages ? refusal : answer;
    });
}

ScriptedReply ChatStandin::rate_limited(int retry_after_s)
{
    ScriptedReply r = error(429,
                            "Rate limit reached for model `llama-3.3-70b-versatile` on tokens per minute (TPM). "
                            "Please try again in " + std::to_string(retry_after_s) + "s.",
                            "tokens", "rate_limit_exceeded");
    r.headers.emplace_back("retry-after", std::to_string(retry_after_s));
    return r;
}

ScriptedReply ChatStandin::server_error(int status)
{
    return error(status, "Internal Server Error", "internal_server_error");
}

std::optional<ScriptedReply> ChatStandin::named(const json& recipe)
{
    const std::string make = recipe.value("make", "");
    if (make == "ok")
        return completion(recipe.value("content", ""), recipe.value("finish_reason", "stop"));
    if (make == "error")
        return error(recipe.value("status", 400), recipe.value("message", ""), recipe.value("type", ""),
                     recipe.value("code", ""));
    if (make == "invalid_key")
        return invalid_key();
    if (make == "context_length_exceeded")
        return context_length_exceeded();
    if (make == "request_too_large")
        return request_too_large();
    if (make == "rate_limited")
        return rate_limited(recipe.value("retry_after_s", 1));
    if (make == "server_error")
        return server_error(recipe.value("status", 500));
    if (make == "stall")
        return stall();
    return std::nullopt;
}

}  // namespace standin
