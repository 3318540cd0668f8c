// The program's wiring of the real clients into a conversation, heard through
// SDL's disk driver and answered by local TLS stand-ins behind relays that
// show when each connection opened and closed.
#include "app/services.h"
#include "engine/audio/player.h"
#include "engine/base/turn_marks.h"
#include "engine/chat/chat_client.h"
#include "engine/recognition/google_recognizer.h"
#include "engine/recognition/recognizers.h"
#include "engine/recognition/transcription_client.h"
#include "engine/voice/voice_client.h"
#include "standins/chat_standin.h"
#include "standins/delay_proxy.h"
#include "standins/fixtures.h"
#include "standins/recognizer_standin.h"
#include "standins/transcription_standin.h"
#include "tests/stalling_resolver.h"
#include "tests/voice_test_support.h"
#include "tests/wait_until.h"

#include <SDL_mixer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace base;
using namespace net;
using namespace audio;
using namespace recognition;
using namespace chat;
using namespace voice;

using namespace standin;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string chat_key = "gsk_services_test";
const std::string speech_key = "services_test_key";

std::atomic<Clock::rep> phrase_end_at{0};
void on_mark(TurnMark mark)
{
    if (mark == TurnMark::phrase_end)
        phrase_end_at = Clock::now().time_since_epoch().count();
}

