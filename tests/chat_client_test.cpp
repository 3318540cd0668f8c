#include "engine/chat/chat_client.h"
#include "standins/chat_standin.h"
#include "standins/fixtures.h"
#include "tests/failure_of.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using namespace base;
using namespace net;
using namespace chat;

using namespace standin;

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string test_key = "gsk_TestKey0123456789";
const std::string failure_prefix = "chat request failed: ";

History sample_history()
{
    // Two system messages in a row show that they are neither merged nor reordered, and the quotes
    // and newline in the last one need JSON escaping.
    return {{"system", "You are helpful."}, {"system", "Plain text only."}, {"user", "Hi \"there\"\n"}};
}

// Checks what a failure line must keep whatever its wording: the prefix, no line break and no key.
// It also serves where the rest of the text comes from curl and cannot be compared exactly.
void expect_one_clean_line(const std::string& line)
{
    EXPECT_TRUE(line.starts_with(failure_prefix)) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find(test_key), std::string::npos) << line;
}

// Short waits, so retry tests need not sleep for seconds.
ChatClientOptions quick_options()
{
    ChatClientOptions o;
    o.connect_timeout = 2000ms;
    o.total_timeout = 5000ms;
    o.first_backoff = 10ms;
    o.max_backoff = 40ms;
    return o;
}

// GoogleTest builds a new fixture for each test, so no test sees another's scripted replies,
// counts or stop signal.
class ChatClientTest : public ::testing::Test {
protected:
    void SetUp() override { standin.start(); }

    Settings settings() const
    {
        Settings s;
        s.chat_key = test_key;
        s.chat_url = standin.url();
        s.chat_model = chat_model;
        return s;
    }

    // Inside the fixture this member hides the namespace of the same name, so `standin.` in a test
    // body means this object.
    ChatStandin standin{test_key};
    StopSignal stop;
};

// ---- the pure parts ----------------------------------------------------------

TEST(ChatRequestBody, HoldsExactlyModelMessagesAndMaxTokensInOrder)
{
    // Compares the raw text rather than parsed JSON, because parsing would accept the members in
    // another order. In the raw literals `\n` stays a backslash and an n, which is the escape JSON
    // needs.
    EXPECT_EQ(chat_request_body("llama-3.3-70b-versatile", sample_history()),
              R"({"model":"llama-3.3-70b-versatile","messages":[)"
              R"({"role":"system","content":"You are helpful."},)"
              R"({"role":"system","content":"Plain text only."},)"
              R"({"role":"user","content":"Hi \"there\"\n"}],"max_tokens":200})");
}

TEST(ChatRequestBody, InvalidUtf8InAMessageDoesNotThrow)
{
    // The length of 4 covers c, a, f and the byte C3, which opens a two-byte UTF-8 sequence that
    // never gets its second byte.
    const History history = {{"user", std::string("caf\xC3", 4)}};
    std::string body;
    ASSERT_NO_THROW(body = chat_request_body("m", history));
    // EF BF BD is U+FFFD, the replacement character: the broken byte is replaced and the rest of
    // the message is kept.
    EXPECT_EQ(json::parse(body)["messages"][0]["content"], "caf\xEF\xBF\xBD");
}

