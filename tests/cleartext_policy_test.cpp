// Which service addresses may go without TLS: plain http:// and ws:// reach
// this computer only, so a key or a voice never crosses the network in the
// clear because of one missing letter in a setting.
#include "engine/chat/chat_client.h"
#include "engine/net/cleartext_policy.h"
#include "engine/recognition/google_recognizer.h"
#include "engine/recognition/transcription_client.h"
#include "engine/voice/voice_client.h"
#include "standins/fixtures.h"
#include "tests/failure_of.h"
#include "tests/loopback_socket.h"
#include "tests/voice_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

using namespace base;
using namespace net;
using namespace recognition;
using namespace chat;
using namespace voice;

using namespace standin;

using testing::HasSubstr;

TEST(CleartextPolicy, TableOfAddresses)
{
    // Each host under each scheme: loopback hosts are allowed everywhere,
    // the others only with TLS.
    struct Host {
        const char* authority;
        bool loopback;
    };
    const Host hosts[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"LocalHost:8080", true},
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"127.255.255.254", true},
        {"127.1", true},        // curl reads it as 127.0.0.1, as the resolver does
        {"[::1]", true},
        {"[::1]:8080", true},
        {"user@127.0.0.1", true},
        {"user:secret@localhost:9", true},
        {"evil.example@127.0.0.1", true},  // the host is after the @
        {"0.0.0.0", false},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"10.0.0.1", false},
        {"192.0.2.1:9", false},
        {"[::2]", false},
        {"[::ffff:127.0.0.1]", false},  // strict: only ::1 for IPv6
        {"api.groq.com", false},
        {"localhost.example.com", false},
        {"localhost.", false},
        {"foo.localhost", false},
        {"127.0.0.1.nip.io", false},
        {"127.0.0.1@evil.example", false},  // the host is after the @
        {"localhost:8080@evil.example", false},
    };
    const struct {
        const char* scheme;
        bool plain;
    } schemes[] = {{"http", true}, {"https", false}, {"ws", true}, {"wss", false},
                   {"HTTP", true}, {"Ws", true},     {"HTTPS", false}};
    for (const auto& scheme : schemes) {
        for (const Host& host : hosts) {
            const std::string url = std::string(scheme.scheme) + "://" + host.authority + "/v1/chat";
            SCOPED_TRACE(url);
            const auto refusal = cleartext_refusal(url, "TAVROAI_CHAT_URL");
            EXPECT_EQ(refusal.has_value(), scheme.plain && !host.loopback);
            if (refusal) {
                EXPECT_THAT(*refusal, testing::StartsWith("TAVROAI_CHAT_URL is refused: "));
                EXPECT_THAT(*refusal, HasSubstr("localhost, 127.0.0.0/8 and ::1"));
            }
        }
    }
}

// Every judgement of a host (encryption here, proxies in proxy_route.h) asks
// the same question: IPv6 with or without brackets.
TEST(CleartextPolicy, LoopbackHosts)
{
    const struct {
        const char* host;
        bool loopback;
    } hosts[] = {{"localhost", true}, {"LocalHost", true}, {"127.0.0.1", true}, {"127.9.9.9", true},
                 {"::1", true},       {"[::1]", true},     {"::2", false},      {"evil.example", false},
                 {"128.0.0.1", false}, {"", false},        {"[::1", false},     {"evil.example@127.0.0.1", false}};
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.host);
        EXPECT_EQ(is_loopback_host(host.host), host.loopback);
    }
}

TEST(CleartextPolicy, TheRefusalNamesTheSettingTheHostAndTheSecureScheme)
{
    EXPECT_EQ(cleartext_refusal("http://api.groq.com/openai/v1/chat/completions", "TAVROAI_CHAT_URL"),
              "TAVROAI_CHAT_URL is refused: api.groq.com is not this computer, and plain http:// travels "
              "unencrypted, so it is allowed only to localhost, 127.0.0.0/8 and ::1; use https://");
    EXPECT_THAT(cleartext_refusal("ws://speech.example/v1", "TAVROAI_TTS_URL").value_or(""),
                testing::AllOf(testing::StartsWith("TAVROAI_TTS_URL is refused: speech.example is not this computer"),
                               testing::EndsWith("use wss://")));
}

