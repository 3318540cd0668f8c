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

Settings settings_from_environment();