// A reply carries either text or an error. Each row gives a status, a reason phrase and a body.
// For a refusal the service's own message wins over the reason phrase, and with neither the line
// ends at the bare status, as in the 503 row.
TEST(ParseChatReply, TableOfReplies)
{
    const std::string good = ChatStandin::completion("Hello, world.").body;
    struct Case {
        const char* name;
        long status;
        std::string reason;
        std::string body;
        // No value means a failure is expected, while an empty string is a successful reply that
        // happens to have no characters.
        std::optional<std::string> text;
        std::string error;
    };
    const Case cases[] = {
        {"success", 200, "OK", good, "Hello, world.", ""},
        {"empty content is a reply", 200, "OK", ChatStandin::completion("").body, "", ""},
        {"not JSON", 200, "OK", "<html>oops</html>", std::nullopt,
         "chat request failed: the reply is not JSON (or not UTF-8)"},
        {"invalid UTF-8", 200, "OK", R"({"choices":[{"message":{"content":"caf)" + std::string("\xC3") + R"("}}]})",
         std::nullopt, "chat request failed: the reply is not JSON (or not UTF-8)"},
        {"no choices", 200, "OK", R"({"choices":[]})", std::nullopt,
         "chat request failed: the reply has no choices[0].message.content text"},
        {"null content", 200, "OK", R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
         std::nullopt, "chat request failed: the reply has no choices[0].message.content text"},
        {"service message", 401, "Unauthorized", ChatStandin::invalid_key().body, std::nullopt,
         "chat request failed: 401 Invalid API Key"},
        {"reason phrase when the body has no message", 502, "Bad Gateway", "<html>bad gateway</html>",
         std::nullopt, "chat request failed: 502 Bad Gateway"},
        {"bare status", 503, "", "", std::nullopt, "chat request failed: 503"},
        {"message on one line", 400, "Bad Request", R"({"error":{"message":"first\nsecond"}})", std::nullopt,
         "chat request failed: 400 first second"},
        {"redirect", 302, "Found", "", std::nullopt, "chat request failed: 302 Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChatReply reply = parse_chat_reply(c.status, c.reason, c.body);
        EXPECT_EQ(reply.text, c.text);
        // The error is compared only for failures; a row with text says nothing about that field.
        if (!c.text) {
            EXPECT_EQ(reply.error, c.error);
        }
    }
}

// Only these answers make the client shorten the history: any other
// refusal would be sent again to no end.
TEST(ParseChatReply, SaysWhenTheConversationIsTooLongForTheModel)
{
    struct Case {
        const char* name;
        long status;
        std::string body;
        bool too_long;
    };
    // A 413 counts as too long whatever its body holds, even HTML. A 400 counts only when the
    // error object's code says so: the same words in the message, or as a bare error string, are
    // not enough. A 429 never shortens the history in this table, since waiting can cure it.
    const Case cases[] = {
        {"400 context_length_exceeded", 400, ChatStandin::context_length_exceeded().body, true},
        {"413 over the tokens per minute", 413, ChatStandin::request_too_large().body, true},
        {"413 from whatever answered, not JSON", 413, "<html>Request Entity Too Large</html>", true},
        {"400 with another code", 400,
         ChatStandin::error(400, "Please reduce the length", "invalid_request_error", "invalid_value").body, false},
        {"400 whose message only sounds like it", 400,
         R"({"error":{"message":"context_length_exceeded","type":"invalid_request_error"}})", false},
        {"400 with the code as a bare error string", 400, R"({"error":"context_length_exceeded"})", false},
        {"429 on the tokens per minute waits instead", 429, ChatStandin::rate_limited(7).body, false},
        {"a reply", 200, ChatStandin::completion("fine").body, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_chat_reply(c.status, "", c.body).too_long, c.too_long);
    }
}

// 400 two-byte characters make 800 bytes, while the whole line must stay under 600, so the message
// has to be cut. A cut at an arbitrary byte could split a character in half.
TEST(ParseChatReply, AHugeServiceMessageIsCutOnACharacterBoundary)
{
    std::string message;
    for (int i = 0; i < 400; ++i)
        message += "\xC3\xA9";  // é, two bytes each
    const ChatReply reply = parse_chat_reply(400, "Bad Request", json{{"error", {{"message", message}}}}.dump());
    EXPECT_LT(reply.error.size(), 600u);
    // With its default error handler dump() throws on a string that is not valid UTF-8, so half a
    // character at the cut would make this check fail.
    EXPECT_FALSE(json::parse(json(reply.error).dump(), nullptr, false).is_discarded());
    EXPECT_NO_THROW((void)json(reply.error).dump());  // still valid UTF-8
}

// Seconds, fractions accepted, up to the limit; anything else leaves the
// wait to the back-off. Values no integer holds are refused before any
// conversion (they once made the wait negative: a retry at once).
TEST(RetryAfterWait, TableOfValues)
{
    using std::chrono::milliseconds;
    // An empty optional stands for "no usable value", which leaves the length of the wait to the
    // client's own back-off.
    const std::optional<milliseconds> backoff;
    struct Case {
        const char* value;
        std::optional<milliseconds> wait;
    };
    // The limit is inclusive: with 60 s allowed, "60" gives 60000 ms and "61" gives nothing. The
    // value 9223372036854775807 fits a 64-bit count of seconds but would overflow when multiplied
    // by 1000 for milliseconds. A number followed by other text, as in "5s", is refused whole
    // rather than read as 5.
    const Case cases[] = {
        {"60", 60000ms},
        {"0", 0ms},
        {"0.5", 500ms},
        {"61", backoff},
        {"inf", backoff},
        {"infinity", backoff},
        {"1e300", backoff},
        {"1e400", backoff},
        {"9223372036854775807", backoff},
        {"nan", backoff},
        {"-1", backoff},
        {"-inf", backoff},
        {"", backoff},
        {"5s", backoff},
        {"Wed, 21 Oct 2015 07:28:00 GMT", backoff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retry_after_wait(c.value, 60s), c.wait);
    }
}

// ---- against the stand-in -------------------------------------------------

TEST_F(ChatClientTest, SendsTheExactRequestTheServiceExpects)
{
    ChatClient client(settings(), quick_options());
    const std::string reply = client.complete(sample_history(), stop);
    EXPECT_EQ(reply, "Hello from the stand-in.");

    // The streamed part is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(standin.violations().empty()) << standin.violations().front();
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, chat_request_body(chat_model, sample_history()));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + test_key);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // libcurl can add "Expect: 100-continue" to a POST by itself and then hold back the body while
    // it waits for a go-ahead, so the header's absence is checked explicitly.
    EXPECT_EQ(requests[0].header_count("Expect"), 0u);
}

