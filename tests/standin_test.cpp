// The stand-in servers themselves: their protocol checks and their scripted
// behaviours.
#include "engine/chat/chat_client.h"
#include "engine/recognition/google_recognizer.h"
#include "standins/chat_standin.h"
#include "standins/curl_http_client.h"
#include "standins/fixtures.h"
#include "standins/recognizer_standin.h"

#include <gtest/gtest.h>

#include <future>

using namespace base;
using namespace net;
using namespace recognition;
using namespace chat;

using namespace standin;

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One key serves the servers, the request builders and the checks, so a wrong key appears only
// where a case sets one.
const std::string key = "test-key";

// Builds the request that check_chat_request accepts. The fault cases start from a copy and spoil
// one thing, which is what lets them expect exactly one violation.
RecordedRequest good_chat_request()
{
    RecordedRequest r;
    r.method = "POST";
    r.path = chat_path;
    r.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    r.body = chat_request_body(chat_model, {{"system", "s"}, {"user", "u"}});
    return r;
}

// The rate goes only into the Content-Type header and is not compared with the audio here, so a
// caller can pass a rate that contradicts the FLAC bytes.
RecordedRequest good_recognizer_request(const std::vector<unsigned char>& flac, int rate)
{
    RecordedRequest r;
    r.method = "POST";
    r.path = recognizer_path;
    r.query = {{"client", "chromium"}, {"lang", "en-US"}, {"key", key}, {"pFilter", "0"}};
    r.headers = {{"Content-Type", "audio/x-flac; rate=" + std::to_string(rate)}};
    r.body.assign(flac.begin(), flac.end());
    return r;
}

// ---- protocol checks ------------------------------------------------------

TEST(ChatStandinCheck, AcceptsAGoodRequestAndNamesEachFault)
{
    EXPECT_TRUE(check_chat_request(good_chat_request(), key).empty());

    auto with_body = [](json body) {
        RecordedRequest r = good_chat_request();
        r.body = body.dump();
        return r;
    };
    const json good = json::parse(good_chat_request().body);
    // Copies the good body before setting one field, so no change carries over into the next case.
    // A field the body lacks is added.
    auto changed = [&](const char* field, json value) {
        json b = good;
        b[field] = std::move(value);
        return with_body(b);
    };
    struct Case {
        RecordedRequest request;
        std::string names;
    };
    RecordedRequest get = good_chat_request();
    get.method = "GET";
    RecordedRequest wrong_path = good_chat_request();
    wrong_path.path = "/v1/chat/completions";
    RecordedRequest wrong_key = good_chat_request();
    wrong_key.headers = {{"Authorization", "Bearer other"}, {"Content-Type", "application/json"}};
    // The scheme is compared by case: "bearer" with the right key is still an Authorization fault.
    RecordedRequest lower_bearer = good_chat_request();
    lower_bearer.headers = {{"Authorization", "bearer " + key}, {"Content-Type", "application/json"}};
    RecordedRequest text_type = good_chat_request();
    text_type.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "text/plain"}};
    // An unfinished object cannot be parsed. It must give the single "not a JSON object"
    // violation, with no further ones for fields that could not be read.
    RecordedRequest not_json = good_chat_request();
    not_json.body = "{";
    const Case cases[] = {
        {get, "method"},
        {wrong_path, "path"},
        {wrong_key, "Authorization"},
        {lower_bearer, "Authorization"},
        {text_type, "Content-Type"},
        {not_json, "not a JSON object"},
        {changed("model", "llama3-8b-8192"), "model"},
        {changed("messages", json::array()), "messages"},
        {changed("messages", json::parse(R"([{"role":"tool","content":"x"}])")), "messages[0]"},
        {changed("messages", json::parse(R"([{"role":"user","content":null}])")), "messages[0]"},
        {changed("max_tokens", 1024), "max_tokens"},
        {changed("stream", true), "stream"},
    };
    for (const Case& c : cases) {
        const auto found = check_chat_request(c.request, key);
        // More than one entry would mean that a single fault set off others; none would mean it
        // was missed.
        ASSERT_EQ(found.size(), 1u) << c.names;
        EXPECT_NE(found[0].find(c.names), std::string::npos) << found[0];
    }
    // A stream field is allowed as long as it is false; the case above shows that true is refused.
    EXPECT_TRUE(check_chat_request(changed("stream", false), key).empty());
}

