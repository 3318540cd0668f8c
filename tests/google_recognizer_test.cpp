#include "engine/recognition/google_recognizer.h"
#include "standins/fixtures.h"
#include "standins/recognizer_standin.h"
#include "tests/stalling_resolver.h"

#include <gtest/gtest.h>

#include <thread>

using namespace base;
using namespace net;
using namespace recognition;

using namespace standin;

using namespace std::chrono_literals;

namespace {

const std::string test_key = "AIzaTestKey+/=0123";

// ---- the pure parts ----------------------------------------------------------

TEST(RecognizerUrl, AppendsTheQueryWithTheKeyEncoded)
{
    EXPECT_EQ(recognizer_url("https://www.example.org/speech-api/v2/recognize", "a b&c+/="),
              "https://www.example.org/speech-api/v2/recognize"
              "?client=chromium&lang=en-US&key=a%20b%26c%2B%2F%3D&pFilter=0");
    EXPECT_EQ(recognizer_url("http://127.0.0.1:9/r?x=1", "k"), "http://127.0.0.1:9/r?x=1&client=chromium&lang=en-US&key=k&pFilter=0");
}

TEST(PickTranscript, TableOfBodies)
{
    // The usual shape of a reply: a line with an empty result, then the line with the
    // alternatives. The first alternative wins, so "1 2" is not returned.
    const std::string typical =
        "{\"result\":[]}\n"
        R"({"result":[{"alternative":[{"transcript":"one two three","confidence":0.49585345},{"transcript":"1 2"}],"final":true}],"result_index":0})"
        "\n";
    // nullopt means that no transcript was found, whereas an empty transcript comes back as "". In
    // the last row the byte 0xC3 is followed by a quote, which is not valid UTF-8, so the line
    // yields nothing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {typical, "one two three"},
        {"{\"result\":[]}\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n  \n", std::nullopt},
        {"{\"result\":[]}\r\n\r\n" R"({"result":[{"alternative":[{"transcript":"crlf"}]}]})" "\r\n", "crlf"},
        {R"({"result":[{"alternative":[],"final":true}]})", std::nullopt},
        {R"({"result":[{"final":true}]})", std::nullopt},
        {R"({"result":[{"alternative":[{"confidence":0.9}]}]})", std::nullopt},
        {R"({"result":[{"alternative":[{"transcript":""}]}]})", ""},
        {R"({"result":[{"alternative":[{"transcript":"Grüße 😀"}]}]})", "Grüße 😀"},
        // The first line with a result decides, even when a later one is better.
        {R"({"result":[{"alternative":[]}]})" "\n" R"({"result":[{"alternative":[{"transcript":"late"}]}]})", std::nullopt},
        {R"({"result":[{"alternative":[{"transcript":"first"}]}]})" "\n<html>", "first"},
        {"<html><body>sorry</body></html>", std::nullopt},
        {"{\"result\":[]}\n<html>", std::nullopt},
        {R"({"result":"nope"})", std::nullopt},
        {R"({"other":[]})", std::nullopt},
        {"{\"result\":[]}\n" R"({"result":[{"alternative":[{"transcript":"caf)" "\xC3" R"("}]}]})", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(pick_transcript(body), expected);
    }
}

TEST(ReadRecognizerBody, TellsNothingHeardFromAnUnreadableReply)
{
    EXPECT_EQ(read_recognizer_body("{\"result\":[]}\n").kind, RecognizerReading::Kind::nothing_intelligible);
    EXPECT_EQ(read_recognizer_body("").kind, RecognizerReading::Kind::nothing_intelligible);
    EXPECT_EQ(read_recognizer_body("<html>").kind, RecognizerReading::Kind::malformed);
}

// ---- against the stand-in -------------------------------------------------

class GoogleRecognizerTest : public ::testing::Test {
protected:
    // Made once for the suite, since the tests only read it. The 16000 here must match the rate
    // the tests pass to transcribe, except where a mismatch is wanted.
    static void SetUpTestSuite() { phrase = new std::vector<unsigned char>(make_test_flac(16000)); }
    static void TearDownTestSuite() { delete phrase; }

    void SetUp() override { standin.start(); }

    Settings settings() const
    {
        Settings s;
        s.speech_url = standin.url();
        s.speech_key = test_key;
        return s;
    }

    // A client whose failure reports land in `reports`.
    GoogleRecognizer recognizer(std::chrono::milliseconds total_timeout = 5s)
    {
        GoogleRecognizerOptions options;
        options.connect_timeout = 2s;
        options.total_timeout = total_timeout;
        // The callback holds this, so the recognizer must not outlive the fixture; the tests keep
        // it as a local.
        options.report = [this](std::string_view line) { reports.emplace_back(line); };
        return GoogleRecognizer(settings(), options);
    }

