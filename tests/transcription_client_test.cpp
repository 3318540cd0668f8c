// The OpenAI-compatible transcription client ("whisper"): its form body and
// answer as pure functions, then against the strict stand-in.
#include "engine/recognition/transcription_client.h"
#include "engine/recognition/transcription_protocol.h"
#include "standins/fixtures.h"
#include "standins/transcription_standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace base;
using namespace net;
using namespace recognition;

using namespace standin;

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

namespace {

const std::string test_key = "gsk_transcription-test-key";

// ---- the pure parts ----------------------------------------------------------

TEST(MultipartFormBody, IsDelimitedByTheBoundaryWithCrlfEverywhere)
{
    const std::string audio("fLaC\r\n--\0\xff", 10);
    const FormPart parts[] = {
        {"file", audio, "phrase.flac", "audio/flac"},
        {"model", "whisper-large-v3-turbo", {}, {}},
    };
    EXPECT_EQ(multipart_form_body("b0und-ary_1", parts),
              "--b0und-ary_1\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"phrase.flac\"\r\n"
              "Content-Type: audio/flac\r\n"
              "\r\n" + audio + "\r\n"
              "--b0und-ary_1\r\n"
              "Content-Disposition: form-data; name=\"model\"\r\n"
              "\r\n"
              "whisper-large-v3-turbo\r\n"
              "--b0und-ary_1--\r\n");
}

TEST(MultipartFormBody, RefusesABoundaryThatWouldEndAPartEarlyOrNeedsQuoting)
{
    const FormPart holds_it[] = {{"file", "audio ...--abc123... audio", "phrase.flac", "audio/flac"}};
    EXPECT_THROW(multipart_form_body("abc123", holds_it), std::invalid_argument);
    const FormPart plain[] = {{"model", "m", {}, {}}};
    for (const std::string& boundary : std::vector<std::string>{"", "a b", "a\"b", "a;b", "a\r\nb", std::string(71, 'a')}) {
        SCOPED_TRACE(boundary);
        EXPECT_THROW(multipart_form_body(boundary, plain), std::invalid_argument);
    }
    EXPECT_NO_THROW(multipart_form_body(std::string(70, 'a'), plain));
}

// The request body read back by the stand-in's strict reader: the three
// fields, the audio's bytes intact however much they look like a delimiter.
TEST(TranscriptionRequestBody, ReadsBackAsTheThreeFieldsWithTheAudioIntact)
{
    const std::string tricky = "fLaC\r\n--tavroai\r\n\r\n--\r\n";
    const std::vector<unsigned char> audio(tricky.begin(), tricky.end());
    const std::string boundary = "tavroai-0123456789abcdef0123456789abcdef";
    const std::string body = transcription_request_body(boundary, audio, "whisper-large-v3");
    std::vector<std::string> problems;
    const auto parts = read_form_parts("multipart/form-data; boundary=" + boundary, body, problems);
    EXPECT_THAT(problems, testing::IsEmpty());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, "phrase.flac");
    EXPECT_EQ(parts[0].content_type, "audio/flac");
    EXPECT_EQ(parts[0].content, tricky);
    EXPECT_EQ(parts[1].name, "model");
    EXPECT_EQ(parts[1].filename, std::nullopt);
    EXPECT_EQ(parts[1].content, "whisper-large-v3");
    EXPECT_EQ(parts[2].name, "response_format");
    EXPECT_EQ(parts[2].content, "json");
}

