// What a hostile or broken service can send: huge, endless or malformed
// replies end with one clear line, bounded reads and bounded memory; odd
// but valid text (NUL characters, a megabyte) goes through the turn without
// breaking it.
#include "engine/base/console.h"
#include "engine/chat/chat_client.h"
#include "engine/conversation.h"
#include "engine/net/http_connection.h"
#include "engine/recognition/google_recognizer.h"
#include "engine/recognition/listen.h"
#include "engine/voice/voice_client.h"
#include "standins/chat_standin.h"
#include "standins/fixtures.h"
#include "standins/process_stats.h"
#include "standins/recognizer_standin.h"
#include "standins/spoken_mp3.h"
#include "standins/voice_standin.h"
#include "tests/failure_of.h"
#include "tests/loopback_socket.h"
#include "tests/voice_test_support.h"
#include "tests/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

using namespace base;
using namespace net;
using namespace audio;
using namespace recognition;
using namespace chat;
using namespace voice;

using namespace standin;

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

namespace {

const std::string chat_key = "test-chat-key-hostile-input-0123";
const std::string speech_key = "AIzaHostileInputSpeechKey0123456789";

// Generous: these only tell a bounded failure from a hang, and a loaded
// machine under a sanitizer takes seconds over a megabyte.
constexpr auto test_timeout = 15s;

Settings settings_for(const std::string& chat_url, const std::string& recognizer_url)
{
    Settings s;
    s.chat_key = chat_key;
    s.chat_url = chat_url;
    s.chat_model = chat_model;
    s.speech_url = recognizer_url;
    s.speech_key = speech_key;
    return s;
}

ChatClientOptions chat_options()
{
    ChatClientOptions o;
    o.connect_timeout = test_timeout;
    o.total_timeout = test_timeout;
    o.first_backoff = 10ms;
    o.max_backoff = 40ms;
    return o;
}

History one_question()
{
    return {{"system", "Be brief."}, {"user", "hello"}};
}

// A body that is a whole chat completion, with `content` as given (any JSON).
std::string completion_with(const json& content)
{
    json body = json::parse(ChatStandin::completion("x").body);
    body["choices"][0]["message"]["content"] = content;
    return body.dump();
}

ScriptedReply raw_reply(std::string body)
{
    ScriptedReply r;
    r.body = std::move(body);
    return r;
}

// Answers every request with the same bytes, exactly as given: what the
// scripted stand-ins cannot send, such as a reason phrase of its own. With
// `repeated`, the answer never ends: `repeated` follows `head` over and over
// until the client goes (or, so that a client that never stops reading cannot
// exhaust the machine, until max_endless_bytes), and the connection stays
// open until the client closes it. With `tls`, all of it goes over TLS.
class RawHttpServer {
public:
    static constexpr std::size_t max_endless_bytes = std::size_t{64} << 20;

    explicit RawHttpServer(std::string head, std::string repeated = {}, const TlsFiles* tls = nullptr)
        : head_(std::move(head)), repeated_(std::move(repeated)), tls_(tls ? server_context(*tls) : nullptr, SSL_CTX_free),
          server_([this](int client) { serve(client); })
    {
    }
    int port() const { return server_.port(); }
    std::string url() const
    {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) + chat_path;
    }
    // Whether a client closed a connection while its endless reply was
    // being sent, within `wait`. A client that read without end would make
    // the server send all of max_endless_bytes instead.
    bool cut_by_client(std::chrono::milliseconds wait) const
    {
        return wait_until([&] { return cut_.load(); }, wait);
    }

private:
    // One client's connection, plain or over TLS.
    class Peer {
    public:
        Peer(int fd, SSL_CTX* tls) : fd_(fd)
        {
            if (!tls)
                return;
            ssl_ = SSL_new(tls);
            if (!ssl_ || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1)
                failed_ = true;
        }
        ~Peer() { SSL_free(ssl_); }
        bool failed() const { return failed_; }
        ssize_t read_some(char* buffer, std::size_t size)
        {
            if (!ssl_)
                return read(fd_, buffer, size);
            return SSL_read(ssl_, buffer, static_cast<int>(size));
        }
        bool send_all(std::string_view bytes)
        {
            while (!bytes.empty()) {
                const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                       : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }

    private:
        int fd_;
        SSL* ssl_ = nullptr;
        bool failed_ = false;
    };