template <class Predicate>
bool eventually(Predicate done)
{
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The window's status line as a turn tells it, kept in `kept`: each failure's
// text and, unless failures only are asked, "stage N" for each stage.
class StatusLineKept : public NoView {
public:
    enum Kept { stages_and_failures, failures_only };
    explicit StatusLineKept(std::vector<std::string>& kept, Kept what = stages_and_failures)
        : kept_(kept), what_(what)
    {
    }
    void post_stage(TurnStage stage) override
    {
        if (what_ == stages_and_failures)
            kept_.push_back("stage " + std::to_string(static_cast<int>(stage)));
    }
    void post_failure(std::string text) override { kept_.push_back(std::move(text)); }

private:
    std::vector<std::string>& kept_;
    const Kept what_;
};

void run(const std::string& command)
{
    if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// The stand-ins behind their relays, the microphone, and the settings that
// point the program's clients at them.
class ServicesWiring : public ::testing::Test {
protected:
    // The microphone says `phrases` once each, with room to calibrate before
    // and the pause that ends a phrase after each.
    void SetUp() override
    {
        const std::string d = dir.path().string();
        const std::string raw = "-r 16000 -c 1 -b 16 -e signed-integer";
        run("cd '" + d + "' && espeak-ng -w phrase.wav 'hello there' && sox phrase.wav " + raw +
            " -t raw phrase.raw vol 0.8 && sox -n " + raw + " -t raw pre.raw synth 1.2 whitenoise vol 0.003 && sox -n " +
            raw + " -t raw post.raw synth 3 whitenoise vol 0.003 && cat pre.raw phrase.raw post.raw phrase.raw post.raw > mic.raw");
        recognizer.start();
        recognizer.set_default_reply(RecognizerStandin::transcript("hello there"));
        chat.start();
        chat.set_default_reply(ChatStandin::completion("Hi."));
        transcription.start();
        transcription.set_default_reply(TranscriptionStandin::text(" hello there "));
        recognizer_relay_.emplace(static_cast<std::uint16_t>(recognizer.port()), 0ms);
        transcription_relay_.emplace(static_cast<std::uint16_t>(transcription.port()), 0ms);
        chat_relay_.emplace(static_cast<std::uint16_t>(chat.port()), 0ms);
        voice_relay_.emplace(voice.port(), 0ms);

        // The microphone paced like a device, so the phrase takes its real time.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", (dir / "mic.raw").c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        unsetenv("SDL_DISKAUDIODELAY");
        ASSERT_NO_THROW(open_audio_output());
        previous_dir = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());  // the voice file goes here
        set_turn_mark_recorder(on_mark);

        settings.chat_key = chat_key;
        settings.chat_url = "https://127.0.0.1:" + std::to_string(chat_relay().port()) + chat_path;
        settings.chat_model = chat_model;
        settings.speech_url = "https://127.0.0.1:" + std::to_string(recognizer_relay().port()) + recognizer_path;
        settings.speech_key = speech_key;
        settings.transcribe_url =
            "https://127.0.0.1:" + std::to_string(transcription_relay().port()) + transcription_path;
        settings.transcribe_model = transcription_model;
        settings.tts_url =
            "wss://127.0.0.1:" + std::to_string(voice_relay().port()) + "/consumer/speech/synthesize/readaloud/edge/v1";
        settings.tts_token = standin::voice_trusted_token;
        settings.tts_version = "1-143.0.3650.75";
        settings.ca_file = certificates.ca_file;
    }

    void TearDown() override
    {
        set_turn_mark_recorder(nullptr);
        std::filesystem::current_path(previous_dir);
    }

    // Has the conversation of `s` end once its first reply is spoken, or after
    // three turns that heard nothing; its console lines go to `lines`.
    static void end_after_first_reply(TurnServices& s, StopSignal& stop, std::vector<std::string>& lines)
    {
        auto speak_call = s.speak_reply;
        s.speak_reply = [speak_call, &stop](const std::string& reply, const StopSignal& st) {
            speak_call(reply, st);
            stop.set();
        };
        s.print_line = [&lines](std::string_view line) { lines.emplace_back(line); };
        auto listen_call = s.listen;
        s.listen = [listen_call, &stop, listens = 0](const StopSignal& st) mutable {
            if (++listens > 3)
                stop.set();  // the phrase was not heard: end, and fail below
            return listen_call(st);
        };
    }

    standin::DelayProxy& recognizer_relay() { return *recognizer_relay_; }
    standin::DelayProxy& transcription_relay() { return *transcription_relay_; }
    standin::DelayProxy& chat_relay() { return *chat_relay_; }
    standin::DelayProxy& voice_relay() { return *voice_relay_; }

    // True once every connection through `relay` has closed.
    static bool all_closed(const standin::DelayProxy& relay)
    {
        return eventually([&] {
            for (const auto& c : relay.connections())
                if (!c.closed)
                    return false;
            return true;
        });
    }

    voice_test::TempDir dir;
    TestCertificates certificates = make_test_certificates(dir.path());
    RecognizerStandin recognizer{speech_key, certificates.server};
    ChatStandin chat{chat_key, certificates.server};
    TranscriptionStandin transcription{chat_key, certificates.server};
    standin::VoiceStandin voice{
        voice_test::standin_options(certificates.server.cert_file, certificates.server.key_file)};
    // Made once the stand-ins have started and have their ports.
    std::optional<standin::DelayProxy> recognizer_relay_, transcription_relay_, chat_relay_, voice_relay_;
    std::filesystem::path previous_dir;
    Settings settings;
};

TEST_F(ServicesWiring, ConnectionsOpenAheadOfTheirRequestsAndCloseWithTheConversation)
{
    std::size_t recognizer_connections_at_phrase_end = 0;
    std::size_t chat_connections_at_request = 0, chat_requests_before = 0;
    bool chat_tls_begun_before_request = false;
    bool voice_upgraded_before_speaking = false, voice_silent_before_speaking = false;
    std::vector<std::string> lines;
    {
        Services services(settings);
        SharedState state;
        StopSignal stop;
        NoView window;
        TurnServices s = services.turn_services(state, window);
        auto chat_call = s.ask_chat;
        s.ask_chat = [&](History& h, const StopSignal& st) {
            recognizer_connections_at_phrase_end = recognizer_relay().connections().size();
            const auto chat_connections = chat_relay().connections();
            chat_connections_at_request = chat_connections.size();
            // Both sides have spoken: TLS was begun, where a bare TCP opening sends nothing.
            chat_tls_begun_before_request = !chat_connections.empty() &&
                                                 chat_connections[0].server_bytes > 0 &&
                                                 chat_connections[0].client_bytes > 0;
            chat_requests_before = chat.request_count();
            return chat_call(h, st);
        };
        auto speak_call = s.speak_reply;
        s.speak_reply = [&](const std::string& reply, const StopSignal& st) {
            voice_upgraded_before_speaking = eventually([&] {
                auto logs = voice.connections();
                return logs.size() == 1 && logs[0].status == 101;
            });
            voice_silent_before_speaking = voice.connections().at(0).messages.empty();
            speak_call(reply, st);
        };
        end_after_first_reply(s, stop, lines);
        conversation_worker(state, stop, s);

        // The conversation is over: nothing it opened ahead stays open.
        EXPECT_TRUE(all_closed(recognizer_relay()));
        EXPECT_TRUE(all_closed(voice_relay()));
    }

    EXPECT_EQ(lines, std::vector<std::string>{"TavroAI: Hi."}) << "one answered turn, no failure";
    ASSERT_EQ(recognizer.request_count(), 1u);
    EXPECT_EQ(recognizer_relay().connections().size(), 1u);
    EXPECT_LT(recognizer_relay().connections().at(0).accepted.time_since_epoch().count(), phrase_end_at.load())
        << "the recognizer's connection opened while the phrase was recorded";
    EXPECT_EQ(recognizer_connections_at_phrase_end, 1u);
    EXPECT_EQ(chat_connections_at_request, 1u) << "the chat's connection opened while the phrase was recorded";
    EXPECT_TRUE(chat_tls_begun_before_request) << "TLS was begun before the request, not only TCP";
    EXPECT_EQ(chat_requests_before, 0u) << "nothing, the key least of all, is sent before the request";
    EXPECT_EQ(chat_relay().connections().size(), 1u) << "the request went over that connection";
    EXPECT_TRUE(voice_upgraded_before_speaking) << "the voice connection opened while the chat request was out";
    EXPECT_TRUE(voice_silent_before_speaking);
    ASSERT_EQ(voice.connections().size(), 1u);
    EXPECT_EQ(voice.connections()[0].text, "Hi.");
}

// The devices the settings screen or the environment asked for reach each
// listen and each reply; ones that are not there leave the default devices,
// and the turn is heard and answered as ever.
TEST_F(ServicesWiring, TheDevicesAskedForReachTheTurnAndMissingOnesLeaveTheDefaults)
{
    std::vector<std::string> lines;
    testing::internal::CaptureStderr();
    {
        Services services(settings);
        SharedState state;
        state.microphone.ask("Blue Yeti");
        state.speaker.ask("USB headset");
        StopSignal stop;
        NoView window;
        TurnServices s = services.turn_services(state, window);
        end_after_first_reply(s, stop, lines);
        conversation_worker(state, stop, s);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, std::vector<std::string>{"TavroAI: Hi."});
    EXPECT_NE(said.find("no microphone is named like \"Blue Yeti\""), std::string::npos) << said;
    EXPECT_NE(said.find("no speaker is named like \"USB headset\""), std::string::npos) << said;
    ASSERT_EQ(voice.connections().size(), 1u);
    EXPECT_EQ(voice.connections()[0].text, "Hi.");
}

// A failed reply leaves nothing to speak: the voice connection opened for it
// is closed politely at once, and the next turn opens its own.
TEST_F(ServicesWiring, AVoiceConnectionOpenedForAFailedReplyIsClosedUnused)
{
    chat.script(ChatStandin::invalid_key());
    std::vector<std::string> lines;
    bool unused_closed_before_next_turn = false;
    {
        Services services(settings);
        SharedState state;
        StopSignal stop;
        NoView window;
        TurnServices s = services.turn_services(state, window);
        s.print_line = [&](std::string_view line) { lines.emplace_back(line); };
        auto listen_call = s.listen;
        int listens = 0;
        s.listen = [&](const StopSignal& st) {
            if (++listens == 2)
                unused_closed_before_next_turn = eventually([&] {
                    auto logs = voice.connections();
                    return logs.size() == 1 && logs[0].unused && logs[0].client_closed && logs[0].finished;
                });
            if (listens > 4)
                stop.set();  // a phrase was not heard: end, and fail below
            return listen_call(st);
        };
        auto speak_call = s.speak_reply;
        s.speak_reply = [&](const std::string& reply, const StopSignal& st) {
            speak_call(reply, st);
            stop.set();
        };
        conversation_worker(state, stop, s);
        EXPECT_TRUE(all_closed(voice_relay()));
    }

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("401"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "TavroAI: Hi.");
    EXPECT_TRUE(unused_closed_before_next_turn);
    const auto logs = voice.connections();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[0].messages.empty());
    EXPECT_EQ(logs[1].text, "Hi.");
    EXPECT_TRUE(logs[1].problems.empty());
}

