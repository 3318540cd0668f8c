// The `standin` command's voice stand-in as the end-to-end test and the demo
// drive it (scripted behaviours and a log through its control endpoints,
// demo speech made from the request's text), and the demo chat's lines.
#include "engine/base/settings.h"
#include "engine/personalities.h"
#include "engine/voice/voice_client.h"
#include "standins/demo_chat.h"
#include "standins/fixtures.h"
#include "standins/standin_process.h"
#include "tests/voice_test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

using namespace base;
using namespace net;
using namespace voice;

using namespace standin;

using nlohmann::json;

namespace {

// `standin ARGS...` that has said which port it listens on.
class Standin {
public:
    // Returns only once the port has been read from the process, so a constructed Standin can be
    // connected to at once.
    explicit Standin(std::vector<std::string> args) : process_(std::move(args)), port_(process_.read_port()) {}
    int port() const { return port_; }

private:
    // Must stay declared before port_: members are initialised in this order, and the port is read
    // from the running process. Holding the process here also ties its life to this object.
    StandinProcess process_;
    int port_;
};

// Takes the usual settings from the environment and replaces only the speech address. That has to
// happen before voice_settings derives its result from them.
VoiceSettings settings_for(int port)
{
    Settings s = settings_from_environment();
    s.tts_url = "ws://127.0.0.1:" + std::to_string(port) + "/consumer/speech/synthesize/readaloud/edge/v1";
    return voice_settings(s);
}

// Throws when there is no reply or a status other than 200, so a failed fetch cannot be taken for
// an empty log.
json log_of(httplib::Client& control)
{
    auto res = control.Get("/__standin/log");
    if (!res || res->status != 200)
        throw std::runtime_error("no log");
    return json::parse(res->body);
}

}  // namespace

TEST(StandinVoiceCommand, FollowsItsScriptAndLogsWhatEachConnectionSent)
{
    Standin standin({"voice"});
    httplib::Client control("127.0.0.1", standin.port());
    EXPECT_EQ(control.Post("/__standin/script", R"(["reject_voice"])", "application/json")->status, 200);
    // This refused item and the one below must change neither queue nor default: the first
    // synthesis is still rejected and the second still succeeds.
    EXPECT_EQ(control.Post("/__standin/script", R"(["no_such_thing"])", "application/json")->status, 400);
    EXPECT_EQ(control.Post("/__standin/default", R"("bogus")", "application/json")->status, 400);
    EXPECT_EQ(control.Get("/__standin/nothing")->status, 404);
    EXPECT_TRUE(log_of(control)["connections"].empty()) << "control requests are not connections";

    TempDir dir;
    const VoiceSettings settings = settings_for(standin.port());
    // The first connection takes the one queued behaviour, reject_voice, and the refusal reaches
    // the caller as an exception.
    EXPECT_THROW(voice_test::synthesize_to_file(settings, {"Rejected.", "en-US-AriaNeural", "+30%", "-10Hz"},
                                                dir.path() / "a.mp3"),
                 std::runtime_error);
    // The queue is empty now, so the default behaviour answers with speech. The text holds
    // characters that are special in markup; the log must show them exactly as given here.
    voice_test::synthesize_to_file(settings, {"Spoken <b> & well.", "en-US-AriaNeural", "+30%", "-10Hz"},
                                   dir.path() / "b.mp3");
    EXPECT_GT(std::filesystem::file_size(dir.path() / "b.mp3"), 1000u);

    const json log = log_of(control);
    // The rejected connection is logged as well, so the spoken one is at index 1.
    ASSERT_EQ(log["connections"].size(), 2u);
    const json& spoken = log["connections"][1];
    EXPECT_EQ(spoken["voice"], "en-US-AriaNeural");
    EXPECT_EQ(spoken["rate"], "+30%");
    EXPECT_EQ(spoken["pitch"], "-10Hz");
    EXPECT_EQ(spoken["text"], "Spoken <b> & well.");
    // 101 is the HTTP status for switching protocols, here the accepted WebSocket upgrade.
    EXPECT_EQ(spoken["status"], 101);
    EXPECT_GT(spoken["audio_bytes_sent"].get<int>(), 1000);
    // A scripted rejection does not count as a protocol violation by the client.
    EXPECT_TRUE(log["violations"].empty()) << log["violations"].dump();

    EXPECT_EQ(control.Post("/__standin/reset", "{}", "application/json")->status, 200);
    EXPECT_TRUE(log_of(control)["connections"].empty());
}

TEST(StandinVoiceCommand, DemoModeSpeaksTheRequestedText)
{
    Standin standin({"voice", "--demo"});
    TempDir dir;
    const VoiceSettings settings = settings_for(standin.port());
    // Voice, rate and pitch are the same in both requests, so a difference in file size can come
    // only from the text.
    voice_test::synthesize_to_file(settings, {"Hi.", "en-US-ChristopherNeural", "+25%", "-5Hz"},
                                   dir.path() / "short.mp3");
    voice_test::synthesize_to_file(
        settings,
        {"This is a much longer sentence, so its speech must last several seconds longer than the first.",
         "en-US-ChristopherNeural", "+25%", "-5Hz"},
        dir.path() / "long.mp3");
    // Comparing sizes with a wide margin shows that the audio follows the text, without fixing an
    // exact length. A canned clip would give two files of about the same size.
    EXPECT_GT(std::filesystem::file_size(dir.path() / "long.mp3"),
              3 * std::filesystem::file_size(dir.path() / "short.mp3"));
}

TEST(DemoChat, AnswersInCharacterOfThePromptWithLinesThatSayTheyAreADemo)
{
    // Collects the first line of each personality; a line used twice is stored once, which the
    // size check after the loop detects.
    std::set<std::string> first_lines;
    for (const Personality& p : personalities()) {
        json body = {{"messages",
                      {{{"role", "system"}, {"content", std::string(p.prompt)}},
                       {{"role", "user"}, {"content", "hello"}}}}};
        // The personality has to be recognised from the system prompt, as the body carries no key.
        EXPECT_EQ(demo_personality(body), p.key);
        const std::string first = demo_line(body);
        // Adds the reply and a follow-up question, as a real chat would, so the second line is
        // asked for with a longer conversation.
        body["messages"].push_back({{"role", "assistant"}, {"content", first}});
        body["messages"].push_back({{"role", "user"}, {"content", "and then?"}});
        const std::string second = demo_line(body);
        for (const std::string& line : {first, second}) {
            std::string lower = line;
            // Lower-cased first, so "Demo" and "DEMO" count as well.
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            EXPECT_NE(lower.find("demo"), std::string::npos) << p.key << ": " << line;
        }
        // This one personality is exempt and may give the same line twice.
        if (p.key != "ass") {
            EXPECT_NE(first, second) << p.key << " repeats itself";
        }
        first_lines.insert(first);
    }
    EXPECT_EQ(first_lines.size(), personalities().size()) << "two personalities share a line";

    const json unknown = {{"messages", {{{"role", "system"}, {"content", "something else"}}}}};
    // An unrecognised prompt falls back to "normal", and so does a body with no messages at all,
    // which must not throw.
    EXPECT_EQ(demo_personality(unknown), "normal");
    EXPECT_EQ(demo_personality(json::object()), "normal");
}