TEST_F(ChatClientTest, ReturnsNonAsciiAndCutRepliesWhole)
{
    const std::string text = "Voilà 😀🎉 — naïve 日本語";
    // The finish reason "length" marks a reply that ended at the token limit. It still counts as a
    // success, and its text comes back unchanged, including the characters that take four bytes in
    // UTF-8.
    standin.script(ChatStandin::completion(text, "length"));
    ChatClient client(settings(), quick_options());
    EXPECT_EQ(client.complete(sample_history(), stop), text);
}

// Both calls go through the same client. Two requests over one connection show that the connection
// outlives a call to complete().
TEST_F(ChatClientTest, ReusesOneConnectionAcrossRequests)
{
    ChatClient client(settings(), quick_options());
    client.complete(sample_history(), stop);
    client.complete(sample_history(), stop);
    EXPECT_EQ(standin.request_count(), 2u);
    EXPECT_EQ(standin.connection_count(), 1u);
}

TEST_F(ChatClientTest, ClientErrorsFailAtOnceWithTheServiceMessage)
{
    struct Case {
        ScriptedReply reply;
        std::string line;
    };
    // These statuses are final, because sending the same request again would bring the same
    // refusal. The 413 row carries the code rate_limit_exceeded, yet it is not retried: the status
    // decides, not the code.
    const Case cases[] = {
        {ChatStandin::invalid_key(), "chat request failed: 401 Invalid API Key"},
        {ChatStandin::context_length_exceeded(),
         "chat request failed: 400 Please reduce the length of the messages or completion."},
        {ChatStandin::error(403, "Organization has been restricted.", "permission_denied"),
         "chat request failed: 403 Organization has been restricted."},
        {ChatStandin::error(404, "The model `x` does not exist.", "invalid_request_error", "model_not_found"),
         "chat request failed: 404 The model `x` does not exist."},
        {ChatStandin::error(413, "Request too large for model.", "tokens", "rate_limit_exceeded"),
         "chat request failed: 413 Request too large for model."},
        {ChatStandin::error(422, "Unprocessable.", "invalid_request_error"),
         "chat request failed: 422 Unprocessable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Clears what the previous case left behind, so the count of one request below belongs to
        // this case alone.
        standin.reset();
        standin.script(c.reply);
        ChatClient client(settings(), quick_options());
        const std::string line = failure_of([&] { client.complete(sample_history(), stop); });
        EXPECT_EQ(line, c.line);
        expect_one_clean_line(line);
        EXPECT_EQ(standin.request_count(), 1u) << "retried";
    }
}

TEST_F(ChatClientTest, RateLimitIsRetriedAfterTheServiceSaysSo)
{
    // Scripted replies are used up in order, one per request: the 429 answers the first attempt
    // and the completion the second.
    standin.script(ChatStandin::rate_limited(1));
    standin.script(ChatStandin::completion("after the wait"));
    ChatClient client(settings(), quick_options());
    EXPECT_EQ(client.complete(sample_history(), stop), "after the wait");
    EXPECT_EQ(standin.request_count(), 2u);
}

TEST_F(ChatClientTest, ServerErrorsAreRetriedTwice)
{
    // Two failures followed by a success use all three attempts the client makes, so the success
    // arrives on the last one.
    standin.script({ChatStandin::server_error(500), ChatStandin::server_error(503), ChatStandin::completion("third time")});
    ChatClient client(settings(), quick_options());
    EXPECT_EQ(client.complete(sample_history(), stop), "third time");
    EXPECT_EQ(standin.request_count(), 3u);
}

TEST_F(ChatClientTest, ThreeServerErrorsGiveTheFinalFailure)
{
    // The fourth reply is there to expose an extra attempt: a client that tried once more would
    // return its text instead of failing.
    standin.script({ChatStandin::server_error(500), ChatStandin::server_error(500), ChatStandin::server_error(500),
                    ChatStandin::completion("never asked for")});
    ChatClient client(settings(), quick_options());
    const std::string line = failure_of([&] { client.complete(sample_history(), stop); });
    EXPECT_EQ(line, "chat request failed: 500 Internal Server Error");
    EXPECT_EQ(standin.request_count(), 3u);
}

TEST_F(ChatClientTest, AConnectionLostMidReplyIsRetried)
{
    // The first reply breaks off partway, so the client holds an incomplete body. It must discard
    // that and ask again rather than parse or report it.
    standin.script({ScriptedReply::drop(ChatStandin::completion("lost").body), ChatStandin::completion("found")});
    ChatClient client(settings(), quick_options());
    EXPECT_EQ(client.complete(sample_history(), stop), "found");
    EXPECT_EQ(standin.request_count(), 2u);
}

TEST_F(ChatClientTest, MalformedSuccessRedirectAndHugeRepliesAreNotRetried)
{
    ScriptedReply redirect;
    redirect.status = 302;
    redirect.headers.emplace_back("Location", standin.url());
    // 2 << 20 is 2097152, so the content alone is 2 MiB, more than the client accepts for a reply.
    ScriptedReply huge = ChatStandin::completion(std::string(2 << 20, 'a'));
    ScriptedReply not_json;
    not_json.body = "<html>maintenance</html>";
    const std::pair<ScriptedReply, std::string> cases[] = {
        {redirect, "chat request failed: 302 Found"},
        {huge, "chat request failed: reply too large"},
        {not_json, "chat request failed: the reply is not JSON (or not UTF-8)"},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(expected);
        standin.reset();
        standin.script(reply);
        ChatClient client(settings(), quick_options());
        EXPECT_EQ(failure_of([&] { client.complete(sample_history(), stop); }), expected);
        EXPECT_EQ(standin.request_count(), 1u);
    }
}

TEST_F(ChatClientTest, AStalledServiceTimesOutOnEveryAttempt)
{
    // Set as the default rather than scripted once, so the retries stall too and no attempt can
    // succeed.
    standin.set_default_reply(ChatStandin::stall());
    ChatClientOptions options = quick_options();
    // The limit applies to each attempt, so three stalled attempts take about a second instead of
    // the 15 seconds that quick_options() would allow.
    options.total_timeout = 300ms;
    ChatClient client(settings(), options);
    const std::string line = failure_of([&] { client.complete(sample_history(), stop); });
    expect_one_clean_line(line);
    EXPECT_NE(line.find("timed out"), std::string::npos) << line;
    // Each attempt's request was written before its time ran out; a loaded
    // stand-in may read the last ones after the client has given up.
    EXPECT_TRUE(standin.wait_for_requests(3, 10s));
    // The client has already given up by now, so beyond the three requests awaited above no fourth
    // may appear.
    EXPECT_EQ(standin.request_count(), 3u);
}

TEST_F(ChatClientTest, ARefusedConnectionFailsWithOneLine)
{
    Settings s = settings();
    {
        ChatStandin closed(test_key);
        closed.start();
        s.chat_url = closed.url();
    }  // stopped: nothing listens on its port any more
    ChatClient client(s, quick_options());
    const std::string line = failure_of([&] { client.complete(sample_history(), stop); });
    expect_one_clean_line(line);
    // The reason is worded by curl and can differ between systems, so the test asks only that
    // something follows the prefix.
    EXPECT_GT(line.size(), failure_prefix.size());
}

TEST_F(ChatClientTest, StopDuringABackOffEndsTheWaitAndMakesNoRetry)
{
    standin.set_default_reply(ChatStandin::server_error(503));
    ChatClientOptions options = quick_options();
    // Far longer than the 20 s the test waits below, so a back-off that ignored the stop could not
    // be mistaken for one that was cut short.
    options.first_backoff = 60s;
    options.max_backoff = 60s;
    ChatClient client(settings(), options);
    // complete() blocks during the back-off, so it runs on another thread while this one sets the
    // stop. The lambda refers to local objects. A future from std::async waits in its destructor,
    // and this one is destroyed before the client, so an early return from the test leaves no
    // dangling reference.
    auto result = std::async(std::launch::async,
                             [&] { return failure_of([&] { client.complete(sample_history(), stop); }); });
    // The stop must come after the first request has arrived; set earlier, it would test the case
    // of a stop set beforehand instead.
    ASSERT_TRUE(standin.wait_for_requests(1, 10s));
    stop.set();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the back-off was not cut short";
    EXPECT_EQ(result.get(), "chat request failed: 503 Internal Server Error");
    EXPECT_EQ(standin.request_count(), 1u);
}

TEST_F(ChatClientTest, AStopSetBeforehandStillAwaitsTheRequestButAllowsNoRetry)
{
    standin.script({ChatStandin::rate_limited(1), ChatStandin::completion("unused")});
    // A stop does not prevent the first attempt, only the retry: the 429 would normally be tried
    // again after a second, but here it becomes the final failure.
    stop.set();
    ChatClient client(settings(), quick_options());
    EXPECT_EQ(failure_of([&] { client.complete(sample_history(), stop); }),
              "chat request failed: 429 Rate limit reached for model `llama-3.3-70b-versatile` on tokens per "
              "minute (TPM). Please try again in 1s.");
    EXPECT_EQ(standin.request_count(), 1u);

    // Drops the unused completion, so the next request gets the default greeting. The stop is
    // still set, which shows that it does not turn a successful first attempt into a failure and
    // that the client can be used again after one.
    standin.reset();
    EXPECT_EQ(client.complete(sample_history(), stop), "Hello from the stand-in.");
}

TEST_F(ChatClientTest, WithoutAKeyNothingIsSent)
{
    Settings s = settings();
    // Removes the key altogether, which differs from an empty one. The client notices before it
    // contacts the service, as the count of zero shows.
    s.chat_key.reset();
    ChatClient client(s, quick_options());
    EXPECT_EQ(failure_of([&] { client.complete(sample_history(), stop); }),
              "chat request failed: GROQ_API_KEY is not set");
    EXPECT_EQ(standin.request_count(), 0u);
}

TEST_F(ChatClientTest, AKeyQuotedByTheServiceIsHidden)
{
    standin.script(ChatStandin::error(401, "Incorrect API key provided: " + test_key + ".", "invalid_request_error"));
    ChatClient client(settings(), quick_options());
    const std::string line = failure_of([&] { client.complete(sample_history(), stop); });
    EXPECT_EQ(line, "chat request failed: 401 Incorrect API key provided: ***.");

    // Where the message is cut, the key is hidden first: no part of it survives the cut.
    const std::string padding(490, 'x');
    // The message is 490 padding characters and the 21 of the key, 511 in all. Hidden first, the
    // key shrinks to three stars and 493 characters remain, which fit whole. Were the message cut
    // first, a shortened key would no longer match and its beginning would stay in the line.
    standin.script(ChatStandin::error(401, padding + test_key, "invalid_request_error"));
    const std::string cut = failure_of([&] { client.complete(sample_history(), stop); });
    EXPECT_EQ(cut, "chat request failed: 401 " + padding + "***");
    // Looks for the key's first six characters, because a search for the whole key would miss a
    // part left by the cut.
    EXPECT_EQ(cut.find(test_key.substr(0, 6)), std::string::npos) << cut;
}

// ---- TLS ---------------------------------------------------------------

// `url` with its 127.0.0.1 replaced by `host`.
std::string with_host(std::string url, const std::string& host)
{
    return url.replace(url.find("127.0.0.1"), 9, host);
}

class ChatClientTlsTest : public ::testing::Test {
protected:
    TempDir dir;
    TestCertificates certificates = make_test_certificates(dir.path());
    ChatStandin standin{test_key, certificates.server};
    StopSignal stop;

    void SetUp() override { standin.start(); }

    // An empty `ca_file` leaves the client with the system's own store, which does not know the
    // test authority.
    Settings settings(std::string ca_file) const
    {
        Settings s;
        s.chat_key = test_key;
        s.chat_url = standin.url();
        s.chat_model = chat_model;
        s.ca_file = std::move(ca_file);
        return s;
    }
};

TEST_F(ChatClientTlsTest, TrustsAServerSignedByTheGivenAuthority)
{
    // Guards the rest of the test: over plain HTTP the request would succeed without any
    // certificate being checked.
    ASSERT_TRUE(standin.url().starts_with("https://"));
    ChatClient client(settings(certificates.ca_file), quick_options());
    EXPECT_EQ(client.complete(sample_history(), stop), "Hello from the stand-in.");
    EXPECT_TRUE(standin.violations().empty());
}

// The line says why the certificate was refused, in curl's words (as the
// other failures are worded), and nothing is sent.
TEST_F(ChatClientTlsTest, RefusesAServerItCannotVerifyAndSaysWhy)
{
    // Another server, whose certificate names a host but not its address.
    TempDir named_dir;
    const TestCertificates named = make_test_certificates(named_dir.path(), "DNS:localhost");
    ChatStandin named_standin{test_key, named.server};
    named_standin.start();
    struct Case {
        const char* name;
        std::string url;
        std::string ca_file;
        const char* line;
    };
    const Case cases[] = {
        {"the system store does not know the authority", standin.url(), "",
         "chat request failed: SSL certificate problem: unable to get local issuer certificate"},
        {"the certificate is for another name", with_host(standin.url(), "localhost"), certificates.ca_file,
         "chat request failed: SSL: no alternative certificate subject name matches target host name 'localhost'"},
        {"the certificate is for a name, not the address", named_standin.url(), named.ca_file,
         "chat request failed: SSL: no alternative certificate subject name matches target host name "
         "'127.0.0.1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings(c.ca_file);
        s.chat_url = c.url;
        ChatClient client(s, quick_options());
        EXPECT_EQ(failure_of([&] { client.complete(sample_history(), stop); }), c.line);
    }
    // Verification fails during the handshake, before any HTTP request is written, so neither
    // server may have counted one after all the cases.
    EXPECT_EQ(named_standin.request_count(), 0u);
    EXPECT_EQ(standin.request_count(), 0u);
}

}  // namespace

// ---- SSL_CERT_FILE is the only trust store ------------------------------------

namespace {

// Runs `body` in a child process that sees `dir` in place of `system_dir`
// (the directory of authorities libcurl was built to trust), through a
// private mount namespace inside a user namespace, so no privilege is needed
// and nothing outside the child changes. Returns what `body` wrote, or
// nullopt when this system allows no such namespace.
std::optional<std::string> run_with_directory_in_place(const std::filesystem::path& dir, const std::string& system_dir,
                                                       const std::function<std::string()>& body)
{
    // An exit status that tells the parent the namespace could not be set up, as distinct from 0
    // for a finished run.
    constexpr int no_namespace = 3;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return std::nullopt;
    // Empties the stdio buffers before the fork, so the child does not inherit a copy of pending
    // output that could be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // The ids are read before unshare(), because inside a new user namespace that has no
        // mapping yet getuid() and getgid() return the overflow id instead.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        auto write_file = [](const char* path, const std::string& text) {
            std::ofstream(path) << text;
        };
        // A new user namespace can be made only by a single-threaded process, which a freshly
        // forked child is. Asking for both at once gives the child the rights over its new mount
        // namespace that the mounts below need.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            _exit(no_namespace);
        // The kernel lets an unprivileged process write its gid_map only after setgroups has been
        // denied, so this has to come first.
        write_file("/proc/self/setgroups", "deny");
        // The three fields are the id inside, the id outside and the length of the range. For a
        // user with id 1000 the text is "0 1000 1": root inside the namespace is that user
        // outside.
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        // The whole mount tree is made private before the bind mount, so that the replaced
        // directory cannot propagate to the parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.c_str(), system_dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(no_namespace);
        // The child has its own copy of memory, so changes made by `body` and failed expectations
        // inside it are lost to the parent. What it finds must come back as text through the pipe.
        const std::string out = body();
        (void)!write(pipe_fds[1], out.data(), out.size());
        // _exit() skips the exit handlers and static destructors copied from the parent, and keeps
        // the child from running on into the remaining tests.
        _exit(0);
    }
    // The parent must close its copy of the write end, or read() would never report the end of the
    // data.
    close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    // Reads to the end before waiting for the child. Done the other way round, a child that filled
    // the pipe would block in write() while the parent blocked in waitpid().
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == no_namespace)
        return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    return out;
}

}  // namespace

