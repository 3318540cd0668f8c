#pragma once
// A stand-in for an OpenAI-compatible transcription service
// (/audio/transcriptions): reads each request's multipart/form-data body
// strictly, checks the key, the model and the audio, and answers with
// scripted replies in the service's shapes.
#include "standins/scripted_server.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

inline constexpr const char* transcription_path = "/openai/v1/audio/transcriptions";
inline constexpr const char* transcription_model = "whisper-large-v3-turbo";

// One part of a multipart/form-data body as it arrived.
struct ReceivedFormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty: the part said none
    std::string content;
};

// The parts of `body` sent under `content_type` (whose boundary parameter
// delimits them), read strictly: no preamble or epilogue, CRLF everywhere,
// every part a form-data part with a name. Each departure is added to
// `problems`.
std::vector<ReceivedFormPart> read_form_parts(std::string_view content_type, std::string_view body,
                                              std::vector<std::string>& problems);

// Why `audio` is not a whole FLAC stream (decoded to its end with libFLAC,
// with at least one sample); nullopt when it is.
std::optional<std::string> flac_problem(std::string_view audio);

// The violations of one transcription request by a client holding `key`.
std::vector<std::string> check_transcription_request(const RecordedRequest& request, const std::string& key,
                                                     const std::string& model = transcription_model,
                                                     const std::string& path = transcription_path);

class TranscriptionStandin : public ScriptedServer {
public:
    explicit TranscriptionStandin(std::string key, std::optional<TlsFiles> tls = std::nullopt,
                                  std::string path = transcription_path, std::string model = transcription_model);

    std::string url() const { return base_url() + path_; }
    // The form parts of each request recorded so far.
    std::vector<std::vector<ReceivedFormPart>> request_parts() const;

    // 200 {"text": text, "x_groq": {...}}; the default reply is text("").
    static ScriptedReply text(const std::string& text);
    // `status` with the OpenAI-shaped error object.
    static ScriptedReply error(int status, const std::string& message, const std::string& type,
                               const std::string& code = {});
    static ScriptedReply invalid_key();                    // 401
    static ScriptedReply rate_limited(int retry_after_s);  // 429 with retry-after
    static ScriptedReply server_error(int status = 500);   // 500, 502, 503
    static ScriptedReply stall() { return ScriptedReply::stall(); }

    // The "make" builders of scripts: text (+"text"), error (+"status",
    // "message", "type", "code"), invalid_key, rate_limited
    // (+"retry_after_s"), server_error (+"status"), stall.
    static std::optional<ScriptedReply> named(const nlohmann::json& recipe);

private:
    std::string path_;
};

}  // namespace standin
