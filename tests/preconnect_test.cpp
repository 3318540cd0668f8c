// Connections opened ahead of their request: the recognizer's and the chat
// service's while the phrase is recorded, the voice service's while the
// reply is written. A relay
// in front of each stand-in shows when connections open, what crosses them,
// and cuts them like a server dropping idle connections.
#include "engine/base/threads.h"
#include "engine/chat/chat_client.h"
#include "engine/recognition/google_recognizer.h"
#include "engine/voice/voice_client.h"
#include "standins/chat_standin.h"
#include "standins/delay_proxy.h"
#include "standins/fixtures.h"
#include "standins/recognizer_standin.h"
#include "tests/loopback_socket.h"
#include "tests/voice_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

using namespace base;
using namespace net;
using namespace recognition;
using namespace chat;
using namespace voice;

using namespace standin;

using namespace std::chrono_literals;
using standin::DelayProxy;
using standin::ProxyConnectionLog;
using testing::HasSubstr;

namespace {

const std::string test_key = "AIzaPreconnectKey";
// Reached only when something has gone wrong: a wait ends as soon as its condition holds.
constexpr auto wait_limit = 10s;

// Polls every 2 ms until the condition holds or 10 s have passed. The condition is tested before
// the first sleep, so one that already holds costs nothing. It returns false on timeout and leaves
// the failure to the caller's ASSERT.
template <class Predicate>
bool eventually(Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

const TestCertificates& certificates()
{
    // The directory has to be constructed first, as the certificates are written into it. Both are
    // made on the first call and then shared by the tests of this process.
    static TempDir dir;
    static TestCertificates made = make_test_certificates(dir.path());
    return made;
}

// Both sides have spoken: TLS was begun, where a bare TCP opening sends nothing.
bool tls_begun(const DelayProxy& relay, std::size_t connection)
{
    // Takes one copy of the log and tests its size before indexing, since polling starts before
    // the relay has accepted anything.
    const auto log = relay.connections();
    return log.size() > connection && log[connection].server_bytes > 0 && log[connection].client_bytes > 0;
}

// ---- the recognizer ---------------------------------------------------------

class GoogleRecognizerPreconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin_.start();
        relay_ = std::make_unique<DelayProxy>(static_cast<std::uint16_t>(standin_.port()), 0ms);
        standin_.set_default_reply(RecognizerStandin::transcript("good morning"));
    }

    GoogleRecognizer recognizer()
    {
        Settings s;
        s.speech_url = "https://127.0.0.1:" + std::to_string(relay_->port()) + recognizer_path;
        s.speech_key = test_key;
        s.ca_file = certificates().ca_file;
        GoogleRecognizerOptions options;
        options.connect_timeout = 2s;
        options.total_timeout = 5s;
        options.report = [this](std::string_view line) { reports_.emplace_back(line); };
        return GoogleRecognizer(s, options);
    }

    // Hides the free function of the same name, so the leading :: is needed to reach that one.
    bool tls_begun(std::size_t connection) const { return ::tls_begun(*relay_, connection); }

    std::vector<ProxyConnectionLog> connections() const { return relay_->connections(); }

    RecognizerStandin standin_{test_key, certificates().server};
    std::unique_ptr<DelayProxy> relay_;
    std::vector<std::string> reports_;
    std::vector<unsigned char> phrase_ = make_test_flac(16000);
};

