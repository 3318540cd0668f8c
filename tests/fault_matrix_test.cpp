// Every service failing in every way the network can fail, with the real
// clients wired into the conversation worker as the program wires them: the
// turn ends with the behaviour the conversation loop promises (nothing heard,
// one line with the user message kept, one line with `speaking` cleared), no
// key is printed, no voice or temporary file is left, STOP ends the worker
// within the clients' time-outs, and once the fault is gone the next turn
// (a new conversation on the same clients, as START makes) works.
#include "engine/audio/player.h"
#include "engine/chat/chat_client.h"
#include "engine/conversation.h"
#include "engine/recognition/google_recognizer.h"
#include "engine/recognition/listen.h"
#include "engine/speech.h"
#include "engine/voice/voice_client.h"
#include "standins/chat_standin.h"
#include "standins/fixtures.h"
#include "standins/recognizer_standin.h"
#include "standins/spoken_mp3.h"
#include "standins/voice_standin.h"
#include "tests/loopback_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

using namespace base;
using namespace net;
using namespace audio;
using namespace recognition;
using namespace chat;
using namespace voice;

using namespace standin;

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string chat_key = "test-chat-key-fault-matrix-0123";
const std::string speech_key = "AIzaFaultMatrixSpeechKey0123456789";
const std::string heard_text = "tell me something";
const std::string reply_text = "Hello from the stand-in.";

// Test-sized time-outs: a stall costs this much per attempt.
constexpr auto service_timeout = 600ms;
// What a loaded machine may add to a bound before it counts as a hang. STOP
// took at most 654 ms to end a faulty conversation, and 2.02 s one pressed
// during synthesis (waits included), under AddressSanitizer on two cores
// beside a second build.
constexpr auto slack = 2s;

enum class Service { recognizer, chat, voice };
enum class Fault { refused, untrusted, refused_key, rate_limited, server_error, bad_body, stall, dropped };

std::string name_of(Service s)
{
    switch (s) {
    case Service::recognizer: return "recognizer";
    case Service::chat: return "chat";
    case Service::voice: return "voice";
    }
    return {};
}

std::string name_of(Fault f)
{
    switch (f) {
    case Fault::refused: return "connection refused";
    case Fault::untrusted: return "certificate not trusted";
    case Fault::refused_key: return "key refused";
    case Fault::rate_limited: return "429 then success";
    case Fault::server_error: return "500";
    case Fault::bad_body: return "body not in the protocol";
    case Fault::stall: return "stalled reply";
    case Fault::dropped: return "dropped mid-reply";
    }
    return {};
}

std::size_t entries_in(const std::filesystem::path& dir)
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// A port nothing listens on (until a test starts a server there).
int free_port()
{
    int port = 0;
    close(bind_loopback_socket(port));
    return port;
}

// Made once: the authority the clients trust and its server certificate,
// and a second authority's certificate that they must refuse.
struct Pki {
    TempDir trusted_dir, other_dir;
    TestCertificates trusted = make_test_certificates(trusted_dir.path());
    TestCertificates other = make_test_certificates(other_dir.path());
    // A short spoken MP3, so that a reply that is spoken costs little time.
    std::string voice_mp3 = standin::spoken_mp3("Hi.");
};

const Pki& pki()
{
    static Pki p;
    return p;
}

// A scripted stand-in for one HTTP service, which a fault may replace by
// nothing (refused) or by a server with an untrusted certificate on the same
// port, until `heal` puts the healthy service there.
class HttpSlot {
public:
    HttpSlot(Service service, std::string path) : service_(service), path_(std::move(path)) {}

    void start_healthy(std::optional<TlsFiles> tls = std::nullopt)
    {
        server_ = make(std::move(tls));
        server_->start(port_);
        port_ = server_->port();
    }

    void arm(Fault fault)
    {
        fault_ = fault;
        switch (fault) {
        case Fault::refused:
            port_ = free_port();
            break;
        case Fault::untrusted:
            tls_ = true;
            start_healthy(pki().other.server);
            break;
        default:
            start_healthy();
            server_->set_default_reply(fault_reply(fault));
            if (fault == Fault::rate_limited && service_ == Service::chat)
                server_->script({fault_reply(fault), ChatStandin::completion(reply_text)});  // the retry succeeds
        }
    }

    void heal()
    {
        if (!fault_)
            return;
        if (fault_ == Fault::refused) {
            start_healthy();
        } else if (fault_ == Fault::untrusted) {
            server_->stop();
            server_.reset();
            start_healthy(pki().trusted.server);
        } else if (server_) {
            server_->reset();  // the service's default reply again; stalls released
            hear_the_phrase(*server_);
        }
    }