TEST(CleartextPolicy, AddressesWithoutASchemeOrUnreadableOnes)
{
    // libcurl takes an address without a scheme for http://.
    EXPECT_TRUE(cleartext_refusal("api.groq.com/openai/v1/chat/completions", "S"));
    EXPECT_FALSE(cleartext_refusal("localhost:8080/v1/chat/completions", "S"));
    // The key in a query changes nothing.
    EXPECT_FALSE(cleartext_refusal("http://127.0.0.1:9/r?client=x&key=A%40b", "S"));
    EXPECT_TRUE(cleartext_refusal("http://www.example/r?client=x&key=A%40b", "S"));
    // A plain address curl cannot read is refused rather than guessed at; a
    // secure or foreign one is left to the client, which reports it.
    EXPECT_THAT(cleartext_refusal("ws://evil.example:80/a b", "S").value_or(""), HasSubstr("its host cannot be read"));
    EXPECT_THAT(cleartext_refusal("WS://evil.example/a b", "S").value_or(""), HasSubstr("use wss://"));
    EXPECT_FALSE(cleartext_refusal("wss://host.example/a b", "S"));
    EXPECT_FALSE(cleartext_refusal("ftp://files.example/", "S"));
    EXPECT_FALSE(cleartext_refusal("", "S"));
}

// ---- the clients never connect to a refused address -------------------------

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client that tried to connect where nothing answers would wait this
// long; one that refuses fails without waiting. The bound between them is
// a third of it, which no loaded machine comes near for a refusal.
constexpr auto connect_timeout = 30s;
constexpr auto at_once = connect_timeout / 3;

// A listener on every address of this computer that counts the connections
// made to it, accepted or not.
class CountingListener {
public:
    CountingListener()
    {
        fd_ = bind_tcp_socket(port_, INADDR_ANY, SOCK_NONBLOCK);
        listen(fd_, 16);
    }
    ~CountingListener() { close(fd_); }
    int port() const { return port_; }

