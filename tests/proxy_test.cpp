// Every service through the user's proxy: the choice of the way from the
// environment's variables, and the recognizer, the chat and the voice
// through a CONNECT proxy that requires credentials and alone can resolve
// the services' names.
#include "engine/chat/chat_client.h"
#include "engine/net/proxy_route.h"
#include "engine/recognition/google_recognizer.h"
#include "engine/recognition/transcription_client.h"
#include "engine/voice/voice_client.h"
#include "standins/chat_standin.h"
#include "standins/connect_proxy.h"
#include "standins/fixtures.h"
#include "standins/recognizer_standin.h"
#include "standins/transcription_standin.h"
#include "tests/failure_of.h"
#include "tests/voice_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace base;
using namespace net;
using namespace recognition;
using namespace chat;
using namespace voice;

using namespace std::chrono_literals;
using standin::ConnectProxy;
using testing::HasSubstr;
using testing::Not;

// ---- the way, from the variables ---------------------------------------------

TEST(NoProxy, TableOfHosts)
{
    struct Case {
        const char* list;
        const char* host;
        bool named;
    };
    const Case cases[] = {
        {"", "api.groq.com", false},
        {"*", "api.groq.com", true},
        {"*", "10.0.0.1", true},
        {"groq.com", "groq.com", true},
        {"groq.com", "api.groq.com", true},          // the names under it
        {".groq.com", "api.groq.com", true},         // a leading dot is optional
        {".groq.com", "groq.com", true},
        {"groq.com", "notgroq.com", false},          // a whole label, not a tail of one
        {"api.groq.com", "groq.com", false},
        {"GROQ.com", "api.Groq.COM", true},          // letters regardless of case
        {"example.org, groq.com", "api.groq.com", true},  // blanks around items
        {"example.org,,groq.com:443", "api.groq.com", true},  // a port in an item is ignored
        {"10.0.0.1", "10.0.0.1", true},              // an address exactly
        {"10.0.0.1", "10.0.0.12", false},
        {"10.0.0.0", "10.0.0.1", false},
        {"0.1", "10.0.0.1", false},                  // an address never matches as a name tail
        {"2001:db8::1", "[2001:db8::1]", true},
        {"[2001:db8::1]:443", "2001:db8::1", true},
        {"2001:db8::1", "[2001:db8:0::1]", true},
        {"2001:db8::2", "[2001:db8::1]", false},
        {"groq.com.", "api.groq.com", true},         // a final dot on either side
        {"groq.com", "api.groq.com.", true},
        {"*.groq.com", "api.groq.com", false},       // no wildcards but "*" alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(no_proxy_names(c.list, c.host), c.named);
    }
}

// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY in that order.
ProxyEnvironment variables(std::string https = "", std::string HTTPS = "", std::string all = "", std::string ALL = "",
                           std::string no = "", std::string NO = "")
{
    return {std::move(https), std::move(HTTPS), std::move(all), std::move(ALL), std::move(no), std::move(NO)};
}

