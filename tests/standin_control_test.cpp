// The control plane as scripts see it: the chat, recognizer and voice
// stand-ins, each run as the `standin` command, answer the same requests
// under /__standin/ with the same statuses and bodies.
#include "standins/control.h"
#include "standins/standin_process.h"
#include "standins/voice_control.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

using namespace standin;

using nlohmann::json;

namespace {

struct Service {
    const char* name;
    std::vector<std::string> args;
    std::string script_item;   // one thing to answer next, in this service's terms
    std::string unknown_item;  // a script item naming nothing this service has
    const char* traffic;       // the log's list of the service's own traffic
};

const Service services[] = {
    {"chat", {"chat"}, R"({"make":"ok","content":"scripted"})", R"({"make":"nonsense"})", "requests"},
    {"recognizer", {"recognizer"}, R"({"make":"transcript","text":"scripted"})", R"({"make":"nonsense"})", "requests"},
    {"voice", {"voice"}, R"("no_audio")", R"("nonsense")", "connections"},
};

struct Exchange {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string reply;  // exactly; "error" for {"error": some text}
};

TEST(StandinControl, EveryStandinAnswersTheSameEndpointsAlike)
{
    for (const Service& service : services) {
        SCOPED_TRACE(service.name);
        StandinProcess process(service.args);
        httplib::Client control("127.0.0.1", process.read_port());
        const Exchange exchanges[] = {
            {"POST", "/__standin/script", service.script_item, 200, R"({"queued":1})"},
            {"POST", "/__standin/script", "[" + service.script_item + "," + service.script_item + "]", 200,
             R"({"queued":2})"},
            {"POST", "/__standin/script", "not JSON", 400, "error"},
            {"POST", "/__standin/script", "[" + service.unknown_item + "]", 400, "error"},
            {"POST", "/__standin/default", service.script_item, 200, "{}"},
            {"POST", "/__standin/default", service.unknown_item, 400, "error"},
            {"POST", "/__standin/reset", "", 200, "{}"},
            {"GET", "/__standin/script", "", 404, R"({"error":"no control endpoint GET /__standin/script"})"},
            {"POST", "/__standin/nothing?at=all", "{}", 404, R"({"error":"no control endpoint POST /__standin/nothing"})"},
        };
        for (const Exchange& exchange : exchanges) {
            SCOPED_TRACE(std::string(exchange.method) + " " + exchange.path + " " + exchange.body);
            const auto reply = exchange.method == std::string("GET")
                                   ? control.Get(exchange.path)
                                   : control.Post(exchange.path, exchange.body, "application/json");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, exchange.status);
            EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
            if (exchange.reply == "error") {
                const json body = json::parse(reply->body, nullptr, false);
                EXPECT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << reply->body;
            } else {
                EXPECT_EQ(reply->body, exchange.reply);
            }
        }
        // Control requests are never the service's traffic.
        const auto log = control.Get("/__standin/log");
        ASSERT_TRUE(log);
        EXPECT_EQ(log->status, 200);
        const json body = json::parse(log->body);
        EXPECT_EQ(body[service.traffic], json::array()) << log->body;
        EXPECT_EQ(body["violations"], json::array()) << log->body;
    }
}

TEST(StandinControl, AStandinNotYetMadeAnswersNotReady)
{
    VoiceControl control;
    const ControlReply reply = control.handle({"GET", "/__standin/log", ""});
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"not ready"})");
}

}  // namespace
