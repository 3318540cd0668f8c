#include "app/services.h"

#include "engine/chat_client.h"
#include "engine/console.h"
#include "engine/listen.h"
#include "engine/local_voice.h"
#include "engine/network_text.h"
#include "engine/recognizer.h"
#include "engine/speech.h"

// One client per service for the whole run: each keeps its connection open
// from one turn to the next, and conversations never take turns at once.
struct Services::Clients {
    explicit Clients(const Settings& settings)
        : chat(settings), recognizer(settings), voice(voice_settings(settings))
    {
    }
    ChatClient chat;
    Recognizer recognizer;
    VoiceClient voice;
    Player player;
    VoiceFile voice_file;  // "voice.mp3" in the working directory
    bool local_voice = false;  // TAVROAI_VOICE_FALLBACK=local
};

namespace {

// Enough of a mistyped value to recognise it, however long it is.
constexpr std::size_t max_quoted_setting_bytes = 64;

}  // namespace

Services::Services(const Settings& settings) : clients_(std::make_unique<Clients>(settings))
{
    auto notice = [this](std::string text) {
        diagnostic_line("tavroai: " + text);
        notices_.push_back(std::move(text));
    };
    // The recognizer said its own as it was made, first.
    if (std::optional<std::string> refused = clients_->recognizer.failure())
        notices_.push_back(std::move(*refused));
    if (!settings.chat_key)
        notice(std::string(chat_key_variable) + " is not set; replies will fail until it is.");
    // Said once here; each use of a refused service then fails without a
    // connection.
    for (const auto* refusal : {&clients_->chat.key_refusal(), &clients_->chat.url_refusal(),
                                &clients_->voice.setting_refusal(), &clients_->voice.url_refusal()})
        if (*refusal)
            notice(**refusal);
    // A proxy that cannot be used, once whatever services it would carry.
    std::optional<std::string> proxy_refusal;
    for (const ProxyRoute* route : {clients_->recognizer.route(), clients_->chat.route(), &clients_->voice.route()})
        if (route && route->way == ProxyRoute::Way::refused && route->refusal != proxy_refusal) {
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

TurnServices Services::turn_services(SharedState& state, std::function<void(const Personality&)> set_mode_label,
                                     std::function<void(std::string)> show_text, StageReporter show_stage,
                                     FailureReporter show_failure)
{
    Clients& clients = *clients_;
    TurnServices wired;
    // Each service's connection is opened while an earlier step still runs:
    // the recognizer's and the chat's while the phrase is recorded (checked
    // at each buffer, so one the server closed meanwhile is opened again),
    // the voice's while the chat service writes the reply.
    wired.listen = [&state, &clients, show_stage, show_failure](const StopSignal& stop) {
        // A stopped conversation's last turn shows nothing more.
        auto stage = [&](TurnStage reached) {
            if (show_stage && !stop.is_set())
                show_stage(reached);
        };
        return listen(
            state.speaking,
            [&](const std::vector<unsigned char>& flac, int rate) {
                std::optional<std::string> text = clients.recognizer.transcribe(flac, rate);
                // Standard error says it once; the user hears nothing each time.
                if (!text && show_failure && !stop.is_set())
                    if (std::optional<std::string> failure = clients.recognizer.failure())
                        show_failure(std::move(*failure));
                return text;
            },
            console_line,
            [&clients] {
                clients.recognizer.preconnect();
                clients.chat.preconnect();
            },
            stage, state.microphone.asked());
    };
    wired.chat = [&clients](History& history, const StopSignal& stop) {
        if (!stop.is_set())  // a stopped conversation speaks no more
            clients.voice.preconnect();
        try {
            return clients.chat.complete_shortening(history, stop);
        } catch (...) {
            clients.voice.disconnect();  // no reply to speak: the service hears goodbye now
            throw;
        }
    };
    SpeechOutput speech{state,
                        [&clients](const VoiceRequest& request) { return clients.voice.synthesize(request); },
                        clients.player, clients.voice_file};
    if (clients.local_voice) {
        speech.fallback = local_voice_wav;  // loaded and started on its first use
        // The online voice's failure, said before the local voice speaks.
        speech.print_line = [show_failure](std::string_view line) {
            console_line(line);
            if (show_failure)
                show_failure(std::string(line));
        };
    }
    wired.speak = [speech](const std::string& reply, const StopSignal& stop) { speak(speech, reply, stop); };
    wired.set_mode_label = std::move(set_mode_label);
    wired.show_text = std::move(show_text);
    wired.print_line = console_line;
    wired.show_stage = std::move(show_stage);
    wired.show_failure = std::move(show_failure);
    wired.finish = [&clients] {
        clients.voice.disconnect();
        clients.recognizer.disconnect();
        clients.chat.disconnect();
    };
    return wired;
}

void Services::remove_voice_file()
{
    clients_->voice_file.close();
}

TurnServices Services::turn_services(SharedState& state, WorkerView& window)
{
    return turn_services(
        state, [&window](const Personality& personality) { window.set_mode_label_and_wait(personality); },
        [&window](std::string output) { window.post_show_text(std::move(output)); },
        [&window](TurnStage stage) { window.post_stage(stage); },
        [&window](std::string failure) { window.post_failure(std::move(failure)); });
}