    // Connections made since the last call (the kernel completes them
    // without waiting for accept).
    int connections()
    {
        int count = 0;
        for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; ++count)
            close(client);
        return count;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An IPv4 address of this computer that is not loopback, if it has one: a
// plain address to it is refused, yet reaches the listener above.
std::optional<std::string> non_loopback_address()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

struct Outcome {
    std::string line;
    Clock::duration took;
};

Outcome chat_request(const std::string& url)
{
    Settings s;
    s.chat_key = "gsk_cleartext_test_key";
    s.chat_url = url;
    s.chat_model = "m";
    ChatClientOptions options;
    options.connect_timeout = connect_timeout;
    ChatClient client(s, options);
    StopSignal stop;
    const auto start = Clock::now();
    std::string line = failure_of([&] { client.complete({{"user", "hello"}}, stop); });
    return {line, Clock::now() - start};
}

Outcome recognizer_outcome(const std::string& url)
{
    Settings s;
    s.speech_url = url;
    s.speech_key = "AIzaCleartextTestKey";
    std::vector<std::string> reports;
    GoogleRecognizerOptions options;
    options.connect_timeout = connect_timeout;
    options.report = [&](std::string_view line) { reports.emplace_back(line); };
    GoogleRecognizer recognizer(s, options);
    const auto start = Clock::now();
    recognizer.preconnect();
    EXPECT_EQ(recognizer.transcribe(make_test_flac(16000), 16000), std::nullopt);  // silence
    const auto took = Clock::now() - start;
    EXPECT_EQ(reports.size(), 1u);
    return {reports.empty() ? "" : reports.front(), took};
}

Outcome transcription(const std::string& url)
{
    Settings s;
    s.transcribe_url = url;
    s.chat_key = "gsk_CleartextTestKey";
    std::vector<std::string> reports;
    TranscriptionClientOptions options;
    options.connect_timeout = connect_timeout;
    options.report = [&](std::string_view line) { reports.emplace_back(line); };
    TranscriptionClient client(s, options);
    const auto start = Clock::now();
    client.preconnect();
    StopSignal stop;
    const Recognition recognition = client.recognize(make_test_flac(16000), 16000, stop);
    const auto took = Clock::now() - start;
    EXPECT_EQ(recognition.outcome, Recognition::Outcome::failed);
    EXPECT_EQ(reports, std::vector<std::string>{recognition.text}) << "said once, when the client was made";
    return {recognition.text, took};
}

Outcome synthesis(const std::string& url)
{
    TempDir dir;
    VoiceSettings v = voice_settings(settings_from_environment());
    v.url = url;
    v.connect_timeout = connect_timeout;
    VoiceClient client(v);
    const auto start = Clock::now();
    client.preconnect();
    const VoiceRequest request{"hello", "en-US-AriaNeural", "+0%", "+0Hz"};
    std::string line = failure_of([&] { voice_test::synthesize_to_file(client, request, dir.path() / "voice.mp3"); });
    return {line, Clock::now() - start};
}

void expect_refused(const Outcome& outcome, const std::string& prefix, const char* setting, const char* secure)
{
    EXPECT_THAT(outcome.line, testing::StartsWith(prefix + setting + " is refused: ")) << outcome.line;
    EXPECT_THAT(outcome.line, testing::EndsWith(std::string("use ") + secure));
    EXPECT_LT(outcome.took, at_once);
}

}  // namespace

TEST(RefusedAddress, NoClientConnectsAndEachFailsAtOnceNamingTheSetting)
{
    const auto address = non_loopback_address();
    if (!address)
        GTEST_SKIP() << "this computer has no IPv4 address but loopback";
    CountingListener listener;
    const std::string authority = *address + ":" + std::to_string(listener.port());

    // The listener is reachable at that address: a client that tried would be counted.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    inet_pton(AF_INET, address->c_str(), &to.sin_addr);
    ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(probe);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(listener.connections(), 1);

    expect_refused(chat_request("http://" + authority + "/v1/chat/completions"), "chat request failed: ",
                   "TAVROAI_CHAT_URL", "https://");
    expect_refused(recognizer_outcome("http://" + authority + "/recognize"), "google recognition connection failed: ",
                   "TAVROAI_SPEECH_URL", "https://");
    expect_refused(transcription("http://" + authority + "/v1/audio/transcriptions"),
                   "whisper recognition connection failed: ", "TAVROAI_TRANSCRIBE_URL", "https://");
    expect_refused(synthesis("ws://" + authority + "/v1"), "voice failed: ", "TAVROAI_TTS_URL", "wss://");
    std::this_thread::sleep_for(50ms);  // a connection under way would have arrived
    EXPECT_EQ(listener.connections(), 0);
}

// The same on any computer, with an address of the documentation network
// (TEST-NET-1): the line comes at once, not after a connection attempt.
TEST(RefusedAddress, AnUnroutableAddressFailsAtOnceWithoutAnAttempt)
{
    expect_refused(chat_request("http://192.0.2.1:9/"), "chat request failed: ", "TAVROAI_CHAT_URL", "https://");
    expect_refused(recognizer_outcome("http://192.0.2.1:9/"), "google recognition connection failed: ", "TAVROAI_SPEECH_URL",
                   "https://");
    expect_refused(transcription("http://192.0.2.1:9/"), "whisper recognition connection failed: ",
                   "TAVROAI_TRANSCRIBE_URL", "https://");
    expect_refused(synthesis("ws://192.0.2.1:9/"), "voice failed: ", "TAVROAI_TTS_URL", "wss://");
}
