#include "app/services.h"

#include "engine/base/console.h"
#include "engine/base/network_text.h"
#include "engine/chat/chat_client.h"
#include "engine/recognition/listen.h"
#include "engine/recognition/recognizers.h"
#include "engine/speech.h"
#include "engine/voice/local_voice.h"

using namespace base;

namespace {

// Enough of a mistyped value to recognise it, however long it is.
constexpr std::size_t max_quoted_setting_bytes = 64;

// The recognizers TAVROAI_RECOGNIZER asks for; a name that is none is said
// here, at start-up, and the default is used.
std::vector<RecognizerName> recognizer_order_said(const std::string& value)
{
    if (std::optional<std::vector<RecognizerName>> order = recognizer_order_of(value))
        return std::move(*order);
    diagnostic_line(std::string("tavroai: ") + recognizer_variable + "=" +
                    printable_line(value, max_quoted_setting_bytes) +
                    " is ignored: its names are google and whisper, alone or in an order such as google,whisper; "
                    "google is used.");
    return {RecognizerName::google};
}

// The lines of the recognizers that failed on a phrase, as one status line.
std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += (all.empty() ? "" : "; ") + line;
    return all;
}

}  // namespace

// One client per service for the whole run: each keeps its connection open
// from one turn to the next, and conversations never take turns at once.
struct Services::Clients {
    Clients(const Settings& settings, const std::vector<RecognizerName>& order)
        : chat(settings), recognizers(settings, order), voice(voice::voice_settings(settings))
    {
    }

    chat::ChatClient chat;
    recognition::Recognizers recognizers;
    voice::VoiceClient voice;
    audio::Player player;
    voice::VoiceFile voice_file;  // "voice.mp3" in the working directory
    bool local_voice = false;  // TAVROAI_VOICE_FALLBACK=local
};

Services::Services(const Settings& settings)
    : clients_(std::make_unique<Clients>(settings, recognizer_order_said(settings.recognizer)))
{
    auto notice = [this](std::string text) {
        diagnostic_line("tavroai: " + text);
        notices_.push_back(std::move(text));
    };
    // The recognizers said their own as they were made, first.
    for (std::string& refused : clients_->recognizers.failures())
        notices_.push_back(std::move(refused));
    if (!settings.chat_key)
        notice(std::string(chat_key_variable) + " is not set; replies will fail until it is.");
    // Said once here; each use of a refused service then fails without a
    // connection. The chat's key is also the whisper recognizer's, which
    // leaves its refusal to this line.
    for (const auto* refusal : {&clients_->chat.key_refusal(), &clients_->chat.url_refusal(),
                                &clients_->voice.setting_refusal(), &clients_->voice.url_refusal()})
        if (*refusal)
            notice(**refusal);
    // A proxy that cannot be used, once whatever services it would carry.
    std::optional<std::string> proxy_refusal;
    std::vector<const net::ProxyRoute*> routes = clients_->recognizers.routes();
    routes.insert(routes.end(), {clients_->chat.route(), &clients_->voice.route()});
    for (const net::ProxyRoute* route : routes)
        if (route && route->way == net::ProxyRoute::Way::refused && route->refusal != proxy_refusal) {
            proxy_refusal = route->refusal;
            notice(route->refusal);
        }
    const std::optional<VoiceFallback> fallback = voice_fallback_of(settings.voice_fallback);
    if (!fallback)
        diagnostic_line(std::string("tavroai: ") + voice_fallback_variable + "=" +
                        printable_line(settings.voice_fallback, max_quoted_setting_bytes) +
                        " is ignored: its only value is local; a reply the online voice fails stays silent.");
    clients_->local_voice = fallback == VoiceFallback::local;
}

Services::~Services() = default;

// One conversation's turn as the program takes it, step by step, each the
// seam of the conversation worker's it fills. Every service's connection is
// opened while an earlier step still runs: the recognizers' and the chat's
// while the phrase is recorded (looked at each buffer, so one the server
// closed meanwhile is opened again), the voice's while the chat service
// writes the reply.
class Services::TurnSteps {
public:
    TurnSteps(Clients& clients, SharedState& state, TurnDisplay display)
        : clients_(clients), state_(state), display_(std::move(display))
    {
    }

    std::string listen(const StopSignal& stop)
    {
        return recognition::listen({
            .speaking = state_.speaking,
            .transcribe = [this, &stop](const std::vector<unsigned char>& flac,
                                        int rate) { return recognize(flac, rate, stop); },
            .print_line = console_line,
            .while_speaking =
                [this] {
                    clients_.recognizers.preconnect();
                    clients_.chat.preconnect();
                },
            .show_stage = [this, &stop](TurnStage reached) { display_.show_stage(reached, stop); },
            .microphone = state_.microphone.asked(),
        });
    }

    std::string ask_chat(chat::History& history, const StopSignal& stop)
    {
        if (!stop.is_set())  // no voice connection for a reply a stopped conversation will not speak
            clients_.voice.preconnect();
        try {
            return clients_.chat.complete_shortening(history, stop);
        } catch (...) {
            clients_.voice.disconnect();  // no reply to speak: the service hears goodbye now
            throw;
        }
    }

    void speak_reply(const std::string& reply, const StopSignal& stop)
    {
        SpeechOutput speech{state_,
                            [this](const voice::VoiceRequest& request) { return clients_.voice.synthesize(request); },
                            clients_.player, clients_.voice_file};
        if (clients_.local_voice) {
            speech.fallback = voice::local_voice_wav;  // loaded and started on its first use
            // The online voice's failure, said before the local voice speaks.
            speech.print_line = [this, &stop](std::string_view line) {
                console_line(line);
                display_.show_failure(std::string(line), stop);
            };
        }
        speak(speech, reply, stop);
    }

    void finish()
    {
        clients_.voice.disconnect();
        clients_.recognizers.disconnect();
        clients_.chat.disconnect();
    }

private:
    // The recognizers in their order. Standard error says each failure once;
    // the status line shows them at each phrase none of them answered.
    std::optional<std::string> recognize(const std::vector<unsigned char>& flac, int rate, const StopSignal& stop)
    {
        recognition::PhraseRecognition outcome = clients_.recognizers.recognize(flac, rate, stop);
        if (!outcome.answered && !outcome.failures.empty())
            display_.show_failure(joined(outcome.failures), stop);
        return outcome.text;
    }

    Clients& clients_;
    SharedState& state_;
    const TurnDisplay display_;
};

TurnServices Services::turn_services(SharedState& state, WorkerView& window)
{
    TurnServices wired;
    show_in(wired, window);
    auto steps = std::make_shared<TurnSteps>(*clients_, state, wired.display);
    wired.listen = [steps](const StopSignal& stop) { return steps->listen(stop); };
    wired.ask_chat = [steps](chat::History& history, const StopSignal& stop) {
        return steps->ask_chat(history, stop);
    };
    wired.speak_reply = [steps](const std::string& reply, const StopSignal& stop) {
        steps->speak_reply(reply, stop);
    };
    wired.finish = [steps] { steps->finish(); };
    wired.print_line = console_line;
    return wired;
}

void Services::remove_voice_file()
{
    clients_->voice_file.close();
}