TEST(ProxyRoute, TheVariablesInCurlsOrderAndWhatNeverTakesAProxy)
{
    struct Case {
        const char* name;
        ProxyEnvironment environment;
        bool tls;
        const char* host;
        ProxyRoute::Way way;
        const char* variable;
        const char* proxy_host;
        const char* proxy_port;
    };
    using Way = ProxyRoute::Way;
    const Case cases[] = {
        {"nothing set", variables(), true, "api.groq.com", Way::direct, "", "", ""},
        {"https_proxy", variables("http://p1:3128"), true, "api.groq.com", Way::tunnel, "https_proxy", "p1", "3128"},
        {"HTTPS_PROXY", variables("", "http://p2:8080"), true, "api.groq.com", Way::tunnel, "HTTPS_PROXY", "p2", "8080"},
        {"lower case first", variables("http://p1:1", "http://p2:2"), true, "x.com", Way::tunnel, "https_proxy", "p1", "1"},
        {"all_proxy after https", variables("", "", "http://p3:3", "http://p4:4"), true, "x.com", Way::tunnel, "all_proxy",
         "p3", "3"},
        {"ALL_PROXY last", variables("", "", "", "http://p4:4"), true, "x.com", Way::tunnel, "ALL_PROXY", "p4", "4"},
        {"no port: 1080, as curl", variables("http://p1"), true, "x.com", Way::tunnel, "https_proxy", "p1", "1080"},
        {"no scheme: http://", variables("p1:3128"), true, "x.com", Way::tunnel, "https_proxy", "p1", "3128"},
        {"an IPv6 proxy", variables("http://[2001:db8::7]:3128"), true, "x.com", Way::tunnel, "https_proxy", "2001:db8::7",
         "3128"},
        {"plain http never", variables("http://p1:3128"), false, "x.com", Way::direct, "", "", ""},
        {"localhost never", variables("http://p1:3128"), true, "localhost", Way::direct, "", "", ""},
        {"127/8 never", variables("http://p1:3128"), true, "127.3.2.1", Way::direct, "", "", ""},
        {"::1 never", variables("http://p1:3128"), true, "[::1]", Way::direct, "", "", ""},
        {"no_proxy", variables("http://p1:3128", "", "", "", "x.com"), true, "api.x.com", Way::direct, "", "", ""},
        {"NO_PROXY", variables("http://p1:3128", "", "", "", "", "x.com"), true, "api.x.com", Way::direct, "", "", ""},
        {"no_proxy before NO_PROXY", variables("http://p1:3128", "", "", "", "y.com", "x.com"), true, "api.x.com",
         Way::tunnel, "https_proxy", "p1", "3128"},
        {"socks5", variables("socks5://p1:1080"), true, "x.com", Way::refused, "https_proxy", "", ""},
        {"an https proxy", variables("", "", "https://p1:443"), true, "x.com", Way::refused, "all_proxy", "", ""},
        {"unreadable", variables("http://[p1"), true, "x.com", Way::refused, "https_proxy", "", ""},
        {"a line break in the password", variables("http://u:a%0D%0AX-Evil:%201@p1:3128"), true, "x.com", Way::refused,
         "https_proxy", "", ""},
        {"refused, but no_proxy names the host", variables("socks5://p1", "", "", "", "x.com"), true, "x.com", Way::direct,
         "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyRoute route = proxy_route(c.tls, c.host, c.environment);
        EXPECT_EQ(route.way, c.way);
        EXPECT_EQ(route.variable, c.variable);
        if (route.way == Way::tunnel) {
            EXPECT_EQ(route.proxy.host, c.proxy_host);
            EXPECT_EQ(route.proxy.port, c.proxy_port);
        }
        if (route.way == Way::refused) {
            EXPECT_THAT(route.refusal, testing::StartsWith(std::string(c.variable) + " is refused: "));
            EXPECT_THAT(route.refusal, testing::EndsWith("; nothing is sent around it"));
        }
    }
}

TEST(ProxyRoute, CredentialsArePercentDecodedAndNeverInARefusal)
{
    ProxyEnvironment environment;
    environment.https_proxy = "http://us%40er:p%3As%20word@proxy.example:3128";
    const ProxyRoute route = proxy_route(true, "api.groq.com", environment);
    ASSERT_EQ(route.way, ProxyRoute::Way::tunnel);
    EXPECT_TRUE(route.proxy.has_credentials);
    EXPECT_EQ(route.proxy.user, "us@er");
    EXPECT_EQ(route.proxy.password, "p:s word");

    environment.https_proxy = "socks5h://user:hunter2@proxy.example:1080";
    EXPECT_EQ(proxy_route(true, "api.groq.com", environment).refusal,
              "https_proxy is refused: only http:// proxies are supported, not socks5h://; nothing is sent around "
              "it");
    environment.https_proxy = "http://user:hunter2%0A@proxy.example:3128";
    EXPECT_THAT(proxy_route(true, "api.groq.com", environment).refusal, Not(HasSubstr("hunter2")));
}

// ---- the services through a proxy ---------------------------------------------

namespace {

const std::string chat_key = "gsk_through_the_proxy";
const std::string speech_key = "AIzaThroughTheProxy";
const std::string proxy_user = "alice@example";
const std::string proxy_password = "s3cret:p@ss word";

// Names only the proxy resolves: a client that looked them up itself, or
// went around the proxy, would find nothing.
const std::string chat_host = "chat.service.test";
const std::string speech_host = "speech.service.test";
const std::string voice_host = "voice.service.test";
const std::string transcription_host = "transcription.service.test";

const standin::TestCertificates& certificates()
{
    static standin::TempDir dir;
    static standin::TestCertificates made = standin::make_test_certificates(
        dir.path(), "DNS:" + chat_host + ",DNS:" + speech_host + ",DNS:" + voice_host + ",DNS:" + transcription_host);
    return made;
}

template <class Predicate>
bool eventually(Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

class ThroughAProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        chat_.start();
        recognizer_.start();
        transcription_.start();
        transcription_.set_default_reply(standin::TranscriptionStandin::text("good evening"));
        chat_.set_default_reply(standin::ChatStandin::completion("Hello through the proxy."));
        recognizer_.set_default_reply(standin::RecognizerStandin::transcript("good morning"));
        proxy_.add_host(chat_host, static_cast<std::uint16_t>(chat_.port()));
        proxy_.add_host(speech_host, static_cast<std::uint16_t>(recognizer_.port()));
        proxy_.add_host(voice_host, voice_.port());
        proxy_.add_host(transcription_host, static_cast<std::uint16_t>(transcription_.port()));
        proxy_.require_credentials(proxy_user, proxy_password);
    }

    Settings settings(std::string proxy_url) const
    {
        Settings s;
        s.chat_key = chat_key;
        s.chat_url = "https://" + chat_host + standin::chat_path;
        s.chat_model = standin::chat_model;
        s.speech_url = "https://" + speech_host + standin::recognizer_path;
        s.speech_key = speech_key;
        s.transcribe_url = "https://" + transcription_host + standin::transcription_path;
        s.transcribe_model = standin::transcription_model;
        s.tts_url = voice_.url(voice_host);
        s.tts_token = standin::voice_trusted_token;
        s.tts_version = "1-143.0.3650.75";
        s.ca_file = certificates().ca_file;
        s.proxies.https_proxy = std::move(proxy_url);
        return s;
    }
    Settings settings() const { return settings(proxy_.url(std::pair{proxy_user, proxy_password})); }

    static ChatClientOptions chat_options()
    {
        ChatClientOptions o;
        o.connect_timeout = 3s;
        o.total_timeout = 5s;
        o.max_retries = 0;
        return o;
    }
    GoogleRecognizerOptions recognizer_options()
    {
        GoogleRecognizerOptions o;
        o.connect_timeout = 3s;
        o.total_timeout = 5s;
        o.report = [this](std::string_view line) { recognizer_lines_.emplace_back(line); };
        return o;
    }
    TranscriptionClientOptions transcription_options()
    {
        TranscriptionClientOptions o;
        o.connect_timeout = 3s;
        o.total_timeout = 5s;
        o.max_retries = 0;
        o.report = [this](std::string_view line) { transcription_lines_.emplace_back(line); };
        return o;
    }
    static VoiceRequest voice_request() { return {"Hello.", "en-US-ChristopherNeural", "+25%", "-5Hz"}; }

    // What each client says when asked once, in order: chat, recognizer,
    // transcription service, voice.
    std::vector<std::string> failures_of_each(const Settings& s)
    {
        ChatClient chat(s, chat_options());
        GoogleRecognizer recognizer(s, recognizer_options());
        TranscriptionClient transcription(s, transcription_options());
        VoiceSettings voice_settings_now = voice_settings(s);
        voice_settings_now.connect_timeout = 3s;
        VoiceClient voice(voice_settings_now);
        StopSignal stop;
        std::vector<std::string> lines;
        lines.push_back(failure_of([&] { chat.complete(question_, stop); }));
        EXPECT_EQ(recognizer.transcribe(phrase_, 16000), std::nullopt);
        lines.push_back(recognizer_lines_.empty() ? "" : recognizer_lines_.back());
        EXPECT_EQ(transcription.recognize(phrase_, 16000, stop).outcome, Recognition::Outcome::failed);
        lines.push_back(transcription_lines_.empty() ? "" : transcription_lines_.back());
        lines.push_back(voice_test::failure_of([&] { voice.synthesize(voice_request()); }));
        return lines;
    }

    ConnectProxy proxy_;
    standin::ChatStandin chat_{chat_key, certificates().server};
    standin::RecognizerStandin recognizer_{speech_key, certificates().server};
    standin::TranscriptionStandin transcription_{chat_key, certificates().server};
    standin::VoiceStandin voice_{voice_test::standin_options(certificates().server.cert_file,
                                                             certificates().server.key_file)};
    const History question_{{"user", "good morning"}};
    const std::vector<unsigned char> phrase_ = standin::make_test_flac(16000);
    std::vector<std::string> recognizer_lines_;
    std::vector<std::string> transcription_lines_;
};

TEST_F(ThroughAProxy, EveryServiceGoesThroughTheTunnelWithTheCredentialsAndTheServicesName)
{
    const Settings s = settings();
    ChatClient chat(s, chat_options());
    GoogleRecognizer recognizer(s, recognizer_options());
    TranscriptionClient transcription(s, transcription_options());
    VoiceClient voice(voice_settings(s));
    StopSignal stop;

    EXPECT_EQ(recognizer.transcribe(phrase_, 16000), "good morning");
    EXPECT_EQ(transcription.recognize(phrase_, 16000, stop).text, "good evening");
    EXPECT_EQ(chat.complete(question_, stop), "Hello through the proxy.");
    EXPECT_EQ(voice.synthesize(voice_request()), voice_test::voice_fixture());
    EXPECT_TRUE(recognizer_lines_.empty());
    EXPECT_TRUE(transcription_lines_.empty());

    const std::vector<standin::TunnelRequest> tunnels = proxy_.requests();
    ASSERT_EQ(tunnels.size(), 4u);
    const std::string expected_authorization = "Basic YWxpY2VAZXhhbXBsZTpzM2NyZXQ6cEBzcyB3b3Jk";  // base64 of user:password
    const std::string targets[] = {speech_host + ":443", transcription_host + ":443", chat_host + ":443",
                                   voice_host + ":" + std::to_string(voice_.port())};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(targets[i]);
        EXPECT_EQ(tunnels[i].target, targets[i]);
        EXPECT_EQ(tunnels[i].host_header, targets[i]);
        EXPECT_EQ(tunnels[i].proxy_authorization, expected_authorization);
        EXPECT_EQ(tunnels[i].answered, 200);
    }
    // TLS to the service's own name: its certificate names nothing else.
    ASSERT_EQ(voice_.connections().size(), 1u);
    EXPECT_EQ(voice_.connections()[0].server_name, voice_host);
    EXPECT_TRUE(chat_.violations().empty());
    EXPECT_TRUE(recognizer_.violations().empty());
    EXPECT_TRUE(transcription_.violations().empty());
}