TEST_F(GoogleRecognizerPreconnect, OpensTheConnectionBeforeTheRequestAndSendsItThere)
{
    GoogleRecognizer r = recognizer();
    r.preconnect();
    ASSERT_TRUE(eventually([&] { return tls_begun(0); })) << "TLS is begun before any request, not only TCP";
    // The handshake alone must not count as a request: the audio is not there yet, and the key
    // travels only with it.
    EXPECT_EQ(standin_.request_count(), 0u) << "nothing is sent before the phrase is ready";

    EXPECT_EQ(r.transcribe(phrase_, 16000), "good morning");
    EXPECT_EQ(connections().size(), 1u) << "the request went over the connection opened ahead";
    EXPECT_EQ(standin_.connection_count(), 1u);
    EXPECT_TRUE(standin_.violations().empty());

    // The next turn's phrase finds the same connection still open.
    r.preconnect();
    EXPECT_EQ(r.transcribe(phrase_, 16000), "good morning");
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(GoogleRecognizerPreconnect, ADeadConnectionIsReplacedWithoutAFailure)
{
    struct Case {
        const char* name;
        bool opened_ahead;  // cut after preconnect(), or after an earlier request
    };
    for (const Case c : {Case{"opened ahead", true}, Case{"kept from the last turn", false}}) {
        SCOPED_TRACE(c.name);
        GoogleRecognizer r = recognizer();
        // The relay keeps closed connections in its log, so this count is also the index of the
        // next one opened. The first round goes from 0 to 2 connections, the second from 2 to 4.
        const std::size_t before = connections().size();
        if (c.opened_ahead) {
            r.preconnect();
            ASSERT_TRUE(eventually([&] { return tls_begun(before); }));
        } else {
            // Here the connection to be cut is the one this request leaves open, not one opened
            // ahead.
            ASSERT_EQ(r.transcribe(phrase_, 16000), "good morning");
        }
        relay_->drop_all();
        // The cut must have taken effect before the next request; otherwise the request could run
        // on a connection not yet dead, and the test would show nothing.
        ASSERT_TRUE(eventually([&] { return connections().at(before).closed; }));
        EXPECT_EQ(r.transcribe(phrase_, 16000), "good morning");
        EXPECT_EQ(connections().size(), before + 2) << "one new connection replaced the dead one";
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(reports_.empty()) << reports_.front();
}

TEST_F(GoogleRecognizerPreconnect, DisconnectClosesTheConnectionOpenedAhead)
{
    GoogleRecognizer r = recognizer();
    r.preconnect();
    r.disconnect();  // waits for the opening under way, then closes it
    // Emptiness is tested first, as the relay may not have logged the connection at the first
    // poll.
    ASSERT_TRUE(eventually([&] { return !connections().empty() && connections()[0].closed; }));
    EXPECT_EQ(standin_.request_count(), 0u);
}

TEST_F(GoogleRecognizerPreconnect, WithoutAThreadToOpenAheadTheRequestOpensItsOwn)
{
    GoogleRecognizer r = recognizer();
    // Makes the next thread start fail, which is how preconnect() is kept from working in the
    // background; 0 lifts the refusal.
    refuse_thread_starts(1);
    EXPECT_NO_THROW(r.preconnect());
    refuse_thread_starts(0);
    r.preconnect();  // not tried again before the request
    // That nothing happens cannot be polled for, so the test allows 50 ms for an unwanted
    // connection to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(connections().empty());
    EXPECT_EQ(r.transcribe(phrase_, 16000), "good morning");
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(GoogleRecognizerPreconnect, AnUnreachableServiceIsStillReportedOnce)
{
    // Read before the relay is destroyed. The settings are then written out here because
    // recognizer() would ask the missing relay for its port.
    const int port = relay_->port();
    relay_.reset();  // nothing listens there now
    Settings s;
    s.speech_url = "https://127.0.0.1:" + std::to_string(port) + recognizer_path;
    s.speech_key = test_key;
    s.ca_file = certificates().ca_file;
    GoogleRecognizerOptions options;
    options.connect_timeout = 2s;
    options.report = [this](std::string_view line) { reports_.emplace_back(line); };
    GoogleRecognizer r(s, options);
    r.preconnect();
    EXPECT_EQ(r.transcribe(phrase_, 16000), std::nullopt);
    // Both preconnect() and transcribe() meet the dead port, yet one line is expected: a failed
    // opening ahead stays silent and the request does the reporting.
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_THAT(reports_[0], testing::StartsWith("google recognition connection failed: "));
    EXPECT_EQ(reports_[0].find(test_key), std::string::npos);
}

// The phrase being recorded asks for the connection at each 64 ms buffer: a
// server that accepts and closes at once gets at most one new connection a
// second from it, while the request itself still opens one at once.
TEST(GoogleRecognizerPreconnectBackOff, AServerThatClosesAtOnceIsOpenedAgainAtMostOnceASecond)
{
    LoopbackServer server([](int) {});  // each connection is closed as soon as it is accepted
    Settings s;
    // Plain http, since this bare server closes each socket without any handshake.
    s.speech_url = "http://127.0.0.1:" + std::to_string(server.port()) + recognizer_path;
    s.speech_key = test_key;
    std::vector<std::string> reports;
    GoogleRecognizerOptions options;
    // Captures the list by reference; it is declared before the recognizer and therefore outlives
    // it.
    options.report = [&](std::string_view line) { reports.emplace_back(line); };
    GoogleRecognizer r(s, options);

    constexpr auto phrase = 3s;
    constexpr auto buffer = 64ms;
    // Calls preconnect() about 46 times in 3 s (3000 / 64), as a recording would.
    for (const auto started = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - started < phrase;) {
        r.preconnect();
        std::this_thread::sleep_for(buffer);
    }
    // Openings at 0, 1 and 2 s make three, and one near 3 s can make a fourth, hence the upper
    // bound of 4. The lower bound of 2 leaves room for a slow machine while still proving that a
    // closed connection is tried again.
    const std::size_t ahead = server.accepted();
    EXPECT_LE(ahead, 4u) << "one a second over 3 s, not one per buffer";
    EXPECT_GE(ahead, 2u) << "a connection closed meanwhile is still opened again";

    EXPECT_EQ(r.transcribe(make_test_flac(16000), 16000), std::nullopt);
    // Compared with the count taken just before the request: the one-second pause holds back
    // openings ahead, not the request's own.
    EXPECT_GT(server.accepted(), ahead) << "the request opened its own at once";
    // The whole list is compared, so the connections lost during recording must have left no line
    // of their own.
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "google recognition connection failed: Empty reply from server"}));
}