TEST(FlacStreamInfo, ReadsWhatTheFlacEncoderWrote)
{
    const auto flac = make_test_flac(44100, 100);
    const auto info = read_flac_stream_info(std::string(flac.begin(), flac.end()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sample_rate_hz, 44100u);
    EXPECT_EQ(info->channels, 1u);
    EXPECT_EQ(info->bits_per_sample, 16u);
    // The first input lacks the FLAC marker. The second has the marker but ends before any stream
    // info, so the reader must check the length too.
    EXPECT_FALSE(read_flac_stream_info("RIFF....WAVEfmt "));
    EXPECT_FALSE(read_flac_stream_info("fLaC"));
}

TEST(RecognizerStandinCheck, AcceptsAGoodRequestAndNamesEachFault)
{
    const auto flac = make_test_flac(16000, 100);
    EXPECT_TRUE(check_recognizer_request(good_recognizer_request(flac, 16000), key).empty());

    struct Case {
        RecordedRequest request;
        std::string names;
    };
    // The header must match to the character: a missing space after the semicolon, or an extra
    // semicolon at the end, is a fault even though the rate is right.
    RecordedRequest no_space = good_recognizer_request(flac, 16000);
    no_space.headers = {{"Content-Type", "audio/x-flac;rate=16000"}};
    RecordedRequest trailing = good_recognizer_request(flac, 16000);
    trailing.headers = {{"Content-Type", "audio/x-flac; rate=16000;"}};
    RecordedRequest wrong_key = good_recognizer_request(flac, 16000);
    // Changes the value in place, so the query still holds one key. This relies on the builder
    // having put that entry there.
    wrong_key.query.find("key")->second = "other";
    RecordedRequest no_lang = good_recognizer_request(flac, 16000);
    no_lang.query.erase("lang");
    RecordedRequest filtered = good_recognizer_request(flac, 16000);
    filtered.query.find("pFilter")->second = "1";
    RecordedRequest wav = good_recognizer_request(flac, 16000);
    // 64 bytes is longer than the 42 that the FLAC marker, block header and stream info take, so
    // the input is not merely too short.
    wav.body = "RIFF" + std::string(60, '\0');
    const auto stereo_flac = [&] {
        auto bytes = flac;
        // The marker and the block header take 8 bytes, and block and frame sizes another 10. The
        // sample rate fills bytes 18 and 19 and the top half of byte 20; the next three bits hold
        // channels less one. 0x02 is the lowest of these, so mono's 0 becomes 1, read as 2
        // channels.
        bytes[20] |= 0x02;  // channels - 1 = 1
        return bytes;
    }();
    // In the first case the header says 8000 while the stream info says 16000, and the violation
    // must name the rate found in the audio.
    const Case cases[] = {
        {good_recognizer_request(flac, 8000), "sample rate 16000"},
        {no_space, "Content-Type"},
        {trailing, "Content-Type"},
        {wrong_key, "key"},
        {no_lang, "lang"},
        {filtered, "pFilter"},
        {wav, "not FLAC"},
        {good_recognizer_request(stereo_flac, 16000), "2 channels"},
    };
    for (const Case& c : cases) {
        const auto found = check_recognizer_request(c.request, key);
        ASSERT_EQ(found.size(), 1u) << c.names;
        EXPECT_NE(found[0].find(c.names), std::string::npos) << found[0];
        // "other" is the key sent in the wrong_key case; the violation may say the key is wrong
        // but must not repeat it.
        EXPECT_EQ(found[0].find("other"), std::string::npos) << "a key in a violation text";
    }
}

// ---- scripted behaviour ----------------------------------------------------

class ScriptedServerTest : public ::testing::Test {
protected:
    // Each test gets its own started server, so queue, log and default reply begin fresh.
    void SetUp() override { standin.start(); }

    // Sends the right key and content type, so only the body can break the protocol. Tests shorten
    // the timeout to provoke one, or lengthen it to rule one out.
    HttpResponse post(const std::string& body, std::chrono::milliseconds timeout = 5s)
    {
        return http.post(standin.url(), {"Authorization: Bearer " + key, "Content-Type: application/json"}, body,
                         {2s, timeout});
    }

    ChatStandin standin{key};
    HttpClient http;
    const std::string good_body = chat_request_body(chat_model, {{"user", "u"}});
};

TEST_F(ScriptedServerTest, AnswersInQueueOrderThenWithTheDefault)
{
    ScriptedReply teapot;
    teapot.status = 418;
    teapot.headers.emplace_back("X-Test", "yes");
    teapot.body = "short and stout";
    teapot.content_type = "text/plain";
    standin.script({ChatStandin::completion("first"), teapot});

    // Status and reason are passed as fixed values, so this looks at the body alone.
    EXPECT_EQ(parse_chat_reply(200, "OK", post(good_body).body).text, "first");
    const HttpResponse second = post(good_body);
    EXPECT_EQ(second.status, 418);
    // Sent as "X-Test" and looked up in lower case: header names are matched without regard to
    // case.
    EXPECT_EQ(second.header("x-test"), "yes");
    EXPECT_EQ(second.header("content-type"), "text/plain");
    EXPECT_EQ(second.body, "short and stout");
    // Both queued replies are used up, so the third request gets the built-in default.
    EXPECT_EQ(parse_chat_reply(200, "OK", post(good_body).body).text, "Hello from the stand-in.");

    standin.set_default_reply(ChatStandin::server_error(503));
    EXPECT_EQ(post(good_body).status, 503);
    // The reset brings back the built-in default and clears the log. That is why the count below
    // is 1 and not 5, the number of requests sent in this test.
    standin.reset();
    EXPECT_EQ(post(good_body).status, 200);
    EXPECT_EQ(standin.request_count(), 1u);
}

TEST_F(ScriptedServerTest, AViolationIsAnswered400AndKeepsTheQueue)
{
    standin.script(ChatStandin::completion("kept"));
    // The empty messages array is the one fault in this body, so the error text below holds a
    // single violation.
    const HttpResponse refused = post(R"({"model":"llama-3.3-70b-versatile","messages":[],"max_tokens":200})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parse_chat_reply(refused.status, refused.reason, refused.body).error,
              "chat request failed: 400 stand-in: messages is not a non-empty array");
    ASSERT_EQ(standin.violations().size(), 1u);
    // The refused request took nothing from the queue, so the scripted reply is still there for
    // the next good one.
    EXPECT_EQ(parse_chat_reply(200, "OK", post(good_body).body).text, "kept");
}

TEST_F(ScriptedServerTest, DelaysStallsAndDrops)
{
    ScriptedReply delayed = ChatStandin::completion("late");
    // Three times the client's 100 ms timeout, so the client gives up before the answer is due.
    delayed.delay_ms = 300ms;
    standin.script(delayed);
    EXPECT_THROW(post(good_body, 100ms), TransportError);

    standin.script(ScriptedReply::drop("0123456789"));
    try {
        post(good_body);
        ADD_FAILURE() << "a dropped reply arrived whole";
    } catch (const TransportError& e) {
        // A reply cut off midway must be marked as worth retrying.
        EXPECT_TRUE(e.retryable) << e.what();
    }

    // A reset releases a stalled reply at once, cutting it off.
    standin.reset();
    standin.script(ScriptedReply::stall());
    // The post blocks until the stall is released, so it runs on its own thread while this one
    // does the releasing.
    auto stalled = std::async(std::launch::async, [&] {
        try {
            // The 60 s timeout outlasts the 20 s wait below, so a client that merely timed out
            // cannot pass for one that was released.
            post(good_body, 60s);
        } catch (const TransportError&) {
            return true;
        }
        return false;
    });
    // Without this wait the reset could come before the request and empty the queue, and the post
    // would then get the default reply. The earlier reset cleared the count, so 1 means this
    // request.
    ASSERT_TRUE(standin.wait_for_requests(1, 10s));
    EXPECT_EQ(stalled.wait_for(200ms), std::future_status::timeout) << "answered instead of stalling";
    standin.reset();
    ASSERT_EQ(stalled.wait_for(20s), std::future_status::ready);
    // True only if the post ended in a TransportError; a complete reply would give false.
    EXPECT_TRUE(stalled.get());
}

TEST_F(ScriptedServerTest, StopReleasesAStalledReply)
{
    // Here the stall is the default reply, not a queued one, and stop has to release it just as
    // reset does.
    standin.set_default_reply(ScriptedReply::stall());
    auto stalled = std::async(std::launch::async, [&] {
        try {
            post(good_body, 60s);
        } catch (const TransportError&) {
        }
    });
    ASSERT_TRUE(standin.wait_for_requests(1, 10s));
    standin.stop();
    EXPECT_EQ(stalled.wait_for(20s), std::future_status::ready);
}

TEST_F(ScriptedServerTest, ScriptsAndLogsInJson)
{
    // Fields beside "make" amend what the builder made: the 201 replaces its own status.
    EXPECT_EQ(standin.reply_from_script(json{{"make", "ok"}, {"content", "hi"}, {"status", 201}}).status, 201);
    // An unknown builder, an unknown action and a status of the wrong type all give the same
    // exception type.
    EXPECT_THROW(standin.reply_from_script(json{{"make", "no_such_builder"}}), std::invalid_argument);
    EXPECT_THROW(standin.reply_from_script(json{{"action", "explode"}}), std::invalid_argument);
    EXPECT_THROW(standin.reply_from_script(json{{"status", "two hundred"}}), std::invalid_argument);

    post(good_body);
    const json log = standin.log_json();
    ASSERT_EQ(log["requests"].size(), 1u);
    const json& request = log["requests"][0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], chat_path);
    // The log lists header names in lower case, although the request sent "Authorization".
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + key);
    // The client did not send this header, so the log must not show it as if it had.
    EXPECT_FALSE(request["headers"].contains("remote_addr"));
    EXPECT_EQ(request["body"], good_body);
    EXPECT_EQ(log["violations"], json::array());
    EXPECT_EQ(log["connections"], 1);
}

TEST(TlsStandin, ServesHttpsWithTheGivenCertificate)
{
    // Declared first and so destroyed last: the certificate files outlive the server and the
    // client that were given them.
    TempDir dir;
    const TestCertificates certificates = make_test_certificates(dir.path());
    RecognizerStandin standin(key, certificates.server);
    standin.start();
    // This client is given the CA file made along with the server's certificate, which lets it
    // accept a certificate no public authority signed.
    HttpClient trusting(certificates.ca_file);
    const auto flac = make_test_flac(16000, 100);
    const HttpResponse response =
        trusting.post(recognizer_url(standin.url(), key), {"Content-Type: audio/x-flac; rate=16000"},
                      std::string(flac.begin(), flac.end()), {2s, 5s});
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(standin.violations().empty());
}

}  // namespace