TEST(ReadTranscriptionBody, TableOfAnswers)
{
    using Kind = TranscriptionReading::Kind;
    struct Case {
        std::string body;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {R"({"text":" Hello there. ","x_groq":{"id":"req_1"}})", Kind::heard, "Hello there."},
        {R"({"task":"transcribe","text":"Grüße 😀","segments":[]})", Kind::heard, "Grüße 😀"},
        {R"({"text":"a\nb"})", Kind::heard, "a\nb"},
        {R"({"text":""})", Kind::nothing_heard, ""},
        {R"({"text":" \t\r\n "})", Kind::nothing_heard, ""},
        {R"({"text":null})", Kind::malformed, ""},
        {R"({"text":5})", Kind::malformed, ""},
        {R"({"transcript":"hello"})", Kind::malformed, ""},
        {R"(["text","hello"])", Kind::malformed, ""},
        {"Hello there.", Kind::malformed, ""},  // response_format text, which the client never asks for
        {"", Kind::malformed, ""},
        {"{\"text\":\"caf\xC3\"}", Kind::malformed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const TranscriptionReading reading = read_transcription_body(c.body);
        EXPECT_EQ(reading.kind, c.kind);
        EXPECT_EQ(reading.text, c.text);
    }
}

// ---- against the stand-in -------------------------------------------------

class TranscriptionClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { phrase = new std::vector<unsigned char>(make_test_flac(16000)); }
    static void TearDownTestSuite() { delete phrase; }

    void SetUp() override { standin.start(); }

    Settings settings() const
    {
        Settings s;
        s.chat_key = test_key;
        s.transcribe_url = standin.url();
        s.transcribe_model = transcription_model;
        return s;
    }

    // Short waits, so retries need not sleep; failure reports land in `reports`.
    TranscriptionClientOptions options()
    {
        TranscriptionClientOptions o;
        o.connect_timeout = 2s;
        o.total_timeout = 5s;
        o.first_backoff = 10ms;
        o.max_backoff = 40ms;
        o.report = [this](std::string_view line) { reports.emplace_back(line); };
        return o;
    }

    static Recognition failed(const std::string& line) { return Recognition::failed(line); }

    static std::vector<unsigned char>* phrase;
    TranscriptionStandin standin{test_key};
    StopSignal stop;
    std::vector<std::string> reports;
};
std::vector<unsigned char>* TranscriptionClientTest::phrase = nullptr;

void expect_same(const Recognition& got, const Recognition& expected)
{
    EXPECT_EQ(got.outcome, expected.outcome);
    EXPECT_EQ(got.text, expected.text);
}

TEST_F(TranscriptionClientTest, SendsTheFormTheServiceExpectsWithTheKey)
{
    standin.script({TranscriptionStandin::text(" hello there "), TranscriptionStandin::text("again")});
    TranscriptionClient client(settings(), options());
    expect_same(client.recognize(*phrase, 16000, stop), Recognition::heard("hello there"));
    expect_same(client.recognize(*phrase, 16000, stop), Recognition::heard("again"));

    const auto violations = standin.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + test_key);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    const std::string type = requests[0].header("Content-Type");
    ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_GE(boundary.size(), 30u);
    EXPECT_NE(requests[1].header("Content-Type"), type) << "a fresh random boundary per request";

    const auto parts = standin.request_parts();
    ASSERT_EQ(parts[0].size(), 3u);
    EXPECT_EQ(parts[0][0].name, "file");
    EXPECT_EQ(parts[0][0].filename, "phrase.flac");
    EXPECT_EQ(parts[0][0].content_type, "audio/flac");
    EXPECT_TRUE(parts[0][0].content == std::string(phrase->begin(), phrase->end())) << "the phrase as recorded";
    EXPECT_EQ(parts[0][1].name, "model");
    EXPECT_EQ(parts[0][1].content, transcription_model);
    EXPECT_EQ(parts[0][2].name, "response_format");
    EXPECT_EQ(parts[0][2].content, "json");
    EXPECT_EQ(standin.connection_count(), 1u) << "the connection is kept from one phrase to the next";
    EXPECT_TRUE(reports.empty());
}

TEST_F(TranscriptionClientTest, AnEmptyTextIsNothingHeardAndNoFailure)
{
    standin.script({TranscriptionStandin::text(""), TranscriptionStandin::text("  \n ")});
    TranscriptionClient client(settings(), options());
    expect_same(client.recognize(*phrase, 16000, stop), Recognition::nothing_heard());
    expect_same(client.recognize(*phrase, 16000, stop), Recognition::nothing_heard());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(client.failure(), std::nullopt);
}