    std::string url() const
    {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path_;
    }

private:
    std::unique_ptr<ScriptedServer> make(std::optional<TlsFiles> tls) const
    {
        if (service_ == Service::chat)
            return std::make_unique<ChatStandin>(chat_key, std::move(tls));
        auto recognizer = std::make_unique<RecognizerStandin>(speech_key, std::move(tls));
        hear_the_phrase(*recognizer);
        return recognizer;
    }

    // A healthy recognizer hears the phrase (its own default is "nothing").
    void hear_the_phrase(ScriptedServer& server) const
    {
        if (service_ == Service::recognizer)
            server.set_default_reply(RecognizerStandin::transcript(heard_text));
    }

    ScriptedReply fault_reply(Fault fault) const
    {
        const bool chat = service_ == Service::chat;
        switch (fault) {
        case Fault::refused_key:
            return chat ? ChatStandin::invalid_key() : RecognizerStandin::html_error(403);
        case Fault::rate_limited: {
            if (chat)
                return ChatStandin::rate_limited(1);
            ScriptedReply r = RecognizerStandin::html_error(429);
            r.headers.emplace_back("retry-after", "1");
            return r;
        }
        case Fault::server_error:
            return chat ? ChatStandin::server_error(500) : RecognizerStandin::html_error(500);
        case Fault::bad_body:
            return RecognizerStandin::not_json();  // an HTML page with status 200
        case Fault::stall:
            return ScriptedReply::stall();
        case Fault::dropped:
            return ScriptedReply::drop(chat ? ChatStandin::completion(reply_text).body
                                            : RecognizerStandin::transcript(heard_text).body);
        default:
            return {};
        }
    }

    Service service_;
    std::string path_;
    std::optional<Fault> fault_;  // none: healthy throughout
    bool tls_ = false;
    int port_ = 0;
    std::unique_ptr<ScriptedServer> server_;
};

// The voice stand-in in the same roles.
class VoiceSlot {
public:
    void arm(Fault fault)
    {
        fault_ = fault;
        switch (fault) {
        case Fault::refused:
            port_ = static_cast<std::uint16_t>(free_port());
            break;
        case Fault::untrusted:
            start(pki().other.server);
            break;
        default:
            start();
            standin_->set_default(behaviour_for(fault));
        }
    }

    void heal()
    {
        if (!fault_)
            return;
        if (fault_ == Fault::refused) {
            start();
        } else if (fault_ == Fault::untrusted) {
            standin_.reset();
            start(pki().trusted.server);
        } else if (standin_) {
            standin_->set_default(standin::VoiceBehaviour::speak);
        }
    }

    void start(std::optional<TlsFiles> tls = std::nullopt)
    {
        standin::VoiceStandinOptions o;
        o.audio = pki().voice_mp3;
        o.port = port_;
        if (tls) {
            o.cert_file = tls->cert_file;
            o.key_file = tls->key_file;
            tls_ = true;
        }
        standin_ = std::make_unique<standin::VoiceStandin>(o);
        port_ = standin_->port();
    }

    std::string url() const
    {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
               "/consumer/speech/synthesize/readaloud/edge/v1";
    }

private:
    static standin::VoiceBehaviour behaviour_for(Fault fault)
    {
        using standin::VoiceBehaviour;
        switch (fault) {
        case Fault::refused_key: return VoiceBehaviour::unauthorized;
        case Fault::rate_limited: return VoiceBehaviour::rate_limited;
        case Fault::server_error: return VoiceBehaviour::server_error;
        case Fault::bad_body: return VoiceBehaviour::malformed_frame;
        case Fault::stall: return VoiceBehaviour::never_end;
        case Fault::dropped: return VoiceBehaviour::drop_halfway;
        default: return VoiceBehaviour::speak;
        }
    }

    std::optional<Fault> fault_;  // none: healthy throughout
    bool tls_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<standin::VoiceStandin> standin_;
};

// What one conversation did, turn by turn.
struct Turn {
    std::vector<std::string> lines;  // console lines
    bool speaking_at_start = false;
    std::size_t files_at_start = 0;  // in the voice file's directory
};