// ---- the chat service ---------------------------------------------------------

class ChatPreconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin_.start();
        plain_standin_.start();
        relay_ = std::make_unique<DelayProxy>(static_cast<std::uint16_t>(standin_.port()), 0ms);
        plain_relay_ = std::make_unique<DelayProxy>(static_cast<std::uint16_t>(plain_standin_.port()), 0ms);
        standin_.set_default_reply(ChatStandin::completion("Hello there."));
        plain_standin_.set_default_reply(ChatStandin::completion("Hello there."));
    }

    Settings settings(bool tls = true) const
    {
        Settings s;
        s.chat_key = chat_key;
        s.chat_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                     std::to_string((tls ? relay_ : plain_relay_)->port()) + chat_path;
        s.chat_model = chat_model;
        s.ca_file = certificates().ca_file;
        return s;
    }

    static ChatClientOptions options()
    {
        ChatClientOptions o;
        o.connect_timeout = 2s;
        o.total_timeout = 5s;
        o.max_retries = 0;  // a failure shows at once
        return o;
    }

    bool tls_begun(std::size_t connection) const { return ::tls_begun(*relay_, connection); }

    std::vector<ProxyConnectionLog> connections() const { return relay_->connections(); }

    static inline const std::string chat_key = "gsk_preconnect_key";
    const History question_{{"user", "good morning"}};
    StopSignal stop_;
    ChatStandin standin_{chat_key, certificates().server};
    ChatStandin plain_standin_{chat_key};
    std::unique_ptr<DelayProxy> relay_;
    std::unique_ptr<DelayProxy> plain_relay_;
};

TEST_F(ChatPreconnect, OpensTheConnectionAheadWithoutAWordAndTheRequestTakesIt)
{
    ChatClient chat(settings(), options());
    chat.preconnect();
    ASSERT_TRUE(eventually([&] { return tls_begun(0); })) << "TLS is begun before any request, not only TCP";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(standin_.request_count(), 0u) << "no key, no request before there is one to make";

    EXPECT_EQ(chat.complete(question_, stop_), "Hello there.");
    EXPECT_EQ(connections().size(), 1u) << "the request went over the connection opened ahead";
    EXPECT_EQ(standin_.connection_count(), 1u);
    EXPECT_TRUE(standin_.violations().empty());

    // The next turn finds the kept connection: nothing more is opened.
    chat.preconnect();
    // Lets a needless second connection reach the relay before the request runs and the count is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(chat.complete(question_, stop_), "Hello there.");
    EXPECT_EQ(connections().size(), 1u);
}

TEST_F(ChatPreconnect, AnUnusedConnectionIsClosedWithoutAWord)
{
    ChatClient chat(settings(), options());
    chat.preconnect();
    ASSERT_TRUE(eventually([&] { return tls_begun(0); }));
    chat.disconnect();
    ASSERT_TRUE(eventually([&] { return connections().at(0).closed; }));
    EXPECT_EQ(standin_.request_count(), 0u);
}

TEST_F(ChatPreconnect, ADeadConnectionIsReplacedWithoutAFailure)
{
    ChatClient chat(settings(), options());
    chat.preconnect();
    ASSERT_TRUE(eventually([&] { return tls_begun(0); }));
    relay_->drop_all();
    ASSERT_TRUE(eventually([&] { return connections().at(0).closed; }));
    // With max_retries at 0 the request still succeeds, so replacing a dead connection is not
    // counted as a retry.
    EXPECT_EQ(chat.complete(question_, stop_), "Hello there.");
    EXPECT_EQ(connections().size(), 2u) << "the request opened its own";
}

// ---- the voice service ------------------------------------------------------

class VoicePreconnect : public ::testing::Test {
protected:
    VoicePreconnect()
        : standin_(voice_test::standin_options(certificates().server.cert_file, certificates().server.key_file)),
          relay_(standin_.port(), 0ms)
    {
    }