// A refusal, an error or an answer that cannot be read: one line naming the
// recognizer and quoting the service, never the key, and no second attempt.
TEST_F(TranscriptionClientTest, EveryRefusalIsOneLineWithoutTheKeyAndIsNotRetried)
{
    ScriptedReply html_forbidden;
    html_forbidden.status = 403;
    html_forbidden.content_type = "text/html";
    html_forbidden.body = "<html>Forbidden</html>";
    ScriptedReply not_json;
    not_json.body = "<html>maintenance</html>";
    const std::pair<ScriptedReply, std::string> cases[] = {
        {TranscriptionStandin::invalid_key(), "whisper recognition request failed: 401 Invalid API Key"},
        {TranscriptionStandin::error(401, "Invalid API Key " + test_key, "invalid_request_error"),
         "whisper recognition request failed: 401 Invalid API Key ***"},
        {html_forbidden, "whisper recognition request failed: 403 Forbidden"},
        {TranscriptionStandin::error(404, "The model `whisper-x` does not exist.", "invalid_request_error",
                                     "model_not_found"),
         "whisper recognition request failed: 404 The model `whisper-x` does not exist."},
        {TranscriptionStandin::error(400, "audio file is too short\nline two", "invalid_request_error"),
         "whisper recognition request failed: 400 audio file is too short line two"},
        {not_json, "whisper recognition request failed: the reply is not the transcription service's JSON"},
    };
    for (const auto& [reply, line] : cases) {
        SCOPED_TRACE(line);
        standin.reset();
        reports.clear();
        standin.script({reply, reply});
        TranscriptionClient client(settings(), options());
        expect_same(client.recognize(*phrase, 16000, stop), failed(line));
        expect_same(client.recognize(*phrase, 16000, stop), failed(line));
        EXPECT_EQ(standin.request_count(), 2u) << "one request per phrase, none retried";
        EXPECT_EQ(reports, std::vector<std::string>{line}) << "said once while it lasts";
        EXPECT_EQ(client.failure(), line);
    }
}

TEST_F(TranscriptionClientTest, ABusyServiceIsAskedAgainAsTheChatAsks)
{
    standin.script({TranscriptionStandin::rate_limited(1), TranscriptionStandin::text("after the wait")});
    TranscriptionClient client(settings(), options());
    expect_same(client.recognize(*phrase, 16000, stop), Recognition::heard("after the wait"));
    EXPECT_EQ(standin.request_count(), 2u);

    standin.reset();
    standin.script({TranscriptionStandin::server_error(500), TranscriptionStandin::server_error(503),
                    TranscriptionStandin::text("third time")});
    expect_same(client.recognize(*phrase, 16000, stop), Recognition::heard("third time"));
    EXPECT_EQ(standin.request_count(), 3u);

    standin.reset();
    standin.set_default_reply(TranscriptionStandin::server_error(502));
    expect_same(client.recognize(*phrase, 16000, stop), failed("whisper recognition request failed: 502 Internal Server Error"));
    EXPECT_EQ(standin.request_count(), 3u) << "two retries, as the chat's";
    EXPECT_TRUE(reports.size() == 1u && reports[0].find("502") != std::string::npos);
}

// With a back-off of minutes, only the service's own Retry-After of 0 s
// lets the retry come at once; STOP cuts a wait short and allows no retry.
TEST_F(TranscriptionClientTest, RetryAfterIsHonouredAndStopEndsTheWait)
{
    TranscriptionClientOptions slow = options();
    slow.first_backoff = 600s;
    slow.max_backoff = 600s;
    TranscriptionClient client(settings(), slow);
    standin.script({TranscriptionStandin::rate_limited(0), TranscriptionStandin::text("at once")});
    auto heard = std::async(std::launch::async, [&] { return client.recognize(*phrase, 16000, stop); });
    ASSERT_EQ(heard.wait_for(20s), std::future_status::ready) << "Retry-After: 0 was not honoured";
    expect_same(heard.get(), Recognition::heard("at once"));

    standin.reset();
    standin.set_default_reply(TranscriptionStandin::server_error(503));
    auto stopped = std::async(std::launch::async, [&] { return client.recognize(*phrase, 16000, stop); });
    ASSERT_TRUE(standin.wait_for_requests(1, 10s));
    stop.set();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the back-off was not cut short";
    EXPECT_EQ(stopped.get().outcome, Recognition::Outcome::failed);
    EXPECT_EQ(standin.request_count(), 1u);
}

