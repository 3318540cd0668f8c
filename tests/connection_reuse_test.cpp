// A connection opened ahead of its request, or kept from the last one, must
// never hand a request an answer that was not its own: not a server's
// notice that it gave up on the idle connection, not bytes sent before any
// request, not a surplus answer waiting in TLS's buffers.
#include "engine/net/http_connection.h"
#include "standins/fixtures.h"
#include "tests/raw_tls_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace base;
using namespace net;

using namespace std::chrono_literals;

namespace {

const standin::TestCertificates& certificates()
{
    static standin::TempDir dir;
    static standin::TestCertificates made = standin::make_test_certificates(dir.path());
    return made;
}

const HttpTimeouts timeouts{3000ms, 5000ms};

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

std::string body_of(HttpConnection& connection)
{
    const HttpResponse response = connection.post({"Content-Type: text/plain"}, "question", timeouts);
    return std::to_string(response.status) + " " + response.body;
}

}  // namespace

// The server closed the idle connection opened ahead with a 408 before the
// phrase ended: the request goes on a fresh connection and gets its answer.
TEST(ConnectionReuse, AnIdleConnectionTheServerGaveUpOnWithA408IsNotUsed)
{
    RawTlsServer server(certificates().server,
                        {[](RawTlsServer::Peer& peer) {
                            peer.send(RawTlsServer::answer(408, "Request Timeout", "", true));
                            peer.close();
                        }},
                        [&](RawTlsServer::Peer& peer) { server.answer_each(peer); });
    HttpConnection connection(server.url(), certificates().ca_file);
    connection.preconnect(timeouts.connect_timeout);
    ASSERT_TRUE(eventually([&] { return server.finished() == 1; })) << "the 408 and the close were sent";

    EXPECT_EQ(body_of(connection), "200 answer 1");
    EXPECT_EQ(body_of(connection), "200 answer 2");
    EXPECT_EQ(server.connections(), 2u);
}