// A conversation that outgrows the model loses its oldest exchanges and goes
// on; each turn starts from what the last one left, also when the last one
// failed with only the newest phrase left. The stand-in's limit is set as
// each phrase is heard.
TEST_F(ServicesWiring, AConversationTooLongForTheModelIsShortenedAndTheNextTurnStartsFromThere)
{
    struct Turn {
        const char* heard;
        std::size_t max_messages;
    };
    const std::vector<Turn> turns = {{"one", 9}, {"two", 9}, {"three", 2}, {"four", 9}, {"five", 5}};
    std::vector<std::string> lines;
    SharedState state;
    const History opening = fresh_history(*state.chosen.load());
    testing::internal::CaptureStderr();
    {
        Services services(settings);
        StopSignal stop;
        NoView window;
        TurnServices s = services.turn_services(state, window);
        s.listen = [&, next = std::size_t{0}](const StopSignal&) mutable -> std::string {
            if (next == turns.size()) {
                stop.set();
                return {};
            }
            const Turn& turn = turns[next++];
            chat.refuse_above(turn.max_messages, ChatStandin::context_length_exceeded(), ChatStandin::completion("Hi."));
            return turn.heard;
        };
        s.speak_reply = [](const std::string&, const StopSignal&) {};
        s.print_line = [&](std::string_view line) { lines.emplace_back(line); };
        conversation_worker(state, stop, s);
    }
    std::istringstream said(testing::internal::GetCapturedStderr());
    std::vector<std::string> shortenings;
    for (std::string line; std::getline(said, line);)
        if (line.starts_with("tavroai: the conversation"))
            shortenings.push_back(line);

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TavroAI: Hi.", "TavroAI: Hi.",
                         "chat request failed: 400 Please reduce the length of the messages or completion.",
                         "TavroAI: Hi.", "TavroAI: Hi."}));
    EXPECT_EQ(shortenings,
              (std::vector<std::string>{
                  "tavroai: the conversation was too long for the model; the 4 oldest messages were left out",
                  "tavroai: the conversation was too long for the model; the 1 oldest messages were left out"}));
    const auto with = [&](std::vector<Message> after) {
        History h = opening;
        h.insert(h.end(), after.begin(), after.end());
        return h;
    };
    const Message hi{"assistant", "Hi."};
    const std::vector<History> expected = {
        with({{"user", "one"}}),
        with({{"user", "one"}, hi, {"user", "two"}}),
        with({{"user", "one"}, hi, {"user", "two"}, hi, {"user", "three"}}),  // too long
        with({{"user", "two"}, hi, {"user", "three"}}),                       // too long
        with({{"user", "three"}}),                                            // too long: the turn fails
        with({{"user", "three"}, {"user", "four"}}),
        with({{"user", "three"}, {"user", "four"}, hi, {"user", "five"}}),    // too long
        with({{"user", "four"}, hi, {"user", "five"}}),
    };
    std::vector<History> sent;
    for (const auto& body : chat.request_bodies()) {
        History h;
        for (const auto& m : body.at("messages"))
            h.push_back({m.at("role"), m.at("content")});
        sent.push_back(std::move(h));
    }
    EXPECT_EQ(sent, expected);
}