// Every byte read counts: a reply over the cap, announced or endless, ends
// at once with one line and is not asked for again; the next phrase works.
TEST_F(TranscriptionClientTest, AReplyOverTheCapFailsAtOnceAndIsNotRetried)
{
    const std::pair<const char*, ScriptedReply> cases[] = {
        {"a whole text over the cap", TranscriptionStandin::text(std::string(max_http_reply_bytes, 'a'))},
        {"a Content-Length of gigabytes", ScriptedReply::endless(std::uint64_t{8} << 30)},
        {"a chunked reply without end", ScriptedReply::endless()},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        standin.reset();
        reports.clear();
        standin.script(reply);
        TranscriptionClient client(settings(), options());
        expect_same(client.recognize(*phrase, 16000, stop), failed("whisper recognition connection failed: reply too large"));
        EXPECT_EQ(standin.request_count(), 1u);
        standin.script(TranscriptionStandin::text("after all"));
        expect_same(client.recognize(*phrase, 16000, stop), Recognition::heard("after all"));
    }
}

// A phrase waits in the turn, and the next recognizer can be asked: a
// stalled or lost answer fails at once, not after retries.
TEST_F(TranscriptionClientTest, AStalledAnswerEndsAtTheTimeOutWithoutARetry)
{
    standin.script(TranscriptionStandin::stall());
    TranscriptionClientOptions o = options();
    o.total_timeout = 300ms;
    TranscriptionClient client(settings(), o);
    expect_same(client.recognize(*phrase, 16000, stop),
                failed("whisper recognition connection failed: Operation timed out after 300 ms"));
    EXPECT_EQ(standin.request_count(), 1u);
}

// What was said is read without the request's lock, here held through a
// busy service's wait: told before any retry, the failure is still none.
// Read under that lock, it could be told only after the retry had failed.
TEST_F(TranscriptionClientTest, ItsFailureIsToldWhileARequestWaitsToBeRetried)
{
    standin.script({TranscriptionStandin::rate_limited(30), TranscriptionStandin::rate_limited(30)});
    TranscriptionClientOptions o = options();
    o.max_retries = 1;
    TranscriptionClient client(settings(), o);
    std::thread request([&] { client.recognize(*phrase, 16000, stop); });
    ASSERT_TRUE(standin.wait_for_requests(1, 10s));
    EXPECT_EQ(client.failure(), std::nullopt);
    EXPECT_EQ(standin.request_count(), 1u) << "told during the wait";
    stop.set();  // ends the wait, with no retry
    request.join();
    EXPECT_THAT(client.failure().value_or(""), StartsWith("whisper recognition request failed: 429"));
}

TEST_F(TranscriptionClientTest, WithoutAKeyItSaysSoOnceAndSendsNothing)
{
    Settings s = settings();
    s.chat_key.reset();
    TranscriptionClient client(s, options());
    const std::string line = "whisper recognition request failed: GROQ_API_KEY is not set";
    EXPECT_EQ(reports, std::vector<std::string>{line}) << "said when the client is made";
    client.preconnect();
    expect_same(client.recognize(*phrase, 16000, stop), failed(line));
    expect_same(client.recognize(*phrase, 16000, stop), failed(line));
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(client.failure(), line);
    client.disconnect();
    EXPECT_EQ(standin.request_count(), 0u);
    EXPECT_EQ(standin.connection_count(), 0u);
}

