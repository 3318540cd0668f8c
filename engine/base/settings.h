#pragma once
// The program's settings, all read from the environment at start-up.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The variables that name proxies (proxy_route.h), as set; empty: unset.
struct ProxyEnvironment {
    std::string https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY;
};
ProxyEnvironment proxy_environment();  // from the process's environment

struct Settings {
    std::optional<std::string> chat_key;  // GROQ_API_KEY; none means replies fail
    std::string chat_url;
    std::string chat_model;
    std::string speech_url;
    std::string speech_key;
    std::string recognizer;        // TAVROAI_RECOGNIZER as set (recognizer_order_of)
    std::string transcribe_url;    // the OpenAI-compatible transcription service,
    std::string transcribe_model;  // reached with chat_key
    std::string tts_url;
    std::string tts_token;
    std::string tts_version;
    std::string ca_file;  // SSL_CERT_FILE; empty: the system trust store
    std::string voice_fallback;  // TAVROAI_VOICE_FALLBACK as set; empty: unset
    // A piece of a device's name (audio_devices.h); empty: the default device.
    std::string microphone;  // TAVROAI_MICROPHONE
    std::string speaker;     // TAVROAI_SPEAKER
    ProxyEnvironment proxies;  // https_proxy and the rest; none in a Settings made by hand
};

// What speaks a reply whose online synthesis failed: nothing, or espeak-ng
// on this computer (local_voice.h).
enum class VoiceFallback { none, local };
inline constexpr const char* voice_fallback_variable = "TAVROAI_VOICE_FALLBACK";

// The fallback a value of TAVROAI_VOICE_FALLBACK asks for: none when unset or
// empty, local for exactly "local"; nullopt for any other value, which the
// program names at start-up and otherwise ignores.
std::optional<VoiceFallback> voice_fallback_of(std::string_view value);

// The speech recognizers a phrase can be sent to: the free speech service
// (google_recognizer.h) and an OpenAI-compatible transcription service
// (transcription_client.h).
enum class RecognizerName { google, whisper };
inline constexpr const char* recognizer_variable = "TAVROAI_RECOGNIZER";

// How TAVROAI_RECOGNIZER and the failure lines name a recognizer.
std::string_view name_of(RecognizerName recognizer);

// The recognizers a value of TAVROAI_RECOGNIZER names, in the order they are
// asked: names separated by commas, blanks around each ignored, an empty
// one skipped and a repeat kept at its first place (asking a service that
// just failed again for the same phrase mends nothing). Google alone when
// the value names none; nullopt when it holds a name that is no recognizer
// (names are lower case), which the program says at start-up before using
// the default.
std::optional<std::vector<RecognizerName>> recognizer_order_of(std::string_view value);

// The variables that hold the services' addresses, named in the lines that
// refuse one (cleartext_policy.h).
inline constexpr const char* chat_url_variable = "TAVROAI_CHAT_URL";
inline constexpr const char* speech_url_variable = "TAVROAI_SPEECH_URL";
inline constexpr const char* transcribe_url_variable = "TAVROAI_TRANSCRIBE_URL";
inline constexpr const char* tts_url_variable = "TAVROAI_TTS_URL";

// The variables whose values go into a request's headers or its target.
inline constexpr const char* chat_key_variable = "GROQ_API_KEY";
inline constexpr const char* speech_key_variable = "TAVROAI_SPEECH_KEY";
inline constexpr const char* tts_token_variable = "TAVROAI_TTS_TOKEN";
inline constexpr const char* tts_version_variable = "TAVROAI_TTS_VERSION";

// Why the key, token or version in `variable` cannot be sent: it holds a
// byte below 0x20 or DEL, which no key has and which in a header or a
// request target would end its line early and let the rest pass as lines of
// their own. The reason names the variable and the byte, never the value (a
// secret); nullopt when the value can be sent.
std::optional<std::string> control_character_refusal(std::string_view variable, std::string_view value);

// GROQ_API_KEY's refusal, for each client that sends the key; nullopt when
// it is unset or can be sent.
std::optional<std::string> chat_key_refusal(const Settings& settings);

Settings settings_from_environment();

}  // namespace base