// TAVROAI_VOICE_FALLBACK as the program reads it: with `local` a reply the
// voice service refuses is spoken by the local voice after its failure line;
// unset, empty or any other value leaves it silent as before, and another
// value is named once at start-up, as one line however it is written.
TEST_F(ServicesWiring, OnlyTheLocalFallbackSpeaksARefusedReplyAndAnyOtherValueIsNamedAtStartUp)
{
    voice.set_default(standin::VoiceBehaviour::refuse);
    const std::string refused = "voice failed: the voice service refused the connection with HTTP 403";
    const auto ignored = [](const std::string& shown) {
        return "tavroai: TAVROAI_VOICE_FALLBACK=" + shown +
               " is ignored: its only value is local; a reply the online voice fails stays silent.\n";
    };
    struct Case {
        std::string value;
        std::string startup;  // standard error
        bool spoken;
    };
    const std::vector<Case> cases = {
        {"", "", false},
        {"local", "", true},
        {"LOCAL", ignored("LOCAL"), false},
        {"local\nx", ignored("local x"), false},
        {std::string(100, 'x'), ignored(std::string(64, 'x')), false},
    };
    for (const Case& c : cases) {
        settings.voice_fallback = c.value;
        testing::internal::CaptureStderr();
        Services services(settings);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.startup) << c.value;

        SharedState state;
        StopSignal stop;
        NoView window;
        TurnServices s = services.turn_services(state, window);
        std::atomic<bool> played{false}, done{false};
        std::thread watcher([&] {
            for (; !done; std::this_thread::sleep_for(1ms))
                if (Mix_PlayingMusic())
                    played = true;
        });
        testing::internal::CaptureStdout();
        const std::string failure = voice_test::failure_of([&] { s.speak_reply("Hi.", stop); });
        const std::string console = testing::internal::GetCapturedStdout();
        done = true;
        watcher.join();
        s.finish();

        if (c.spoken) {
            EXPECT_EQ(failure, "") << c.value;
            EXPECT_THAT(console, testing::StartsWith(refused)) << c.value;
            EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
        } else {
            EXPECT_THAT(failure, testing::StartsWith(refused)) << c.value;
            EXPECT_EQ(console, "") << c.value;
        }
        EXPECT_EQ(played, c.spoken) << c.value;
        EXPECT_FALSE(state.speaking) << c.value;
        EXPECT_FALSE(std::filesystem::exists("voice.mp3")) << c.value;
    }
}