TEST_F(TranscriptionClientTest, ReportsGoToStandardErrorByDefault)
{
    standin.script(TranscriptionStandin::invalid_key());
    TranscriptionClientOptions o = options();
    o.report = nullptr;
    TranscriptionClient client(settings(), o);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    client.recognize(*phrase, 16000, stop);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tavroai: whisper recognition request failed: 401 Invalid API Key\n");
}

// The stand-in itself: what a faithful fake refuses.
TEST(TranscriptionStandinChecks, RefusesFormsTheServiceWouldRefuse)
{
    const std::vector<unsigned char> flac = make_test_flac(16000);
    const std::string audio(flac.begin(), flac.end());
    const std::string b = "0123456789abcdef0123456789abcdef";
    auto part = [&](const std::string& disposition, const std::string& content) {
        return "--" + b + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
    };
    const std::string file = part("name=\"file\"; filename=\"phrase.flac\"", audio);
    const std::string model = part("name=\"model\"", transcription_model);
    const std::string end = "--" + b + "--\r\n";
    std::string broken_flac = audio;  // a bit changed in the last frame, before its CRC
    broken_flac[broken_flac.size() - 20] ^= 0x55;
    struct Case {
        std::string body;
        std::string problem;  // empty: none
    };
    const Case cases[] = {
        {file + model + end, ""},
        {"preamble\r\n" + file + model + end, "does not start with the boundary"},
        {file + model + "--" + b + "--\r\nepilogue", "closing delimiter"},
        {file + model, "not ended by the boundary"},
        {model + end, "no file field"},
        {file + end, "no model field"},
        {file + part("name=\"model\"", "whisper-1") + end, "model is \"whisper-1\""},
        {part("name=\"file\"", audio) + model + end, "no filename"},
        {part("name=\"file\"; filename=\"phrase.mp3\"", audio) + model + end, "neither .flac nor .wav"},
        {part("name=\"file\"; filename=\"phrase.flac\"", broken_flac) + model + end, "CRC"},
        {part("name=\"file\"; filename=\"phrase.flac\"", audio.substr(0, audio.size() - 100)) + model + end,
         "does not decode"},
        {part("name=\"file\"; filename=\"phrase.flac\"", audio.substr(0, 200)) + model + end,
         "ends before its first frame"},
        {part("name=\"file\"; filename=\"phrase.flac\"", "fLaC not really") + model + end, "not FLAC"},
        {file + model + part("name=\"\"", "x") + end, "Content-Disposition"},
        {file + model + "--" + b + "\r\nContent-Type: text/plain\r\n\r\nx\r\n" + end, "no Content-Disposition"},
        {file + model + part("name=\"model\"", transcription_model) + end, "sent twice"},
        {file + model + part("name=\"colour\"", "red") + end, "unknown form field"},
        {file + model + part("name=\"response_format\"", "srt") + end, "response_format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem.empty() ? "a well-formed form" : c.problem);
        RecordedRequest request;
        request.method = "POST";
        request.path = transcription_path;
        request.headers.emplace("Authorization", "Bearer k");
        request.headers.emplace("Content-Type", "multipart/form-data; boundary=" + b);
        request.body = c.body;
        const auto found = check_transcription_request(request, "k");
        if (c.problem.empty())
            EXPECT_THAT(found, testing::IsEmpty());
        else
            EXPECT_THAT(found, testing::Contains(HasSubstr(c.problem)));
    }
    RecordedRequest wrong_key;
    wrong_key.method = "POST";
    wrong_key.path = transcription_path;
    wrong_key.headers.emplace("Authorization", "Bearer other");
    wrong_key.headers.emplace("Content-Type", "multipart/form-data; boundary=\"" + b + "\"");
    wrong_key.body = file + model + end;
    EXPECT_EQ(check_transcription_request(wrong_key, "k"),
              std::vector<std::string>{"Authorization is not exactly \"Bearer \" and the key"});
}

}  // namespace