    VoiceSettings settings() const
    {
        VoiceSettings v = voice_settings(settings_from_environment());
        v.url = "wss://127.0.0.1:" + std::to_string(relay_.port()) + "/consumer/speech/synthesize/readaloud/edge/v1";
        v.ca_file = certificates().ca_file;
        return v;
    }

    bool upgraded(std::size_t connection) const
    {
        auto log = standin_.connections();
        return log.size() > connection && log[connection].status == 101;
    }

    // Gives the first value under that name, or an empty string if there is none, so a check for
    // emptiness catches a missing parameter as well as a blank one.
    static std::string query(const standin::VoiceConnectionLog& log, const std::string& name)
    {
        for (const auto& [key, value] : log.query)
            if (key == name)
                return value;
        return {};
    }

    voice_test::TempDir dir_;
    std::filesystem::path out_ = dir_ / "voice.mp3";
    standin::VoiceStandin standin_;
    DelayProxy relay_;
    VoiceRequest request_{"early bird", "en-US-AriaNeural", "+30%", "-10Hz"};
};

TEST_F(VoicePreconnect, UpgradesAheadAndSendsTheTextOnlyWhenAsked)
{
    VoiceClient client(settings());
    client.preconnect();
    ASSERT_TRUE(eventually([&] { return upgraded(0); })) << "TCP, TLS and the upgrade happen ahead";
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(standin_.connections().at(0).messages.empty()) << "no message before the reply is known";

    voice_test::synthesize_to_file(client, request_, out_);
    ASSERT_TRUE(standin_.wait_for_finished(1, wait_limit));
    const auto logs = standin_.connections();
    ASSERT_EQ(logs.size(), 1u) << "the synthesis used the connection opened ahead";
    EXPECT_EQ(logs[0].text, "early bird");
    EXPECT_TRUE(logs[0].problems.empty()) << logs[0].problems.front();
    EXPECT_TRUE(logs[0].client_closed);
    EXPECT_EQ(voice_test::read_file(out_), voice_test::voice_fixture());
}

TEST_F(VoicePreconnect, EverySynthesisHasAConnectionAndTokenOfItsOwn)
{
    VoiceClient client(settings());
    client.preconnect();
    voice_test::synthesize_to_file(client, request_, out_);
    // The previous synthesis used up the early connection. In all, three syntheses and two
    // preconnect() calls make three connections.
    voice_test::synthesize_to_file(client, request_, out_);  // nothing opened ahead: a new one
    client.preconnect();
    voice_test::synthesize_to_file(client, request_, out_);
    ASSERT_TRUE(standin_.wait_for_finished(3, wait_limit));
    const auto logs = standin_.connections();
    ASSERT_EQ(logs.size(), 3u);
    // Sets drop duplicates, so an identifier used twice would leave fewer than three entries.
    std::set<std::string> connection_ids, request_ids;
    for (const auto& log : logs) {
        EXPECT_EQ(log.status, 101);
        // One synthesis takes two messages; a connection used for a second one would show four.
        EXPECT_EQ(log.messages.size(), 2u) << "one synthesis per connection";
        EXPECT_TRUE(log.problems.empty()) << log.problems.front();
        EXPECT_FALSE(query(log, "Sec-MS-GEC").empty());
        connection_ids.insert(query(log, "ConnectionId"));
        request_ids.insert(log.request_id);
    }
    EXPECT_EQ(connection_ids.size(), 3u);
    EXPECT_EQ(request_ids.size(), 3u);
}

TEST_F(VoicePreconnect, ADeadEarlyConnectionIsReplacedWithoutAFailure)
{
    VoiceClient client(settings());
    client.preconnect();
    ASSERT_TRUE(eventually([&] { return upgraded(0); }));
    relay_.drop_all();
    // Waits for the cut to be logged, so that the synthesis meets a connection that is already
    // dead.
    ASSERT_TRUE(eventually([&] { return relay_.connections().at(0).closed; }));

    voice_test::synthesize_to_file(client, request_, out_);
    ASSERT_TRUE(standin_.wait_for_finished(2, wait_limit));
    const auto logs = standin_.connections();
    ASSERT_EQ(logs.size(), 2u);
    // The text reached the second connection alone; nothing was sent on the one that was cut.
    EXPECT_TRUE(logs[0].messages.empty());
    EXPECT_EQ(logs[1].text, "early bird");
    EXPECT_EQ(voice_test::read_file(out_), voice_test::voice_fixture());
}