    static std::vector<unsigned char>* phrase;
    RecognizerStandin standin{test_key};
    std::vector<std::string> reports;
};
std::vector<unsigned char>* GoogleRecognizerTest::phrase = nullptr;

TEST_F(GoogleRecognizerTest, SendsTheQueryHeadersAndFlacTheServiceExpects)
{
    standin.script(RecognizerStandin::transcript("hello there"));
    GoogleRecognizer r = recognizer();
    EXPECT_EQ(r.transcribe(*phrase, 16000), "hello there");

    const auto violations = standin.violations();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(violations.empty()) << violations.front();
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "audio/x-flac; rate=16000");
    EXPECT_EQ(requests[0].header_count("Expect"), 0u);
    EXPECT_EQ(requests[0].query.find("key")->second, test_key);
    EXPECT_EQ(requests[0].body, std::string(phrase->begin(), phrase->end()));
    EXPECT_TRUE(reports.empty());
}

TEST_F(GoogleRecognizerTest, AMismatchedRateIsAProtocolViolation)
{
    GoogleRecognizer r = recognizer();
    EXPECT_EQ(r.transcribe(*phrase, 44100), std::nullopt);
    ASSERT_EQ(standin.violations().size(), 1u);
    EXPECT_NE(standin.violations()[0].find("16000"), std::string::npos);
}

// Nothing heard is an answer; a refusal or an unreadable reply is a failure,
// which alone hands the phrase to the next recognizer.
TEST_F(GoogleRecognizerTest, EveryKindOfAnswer)
{
    using Outcome = Recognition::Outcome;
    struct Case {
        ScriptedReply reply;
        Outcome outcome;
        std::string text;
    };
    const Case cases[] = {
        {RecognizerStandin::transcript("turn on the light"), Outcome::heard, "turn on the light"},
        {RecognizerStandin::nothing_intelligible(), Outcome::nothing_heard, ""},
        {RecognizerStandin::empty_body(), Outcome::nothing_heard, ""},
        {RecognizerStandin::empty_alternative(), Outcome::nothing_heard, ""},
        {RecognizerStandin::not_json(), Outcome::failed,
         "google recognition request failed: the reply is not the recognizer's JSON"},
        {RecognizerStandin::html_error(400), Outcome::failed, "google recognition request failed: 400 Bad Request"},
        {RecognizerStandin::html_error(403), Outcome::failed, "google recognition request failed: 403 Forbidden"},
    };
    GoogleRecognizer r = recognizer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        standin.script({c.reply, c.reply});
        const Recognition recognition = r.recognize(*phrase, 16000, StopSignal{});
        EXPECT_EQ(recognition.outcome, c.outcome);
        EXPECT_EQ(recognition.text, c.text) << "a failure's current line, even when it is not news";
        EXPECT_EQ(r.transcribe(*phrase, 16000), c.outcome == Outcome::heard ? std::optional(c.text) : std::nullopt)
            << "the transcript alone";
    }
    // Seven cases with two calls each make 14 requests, with no retry among them. The single
    // connection shows that it is kept open even after error replies.
    EXPECT_EQ(standin.request_count(), 2 * std::size(cases));
    EXPECT_EQ(standin.connection_count(), 1u);
}

TEST_F(GoogleRecognizerTest, ReportsAFailureOnceUntilTheServiceAnswersAgain)
{
    GoogleRecognizer r = recognizer();
    // The third failure differs from the first two, yet it is no news: only an answer in between
    // makes a failure reportable again.
    standin.script({RecognizerStandin::html_error(403), RecognizerStandin::html_error(403),
                    RecognizerStandin::not_json()});
    r.transcribe(*phrase, 16000);
    r.transcribe(*phrase, 16000);
    r.transcribe(*phrase, 16000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "google recognition request failed: 403 Forbidden");
    // failure() gives the line that was reported, the 403, although the latest reply was the
    // unreadable one; recognize() gives the current line instead.
    EXPECT_EQ(r.failure(), reports[0]) << "kept for the status line while it lasts";

    // A reply with nothing intelligible counts as an answer: it clears failure(), so the 400 after
    // it is reported as a new failure.
    standin.script({RecognizerStandin::nothing_intelligible(), RecognizerStandin::html_error(400)});
    r.transcribe(*phrase, 16000);  // nobody spoke, but the service is back
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(r.failure(), std::nullopt);
    r.transcribe(*phrase, 16000);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "google recognition request failed: 400 Bad Request");
}

// What was said is read without the request's lock: told while a request
// is held, the failure is still none. Read under that lock, it could be
// told only after the request had failed.
TEST_F(GoogleRecognizerTest, ItsFailureIsToldWhileARequestIsUnderWay)
{
    standin.script(RecognizerStandin::stall());
    // 30 s is longer than the 10 s wait below, so that the request is still held, not timed out,
    // when failure() is read.
    GoogleRecognizer r = recognizer(30s);
    std::thread request([&] { r.transcribe(*phrase, 16000); });
    ASSERT_TRUE(standin.wait_for_requests(1, 10s));
    EXPECT_EQ(r.failure(), std::nullopt);
    standin.reset();  // releases the stalled reply
    // Joined only after the reset; the other order would wait on the stalled reply until the
    // time-out.
    request.join();
}