// A 408 to the request itself, on a connection opened before it, is the
// same notice arriving just as the request went: it goes once more on a
// fresh connection, never a third time, and a fresh connection's 408 is
// the answer.
TEST(ConnectionReuse, A408OnAConnectionOpenedBeforeIsSentOnceMoreOnAFreshOne)
{
    struct Case {
        const char* name;
        bool opened_ahead;
        bool always_408;
        const char* result;
        std::size_t requests;
    };
    const Case cases[] = {
        {"opened ahead, then an answer", true, false, "200 answer 2", 2},
        {"opened ahead, a 408 every time", true, true, "408 ", 2},
        {"opened for the request itself", false, true, "408 ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsServer* self = nullptr;
        auto give_up = [&](RawTlsServer::Peer& peer) {
            if (self->take_request(peer))
                peer.send(RawTlsServer::answer(408, "Request Timeout", "", true));
            peer.close();
        };
        RawTlsServer server(certificates().server, {give_up},
                            [&](RawTlsServer::Peer& peer) { c.always_408 ? give_up(peer) : self->answer_each(peer); });
        self = &server;
        HttpConnection connection(server.url(), certificates().ca_file);
        if (c.opened_ahead) {
            connection.preconnect(timeouts.connect_timeout);
            ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
        }
        EXPECT_EQ(body_of(connection), c.result);
        EXPECT_EQ(server.requests(), c.requests);
    }
}

// An answer nobody asked for, on a connection opened ahead, is never taken
// for the first request's, which would leave every later answer one behind.
TEST(ConnectionReuse, BytesBeforeAnyRequestAreNeverTakenForAnAnswer)
{
    std::atomic<bool> unasked_sent{false};
    RawTlsServer server(certificates().server,
                        {[&](RawTlsServer::Peer& peer) {
                            peer.send(RawTlsServer::answer(200, "OK", "unasked"));
                            unasked_sent = true;
                            server.answer_each(peer);
                        }},
                        [&](RawTlsServer::Peer& peer) { server.answer_each(peer); });
    HttpConnection connection(server.url(), certificates().ca_file);
    connection.preconnect(timeouts.connect_timeout);
    // Sent before the request, not merely with the handshake begun: an
    // answer that crosses the request on the wire would be the request's.
    ASSERT_TRUE(eventually([&] { return unasked_sent.load(); }));
    std::this_thread::sleep_for(100ms);  // the unasked answer reaches the client's socket

    EXPECT_EQ(body_of(connection), "200 answer 1");
    EXPECT_EQ(body_of(connection), "200 answer 2");
}

// A surplus answer in a TLS record of its own, read from the socket with the
// real one, waits in OpenSSL's or Asio's buffer where the kernel cannot see
// it: the connection is not kept, so the next request gets its own answer.
TEST(ConnectionReuse, ASurplusAnswerInItsOwnTlsRecordIsNeverTakenForTheNext)
{
    RawTlsServer server(certificates().server,
                        {[&](RawTlsServer::Peer& peer) {
                            if (!server.take_request(peer))
                                return;
                            peer.send_records({RawTlsServer::answer(200, "OK", "answer 1"),
                                               RawTlsServer::answer(200, "OK", "surplus")});
                            server.answer_each(peer);
                        }},
                        [&](RawTlsServer::Peer& peer) { server.answer_each(peer); });
    HttpConnection connection(server.url(), certificates().ca_file);
    EXPECT_EQ(body_of(connection), "200 answer 1");
    EXPECT_EQ(body_of(connection), "200 answer 2");
    EXPECT_EQ(body_of(connection), "200 answer 3");
    EXPECT_EQ(server.connections(), 2u) << "kept after an answer with nothing after it";
}

// Half of a surplus record, whose rest would come only after the next
// request, waits in TLS's buffers as a record not yet whole: no read sees
// it, yet it is the start of an answer nobody asked for. The connection is
// not kept.
TEST(ConnectionReuse, HalfASurplusRecordIsNeverTakenForTheNextAnswer)
{
    RawTlsServer server(certificates().server,
                        {[&](RawTlsServer::Peer& peer) {
                            if (!server.take_request(peer))
                                return;
                            const std::string answer = peer.encrypted(RawTlsServer::answer(200, "OK", "answer 1"));
                            const std::string surplus = peer.encrypted(RawTlsServer::answer(200, "OK", "surplus"));
                            peer.send_raw(answer + surplus.substr(0, surplus.size() / 2));
                            // Only a connection kept gets here: the rest, then the real answer.
                            if (!server.take_request(peer))
                                return;
                            peer.send_raw(surplus.substr(surplus.size() / 2));
                            peer.send(RawTlsServer::answer(200, "OK", "answer 2"));
                        }},
                        [&](RawTlsServer::Peer& peer) { server.answer_each(peer); });
    HttpConnection connection(server.url(), certificates().ca_file);
    EXPECT_EQ(body_of(connection), "200 answer 1");
    EXPECT_EQ(body_of(connection), "200 answer 2");
    EXPECT_EQ(server.connections(), 2u);
}

// Blank lines after an answer are no answer (some servers end a body with
// one more CRLF, and a reader passes over them before a status line): the
// connection is kept. Anything else after the answer closes it.
TEST(ConnectionReuse, OnlyBlankLinesAfterAnAnswerLeaveTheConnectionKept)
{
    struct Case {
        const char* name;
        std::string after;
        std::size_t connections;
    };
    const Case cases[] = {
        {"nothing", "", 1},
        {"one CRLF", "\r\n", 1},
        {"two CRLFs", "\r\n\r\n", 1},
        {"a CRLF, then an answer", "\r\n" + RawTlsServer::answer(200, "OK", "surplus"), 2},
        {"a stray letter", "x", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsServer server(certificates().server,
                            {[&](RawTlsServer::Peer& peer) {
                                if (!server.take_request(peer))
                                    return;
                                peer.send(RawTlsServer::answer(200, "OK", "answer 1") + c.after);
                                server.answer_each(peer);
                            }},
                            [&](RawTlsServer::Peer& peer) { server.answer_each(peer); });
        HttpConnection connection(server.url(), certificates().ca_file);
        EXPECT_EQ(body_of(connection), "200 answer 1");
        EXPECT_EQ(body_of(connection), "200 answer 2");
        EXPECT_EQ(server.connections(), c.connections);
    }
}
