// The voice client against the strict local stand-in: what it sends, how it
// recovers from a refused handshake, how every failure reads, and that the
// voice file appears whole or not at all.
#include "engine/personalities.h"
#include "engine/voice/voice_client.h"
#include "tests/loopback_socket.h"
#include "tests/stalling_resolver.h"
#include "tests/voice_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace base;
using namespace net;
using namespace voice;

using standin::VoiceBehaviour;
using standin::VoiceStandin;
using testing::HasSubstr;
using testing::StartsWith;
using namespace voice_test;
using namespace std::chrono_literals;

namespace {

constexpr auto server_wait = 5s;

class VoiceClientTest : public testing::Test {
protected:
    void SetUp() override { set_voice_clock_skew_s(0); }
    void TearDown() override { set_voice_clock_skew_s(0); }

    VoiceSettings settings_for(const VoiceStandin& s) const
    {
        VoiceSettings v = voice_settings(settings_from_environment());
        v.url = s.url();
        return v;
    }

    static VoiceRequest request_for(const char* key, std::string text)
    {
        const Personality& p = *find_personality(key);
        return {std::move(text), std::string(p.voice), std::string(p.rate), std::string(p.pitch)};
    }

    TempDir dir_;
    std::filesystem::path out_ = dir_ / "voice.mp3";
    VoiceStandin standin_{standin_options()};
};

// A socket that listens but never answers: connects, then silence.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = bind_loopback_socket(port_);
        listen(fd_, 4);
    }
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

