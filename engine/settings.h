#pragma once
// The program's settings, all read from the environment at start-up.
#include <optional>
#include <string>

struct Settings {
    std::optional<std::string> chat_key;  // GROQ_API_KEY; none means replies fail
    std::string chat_url;
    std::string chat_model;
    std::string speech_url;
    std::string speech_key;
    std::string tts_url;
    std::string tts_token;
    std::string tts_version;
    std::string ca_file;  // SSL_CERT_FILE; empty: the system trust store
};

// The variables that hold the services' addresses, named in the lines that
// refuse one (cleartext_policy.h).
inline constexpr const char* chat_url_variable = "TAVROAI_CHAT_URL";
inline constexpr const char* speech_url_variable = "TAVROAI_SPEECH_URL";
inline constexpr const char* tts_url_variable = "TAVROAI_TTS_URL";

Settings settings_from_environment();