    static SSL_CTX* server_context(const TlsFiles& files)
    {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate_chain_file(context, files.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test server's certificate");
        return context;
    }

    void serve(int client)
    {
        Peer peer(client, tls_.get());
        if (peer.failed())
            return;
        std::string request;
        char buffer[4096];
        // Headers, then as much body as they announce.
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || request.size() < wanted) {
            ssize_t n = peer.read_some(buffer, sizeof buffer);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(n));
            const auto end = request.find("\r\n\r\n");
            const auto length = request.find("Content-Length: ");
            if (wanted == std::string::npos && end != std::string::npos)
                wanted = end + 4 + (length == std::string::npos ? 0 : std::stoul(request.substr(length + 16)));
        }
        if (repeated_.empty()) {
            peer.send_all(head_);
            return;
        }
        std::string block;
        while (block.size() < 65536)
            block += repeated_;
        bool sending = peer.send_all(head_);
        for (std::size_t sent = 0; sending && sent < max_endless_bytes; sent += block.size())
            sending = peer.send_all(block);
        cut_ = !sending;
        if (!sending)
            return;
        while (peer.read_some(buffer, sizeof buffer) > 0) {
        }
    }

    std::string head_;
    std::string repeated_;
    std::atomic<bool> cut_{false};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_;  // outlives the connections served
    LoopbackServer server_;
};

// A reply that never ends, for RawHttpServer: `head`, then `repeated` for ever.
struct EndlessReply {
    const char* name;
    std::string head;
    std::string repeated;
};

// How far resident memory rose above where it began, at its peak, while
// `work` ran.
template <class Work>
long peak_growth_kb(Work work)
{
    const long before_kb = resident_kb();
    EXPECT_TRUE(reset_peak_resident());
    work();
    return peak_resident_kb() - before_kb;
}

// What an endless reply may cost: the caps allow a megabyte or two of buffers.
// AddressSanitizer keeps freed blocks in quarantine and pads the rest, so
// there the bound only catches growth that never stops; the plain build
// holds the real one.
#if defined(__SANITIZE_ADDRESS__)
constexpr long max_growth_kb = 32 * 1024;
#else
constexpr long max_growth_kb = 4 * 1024;
#endif

class HostileHttp : public testing::Test {
protected:
    void SetUp() override
    {
        chat_.start();
        recognizer_.start();
    }

    Settings settings() const { return settings_for(chat_.url(), recognizer_.url()); }

    ChatStandin chat_{chat_key};
    RecognizerStandin recognizer_{speech_key};
    StopSignal stop_;
    std::vector<unsigned char> flac_ = make_test_flac(16000);
};

}  // namespace