TEST_F(VoiceClientTest, SendsEachPersonalitysVoiceRateAndPitch)
{
    struct Case {
        const char* key;
        std::string voice, rate, pitch;
    };
    const std::string prefix = "Microsoft Server Speech Text to Speech Voice (en-US, ";
    std::vector<Case> cases = {
        {"depressed", prefix + "EricNeural)", "+1%", "-20Hz"},
        {"meanie", prefix + "ChristopherNeural)", "+25%", "-5Hz"},
        {"zesty", prefix + "AriaNeural)", "+30%", "-10Hz"},
        {"fasttalker", prefix + "ChristopherNeural)", "+200%", "+100Hz"},
        {"philosophical", prefix + "EricNeural)", "-5%", "-5Hz"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        synthesize_to_file(settings_for(standin_), request_for(c.key, "hello from " + std::string(c.key)), out_);
        ASSERT_TRUE(standin_.wait_for_finished(i + 1, server_wait));
        auto log = standin_.connections().at(i);
        EXPECT_THAT(log.problems, testing::IsEmpty()) << c.key;
        EXPECT_EQ(log.status, 101);
        EXPECT_EQ(log.voice, c.voice) << c.key;
        EXPECT_EQ(log.rate, c.rate) << c.key;
        EXPECT_EQ(log.pitch, c.pitch) << c.key;
        EXPECT_EQ(log.volume, "+0%");
        EXPECT_EQ(log.text, "hello from " + std::string(c.key));
        EXPECT_TRUE(log.client_closed) << "the client said goodbye";
        EXPECT_EQ(read_file(out_), voice_fixture()) << "the payloads in order form the file";
    }
}

TEST_F(VoiceClientTest, ConnectsWithAFreshIdentityEachTime)
{
    synthesize_to_file(settings_for(standin_), request_for("normal", "one"), out_);
    synthesize_to_file(settings_for(standin_), request_for("normal", "two"), out_);
    ASSERT_TRUE(standin_.wait_for_finished(2, server_wait));
    auto logs = standin_.connections();
    ASSERT_EQ(logs.size(), 2u);
    for (const auto& log : logs) {
        EXPECT_THAT(log.problems, testing::IsEmpty());
        EXPECT_EQ(log.headers.at("host"), "127.0.0.1:" + std::to_string(standin_.port()));
        EXPECT_EQ(log.headers.at("pragma"), "no-cache");
        EXPECT_THAT(log.headers.at("user-agent"), HasSubstr("Edg/143.0.0.0"));
        EXPECT_EQ(log.query.at(3).second, "1-143.0.3650.75");
        EXPECT_FALSE(log.headers.contains("sec-websocket-extensions")) << "no compression offered";
    }
    EXPECT_NE(logs[0].query.at(1).second, logs[1].query.at(1).second) << "ConnectionId";
    EXPECT_NE(logs[0].request_id, logs[1].request_id);
    EXPECT_NE(logs[0].headers.at("cookie"), logs[1].headers.at("cookie"));
    EXPECT_EQ(logs[0].config_timestamp + "Z", logs[0].ssml_timestamp);
}

TEST_F(VoiceClientTest, EscapesTheTextAndBlanksControlCharacters)
{
    const std::string text = "Tom & Jerry <3 > \"quoted\" 'single' &amp;\x01\x1f\ttab\r\nline";
    synthesize_to_file(settings_for(standin_), request_for("normal", text), out_);
    ASSERT_TRUE(standin_.wait_for_finished(1, server_wait));
    auto log = standin_.connections().at(0);
    EXPECT_THAT(log.problems, testing::IsEmpty());
    EXPECT_EQ(log.text, "Tom & Jerry <3 > \"quoted\" 'single' &amp;  \ttab\r\nline");
    EXPECT_THAT(log.ssml, HasSubstr(">Tom &amp; Jerry &lt;3 &gt; \"quoted\" 'single' &amp;amp;  \ttab\r\nline<"));
}

TEST_F(VoiceClientTest, AfterA403RetriesOnceWithTheServersClock)
{
    for (auto offset : {600s, -3600s}) {
        set_voice_clock_skew_s(0);
        standin_.set_clock_offset(offset);
        std::size_t before = standin_.connections().size();

        synthesize_to_file(settings_for(standin_), request_for("normal", "clock"), out_);
        ASSERT_TRUE(standin_.wait_for_finished(before + 2, server_wait));
        auto logs = standin_.connections();
        ASSERT_EQ(logs.size(), before + 2);
        EXPECT_EQ(logs[before].status, 403);
        EXPECT_EQ(logs[before].refusal, "Sec-MS-GEC does not match the current time");
        EXPECT_EQ(logs[before + 1].status, 101);
        EXPECT_GE(voice_clock_skew_s(), offset.count() - 2);
        EXPECT_LE(voice_clock_skew_s(), offset.count() + 1);

        // The correction is remembered: the next synthesis is accepted at once.
        synthesize_to_file(settings_for(standin_), request_for("normal", "again"), out_);
        ASSERT_TRUE(standin_.wait_for_finished(before + 3, server_wait));
        EXPECT_EQ(standin_.connections().at(before + 2).status, 101);
    }
}

TEST_F(VoiceClientTest, RefusedHandshakesFailWithOneLine)
{
    struct Case {
        std::vector<VoiceBehaviour> script;
        std::size_t connections;
        std::string message;
    };
    std::vector<Case> cases = {
        {{VoiceBehaviour::refuse, VoiceBehaviour::refuse},
         2,
         "voice failed: the voice service refused the connection with HTTP 403, also after correcting the clock"},
        {{VoiceBehaviour::refuse_without_date},
         1,
         "voice failed: the voice service refused the connection with HTTP 403 and sent no usable Date"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        standin_.script(c.script);
        EXPECT_EQ(failure_of([&] { synthesize_to_file(settings_for(standin_), request_for("normal", "hi"), out_); }),
                  c.message);
        seen += c.connections;
        ASSERT_TRUE(standin_.wait_for_finished(seen, server_wait));
        EXPECT_EQ(standin_.connections().size(), seen);
        EXPECT_FALSE(std::filesystem::exists(out_));
    }
}

TEST_F(VoiceClientTest, EveryFailureIsOneClearLineAndLeavesNoFile)
{
    struct Case {
        VoiceBehaviour behaviour;
        const char* key;
        std::string voice;  // empty: the personality's
        std::string text;
        std::string message;
    };
    std::vector<Case> cases = {
        {VoiceBehaviour::reject_voice, "depressed", "", "hi",
         "voice failed: the voice service closed the connection: 1007 Unsupported voice en-US-EricNeural."},
        {VoiceBehaviour::speak, "normal", "en-US-NobodyNeural", "hi",
         "voice failed: the voice service closed the connection: 1007 Unsupported voice en-US-NobodyNeural."},
        {VoiceBehaviour::no_audio, "normal", "", "hi", "voice failed: no audio received"},
        {VoiceBehaviour::speak, "normal", "", "......", "voice failed: no audio received"},
        {VoiceBehaviour::close_halfway, "normal", "", "hi",
         "voice failed: the voice service closed the connection before the end of the audio"},
        {VoiceBehaviour::drop_halfway, "normal", "", "hi",
         "voice failed: the connection to the voice service was lost: "},
        {VoiceBehaviour::never_end, "normal", "", "hi", "voice failed: no data from the voice service for 300 ms"},
        {VoiceBehaviour::malformed_frame, "normal", "", "hi",
         "voice failed: malformed frame: header length 256 exceeds the binary frame's 4 bytes"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto out = dir / "voice.mp3";
        standin_.script({c.behaviour});
        VoiceSettings settings = settings_for(standin_);
        settings.idle_timeout = 300ms;
        VoiceRequest request = request_for(c.key, c.text);
        if (!c.voice.empty())
            request.voice = c.voice;

        std::string message = failure_of([&] { synthesize_to_file(settings, request, out); });
        EXPECT_THAT(message, StartsWith(c.message));
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(dir.entries(), 0u) << "no voice file and no temporary file after: " << message;
    }
}

TEST_F(VoiceClientTest, AFailureLeavesAnEarlierFileAsItWas)
{
    write_file(out_, "earlier");
    standin_.script({VoiceBehaviour::close_halfway});
    EXPECT_THAT(failure_of([&] { synthesize_to_file(settings_for(standin_), request_for("normal", "hi"), out_); }),
                StartsWith("voice failed: "));
    EXPECT_EQ(read_file(out_), "earlier");
    EXPECT_EQ(dir_.entries(), 1u);
}

TEST_F(VoiceClientTest, ReplacesALinkPlantedAtTheVoiceFileInsteadOfWritingThroughIt)
{
    auto victim = dir_ / "precious.txt";
    write_file(victim, "precious");
    std::filesystem::create_symlink(victim, out_);

    synthesize_to_file(settings_for(standin_), request_for("normal", "hi"), out_);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(out_));
    EXPECT_EQ(read_file(out_), voice_fixture());
    EXPECT_EQ(dir_.entries(), 2u) << "no temporary file left";
}

TEST_F(VoiceClientTest, SendsAnEmptyTextToo)
{
    EXPECT_EQ(failure_of([&] { synthesize_to_file(settings_for(standin_), request_for("normal", ""), out_); }),
              "voice failed: no audio received");
    ASSERT_TRUE(standin_.wait_for_finished(1, server_wait));
    auto log = standin_.connections().at(0);
    EXPECT_THAT(log.problems, testing::IsEmpty());
    EXPECT_THAT(log.ssml, HasSubstr("volume='+0%'></prosody>"));
}

TEST_F(VoiceClientTest, UnreachableOrSilentServicesFailWithinTheConnectTimeout)
{
    VoiceSettings settings = settings_for(standin_);
    settings.connect_timeout = 300ms;
    int free_port = 0;
    {
        SilentServer closed_again;
        free_port = closed_again.port();
    }
    settings.url = "ws://127.0.0.1:" + std::to_string(free_port) + "/v1";
    EXPECT_EQ(failure_of([&] { synthesize_to_file(settings, request_for("normal", "hi"), out_); }),
              "voice failed: cannot connect to the voice service at 127.0.0.1:" + std::to_string(free_port) +
                  ": Connection refused");

    SilentServer silent;
    settings.url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
    EXPECT_EQ(failure_of([&] { synthesize_to_file(settings, request_for("normal", "hi"), out_); }),
              "voice failed: could not connect to the voice service at 127.0.0.1:" + std::to_string(silent.port()) +
                  " within 300 ms");
    EXPECT_EQ(dir_.entries(), 0u);
}

// A name server that does not answer holds the lookup: resolving counts in
// the connect time-out, whether the synthesis or the opening ahead meets it,
// and the client can go (STOP, BACK) while the lookup still hangs.
TEST_F(VoiceClientTest, AStalledNameLookupEndsAtTheConnectTimeOut)
{
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "opened ahead" : "opened by the synthesis");
        VoiceSettings settings = settings_for(standin_);
        // Long enough for the lookup to have begun on a loaded machine.
        settings.connect_timeout = 1s;
        // wss: a plain address to another computer is refused before any lookup.
        settings.url = std::string("wss://") + stalling_resolver::stalling_host + "/v1";
        stalling_resolver::Stall stall;  // outlives the client: its lookups still hang as it goes
        {
            VoiceClient client(settings);
            if (ahead)
                client.preconnect();
            EXPECT_EQ(failure_of([&] { synthesize_to_file(client, request_for("normal", "hi"), out_); }),
                      "voice failed: could not connect to the voice service at stalls.invalid:443 within 1 s");
        }
        EXPECT_GE(stall.lookups(), 1);
        EXPECT_GE(stall.waiting(), 1) << "the client waited for the lookup to end";
        EXPECT_EQ(dir_.entries(), 0u);
    }
}