// The program's wiring (app/services.cpp) with test-sized time-outs, the
// microphone replaced by a fixed phrase, and hooks that press STOP at a
// chosen call of one service.
class Program {
public:
    Program(const std::string& recognizer_url, const std::string& chat_url, const std::string& voice_url)
        : settings_(make_settings(recognizer_url, chat_url, voice_url)),
          chat_(settings_, chat_options()),
          recognizer_(settings_, recognizer_options()),
          voice_(voice_settings_for(settings_))
    {
        const double pi = std::acos(-1.0);
        for (std::size_t i = 0; i < phrase_.size(); ++i)
            phrase_[i] = static_cast<int16_t>(6000 * std::sin(2 * pi * 300.0 * double(i) / 16000.0));
    }

    std::filesystem::path voice_file() const { return dir_.path() / "voice.mp3"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    struct Run {
        std::vector<Turn> turns;
        std::vector<History> chat_requests;  // the history as the worker sent it
        std::vector<std::string> shown;
        std::vector<std::string> reports;  // the recognizer's diagnostics
        std::optional<Clock::time_point> stop_pressed;
        Clock::time_point ended;
        std::vector<std::string> voice_file_checks;  // what a finished synthesis gave
    };

    // One conversation: START, turns until STOP is pressed at call
    // `stop_at_call` of `stop_in` (before the call is made), then the end.
    Run converse(Service stop_in, int stop_at_call)
    {
        Run run;
        SharedState& state = state_;
        StopSignal stop;
        std::mutex mutex;
        int calls[3] = {0, 0, 0};
        auto called = [&](Service s) {
            std::lock_guard lock(mutex);
            if (++calls[static_cast<int>(s)] == stop_at_call && s == stop_in) {
                run.stop_pressed = Clock::now();
                stop.set();
                stop_playback();
            }
        };
        auto print = [&](std::string_view line) {
            std::lock_guard lock(mutex);
            run.turns.back().lines.emplace_back(line);
        };
        reports_ = &run.reports;

        TurnServices s;
        s.listen = [&](const StopSignal&) -> std::string {
            {
                std::lock_guard lock(mutex);
                run.turns.push_back({{}, state.speaking.load(), entries_in(dir_.path())});
                if (run.turns.size() > 6) {  // STOP never came: end rather than hang
                    ADD_FAILURE() << "the conversation did not stop";
                    stop.set();
                    return {};
                }
            }
            if (state.speaking)
                return {};
            return transcribe_phrase(
                phrase_, 16000,
                [&](const std::vector<unsigned char>& flac, int rate) {
                    called(Service::recognizer);
                    return recognizer_.transcribe(flac, rate);
                },
                print);
        };
        s.ask_chat = [&](const History& history, const StopSignal& signal) {
            {
                std::lock_guard lock(mutex);
                run.chat_requests.push_back(history);
            }
            called(Service::chat);
            return chat_.complete(history, signal);
        };
        SpeechOutput speech{state,
                            [&](const VoiceRequest& request) {
                                called(Service::voice);
                                std::string audio = synthesize(voice_, request);
                                std::lock_guard lock(mutex);
                                run.voice_file_checks.push_back(audio == pki().voice_mp3 ? "whole" : "differs");
                                return audio;
                            },
                            player_, VoiceFile(voice_file())};
        s.speak_reply = [&](const std::string& reply, const StopSignal& signal) { speak(speech, reply, signal); };
        s.set_mode_label = [](const Personality&) {};
        s.show_text = [&](std::string text) {
            std::lock_guard lock(mutex);
            run.shown.push_back(std::move(text));
        };
        s.print_line = print;

        state.speaking = false;  // as START does
        std::thread worker([&] {
            conversation_worker(state, stop, s);
            run.ended = Clock::now();
        });
        worker.join();
        reports_ = nullptr;
        return run;
    }

private:
    static Settings make_settings(const std::string& recognizer_url, const std::string& chat_url,
                                  const std::string& voice_url)
    {
        Settings s;
        s.chat_key = chat_key;
        s.chat_url = chat_url;
        s.chat_model = chat_model;
        s.speech_url = recognizer_url;
        s.speech_key = speech_key;
        s.tts_url = voice_url;
        s.tts_token = standin::voice_trusted_token;
        s.tts_version = "1-143.0.3650.75";
        s.ca_file = pki().trusted.ca_file;
        return s;
    }

    static ChatClientOptions chat_options()
    {
        ChatClientOptions o;
        o.connect_timeout = service_timeout;
        o.total_timeout = service_timeout;
        o.first_backoff = 10ms;
        o.max_backoff = 40ms;
        return o;
    }

    GoogleRecognizerOptions recognizer_options()
    {
        GoogleRecognizerOptions o;
        o.connect_timeout = service_timeout;
        o.total_timeout = service_timeout;
        o.report = [this](std::string_view line) {
            if (reports_)
                reports_->emplace_back(line);
        };
        return o;
    }

    static VoiceSettings voice_settings_for(const Settings& settings)
    {
        VoiceSettings v = voice_settings(settings);
        v.connect_timeout = service_timeout;
        v.idle_timeout = service_timeout;
        v.total_timeout = 4 * service_timeout;
        return v;
    }

    TempDir dir_;
    Settings settings_;
    ChatClient chat_;
    GoogleRecognizer recognizer_;
    VoiceSettings voice_;
    Player player_;
    SharedState state_;
    std::vector<int16_t> phrase_ = std::vector<int16_t>(8000);
    std::vector<std::string>* reports_ = nullptr;
};

struct Row {
    Service service;
    Fault fault;
    std::string says;  // what the failure line (the recognizer: its diagnostic) must mention
};

class FaultMatrix : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static TempDir speaker;
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (speaker.path() / "speaker.raw").c_str(), 1);
        open_audio_output();
    }
};