TEST_F(ThroughAProxy, ConnectionsOpenedAheadGoThroughTheTunnelAndTheRequestsTakeThem)
{
    const Settings s = settings();
    ChatClient chat(s, chat_options());
    GoogleRecognizer recognizer(s, recognizer_options());
    TranscriptionClient transcription(s, transcription_options());
    VoiceClient voice(voice_settings(s));
    StopSignal stop;

    recognizer.preconnect();
    transcription.preconnect();
    chat.preconnect();
    voice.preconnect();
    ASSERT_TRUE(eventually([&] { return proxy_.tunnels_opened() == 4; }));
    ASSERT_TRUE(eventually([&] { return voice_.connections().size() == 1; })) << "the voice's upgrade is done ahead";
    EXPECT_EQ(chat_.request_count(), 0u);
    EXPECT_EQ(recognizer_.request_count(), 0u);
    EXPECT_EQ(transcription_.request_count(), 0u);

    EXPECT_EQ(recognizer.transcribe(phrase_, 16000), "good morning");
    EXPECT_EQ(transcription.recognize(phrase_, 16000, stop).text, "good evening");
    EXPECT_EQ(chat.complete(question_, stop), "Hello through the proxy.");
    EXPECT_EQ(voice.synthesize(voice_request()), voice_test::voice_fixture());
    EXPECT_EQ(proxy_.tunnels_opened(), 4u) << "each request went over the tunnel opened ahead";
    EXPECT_EQ(chat_.connection_count(), 1u);
    EXPECT_EQ(recognizer_.connection_count(), 1u);
    EXPECT_EQ(transcription_.connection_count(), 1u);
}