// One missing letter in each address: the program starts, says once per
// setting on standard error why it is refused, and each use of that service
// then fails without a connection.
// The recognizer says a failure once on standard error; the status line is
// told of it at every phrase it fails on, after the turn's stages.
TEST_F(ServicesWiring, EachPhraseTheRecognizerFailsOnReachesTheStatusLine)
{
    settings.speech_url = "http://recognizer.invalid" + std::string(recognizer_path);
    testing::internal::CaptureStderr();
    Services services(settings);
    const std::string said = testing::internal::GetCapturedStderr();
    SharedState state;
    StopSignal stop;
    std::vector<std::string> reports;
    StatusLineKept window(reports);
    TurnServices s = services.turn_services(state, window);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.listen(stop), "");
    EXPECT_EQ(s.listen(stop), "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(testing::HasSubstr("recognition")))
        << "said once, at start-up";
    const std::string failure = services.notices().at(0);
    EXPECT_EQ("tavroai: " + failure + "\n", said);
    const std::vector<std::string> turn = {"stage 0", "stage 1", "stage 2", failure};
    std::vector<std::string> two_turns = turn;
    two_turns.insert(two_turns.end(), turn.begin(), turn.end());
    EXPECT_EQ(reports, two_turns);

    // A stopped conversation's listen tells nothing.
    reports.clear();
    stop.set();
    s.listen(stop);
    EXPECT_TRUE(reports.empty());
    s.finish();
}

// A key, token or version holding a control character would break the
// request it goes into: a CR or LF in the chat key's Authorization header
// made the rest of the key extra header lines, and the voice's token and
// version go into its request target as they are. Each such setting is
// named once at start-up, its value never shown, and no service hears a byte
// of it: the clients open no connection, ahead of a request or for one. The
// chat's key is also the whisper recognizer's: named once all the same.
TEST_F(ServicesWiring, AKeyTokenOrVersionHoldingAControlCharacterIsNamedOnceAndNothingIsSent)
{
    enum class Service { chat, recognizer, whisper, voice };
    struct Setting {
        const char* variable;
        Service service;
        std::string Settings::*field;  // none for the chat key, which is optional
    };
    const Setting cases[] = {
        {"GROQ_API_KEY", Service::chat, nullptr},
        {"GROQ_API_KEY", Service::whisper, nullptr},
        {"TAVROAI_SPEECH_KEY", Service::recognizer, &Settings::speech_key},
        {"TAVROAI_TTS_TOKEN", Service::voice, &Settings::tts_token},
        {"TAVROAI_TTS_VERSION", Service::voice, &Settings::tts_version},
    };
    // Every byte below 0x20 is refused, the tab too (no key, token or version
    // has one, and it is no character of a request target), and DEL.
    const std::pair<std::string, std::string> bad_bytes[] = {
        {"\r", "0x0D"},   {"\n", "0x0A"},   {"\r\n", "0x0D"},   {std::string(1, '\0'), "0x00"},
        {"\x01", "0x01"}, {"\t", "0x09"},   {"\x1f", "0x1F"},   {"\x7f", "0x7F"},
    };
    const std::string secret = "S3cr3tT41l";  // after the bad byte: what would become a header of its own
    for (const Setting& c : cases) {
        for (const auto& [bad, code] : bad_bytes) {
            SCOPED_TRACE(std::string(c.variable) + " with " + code);
            Settings s = settings;
            if (c.service == Service::whisper)
                s.recognizer = "whisper";
            if (c.field)
                s.*(c.field) += bad + secret;
            else
                s.chat_key = *s.chat_key + bad + secret;
            const std::string refusal = std::string(c.variable) + " is refused: it holds the control character " +
                                        code + ", which would break the request it goes into; set it without "
                                        "control characters";
            const std::string notice =
                c.service == Service::recognizer ? "google recognition connection failed: " + refusal : refusal;

            testing::internal::CaptureStderr();
            const Services services(s);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "tavroai: " + notice + "\n") << "one line";
            EXPECT_EQ(services.notices(), std::vector<std::string>{notice}) << "for the status line";

            switch (c.service) {
            case Service::chat: {
                ChatClient client(s);
                client.preconnect();
                for (int request = 0; request < 2; ++request)
                    EXPECT_EQ(voice_test::failure_of([&] { client.complete({{"user", "hello"}}, StopSignal{}); }),
                              "chat request failed: " + refusal);
                break;
            }
            case Service::recognizer: {
                std::vector<std::string> reports;
                GoogleRecognizer client(s, {.report = [&](std::string_view line) { reports.emplace_back(line); }});
                client.preconnect();
                EXPECT_EQ(client.transcribe(make_test_flac(16000), 16000), std::nullopt);
                EXPECT_EQ(client.transcribe(make_test_flac(16000), 16000), std::nullopt);
                EXPECT_EQ(reports, std::vector<std::string>{notice}) << "said once";
                EXPECT_EQ(client.failure(), notice) << "for the status line at each phrase";
                break;
            }
            case Service::whisper: {
                std::vector<std::string> reports;
                TranscriptionClientOptions options;
                options.report = [&](std::string_view line) { reports.emplace_back(line); };
                TranscriptionClient client(s, options);
                client.preconnect();
                for (int phrase = 0; phrase < 2; ++phrase)
                    EXPECT_EQ(client.recognize(make_test_flac(16000), 16000, StopSignal{}).text,
                              "whisper recognition connection failed: " + refusal)
                        << "each phrase fails naming the key";
                EXPECT_TRUE(reports.empty()) << "the key is named once, with the chat's";
                break;
            }
            case Service::voice: {
                VoiceClient client(voice_settings(s));
                client.preconnect();
                const VoiceRequest reply{"Hi.", "en-US-ChristopherNeural", "+25%", "-5Hz"};
                for (int attempt = 0; attempt < 2; ++attempt)
                    EXPECT_EQ(voice_test::failure_of([&] { client.synthesize(reply); }), "voice failed: " + refusal);
                break;
            }
            }
            EXPECT_TRUE(chat_relay().connections().empty());
            EXPECT_TRUE(recognizer_relay().connections().empty());
            EXPECT_TRUE(transcription_relay().connections().empty());
            EXPECT_TRUE(voice_relay().connections().empty());
        }
    }
    EXPECT_EQ(chat.request_count(), 0u);
    EXPECT_EQ(recognizer.request_count(), 0u);
    EXPECT_EQ(transcription.request_count(), 0u);
}

