// Leaving out the oldest messages of a conversation the model cannot take:
// the rule of what goes, and the chat client against a stand-in that takes
// at most so many messages.
#include "engine/chat/chat_client.h"
#include "engine/chat/history_shortening.h"
#include "standins/chat_standin.h"
#include "tests/failure_of.h"

#include <gtest/gtest.h>

#include <optional>

using namespace base;
using namespace net;
using namespace chat;

using namespace standin;
using namespace std::chrono_literals;

namespace {

const std::string test_key = "gsk_ShorteningKey0123";

// Role first, then text: the order in which `sent()` rebuilds messages, so the histories written
// here compare equal to those read back from requests.
Message sys(const char* text) { return {"system", text}; }
Message user(const char* text) { return {"user", text}; }
Message assistant(const char* text) { return {"assistant", text}; }

// Checks the rule by itself, without a client or a service. It takes a history and says what would
// go next, so each row is one step and not the whole shortening.
TEST(NextOmission, TableOfHistories)
{
    struct Case {
        const char* name;
        History history;
        // The index of the first message after the leading system messages, then how many to leave
        // out from there. For {p, rule, 1, a1, 2} it is {2, 2}: "1" and its reply go. A count of 0
        // means nothing more can go, as the last message is kept whatever its role; with only
        // system messages the index equals the size of the history.
        Omission next;
    };
    const Case cases[] = {
        {"an exchange after the two system messages", {sys("p"), sys("rule"), user("1"), assistant("a1"), user("2")}, {2, 2}},
        {"after a switch, one system message", {sys("p"), user("1"), assistant("a1"), user("2")}, {1, 2}},
        {"an unanswered phrase goes alone", {sys("p"), sys("rule"), user("1"), user("2"), assistant("a2"), user("3")}, {2, 1}},
        {"the unanswered phrase before the newest", {sys("p"), sys("rule"), user("2"), user("3")}, {2, 1}},
        {"a reply with nothing before it goes alone", {sys("p"), assistant("a0"), user("1")}, {1, 1}},
        {"the newest phrase is no reply to take along", {sys("p"), user("1"), assistant("a1")}, {1, 1}},
        {"only the system messages and the newest phrase", {sys("p"), sys("rule"), user("1")}, {2, 0}},
        {"no system message", {user("1"), assistant("a1"), user("2")}, {0, 2}},
        {"only the newest phrase", {user("1")}, {0, 0}},
        {"only system messages", {sys("p"), sys("rule")}, {2, 0}},
        {"empty", {}, {0, 0}},
        // Only at the head can a system message be reached, and the head's are never taken.
        {"a later system message stays", {sys("p"), user("1"), sys("later"), user("2")}, {1, 1}},
        {"and is a leading one once the phrase before it went", {sys("p"), sys("later"), user("2")}, {2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_omission(c.history), c.next);
    }
}

// Short waits, so the busy-service cases need not sleep.
ChatClientOptions quick_options()
{
    ChatClientOptions o;
    o.connect_timeout = 2000ms;
    o.total_timeout = 5000ms;
    o.first_backoff = 10ms;
    o.max_backoff = 40ms;
    return o;
}

// GoogleTest builds a new fixture for each test, so scripts, limits and recorded requests do not
// pass from one test to the next. Within a test that loops over cases, `standin.reset()` does that
// work.
class ShorteningClient : public ::testing::Test {
protected:
    void SetUp() override { standin.start(); }

    ChatClient client()
    {
        Settings s;
        s.chat_key = test_key;
        s.chat_url = standin.url();
        s.chat_model = chat_model;
        return ChatClient(s, quick_options());
    }

    // The messages of each request the stand-in received, in order.
    std::vector<History> sent() const
    {
        std::vector<History> histories;
        for (const auto& body : standin.request_bodies()) {
            History h;
            // `at` throws if a field is absent, so a request of the wrong shape fails the test
            // instead of passing as an empty message.
            for (const auto& m : body.at("messages"))
                h.push_back({m.at("role"), m.at("content")});
            histories.push_back(std::move(h));
        }
        return histories;
    }

    ChatStandin standin{test_key};
    // Never set in this fixture: the test that needs a stopped conversation uses a signal of its
    // own.
    StopSignal stop;
};

// Seven messages: two system messages, two answered exchanges and the newest phrase. Shortening
// takes it from 7 to 5 to 3 messages, and the limits and request counts in the tests rest on those
// sizes.
const History long_conversation = {sys("prompt"), sys("rule"),      user("one"),  assistant("r1"),
                                   user("two"),   assistant("r2"), user("three")};

// Each too-long answer leaves out the oldest exchange and sends again at
// once, until the service takes the conversation; standard error says once
// how many messages went in all.
TEST_F(ShorteningClient, LeavesOutTheOldestUntilTheServiceTakesTheConversation)
{
    struct Case {
        const char* name;
        ScriptedReply refusal;
        std::size_t max_messages;
        History history;
        History answered;  // what the service took, and what the caller keeps
        // Each refused sending plus the one that is taken.
        std::size_t requests;
        // The whole of standard error, compared exactly. The count is the sum over all the steps,
        // so two steps of two messages give one line saying 4.
        std::string said;
    };
    const Case cases[] = {
        {"400 context_length_exceeded, twice", ChatStandin::context_length_exceeded(), 3, long_conversation,
         {sys("prompt"), sys("rule"), user("three")}, 3,
         "tavroai: the conversation was too long for the model; the 4 oldest messages were left out\n"},
        {"413 over the tokens per minute, once", ChatStandin::request_too_large(), 5, long_conversation,
         {sys("prompt"), sys("rule"), user("two"), assistant("r2"), user("three")}, 2,
         "tavroai: the conversation was too long for the model; the 2 oldest messages were left out\n"},
        {"after a switch, past an unanswered phrase", ChatStandin::context_length_exceeded(), 2,
         {sys("zesty"), user("one"), assistant("r1"), user("failed"), user("two")}, {sys("zesty"), user("two")}, 3,
         "tavroai: the conversation was too long for the model; the 3 oldest messages were left out\n"},
        {"an unanswered phrase alone", ChatStandin::request_too_large(), 5,
         {sys("prompt"), sys("rule"), user("failed"), user("two"), assistant("r2"), user("three")},
         {sys("prompt"), sys("rule"), user("two"), assistant("r2"), user("three")}, 2,
         "tavroai: the conversation was too long for the model; the 1 oldest messages were left out\n"},
        {"short enough: nothing said", ChatStandin::context_length_exceeded(), 7, long_conversation,
         long_conversation, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin.reset();
        standin.refuse_above(c.max_messages, c.refusal, ChatStandin::completion("Taken."));
        ChatClient chat = client();
        // A copy, because `complete_shortening` shortens the caller's history in place and the
        // case's original is still needed to check the first request.
        History history = c.history;
        testing::internal::CaptureStderr();
        const std::string reply = chat.complete_shortening(history, stop);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
        EXPECT_EQ(reply, "Taken.");
        EXPECT_EQ(history, c.answered);
        const std::vector<History> requests = sent();
        // Stops here on a mismatch, since `front()` and `back()` below need at least one request.
        ASSERT_EQ(requests.size(), c.requests);
        // The first request carries the history untouched: nothing is left out before the service
        // has refused it.
        EXPECT_EQ(requests.front(), c.history);
        EXPECT_EQ(requests.back(), c.answered);
        EXPECT_TRUE(standin.violations().empty());
    }
}

// With nothing more to leave out, or once the conversation is stopped, the
// service's answer is the failure line, as for any refused request; what
// went before stays out.
TEST_F(ShorteningClient, WhatCannotBeShortenedFailsWithTheServiceLine)
{
    const History three_exchanges = {sys("prompt"), sys("rule"), user("one"), assistant("r1"), user("two")};
    struct Case {
        const char* name;
        ScriptedReply refusal;
        bool stopped;
        // The caller's history after the failure. An omission made before it is not undone, so the
        // first two cases keep three of the five messages.
        History kept;
        std::size_t requests;
        // The text of the exception, while `said` is what went to standard error. A case can have
        // both, when something was left out before the last refusal.
        std::string line;
        std::string said;
    };
    const Case cases[] = {
        {"400 with only the newest phrase left", ChatStandin::context_length_exceeded(), false,
         {sys("prompt"), sys("rule"), user("two")}, 2,
         "chat request failed: 400 Please reduce the length of the messages or completion.",
         "tavroai: the conversation was too long for the model; the 2 oldest messages were left out\n"},
        {"413 with only the newest phrase left", ChatStandin::request_too_large(), false,
         {sys("prompt"), sys("rule"), user("two")}, 2,
         "chat request failed: 413 Request too large for model `llama-3.3-70b-versatile` in organization "
         "`org_standin` service tier `on_demand` on tokens per minute (TPM): Limit 12000, Requested 14137, "
         "please reduce your message size and try again.",
         "tavroai: the conversation was too long for the model; the 2 oldest messages were left out\n"},
        {"stopped: sent once, nothing left out", ChatStandin::context_length_exceeded(), true, three_exchanges, 1,
         "chat request failed: 400 Please reduce the length of the messages or completion.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin.reset();
        // The two system messages and the newest phrase make 3, so no shortening gets within the
        // limit and no accepting reply is given.
        standin.refuse_above(2, c.refusal);  // fewer than the system messages and a phrase
        // One signal per case, so that setting it for the stopped case cannot reach another.
        StopSignal signal;
        if (c.stopped)
            signal.set();
        ChatClient chat = client();
        History history = three_exchanges;
        testing::internal::CaptureStderr();
        // The signal is already set when the call begins, yet the stopped case still expects one
        // request and the service's own line: the stop prevents the omission and the resend, not
        // the first sending.
        EXPECT_EQ(failure_of([&] { chat.complete_shortening(history, signal); }), c.line);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
        EXPECT_EQ(history, c.kept);
        EXPECT_EQ(standin.request_count(), c.requests);
    }
}

// A busy service is retried twice per request, before a shortening as after
// it: the resends of a shorter history are no retries.
TEST_F(ShorteningClient, ResendsDoNotCountAmongTheRetriesForABusyService)
{
    // Scripted replies come before the limit set below. The first three answer the full history:
    // two retries used up, then a refusal that shortens it. The last two answer the shorter one,
    // which succeeds only if its retries are counted afresh.
    standin.script({ChatStandin::server_error(503), ChatStandin::server_error(503), ChatStandin::request_too_large(),
                    ChatStandin::server_error(503), ChatStandin::server_error(503)});
    // Takes over when the script has run out: the sixth request holds 5 messages, within the
    // limit, and is answered.
    standin.refuse_above(5, ChatStandin::request_too_large(), ChatStandin::completion("At last."));
    ChatClient chat = client();
    History history = long_conversation;
    testing::internal::CaptureStderr();
    EXPECT_EQ(chat.complete_shortening(history, stop), "At last.");
    // The text is not checked here, but the capture has to be ended, as GoogleTest allows only one
    // on standard error at a time.
    testing::internal::GetCapturedStderr();
    std::vector<std::size_t> sizes;
    for (const History& h : sent())
        sizes.push_back(h.size());
    // Three sendings of all 7 messages, then three of the 5 left once the oldest exchange went.
    // With one retry count for the whole call, the fourth request's 503 would have ended it.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 7, 7, 5, 5, 5}));
}

}  // namespace
