// The `standin` command as another process drives it: started with a pipe
// for stdin, scripted and read through its control endpoints, ended by EOF.
#include "engine/chat/chat_client.h"
#include "engine/recognition/transcription_client.h"
#include "standins/chat_standin.h"
#include "standins/fixtures.h"
#include "standins/standin_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace base;
using namespace net;
using namespace recognition;
using namespace chat;

using namespace standin;

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The chat service is driven from script to log, all on one process: what is queued first decides
// what the client gets, and the log is read before the reset that empties it.
TEST(StandinCommand, IsScriptedAndReadThroughItsControlEndpoints)
{
    StandinProcess process({"chat", "--key", "command-key"});
    const std::string line = process.read_line();
    ASSERT_TRUE(line.starts_with("listening on ")) << line;
    // The prefix "listening on " is 13 characters long, so "listening on 40123" leaves "40123" for
    // stoi.
    const int port = std::stoi(line.substr(13));

    httplib::Client control("127.0.0.1", port);
    const auto scripted = control.Post("/__standin/script",
                                       R"([{"make":"ok","content":"scripted ✓"},{"make":"invalid_key"}])",
                                       "application/json");
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->status, 200);
    EXPECT_EQ(json::parse(scripted->body)["queued"], 2);
    // A refused script must leave the queue as it was: the client below still gets the two replies
    // queued before it, in their order.
    EXPECT_EQ(control.Post("/__standin/script", "[{\"make\":\"nonsense\"}]", "application/json")->status, 400);

    Settings settings;
    settings.chat_key = "command-key";
    settings.chat_url = "http://127.0.0.1:" + std::to_string(port) + chat_path;
    settings.chat_model = chat_model;
    ChatClient client(settings);
    StopSignal stop;
    EXPECT_EQ(client.complete({{"user", "hello"}}, stop), "scripted ✓");
    // The second queued reply, invalid_key, reaches the caller as an exception, not as text.
    EXPECT_THROW(client.complete({{"user", "hello"}}, stop), std::runtime_error);

    const auto log = control.Get("/__standin/log");
    ASSERT_TRUE(log);
    const json j = json::parse(log->body);
    ASSERT_EQ(j["requests"].size(), 2u);
    // The log holds the request body as a string, so it is parsed a second time to reach the
    // message.
    EXPECT_EQ(json::parse(j["requests"][0]["body"].get<std::string>())["messages"][0]["content"], "hello");
    EXPECT_EQ(j["violations"], json::array());

    ASSERT_TRUE(control.Post("/__standin/reset"));
    EXPECT_EQ(json::parse(control.Get("/__standin/log")->body)["requests"].size(), 0u);

    // Closing the pipe is the only stop request the process gets; it must then end by itself
    // within ten seconds with status 0.
    EXPECT_EQ(process.close_stdin_and_wait(10s), 0);
}

TEST(StandinCommand, ServesTheTranscriptionServiceWithItsOwnPathAndModel)
{
    // The key, path and model given here must agree with the client's settings below, or the
    // violations list would not stay empty.
    StandinProcess process({"transcription", "--key", "command-key", "--path", "/v1/audio/transcriptions", "--model",
                            "whisper-local"});
    const std::string line = process.read_line();
    ASSERT_TRUE(line.starts_with("listening on ")) << line;
    const int port = std::stoi(line.substr(13));
    httplib::Client control("127.0.0.1", port);
    ASSERT_TRUE(control.Post("/__standin/script", R"([{"make":"text","text":" scripted ✓ "},{"make":"invalid_key"}])",
                             "application/json"));

    Settings settings;
    settings.chat_key = "command-key";
    settings.transcribe_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/audio/transcriptions";
    settings.transcribe_model = "whisper-local";
    TranscriptionClientOptions options;
    // Discards whatever the client reports, so the test judges only the returned text.
    options.report = [](std::string_view) {};
    TranscriptionClient client(settings, options);
    StopSignal stop;
    const std::vector<unsigned char> flac = make_test_flac(16000);
    // The spaces around the scripted text are gone from the result.
    EXPECT_EQ(client.recognize(flac, 16000, stop).text, "scripted ✓");
    // Unlike the chat client, this one hands a refusal back as the text of its result and does not
    // throw.
    EXPECT_EQ(client.recognize(flac, 16000, stop).text, "whisper recognition request failed: 401 Invalid API Key");

    const json log = json::parse(control.Get("/__standin/log")->body);
    EXPECT_EQ(log["requests"].size(), 2u);
    EXPECT_EQ(log["violations"], json::array());
    EXPECT_EQ(process.close_stdin_and_wait(10s), 0);
}

TEST(StandinCommand, RefusesUnknownServices)
{
    StandinProcess process({"weather"});
    // No port is announced for an unknown service, so the line read is empty; the process then
    // ends with status 2, its usage error.
    EXPECT_EQ(process.read_line(), "");
    EXPECT_EQ(process.close_stdin_and_wait(10s), 2);
}

}  // namespace