// Without the chat's key the whisper recognizer says so itself, in its own
// words, beside the chat's line: which of the two fails, and how.
TEST_F(ServicesWiring, WithoutAKeyWhisperAndTheChatEachSayItOnce)
{
    settings.chat_key.reset();
    settings.recognizer = "whisper";
    testing::internal::CaptureStderr();
    const Services services(settings);
    const std::vector<std::string> said = {"whisper recognition request failed: GROQ_API_KEY is not set",
                                           "GROQ_API_KEY is not set; replies will fail until it is."};
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tavroai: " + said[0] + "\ntavroai: " + said[1] + "\n");
    EXPECT_EQ(services.notices(), said);
}

// A recognizer that can make no request at all (whisper without a usable
// key, or behind a proxy that cannot be used) fails every phrase, so the
// next one's connection is opened while the phrase is recorded, as it would
// be after any failure.
TEST_F(ServicesWiring, ARecognizerThatCanMakeNoRequestLeavesTheOpeningAheadToTheNext)
{
    struct Case {
        const char* name;
        std::function<void(Settings&)> spoil;
    };
    const Case cases[] = {
        {"no key", [](Settings& s) { s.chat_key.reset(); }},
        {"a refused key", [](Settings& s) { *s.chat_key += "\r\nX: y"; }},
        {"a refused proxy",
         [](Settings& s) {
             // Loopback never takes a proxy, so whisper is named by a host
             // that would; google, on loopback, goes straight.
             s.transcribe_url = "https://whisper.example/openai/v1/audio/transcriptions";
             s.proxies.ALL_PROXY = "socks5://127.0.0.1:1080";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings;
        c.spoil(s);
        const std::size_t before = recognizer_relay().connections().size();
        testing::internal::CaptureStderr();
        Recognizers recognizers(s, {RecognizerName::whisper, RecognizerName::google});
        testing::internal::GetCapturedStderr();
        recognizers.preconnect();
        EXPECT_TRUE(wait_until([&] { return recognizer_relay().connections().size() == before + 1; }, 10s));
        recognizers.disconnect();
    }
    EXPECT_TRUE(transcription_relay().connections().empty());
}

// Whichever recognizer hears the phrase, the turn is the same: its YOU line,
// the history the chat is sent and the status line's stages; each opens its
// connection while the phrase is recorded, and only the one asked connects.
TEST_F(ServicesWiring, EitherRecognizerAloneGivesTheSameTurnOverAConnectionOpenedAhead)
{
    struct Heard {
        std::string console;
        std::vector<History> asked;
        std::vector<std::string> reports;
    };
    std::map<std::string, Heard> heard;
    for (const std::string name : {"google", "whisper"}) {
        SCOPED_TRACE(name);
        settings.recognizer = name;
        Heard& turn = heard[name];
        standin::DelayProxy& used = name == "google" ? recognizer_relay() : transcription_relay();
        standin::DelayProxy& unused = name == "google" ? transcription_relay() : recognizer_relay();
        const std::size_t unused_before = unused.connections().size();
        std::vector<std::string> lines;
        testing::internal::CaptureStdout();
        {
            Services services(settings);
            SharedState state;
            StopSignal stop;
            StatusLineKept window(turn.reports);
            TurnServices s = services.turn_services(state, window);
            auto chat_call = s.ask_chat;
            s.ask_chat = [&](History& h, const StopSignal& st) {
                turn.asked.push_back(h);
                return chat_call(h, st);
            };
            end_after_first_reply(s, stop, lines);
            conversation_worker(state, stop, s);
        }
        turn.console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(lines, std::vector<std::string>{"TavroAI: Hi."});

        ASSERT_EQ(used.connections().size(), 1u);
        EXPECT_LT(used.connections()[0].accepted.time_since_epoch().count(), phrase_end_at.load())
            << "opened while the phrase was recorded";
        EXPECT_TRUE(all_closed(used)) << "closed with the conversation";
        EXPECT_EQ(unused.connections().size(), unused_before) << "a recognizer not in the order sees nothing";
    }
    EXPECT_EQ(recognizer.request_count(), 1u);
    EXPECT_EQ(transcription.request_count(), 1u);
    EXPECT_TRUE(transcription.violations().empty());
    EXPECT_EQ(heard["google"].console, "YOU: hello there\n");
    EXPECT_EQ(heard["whisper"].console, heard["google"].console);
    ASSERT_EQ(heard["whisper"].asked.size(), 1u);
    EXPECT_EQ(heard["whisper"].asked[0].back(), (Message{"user", "hello there"}));
    EXPECT_EQ(heard["whisper"].asked, heard["google"].asked);
    EXPECT_EQ(heard["whisper"].reports, heard["google"].reports);
}

// google,whisper: the transcription service hears a phrase only when the
// free recognizer failed on it, never when that one heard nothing; when
// both fail the phrase is silence, with one standard-error line each and
// both on the status line.
TEST_F(ServicesWiring, WithGoogleThenWhisperOnlyAPhraseGoogleFailsOnReachesWhisper)
{
    settings.recognizer = "google,whisper";
    Services services(settings);
    SharedState state;
    StopSignal stop;
    std::vector<std::string> failures;
    StatusLineKept window(failures, StatusLineKept::failures_only);
    TurnServices s = services.turn_services(state, window);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();

    EXPECT_EQ(s.listen(stop), "hello there");
    recognizer.script(RecognizerStandin::nothing_intelligible());
    EXPECT_EQ(s.listen(stop), "");
    EXPECT_EQ(transcription.request_count(), 0u);
    EXPECT_TRUE(transcription_relay().connections().empty()) << "not even connected while google answers";

    recognizer.set_default_reply(RecognizerStandin::html_error(403));
    EXPECT_EQ(s.listen(stop), "hello there");
    ASSERT_EQ(recognizer.request_count(), 3u);
    ASSERT_EQ(transcription.request_count(), 1u);
    EXPECT_TRUE(transcription.request_parts().at(0).at(0).content == recognizer.requests()[2].body)
        << "the same phrase, as recorded";
    EXPECT_TRUE(failures.empty()) << "the phrase was heard";

    transcription.set_default_reply(TranscriptionStandin::invalid_key());
    EXPECT_EQ(s.listen(stop), "");
    const std::string google_line = "google recognition request failed: 403 Forbidden";
    const std::string whisper_line = "whisper recognition request failed: 401 Invalid API Key";
    EXPECT_EQ(failures, std::vector<std::string>{google_line + "; " + whisper_line});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "YOU: hello there\nYOU: hello there\n");
    // The disk driver says its own lines there at each opening.
    std::istringstream said(testing::internal::GetCapturedStderr());
    std::vector<std::string> ours;
    for (std::string line; std::getline(said, line);)
        if (!line.starts_with("CRITICAL: "))
            ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{"tavroai: " + google_line, "tavroai: " + whisper_line}));
    EXPECT_TRUE(transcription.violations().empty());
    s.finish();
}