bool mentions_a_key(const std::string& text)
{
    return text.find(chat_key) != std::string::npos || text.find(speech_key) != std::string::npos;
}

std::string lines_of(const Program::Run& run)
{
    std::string all;
    for (const Turn& t : run.turns)
        for (const auto& l : t.lines)
            all += "  " + l + "\n";
    return all;
}

void expect_no_key(const Program::Run& run, const std::string& row)
{
    for (const Turn& t : run.turns)
        for (const auto& l : t.lines)
            EXPECT_FALSE(mentions_a_key(l)) << row << ": " << l;
    for (const auto& r : run.reports)
        EXPECT_FALSE(mentions_a_key(r)) << row << ": " << r;
}

// The two turns of the faulty conversation, and the recovered one.
void check_row(const Row& row, const Program::Run& faulty, const Program::Run& healed, const Program& program)
{
    const std::string name = name_of(row.service) + ", " + name_of(row.fault);
    SCOPED_TRACE(name);
    const std::string you = "YOU: " + heard_text;
    const std::string answered = "TavroAI: " + reply_text;

    // The fault, met twice: first on its own, then with STOP pressed while
    // it holds the worker.
    ASSERT_EQ(faulty.turns.size(), 2u) << lines_of(faulty);
    for (std::size_t i = 0; i < 2; ++i) {
        const Turn& t = faulty.turns[i];
        std::vector<std::string> expected;
        switch (row.service) {
        case Service::recognizer:
            break;  // nothing heard: no line at all
        case Service::chat:
            expected = {you, row.fault == Fault::rate_limited && i == 0 ? answered : "failure"};
            break;
        case Service::voice:
            expected = {you, answered, "failure"};
            break;
        }
        ASSERT_EQ(t.lines.size(), expected.size()) << "turn " << i + 1 << ":\n" << lines_of(faulty);
        for (std::size_t j = 0; j < expected.size(); ++j) {
            if (expected[j] != "failure") {
                EXPECT_EQ(t.lines[j], expected[j]);
                continue;
            }
            EXPECT_THAT(t.lines[j], StartsWith(row.service == Service::chat ? "chat request failed: " : "voice failed: "));
            EXPECT_THAT(t.lines[j], HasSubstr(row.says));
            EXPECT_EQ(t.lines[j].find('\n'), std::string::npos);
        }
    }
    // What the turn before left: `speaking` clear, no voice or temporary file.
    EXPECT_FALSE(faulty.turns[1].speaking_at_start);
    EXPECT_EQ(faulty.turns[1].files_at_start, 0u);
    EXPECT_EQ(entries_in(program.dir()), 0u);

    if (row.service == Service::recognizer) {
        ASSERT_EQ(faulty.reports.size(), 1u) << "reported once, not per turn";
        EXPECT_THAT(faulty.reports[0], HasSubstr(row.says));
        EXPECT_TRUE(faulty.chat_requests.empty()) << "nothing heard, nothing asked";
    }
    if (row.service == Service::chat) {
        ASSERT_EQ(faulty.chat_requests.size(), 2u);
        // The second request still holds the first turn's message.
        const History& second = faulty.chat_requests[1];
        ASSERT_GE(second.size(), 4u);
        const bool first_answered = row.fault == Fault::rate_limited;
        EXPECT_EQ(second.size(), first_answered ? 5u : 4u);
        EXPECT_EQ(second[2], (Message{"user", heard_text}));
        EXPECT_EQ(second.back(), (Message{"user", heard_text}));
    }
    if (row.service == Service::voice) {
        EXPECT_EQ(faulty.shown, (std::vector<std::string>(2, answered))) << "the display does not depend on the voice";
    }

    ASSERT_TRUE(faulty.stop_pressed);
    // The time is the behaviour: STOP ends the conversation within the one
    // attempt under way, not after the retries and waits a fault brings.
    EXPECT_LE(faulty.ended - *faulty.stop_pressed, service_timeout + slack) << "STOP held up by the fault";

    // Once the fault is gone, a new conversation on the same clients works.
    ASSERT_EQ(healed.turns.size(), 1u) << lines_of(healed);
    EXPECT_EQ(healed.turns[0].lines, (std::vector<std::string>{you, answered}));
    EXPECT_EQ(healed.shown, (std::vector<std::string>{answered}));
    if (row.service == Service::voice) {
        EXPECT_EQ(healed.voice_file_checks, (std::vector<std::string>{"whole"}));
        ASSERT_TRUE(healed.stop_pressed);
        // Pressed during synthesis: the file is still loaded, then unloaded,
        // deleted and the pauses waited.
        EXPECT_LE(healed.ended - *healed.stop_pressed,
                  before_playback_wait + after_unload_wait + after_delete_wait + service_timeout + slack);
    }
    EXPECT_EQ(entries_in(program.dir()), 0u) << "the voice file is deleted after playback";
    EXPECT_TRUE(healed.reports.empty());

    expect_no_key(faulty, name);
    expect_no_key(healed, name);
}

}  // namespace

