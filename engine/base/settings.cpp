#include "engine/base/settings.h"

#include "engine/base/network_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace base {

namespace {

std::string variable_value(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

Settings settings_from_environment()
{
    Settings s;
    if (const char* key = std::getenv(chat_key_variable); key && *key)
        s.chat_key = key;
    s.chat_url = env_or(chat_url_variable, "https://api.groq.com/openai/v1/chat/completions");
    s.chat_model = env_or("TAVROAI_CHAT_MODEL", "llama-3.3-70b-versatile");
    s.speech_url = env_or(speech_url_variable, "https://www.google.com/speech-api/v2/recognize");
    s.speech_key = env_or(speech_key_variable, "AIzaSyBOti4mM-6x9WDnZIjIeyEU21OpBXqWBgw");
    s.recognizer = env_or(recognizer_variable, "google");
    s.transcribe_url = env_or(transcribe_url_variable, "https://api.groq.com/openai/v1/audio/transcriptions");
    s.transcribe_model = env_or("TAVROAI_TRANSCRIBE_MODEL", "whisper-large-v3-turbo");
    s.tts_url = env_or(tts_url_variable,
                       "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
    s.tts_token = env_or(tts_token_variable, "6A5AA1D4EAFF4E9FB37E23D68491D6F4");
    s.tts_version = env_or(tts_version_variable, "1-143.0.3650.75");
    s.ca_file = env_or("SSL_CERT_FILE", "");
    s.voice_fallback = env_or(voice_fallback_variable, "");
    s.microphone = env_or("TAVROAI_MICROPHONE", "");
    s.speaker = env_or("TAVROAI_SPEAKER", "");
    s.proxies = proxy_environment();
    return s;
}

std::optional<VoiceFallback> voice_fallback_of(std::string_view value)
{
    if (value.empty())
        return VoiceFallback::none;
    if (value == "local")
        return VoiceFallback::local;
    return std::nullopt;
}

std::optional<std::string> control_character_refusal(std::string_view variable, std::string_view value)
{
    const auto control = std::find_if(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control == value.end())
        return std::nullopt;
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(*control)));
    return std::string(variable) + " is refused: it holds the control character " + byte +
           ", which would break the request it goes into; set it without control characters";
}

std::optional<std::string> chat_key_refusal(const Settings& settings)
{
    if (!settings.chat_key)
        return std::nullopt;
    return control_character_refusal(chat_key_variable, *settings.chat_key);
}

std::string_view name_of(RecognizerName recognizer)
{
    switch (recognizer) {
    case RecognizerName::google:
        return "google";
    case RecognizerName::whisper:
        return "whisper";
    }
    return "";
}

std::optional<std::vector<RecognizerName>> recognizer_order_of(std::string_view value)
{
    std::vector<RecognizerName> order;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view item = trim_blanks(value.substr(0, comma));
        if (!item.empty()) {
            std::optional<RecognizerName> named;
            for (const RecognizerName known : {RecognizerName::google, RecognizerName::whisper})
                if (item == name_of(known))
                    named = known;
            if (!named)
                return std::nullopt;
            if (std::find(order.begin(), order.end(), *named) == order.end())
                order.push_back(*named);
        }
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    if (order.empty())
        order.push_back(RecognizerName::google);
    return order;
}

ProxyEnvironment proxy_environment()
{
    return {variable_value("https_proxy"), variable_value("HTTPS_PROXY"), variable_value("all_proxy"),
            variable_value("ALL_PROXY"),   variable_value("no_proxy"),    variable_value("NO_PROXY")};
}

}  // namespace base