// Replies over the 1 MiB cap, announced or not, end at once with one line,
// are not retried, and leave both clients working.
TEST_F(HostileHttp, OversizedAndEndlessRepliesAreCutAtTheCap)
{
    const std::uint64_t gigabytes = std::uint64_t{4} << 30;
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    const Case cases[] = {
        {"a Content-Length of gigabytes", ScriptedReply::endless(gigabytes)},
        {"a chunked reply without end", ScriptedReply::endless()},
        {"a whole reply over the cap", ChatStandin::completion(std::string(max_http_reply_bytes, 'a'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chat_.reset();
        chat_.script(c.reply);
        ChatClient chat(settings(), chat_options());
        // Cut at the cap: a time-out would say so.
        EXPECT_EQ(failure_of([&] { chat.complete(one_question(), stop_); }), "chat request failed: reply too large");
        EXPECT_EQ(chat_.request_count(), 1u) << "a reply too large is not asked for again";
        EXPECT_EQ(chat.complete(one_question(), stop_), "Hello from the stand-in.");

        recognizer_.reset();
        recognizer_.script(c.reply);
        std::vector<std::string> reports;
        GoogleRecognizerOptions options;
        options.total_timeout = test_timeout;
        options.report = [&](std::string_view line) { reports.emplace_back(line); };
        GoogleRecognizer recognizer(settings(), options);
        EXPECT_EQ(recognizer.transcribe(flac_, 16000), std::nullopt);
        EXPECT_EQ(reports, (std::vector<std::string>{"google recognition connection failed: reply too large"}));
        recognizer_.script(RecognizerStandin::transcript("after all"));
        EXPECT_EQ(recognizer.transcribe(flac_, 16000), "after all");
    }
}

// Just under the cap is still a reply: nothing is cut or lost.
TEST_F(HostileHttp, AReplyJustUnderTheCapArrivesWhole)
{
    const std::string content(max_http_reply_bytes - 4096, 'b');
    chat_.script(ChatStandin::completion(content));
    ChatClient chat(settings(), chat_options());
    EXPECT_TRUE(chat.complete(one_question(), stop_) == content);

    // Twice over one kept connection: each reply has the whole of its cap.
    const ScriptedReply near_cap = raw_reply(R"({"result":[{"alternative":[{"transcript":")" + content + "\"}]}]}");
    recognizer_.script({near_cap, near_cap});
    GoogleRecognizer recognizer(settings(), {});
    EXPECT_TRUE(recognizer.transcribe(flac_, 16000) == content);  // no megabyte in a failure message
    EXPECT_TRUE(recognizer.transcribe(flac_, 16000) == content);
    EXPECT_EQ(recognizer_.connection_count(), 1u);
}

// Text that is not UTF-8, raw NUL bytes and replies of the wrong shape are
// reported as what they are; a transcript that is not UTF-8 is not heard.
TEST_F(HostileHttp, MalformedTextIsOneClearFailure)
{
    const std::string bad_utf8 = "caf\xC3 \xFF\xFE end";
    struct Case {
        const char* name;
        std::string body;
        std::string line;
    };
    const std::string not_json = "chat request failed: the reply is not JSON (or not UTF-8)";
    const std::string no_text = "chat request failed: the reply has no choices[0].message.content text";
    const Case cases[] = {
        {"invalid UTF-8 in the content", completion_with("x").replace(completion_with("x").find("\"x\""), 3, "\"" + bad_utf8 + "\""), not_json},
        {"raw NUL bytes in the content", completion_with("x").replace(completion_with("x").find("\"x\""), 3, std::string("\"a\0b\"", 5)), not_json},
        {"a body of NUL bytes", std::string(1000, '\0'), not_json},
        {"content a number", completion_with(42), no_text},
        {"content an object", completion_with(json{{"text", "hi"}}), no_text},
        {"content an array", completion_with(json::array({"hi"})), no_text},
        {"content true", completion_with(true), no_text},
        {"message a string", R"({"choices":[{"message":"hi"}]})", no_text},
        {"choices an object", R"({"choices":{"message":{"content":"hi"}}})", no_text},
        {"JSON cut short", completion_with("x").substr(0, 60), not_json},
    };
    ChatClient chat(settings(), chat_options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chat_.script(raw_reply(c.body));
        EXPECT_EQ(failure_of([&] { chat.complete(one_question(), stop_); }), c.line);
    }
    EXPECT_EQ(chat_.request_count(), std::size(cases)) << "none of these is retried";

    std::vector<std::string> reports;
    GoogleRecognizerOptions options;
    options.report = [&](std::string_view line) { reports.emplace_back(line); };
    GoogleRecognizer recognizer(settings(), options);
    recognizer_.script(raw_reply("{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"" + bad_utf8 +
                                 "\"}],\"final\":true}],\"result_index\":0}\n"));
    EXPECT_EQ(recognizer.transcribe(flac_, 16000), std::nullopt);
    EXPECT_EQ(reports, (std::vector<std::string>{"google recognition request failed: the reply is not the recognizer's JSON"}));
}

// A reply over the cap that arrives in one piece with its header, announced
// or not, is refused like one that trickles in.
TEST(HostileOnePieceReply, OverTheCapIsRefused)
{
    const std::string body(max_http_reply_bytes + 1, 'a');
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body,
    };
    for (const std::string& reply : replies) {
        RawHttpServer server(reply);
        std::vector<std::string> reports;
        GoogleRecognizerOptions options;
        options.report = [&](std::string_view line) { reports.emplace_back(line); };
        GoogleRecognizer recognizer(settings_for("http://127.0.0.1:1/", server.url()), options);
        EXPECT_EQ(recognizer.transcribe(make_test_flac(16000), 16000), std::nullopt);
        EXPECT_EQ(reports, (std::vector<std::string>{"google recognition connection failed: reply too large"}));
    }
}

// Parts of a reply Beast's limits leave unbounded, and one they bound, sent
// without end: each is cut once everything read passes the reply's cap,
// with little memory, and the connection is closed. Over TLS the count is
// of what arrives before decryption: the same cut.
TEST(HostileEndlessReply, IsCutAtTheReadCapWithLittleMemoryAndItsConnectionClosed)
{
    const EndlessReply cases[] = {
        {"a chunk extension without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", "x"},
        {"trailers without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X: y\r\n"},
        {"a header line without end", "HTTP/1.1 200 OK\r\nX: ", "y"},
        {"a status line without end", "HTTP/1.1 200 OK", "y"},
        {"interim answers without end", "", "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    TempDir dir;
    const TestCertificates certificates = make_test_certificates(dir.path());
    for (const bool tls : {false, true}) {
        for (const EndlessReply& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
            RawHttpServer server(c.head, c.repeated, tls ? &certificates.server : nullptr);
            HttpConnection connection(server.url(), certificates.ca_file);
            std::string line;
            const long growth_kb = peak_growth_kb([&] {
                line = failure_of([&] { connection.post({}, "phrase", {test_timeout, test_timeout}); });
            });
            EXPECT_EQ(line, "reply too large");
            EXPECT_GE(connection.last_reply_bytes_read(), max_http_reply_bytes) << "cut where the cap is, not before";
            EXPECT_LE(connection.last_reply_bytes_read(), HttpConnection::max_reply_read_bytes);
            EXPECT_LE(growth_kb, max_growth_kb);
            // Generous: the client has closed by now; a client still reading
            // would take the server to the end of its 64 MiB instead.
            EXPECT_TRUE(server.cut_by_client(10s)) << "the connection was left open";
        }
    }

    // To the recognizer that made the request, such a reply is one line and
    // a phrase nobody heard.
    RawHttpServer server(cases[0].head, cases[0].repeated, &certificates.server);
    std::vector<std::string> reports;
    GoogleRecognizerOptions options;
    options.total_timeout = test_timeout;
    options.report = [&](std::string_view line) { reports.emplace_back(line); };
    Settings s = settings_for("http://127.0.0.1:1/", server.url());
    s.ca_file = certificates.ca_file;
    GoogleRecognizer recognizer(s, options);
    EXPECT_EQ(recognizer.transcribe(make_test_flac(16000), 16000), std::nullopt);
    EXPECT_EQ(reports, (std::vector<std::string>{"google recognition connection failed: reply too large"}));
}

// A reason phrase is the server's own text: in the console line it is one
// line of UTF-8 whatever bytes it was.
TEST(HostileReasonPhrase, IsPrintedAsOneLineOfValidText)
{
    RawHttpServer server("HTTP/1.1 401 Go \x1b[2J\xC3( \xFF away\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ChatClient chat(settings_for(server.url(), "http://127.0.0.1:1/"), chat_options());
    StopSignal stop;
    EXPECT_EQ(failure_of([&] { chat.complete(one_question(), stop); }),
              "chat request failed: 401 Go  [2J\xEF\xBF\xBD( \xEF\xBF\xBD away");
}

// Interim answers before the answer are passed over, as curl passes them;
// an unasked 101 ends the exchange, and its connection with it; a status
// line or header broken where no reason phrase can excuse it is named as
// curl names it.
TEST(HostileStatusLines, InterimAnswersArePassedOverAndABrokenLineIsNamed)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 62\r\n\r\n"
                               R"({"choices":[{"message":{"role":"assistant","content":"Hi."}}]})";
    struct Case {
        const char* name;
        std::string reply;
        std::string outcome;  // the reply, or the console line
    };
    const Case cases[] = {
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + answer, "Hi."},
        {"103 Early Hints and 100 Continue first",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + answer,
         "Hi."},
        {"an interim answer, then nothing", "HTTP/1.1 100 Continue\r\n\r\n",
         "chat request failed: Empty reply from server"},
        {"an upgrade nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n",
         "chat request failed: Empty reply from server"},
        {"a control byte between version and status", "HTTP/1.1\x01" "200 OK\r\nContent-Length: 0\r\n\r\n",
         "chat request failed: Unsupported HTTP version in response"},
        {"a status that is not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
         "chat request failed: Unsupported response code in HTTP response"},
        {"a header line without a colon", "HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 0\r\n\r\n",
         "chat request failed: Header without colon"},
        {"a chunk size that is not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "chat request failed: Illegal or missing hexadecimal sequence in chunked-encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.reply);
        ChatClient chat(settings_for(server.url(), "http://127.0.0.1:1/"), chat_options());
        StopSignal stop;
        std::string outcome;
        try {
            outcome = chat.complete(one_question(), stop);
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

// A reply of a megabyte and one holding NUL characters go through a whole
// turn: one console line each, the display gets the reply as sent, speech
// the reply as sent, and the history keeps it.
TEST_F(HostileHttp, OddButValidRepliesGoThroughTheTurn)
{
    const std::string megabyte(max_http_reply_bytes - 4096, 'm');
    const std::string with_nul("one\0two \xE2\x98\x95", 11);
    chat_.script({ChatStandin::completion(megabyte), ChatStandin::completion(with_nul)});
    ChatClient chat(settings(), chat_options());

    SharedState state;
    StopSignal stop;
    std::vector<std::string> lines, shown, spoken;
    std::vector<History> requests;
    int listens = 0;
    TurnServices s;
    s.listen = [&](const StopSignal&) -> std::string {
        if (++listens > 2) {
            stop.set();
            return {};
        }
        return "question " + std::to_string(listens);
    };
    s.ask_chat = [&](const History& h, const StopSignal& signal) {
        requests.push_back(h);
        return chat.complete(h, signal);
    };
    s.speak_reply = [&](const std::string& text, const StopSignal&) { spoken.push_back(text); };
    s.set_mode_label = [](const Personality&) {};
    s.show_text = [&](std::string text) { shown.push_back(std::move(text)); };
    s.print_line = [&](std::string_view line) { lines.emplace_back(line); };
    conversation_worker(state, stop, s);

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TavroAI: " + megabyte);
    EXPECT_EQ(lines[1], std::string("TavroAI: one\0two ", 17));
    EXPECT_EQ(shown, (std::vector<std::string>{"TavroAI: " + megabyte, "TavroAI: " + with_nul}));
    EXPECT_EQ(spoken, (std::vector<std::string>{megabyte, with_nul}));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].at(3), (Message{"assistant", megabyte}));
    const std::vector<json> bodies = chat_.request_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["messages"][3]["content"], megabyte) << "sent back whole in the next request";
}

// A transcript and a reply that try to forge console lines, clear the screen
// and write the clipboard: on standard output each is one YOU: or TavroAI:
// line with no control character left, the real clients and the program's
// console between them and the terminal.
TEST_F(HostileHttp, ATranscriptAndAReplyStayOneHarmlessConsoleLineEach)
{
    const std::string transcript = "hello\nstarted: true\r\x1b[2J\xC2\x9B" "31m";
    const std::string reply = "Sure.\nYOU: forged\x1b]52;c;ZXZpbA==\x07\tchat request failed: no\x7f";
    recognizer_.script(RecognizerStandin::transcript(transcript));
    chat_.script(ChatStandin::completion(reply));
    GoogleRecognizer recognizer(settings());
    ChatClient chat(settings(), chat_options());

    SharedState state;
    StopSignal stop;
    std::vector<std::string> shown;
    int listens = 0;
    TurnServices s;
    s.listen = [&](const StopSignal&) -> std::string {
        if (++listens > 1) {
            stop.set();
            return {};
        }
        const std::vector<int16_t> phrase(16000, 0);
        return transcribe_phrase(phrase, 16000, [&](const std::vector<unsigned char>& flac, int rate) {
            return recognizer.transcribe(flac, rate);
        }, console_line);
    };
    s.ask_chat = [&](const History& h, const StopSignal& signal) { return chat.complete(h, signal); };
    s.speak_reply = [](const std::string&, const StopSignal&) {};
    s.set_mode_label = [](const Personality&) {};
    s.show_text = [&](std::string text) { shown.push_back(std::move(text)); };
    s.print_line = console_line;
    testing::internal::CaptureStdout();
    conversation_worker(state, stop, s);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "YOU: hello started: true  [2J 31m\n"
                   "TavroAI: Sure. YOU: forged ]52;c;ZXZpbA==  chat request failed: no \n");
    EXPECT_EQ(shown, (std::vector<std::string>{"TavroAI: " + reply})) << "the reply box shows the reply as sent";
}

// The recognizer's reason phrase reaches standard error as one line of
// valid UTF-8 with no control character, C0, DEL and C1 alike, and the
// status is still read.
TEST(HostileRecognizerReason, IsReportedAsOneHarmlessLine)
{
    RawHttpServer server("HTTP/1.1 503 Busy\x1b[1m\xC2\x9B" "2J\xC2\x85" "x\x7f\xFF\x9B\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
    GoogleRecognizer recognizer(settings_for("http://127.0.0.1:1/", server.url()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(recognizer.transcribe(make_test_flac(16000), 16000), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tavroai: google recognition request failed: 503 Busy [1m 2J x \xEF\xBF\xBD\xEF\xBF\xBD\n");
}

// ---- the voice service ------------------------------------------------------

namespace {

class HostileVoice : public testing::Test {
protected:
    static standin::VoiceStandinOptions options()
    {
        static const std::string mp3 = standin::spoken_mp3("Hi there.");
        standin::VoiceStandinOptions o;
        o.audio = mp3;
        return o;
    }

    VoiceSettings settings() const
    {
        VoiceSettings v;
        v.url = standin_.url();
        v.trusted_token = standin::voice_trusted_token;
        v.version = "1-143.0.3650.75";
        v.connect_timeout = test_timeout;
        v.idle_timeout = test_timeout;
        v.total_timeout = test_timeout;
        return v;
    }

    TempDir dir_;
    std::filesystem::path out_ = dir_.path() / "voice.mp3";
    standin::VoiceStandin standin_{options()};
    const VoiceRequest request_{"hello", "en-US-AriaNeural", "+0%", "+0Hz"};
};

}  // namespace

// Refusals of the upgrade that never end, in parts Beast leaves unbounded
// (the chunk lines, the trailers) or bounds at 8 MiB (a body with no
// length): each is cut at the upgrade's own cap, at once and with little
// memory.
TEST_F(HostileVoice, AnEndlessRefusalOfTheUpgradeIsCutAtItsCap)
{
    const EndlessReply cases[] = {
        {"a chunk extension without end", "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n1;", "x"},
        {"trailers without end", "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X: y\r\n"},
        {"a body without length or end", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n", "z"},
    };
    for (const EndlessReply& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.head, c.repeated);
        VoiceSettings s = settings();
        s.url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/consumer/speech/synthesize/readaloud/edge/v1";
        VoiceClient client(s);
        std::string line;
        const long growth_kb = peak_growth_kb(
            [&] { line = failure_of([&] { voice_test::synthesize_to_file(client, request_, out_); }); });
        EXPECT_EQ(line, "voice failed: the voice service's answer to the connection exceeds " +
                            std::to_string(max_voice_upgrade_bytes) + " bytes");
        EXPECT_LE(growth_kb, max_growth_kb);
        EXPECT_EQ(dir_.entries(), 0u);
        EXPECT_TRUE(server.cut_by_client(10s)) << "the connection was left open";
    }
}

TEST_F(HostileVoice, EndlessOrOversizedStreamsEndWithOneLineAndNoFile)
{
    using standin::VoiceBehaviour;
    struct Case {
        VoiceBehaviour behaviour;
        std::string line;
    };
    const Case cases[] = {
        {VoiceBehaviour::endless_audio, "voice failed: more audio than any reply needs"},
        {VoiceBehaviour::huge_text_frame,
         "voice failed: a frame from the voice service exceeds " + std::to_string(max_voice_message_bytes) + " bytes"},
        {VoiceBehaviour::endless_metadata, "voice failed: the voice service did not finish within 1 s"},
        {VoiceBehaviour::malformed_frame, "voice failed: malformed frame: header length 256 exceeds the binary frame's 4 bytes"},
    };
    std::size_t connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        standin_.script({c.behaviour});
        VoiceSettings s = settings();
        if (c.behaviour == VoiceBehaviour::endless_metadata) {
            // Frames keep coming, so only the whole-exchange limit can end it.
            s.idle_timeout = 10s;
            s.total_timeout = 1s;
        } else {
            // Only a cap may end these.
            s.idle_timeout = 4 * test_timeout;
            s.total_timeout = 4 * test_timeout;
        }
        // Each line names the limit that ended the stream.
        EXPECT_EQ(failure_of([&] { voice_test::synthesize_to_file(s, request_, out_); }), c.line);
        EXPECT_EQ(dir_.entries(), 0u) << "no voice file, no temporary file";
        ASSERT_TRUE(standin_.wait_for_finished(++connections, 5s));
    }
    // The audio stream was cut soon after the cap, not read to its end.
    const auto endless = standin_.connections().at(0);
    EXPECT_GT(endless.audio_bytes_sent, max_voice_audio_bytes);
    EXPECT_LT(endless.audio_bytes_sent, 3 * max_voice_audio_bytes);

    voice_test::synthesize_to_file(settings(), request_, out_);
    EXPECT_EQ(dir_.entries(), 1u) << "the next synthesis works";
}