TEST_F(ThroughAProxy, ARefusalIsOneLineQuotingTheProxyAndNoPasswordAnywhere)
{
    struct Case {
        const char* name;
        std::function<void(ConnectProxy&)> prepare;
        std::string proxy_url;  // empty: the right credentials
        std::string reason;
    };
    const std::string wrong_password = "not-the-" + proxy_password;
    const Case cases[] = {
        {"wrong credentials", [](ConnectProxy&) {}, proxy_.url(std::pair{proxy_user, wrong_password}),
         "the proxy refused the tunnel: 407 Proxy Authentication Required"},
        {"no credentials", [](ConnectProxy&) {}, proxy_.url(), "the proxy refused the tunnel: 407 Proxy Authentication Required"},
        {"a forbidden target", [](ConnectProxy& p) { p.refuse_with(403, "Forbidden"); }, "",
         "the proxy refused the tunnel: 403 Forbidden"},
        {"an upstream it cannot reach", [](ConnectProxy& p) { p.refuse_with(502, "Bad Gateway"); }, "",
         "the proxy refused the tunnel: 502 Bad Gateway"},
        {"an endless answer", [](ConnectProxy& p) { p.answer_with(ConnectProxy::Answer::endless); }, "",
         "the proxy's answer to CONNECT exceeds 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(proxy_);
        const Settings s = c.proxy_url.empty() ? settings() : settings(c.proxy_url);
        const std::vector<std::string> lines = failures_of_each(s);
        EXPECT_EQ(lines, (std::vector<std::string>{"chat request failed: " + c.reason,
                                                   "google recognition connection failed: " + c.reason,
                                                   "whisper recognition connection failed: " + c.reason,
                                                   "voice failed: " + c.reason}));
        for (const std::string& line : lines) {
            EXPECT_THAT(line, Not(HasSubstr("s3cret")));
            EXPECT_THAT(line, Not(HasSubstr("alice")));
        }
        EXPECT_EQ(chat_.request_count() + recognizer_.request_count() + transcription_.request_count() +
                      voice_.connections().size(),
                  0u);
        proxy_.answer_with(ConnectProxy::Answer::tunnel);
        recognizer_lines_.clear();
        transcription_lines_.clear();
    }
}

TEST_F(ThroughAProxy, AProxyThatCannotBeReachedIsOneLine)
{
    int unused_port = 0;
    {
        ConnectProxy gone;
        unused_port = gone.port();
    }
    const std::vector<std::string> lines =
        failures_of_each(settings("http://bob:hunter2@127.0.0.1:" + std::to_string(unused_port)));
    const std::string reason =
        "the proxy cannot be reached: cannot connect to 127.0.0.1:" + std::to_string(unused_port) + ": Connection refused";
    EXPECT_EQ(lines, (std::vector<std::string>{"chat request failed: " + reason,
                                               "google recognition connection failed: " + reason,
                                               "whisper recognition connection failed: " + reason,
                                               "voice failed: " + reason}));
}

// A proxy kind the program cannot use is never gone around: each request
// fails naming the variable, and nothing is connected to at all.
TEST_F(ThroughAProxy, AnUnsupportedKindFailsEachRequestNamingTheVariable)
{
    const std::vector<std::string> lines = failures_of_each(settings("socks5://alice:s3cret@127.0.0.1:1080"));
    const std::string reason =
        "https_proxy is refused: only http:// proxies are supported, not socks5://; nothing is sent around it";
    EXPECT_EQ(lines, (std::vector<std::string>{"chat request failed: " + reason,
                                               "google recognition connection failed: " + reason,
                                               "whisper recognition connection failed: " + reason,
                                               "voice failed: " + reason}));
    EXPECT_TRUE(proxy_.requests().empty());
}