// libcurl also trusts the directory of authorities it was built with
// (CURLOPT_CAPATH) unless told otherwise; the voice and recognizer clients
// never read it. With SSL_CERT_FILE given, a server signed by an authority
// that is only in that directory must be refused.
TEST(ChatClientTrust, TrustsOnlyTheGivenFileNotTheSystemDirectory)
{
    char* compiled_in = nullptr;
    CURL* probe = curl_easy_init();
    // A handle with no options set reports the path built into libcurl. The string belongs to
    // libcurl, so it is copied before the handle is cleaned up.
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &compiled_in);
    const std::string system_dir = compiled_in ? compiled_in : "";
    curl_easy_cleanup(probe);
    if (system_dir.empty() || !std::filesystem::is_directory(system_dir))
        GTEST_SKIP() << "libcurl has no directory of authorities built in";

    // The server's authority goes into the stand-in system directory; the
    // file given is another authority altogether.
    TempDir dir;
    // Kept apart so that the directory mounted over the system's holds the server's authority and
    // not the one given to the client.
    const std::filesystem::path system_store = dir.path() / "system", given_dir = dir.path() / "given";
    std::filesystem::create_directories(system_store);
    std::filesystem::create_directories(given_dir);
    const TestCertificates server = make_test_certificates(dir.path());
    std::filesystem::copy_file(server.ca_file, system_store / "server-authority.pem");
    const std::string given = (given_dir / "ca.pem").string();
    // OpenSSL finds an authority in a directory by a file name made from a hash of its subject,
    // and rehash creates those links. The second command makes an unrelated self-signed authority.
    // Joined by &&, the result is 0 only if both succeed.
    ASSERT_EQ(std::system(("openssl rehash '" + system_store.string() +
                           "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                           (given_dir / "ca.key").string() + "' -out '" + given +
                           "' -days 2 -subj '/CN=Another authority' >/dev/null 2>&1")
                              .c_str()),
              0);

    // Both requests run in the same child against the same server and directory, so a difference
    // in outcome comes from how each client chooses its trust store.
    const auto seen = run_with_directory_in_place(system_store, system_dir, [&] {
        ChatStandin standin(test_key, server.server);
        standin.start();
        std::string out;
        // What the given file alone allowed before: libcurl with CURLOPT_CAINFO
        // set trusts the directory too, so this request gets an answer.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, standin.url().c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, given.c_str());
        // A request without a body is enough here: curl_easy_perform() returns success for any
        // HTTP status by default, so the result tells whether the TLS connection was accepted.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        out += "plain libcurl: " + std::string(curl_easy_strerror(curl_easy_perform(curl))) + "\n";
        curl_easy_cleanup(curl);
        // The plain request above may have been counted too, so the chat client's requests are
        // taken as the difference from this number.
        const std::size_t requests_before = standin.request_count();

        Settings s;
        s.chat_key = test_key;
        s.chat_url = standin.url();
        s.chat_model = chat_model;
        s.ca_file = given;
        ChatClient client(s, quick_options());
        StopSignal stop;
        out += "chat client: " + failure_of([&] { client.complete(sample_history(), stop); }) + "\n";
        out += "chat requests: " + std::to_string(standin.request_count() - requests_before) + "\n";
        return out;
    });
    if (!seen)
        GTEST_SKIP() << "this system allows no private mount namespace";
    // The control for the next two checks: had the directory not been in effect, the chat client
    // would be refused anyway and its failure would prove nothing.
    EXPECT_THAT(*seen, testing::HasSubstr("plain libcurl: No error\n")) << "the directory was not in place";
    EXPECT_THAT(*seen, testing::HasSubstr("chat client: chat request failed: SSL certificate problem"));
    EXPECT_THAT(*seen, testing::HasSubstr("chat requests: 0\n"));
}