// TAVROAI_RECOGNIZER: a name that is no recognizer is said in one line at
// start-up and google alone is used; otherwise the clients in the order are
// made, in it (each says a refused address as it is made), and no other.
TEST(ServicesStartUp, AnUnknownRecognizerIsNamedInOneLineAndGoogleIsUsed)
{
    Settings settings = settings_from_environment();
    settings.chat_key = chat_key;
    settings.speech_url = "http://www.google.com/speech-api/v2/recognize";
    settings.transcribe_url = "http://api.groq.com/openai/v1/audio/transcriptions";
    const std::string tail = " is not this computer, and plain http:// travels unencrypted, so it is allowed only to "
                             "localhost, 127.0.0.0/8 and ::1; use https://\n";
    const std::string google =
        "tavroai: google recognition connection failed: TAVROAI_SPEECH_URL is refused: www.google.com" + tail;
    const std::string whisper =
        "tavroai: whisper recognition connection failed: TAVROAI_TRANSCRIBE_URL is refused: api.groq.com" + tail;
    auto ignored = [](const std::string& shown) {
        return "tavroai: TAVROAI_RECOGNIZER=" + shown +
               " is ignored: its names are google and whisper, alone or in an order such as google,whisper; "
               "google is used.\n";
    };
    const std::pair<std::string, std::string> cases[] = {
        {"", google},
        {"google,whipser", ignored("google,whipser") + google},
        {"Whisper\n", ignored("Whisper ") + google},
        {"whisper", whisper},
        {" whisper , google,whisper", whisper + google},
    };
    for (const auto& [value, said] : cases) {
        SCOPED_TRACE(value);
        settings.recognizer = value;
        testing::internal::CaptureStderr();
        const Services services(settings);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    }
}