TEST_F(GoogleRecognizerTest, AnUnreadableReplyIsReported)
{
    standin.script(RecognizerStandin::not_json());
    GoogleRecognizer r = recognizer();
    EXPECT_EQ(r.transcribe(*phrase, 16000), std::nullopt);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("google recognition request failed: ")) << reports[0];
}

TEST_F(GoogleRecognizerTest, AnUnreachableServiceIsReportedOnceWithoutTheKey)
{
    Settings s = settings();
    {
        // Started only to get an address, then destroyed at the end of the block, so that
        // connecting to that URL finds nobody listening.
        RecognizerStandin closed(test_key);
        closed.start();
        s.speech_url = closed.url();
    }
    GoogleRecognizerOptions options;
    options.report = [this](std::string_view line) { reports.emplace_back(line); };
    GoogleRecognizer r(s, options);
    EXPECT_EQ(r.transcribe(*phrase, 16000), std::nullopt);
    EXPECT_EQ(r.transcribe(*phrase, 16000), std::nullopt);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("google recognition connection failed: ")) << reports[0];
    // A request URL carries the key in its query, so a line that quoted it in full would give the
    // key away.
    EXPECT_EQ(reports[0].find(test_key), std::string::npos);
    EXPECT_EQ(reports[0].find('\n'), std::string::npos);
}

// An address no request can use is said when the client is made, as a
// refused one is (so the start-up notices list it), and once only.
TEST_F(GoogleRecognizerTest, AnUnusableAddressIsSaidOnceWhenTheClientIsMade)
{
    Settings s = settings();
    // %61 is an escaped "a": the host name contains a percent escape, which the client does not
    // take as usable.
    s.speech_url = "https://%61pi.example" + std::string(recognizer_path);
    GoogleRecognizerOptions options;
    options.report = [this](std::string_view line) { reports.emplace_back(line); };
    GoogleRecognizer r(s, options);
    // Checked before any transcribe call, so the line comes from the constructor. Afterwards
    // can_request() is false and transcribe returns nullopt without a second report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("google recognition connection failed: not a usable http or https URL: "))
        << reports[0];
    EXPECT_EQ(reports[0].find(test_key), std::string::npos);
    EXPECT_FALSE(r.can_request());
    EXPECT_EQ(r.transcribe(*phrase, 16000), std::nullopt);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(r.failure(), reports[0]);
}

TEST_F(GoogleRecognizerTest, AStalledReplyEndsAtTheTimeOut)
{
    standin.script(RecognizerStandin::stall());
    GoogleRecognizer r = recognizer(300ms);
    EXPECT_EQ(r.transcribe(*phrase, 16000), std::nullopt);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("timed out"), std::string::npos) << reports[0];

    // The next turn works again on a fresh connection.
    standin.script(RecognizerStandin::transcript("back"));
    EXPECT_EQ(r.transcribe(*phrase, 16000), "back");
}

// A name server that does not answer holds the lookup: resolving counts in
// the connect time-out, whether the request or the opening ahead meets it,
// and the recognizer can go (STOP, BACK) while the lookup still hangs.
TEST_F(GoogleRecognizerTest, AStalledNameLookupEndsAtTheConnectTimeOut)
{
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "opened ahead" : "opened by the request");
        Settings s = settings();
        // https: a plain address to another computer is refused before any lookup.
        s.speech_url = std::string("https://") + stalling_resolver::stalling_host + recognizer_path;
        GoogleRecognizerOptions options;
        // Long enough for the lookup to have begun on a loaded machine.
        options.connect_timeout = 1s;
        options.report = [this](std::string_view line) { reports.emplace_back(line); };
        stalling_resolver::Stall stall;  // outlives the recognizer: its lookups still hang as it goes
        // The fixture's list lives through both passes, so lines from the first would spoil the
        // comparison in the second.
        reports.clear();
        {
            // Scoped so that the recognizer is destroyed before the checks on stall; a lookup
            // still waiting then shows that the destructor did not wait for it.
            GoogleRecognizer r(s, options);
            if (ahead)
                r.preconnect();
            EXPECT_EQ(r.transcribe(*phrase, 16000), std::nullopt);
        }
        EXPECT_GE(stall.lookups(), 1);
        EXPECT_GE(stall.waiting(), 1) << "the client waited for the lookup to end";
        // Exactly one line in both passes: when preconnect was called first, the request that
        // follows does not add a second. The 1 s is connect_timeout, not the total time-out.
        EXPECT_EQ(reports, (std::vector<std::string>{
                               "google recognition connection failed: Resolving stalls.invalid timed out after 1 s"}));
    }
}

TEST_F(GoogleRecognizerTest, ReportsGoToStandardErrorByDefault)
{
    standin.script(RecognizerStandin::html_error(403));
    // No options, hence no report callback, so the line goes to standard error. The client is made
    // before the capture starts, so only what transcribe prints is captured.
    GoogleRecognizer r(settings());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    r.transcribe(*phrase, 16000);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("google recognition request failed: 403 Forbidden\n"), std::string::npos) << err;
}

}  // namespace