TEST_F(VoicePreconnect, AnUnusedEarlyConnectionIsClosedByDisconnectOrTheNextOne)
{
    VoiceClient client(settings());
    client.preconnect();
    client.preconnect();  // the first is replaced: its token would be old by its use
    ASSERT_TRUE(eventually([&] { return upgraded(1); }));
    // A client holds one early connection at a time: the second call closes the first without
    // waiting for a synthesis or disconnect().
    ASSERT_TRUE(eventually([&] { return relay_.connections().at(0).closed; }));
    client.disconnect();
    ASSERT_TRUE(eventually([&] { return relay_.connections().at(1).closed; }));
    // Both connections must have ended before their logs are read, otherwise a late message could
    // be missed.
    ASSERT_TRUE(standin_.wait_for_finished(2, wait_limit));
    for (const auto& log : standin_.connections())
        EXPECT_TRUE(log.messages.empty());
}

TEST_F(VoicePreconnect, ARefusedEarlyConnectionCorrectsTheClockForTheSynthesis)
{
    // The skew is set by a free function and is not tied to a client, so the test starts from 0
    // and puts it back to 0 for the tests that follow.
    set_voice_clock_skew_s(0);
    standin_.set_clock_offset(std::chrono::minutes(-20));
    VoiceClient client(settings());
    client.preconnect();
    voice_test::synthesize_to_file(client, request_, out_);
    ASSERT_TRUE(standin_.wait_for_finished(2, wait_limit));
    const auto logs = standin_.connections();
    // The refusal ahead supplies the correction, so the synthesis succeeds at its first attempt:
    // 403, then 101. Had it started uncorrected, it would have met a refusal of its own and made a
    // third connection.
    ASSERT_EQ(logs.size(), 2u) << "the refusal, then one connection with the corrected token";
    EXPECT_EQ(logs[0].status, 403);
    EXPECT_EQ(logs[1].status, 101);
    EXPECT_EQ(logs[1].text, "early bird");
    set_voice_clock_skew_s(0);
}

TEST_F(VoicePreconnect, AFailureAheadIsMetAgainAndReportedBySynthesis)
{
    VoiceSettings s = settings();
    s.ca_file = "/nonexistent/ca.pem";
    VoiceClient client(s);
    // Called outside failure_of(): an exception here would fail the test, so the early failure has
    // to stay quiet until the synthesis meets the same missing trust store.
    client.preconnect();
    EXPECT_THAT(voice_test::failure_of([&] { voice_test::synthesize_to_file(client, request_, out_); }),
                HasSubstr("voice failed: cannot read the trust store /nonexistent/ca.pem"));
    EXPECT_FALSE(std::filesystem::exists(out_));
}

// The system refusing a thread costs only the connection opened ahead, or
// the goodbye in the background: no call throws, every reply arrives.
TEST_F(VoicePreconnect, WithoutAThreadForTheBackgroundEverySynthesisStillArrives)
{
    VoiceClient client(settings());
    // The argument is a number of starts to refuse, and each refusal is used up: it is set again
    // before every step below, while the preconnect() in between gets its thread.
    refuse_thread_starts(1);
    EXPECT_NO_THROW(client.preconnect());
    EXPECT_EQ(client.synthesize(request_), voice_test::voice_fixture())
        << "nothing opened ahead: a connection of its own";
    // The first connection has ended here, which keeps its goodbye apart from the refusal set
    // next.
    ASSERT_TRUE(standin_.wait_for_finished(1, wait_limit));

    refuse_thread_starts(1);  // the goodbye after the audio: the connection is just closed
    EXPECT_EQ(client.synthesize(request_), voice_test::voice_fixture());
    // The size is compared first, so index 1 is read only once it exists.
    ASSERT_TRUE(eventually([&] { return relay_.connections().size() == 2 && relay_.connections()[1].closed; }));

    client.preconnect();
    ASSERT_TRUE(eventually([&] { return upgraded(2); }));
    refuse_thread_starts(1);  // the goodbye to the unused one: closed too
    EXPECT_NO_THROW(client.disconnect());
    ASSERT_TRUE(eventually([&] { return relay_.connections().at(2).closed; }));
    // Lifts any refusal left over, so the last synthesis and later tests can start threads again.
    refuse_thread_starts(0);

    EXPECT_EQ(client.synthesize(request_), voice_test::voice_fixture());
    // Four connections in all: the first two syntheses, the early one closed unused, and this last
    // synthesis.
    ASSERT_TRUE(standin_.wait_for_finished(4, wait_limit));
    EXPECT_EQ(standin_.connections().size(), 4u);
}

}  // namespace