TEST(ServicesStartUp, NamesEachRefusedPlainAddressOnceAndSendsNothing)
{
    Settings settings = settings_from_environment();
    settings.chat_key = chat_key;
    auto drop_the_s = [](std::string& url, std::string_view secure, std::string_view plain) {
        ASSERT_TRUE(url.starts_with(secure)) << url;
        url.replace(0, secure.size(), plain);
    };
    drop_the_s(settings.chat_url, "https://", "http://");
    drop_the_s(settings.speech_url, "https://", "http://");
    drop_the_s(settings.tts_url, "wss://", "ws://");

    const int lookups_before = stalling_resolver::other_lookups();
    testing::internal::CaptureStderr();
    Services services(settings);
    const std::string startup = testing::internal::GetCapturedStderr();
    const std::string tail = " is not this computer, and plain http:// travels unencrypted, so it is allowed only to "
                             "localhost, 127.0.0.0/8 and ::1; use https://\n";
    EXPECT_EQ(startup, "tavroai: google recognition connection failed: TAVROAI_SPEECH_URL is refused: www.google.com" +
                           tail + "tavroai: TAVROAI_CHAT_URL is refused: api.groq.com" + tail +
                           "tavroai: TAVROAI_TTS_URL is refused: speech.platform.bing.com is not this computer, "
                           "and plain ws:// travels unencrypted, so it is allowed only to localhost, 127.0.0.0/8 "
                           "and ::1; use wss://\n");
    // The same lines for the status line; with a missing key too.
    auto as_stderr = [](const Services& made) {
        std::string lines;
        for (const std::string& notice : made.notices())
            lines += "tavroai: " + notice + "\n";
        return lines;
    };
    EXPECT_EQ(as_stderr(services), startup);
    Settings keyless = settings;
    keyless.chat_key.reset();
    testing::internal::CaptureStderr();
    const Services without_key(keyless);
    EXPECT_EQ(as_stderr(without_key), testing::internal::GetCapturedStderr());
    EXPECT_EQ(without_key.notices().at(1), "GROQ_API_KEY is not set; replies will fail until it is.");

    SharedState state;
    StopSignal stop;
    NoView window;
    TurnServices s = services.turn_services(state, window);
    try {
        History hello = {{"user", "hello"}};
        s.ask_chat(hello, stop);
        ADD_FAILURE() << "the chat request was not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "chat request failed: TAVROAI_CHAT_URL is refused: api.groq.com" +
                                             tail.substr(0, tail.size() - 1));
    }

    s.finish();

    // The recognizer's line is its only one: each phrase then counts as
    // silence without another word.
    testing::internal::CaptureStderr();
    GoogleRecognizer recognizer(settings);
    EXPECT_EQ(recognizer.transcribe(make_test_flac(16000), 16000), std::nullopt);
    EXPECT_EQ(recognizer.transcribe(make_test_flac(16000), 16000), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tavroai: google recognition connection failed: TAVROAI_SPEECH_URL is refused: www.google.com" + tail);
    EXPECT_EQ(stalling_resolver::other_lookups(), lookups_before) << "a refused service's name was looked up";
}

// A proxy set that the program cannot use is said once at start-up, however
// many services it would carry, and then refuses each request by name:
// nothing goes around it, and the password is never shown.
TEST(ServicesStartUp, NamesAProxyItCannotUseOnceAndGoesNowhereAroundIt)
{
    Settings settings = settings_from_environment();
    settings.chat_key = chat_key;
    settings.proxies = ProxyEnvironment{};
    settings.proxies.ALL_PROXY = "socks5://alice:s3cret@127.0.0.1:1080";

    testing::internal::CaptureStderr();
    Services services(settings);
    const std::string refusal =
        "ALL_PROXY is refused: only http:// proxies are supported, not socks5://; nothing is sent around it";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tavroai: " + refusal + "\n");
    EXPECT_EQ(services.notices(), std::vector<std::string>{refusal});

    SharedState state;
    StopSignal stop;
    NoView window;
    TurnServices s = services.turn_services(state, window);
    History history{{"user", "hello"}};
    try {
        s.ask_chat(history, stop);
        ADD_FAILURE() << "the chat request was not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "chat request failed: " + refusal);
    }
    s.finish();
}

}  // namespace