TEST_F(VoiceClientTest, RejectsBadSettingsBeforeConnecting)
{
    VoiceSettings settings = settings_for(standin_);
    settings.url = "https://example.invalid/v1";
    EXPECT_EQ(failure_of([&] { synthesize_to_file(settings, request_for("normal", "hi"), out_); }),
              "voice failed: the voice service address must start with ws:// or wss://");

    VoiceRequest bad_rate = request_for("normal", "hi");
    bad_rate.rate = "fast";
    EXPECT_EQ(failure_of([&] { synthesize_to_file(settings_for(standin_), bad_rate, out_); }),
              "voice failed: invalid voice rate \"fast\"");
    EXPECT_TRUE(standin_.connections().empty());
}

TEST(VoiceSettingsTest, ComeFromTheProgramSettings)
{
    Settings s;
    s.tts_url = "wss://example.test/v1";
    s.tts_token = "TOKEN";
    s.tts_version = "1-1.2.3";
    s.ca_file = "/etc/ca.pem";
    VoiceSettings v = voice_settings(s);
    EXPECT_EQ(v.url, s.tts_url);
    EXPECT_EQ(v.trusted_token, "TOKEN");
    EXPECT_EQ(v.version, "1-1.2.3");
    EXPECT_EQ(v.ca_file, "/etc/ca.pem");
    EXPECT_EQ(v.connect_timeout, 10s);
    EXPECT_EQ(v.idle_timeout, 60s);
}