TEST_F(FaultMatrix, EveryServiceInEveryFault)
{
    const std::vector<Row> rows = {
        {Service::recognizer, Fault::refused, "google recognition connection failed: Failed to connect"},
        {Service::recognizer, Fault::untrusted, "certificate"},
        {Service::recognizer, Fault::refused_key, "google recognition request failed: 403 Forbidden"},
        {Service::recognizer, Fault::rate_limited, "google recognition request failed: 429 Too Many Requests"},
        {Service::recognizer, Fault::server_error, "google recognition request failed: 500 Internal Server Error"},
        {Service::recognizer, Fault::bad_body, "the reply is not the recognizer's JSON"},
        {Service::recognizer, Fault::stall, "google recognition connection failed: Operation timed out"},
        {Service::recognizer, Fault::dropped, "google recognition connection failed: transfer closed with outstanding read data remaining"},

        {Service::chat, Fault::refused, "Failed to connect"},
        {Service::chat, Fault::untrusted, "certificate"},
        {Service::chat, Fault::refused_key, "401 Invalid API Key"},
        {Service::chat, Fault::rate_limited, "429 Rate limit reached"},
        {Service::chat, Fault::server_error, "500 Internal Server Error"},
        {Service::chat, Fault::bad_body, "the reply is not JSON"},
        {Service::chat, Fault::stall, "timed out"},
        {Service::chat, Fault::dropped, "transfer closed"},

        {Service::voice, Fault::refused, "cannot connect to the voice service"},
        {Service::voice, Fault::untrusted, "certificate verify failed"},
        {Service::voice, Fault::refused_key, "refused the connection with HTTP 401"},
        {Service::voice, Fault::rate_limited, "refused the connection with HTTP 429"},
        {Service::voice, Fault::server_error, "refused the connection with HTTP 500"},
        {Service::voice, Fault::bad_body, "malformed frame"},
        {Service::voice, Fault::stall, "no data from the voice service for 600 ms"},
        {Service::voice, Fault::dropped, "the connection to the voice service was lost"},
    };
    for (const Row& row : rows) {
        HttpSlot recognizer(Service::recognizer, recognizer_path);
        HttpSlot chat(Service::chat, chat_path);
        VoiceSlot voice;
        if (row.service == Service::recognizer)
            recognizer.arm(row.fault);
        else
            recognizer.start_healthy();
        if (row.service == Service::chat)
            chat.arm(row.fault);
        else
            chat.start_healthy();
        if (row.service == Service::voice)
            voice.arm(row.fault);
        else
            voice.start();

        Program program(recognizer.url(), chat.url(), voice.url());
        const Program::Run faulty = program.converse(row.service, 2);
        recognizer.heal();
        chat.heal();
        voice.heal();
        // STOP during the request: the reply is printed and shown, not spoken;
        // for the voice, during synthesis: the file is made, its playback
        // halted at once, and it is deleted.
        const Program::Run healed = program.converse(row.service == Service::voice ? Service::voice : Service::chat, 1);
        check_row(row, faulty, healed, program);
    }
}