// --- TLS ------------------------------------------------------------------

namespace {

// A test CA and a server certificate for "localhost" only, made with the
// openssl command; plus a second CA that signed nothing.
struct TestPki {
    TempDir dir;
    std::filesystem::path ca = dir / "ca.pem";
    std::filesystem::path other_ca = dir / "other-ca.pem";
    std::filesystem::path cert = dir / "server.pem";
    std::filesystem::path key = dir / "server.key";

    TestPki()
    {
        std::string d = dir.path().string();
        write_file(dir / "ext.cnf",
                   "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        std::string commands =
            "cd '" + d + "' && " +
            "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=TavroAI Test CA' && " +
            "openssl req -x509" + ec + "-keyout other.key -out other-ca.pem -days 2 -subj '/CN=Other CA' && " +
            "openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=localhost' && " +
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf";
        if (std::system(("(" + commands + ") > /dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificates");
    }
};

const TestPki& pki()
{
    static TestPki p;
    return p;
}

class VoiceClientTlsTest : public testing::Test {
protected:
    void SetUp() override { set_voice_clock_skew_s(0); }

    VoiceSettings settings(std::string host, std::filesystem::path ca_file) const
    {
        VoiceSettings v = voice_settings(settings_from_environment());
        v.url = standin_.url(host);
        v.ca_file = ca_file.string();
        return v;
    }

    TempDir dir_;
    std::filesystem::path out_ = dir_ / "voice.mp3";
    VoiceStandin standin_{standin_options(pki().cert, pki().key)};
    VoiceRequest request_{"secure hello", "en-US-AriaNeural", "+30%", "-10Hz"};
};

}  // namespace

TEST_F(VoiceClientTlsTest, TrustsTheServiceThroughTheGivenTrustStoreAndSendsItsName)
{
    synthesize_to_file(settings("localhost", pki().ca), request_, out_);
    ASSERT_TRUE(standin_.wait_for_finished(1, server_wait));
    auto log = standin_.connections().at(0);
    EXPECT_EQ(log.server_name, "localhost");
    EXPECT_EQ(log.status, 101);
    EXPECT_EQ(log.text, "secure hello");
    EXPECT_EQ(read_file(out_), voice_fixture());
}

TEST_F(VoiceClientTlsTest, RefusesACertificateItCannotTrust)
{
    struct Case {
        std::string name, host;
        std::filesystem::path ca_file;
    };
    std::vector<Case> cases = {
        {"signed by a CA outside the trust store", "localhost", pki().other_ca},
        {"the system store does not know the test CA", "localhost", ""},
        {"a certificate for another name", "127.0.0.1", pki().ca},
    };
    for (const Case& c : cases) {
        std::string message = failure_of([&] { synthesize_to_file(settings(c.host, c.ca_file), request_, out_); });
        EXPECT_THAT(message, StartsWith("voice failed: TLS handshake with " + c.host + ":")) << c.name;
        EXPECT_THAT(message, HasSubstr("certificate verify failed")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(out_));
    }
    ASSERT_TRUE(standin_.wait_for_finished(cases.size(), server_wait));
    for (const auto& log : standin_.connections())
        EXPECT_EQ(log.status, 0) << "no request may pass an untrusted connection";
}

TEST_F(VoiceClientTlsTest, AMissingTrustStoreIsNamed)
{
    EXPECT_THAT(failure_of([&] { synthesize_to_file(settings("localhost", "/nonexistent/ca.pem"), request_, out_); }),
                StartsWith("voice failed: cannot read the trust store /nonexistent/ca.pem: "));
}
