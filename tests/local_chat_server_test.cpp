// A local OpenAI-compatible chat server instead of the online service: the
// settings come from the environment as the program reads them, the server
// listens on plain HTTP at its own path and serves its own model, and does
// not care which key it is given.
#include "engine/base/settings.h"
#include "engine/chat/chat_client.h"
#include "engine/recognition/google_recognizer.h"
#include "standins/fixtures.h"
#include "standins/standin_process.h"
#include "tests/loopback_socket.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

using namespace base;
using namespace net;
using namespace recognition;
using namespace chat;

using nlohmann::json;
using namespace std::chrono_literals;
using namespace standin;

namespace {

const std::string local_path = "/v1/chat/completions";
const std::string local_model = "llama3.1-8b-local";
// Any non-empty value will do for a server that checks none.
const std::string placeholder_key = "anything";

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class LocalChatServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = server_.read_port();
        control_.emplace("127.0.0.1", port_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The settings the program would read with these variables set.
    Settings settings_with(const std::optional<std::string>& key, const std::string& url,
                           const std::string& model)
    {
        environment_.set("GROQ_API_KEY", key);
        environment_.set("TAVROAI_CHAT_URL", url);
        environment_.set("TAVROAI_CHAT_MODEL", model);
        return settings_from_environment();
    }

    json log()
    {
        const auto reply = control_->Get("/__standin/log");
        if (!reply)
            throw std::runtime_error("the stand-in's log cannot be read");
        return json::parse(reply->body);
    }

    StandinProcess server_{
        {"chat", "--key", placeholder_key, "--path", local_path, "--model", local_model}};
    int port_ = 0;
    std::optional<httplib::Client> control_;
    ScopedEnvironment environment_;
    StopSignal stop_;
};

TEST_F(LocalChatServer, TheRequestReachesItsPathWithItsModelAndTheReplyComesBack)
{
    ChatClient client(settings_with(placeholder_key, url(local_path), local_model));
    EXPECT_EQ(client.complete({{"system", "Be brief."}, {"user", "hello"}}, stop_), "Hello from the stand-in.");

    const json j = log();
    EXPECT_EQ(j["violations"], json::array());
    ASSERT_EQ(j["requests"].size(), 1u);
    const json& request = j["requests"][0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], local_path);
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + placeholder_key);
    const json body = json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["model"], local_model);
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"Be brief."},
                                                {"role":"user","content":"hello"}])"));
}

TEST_F(LocalChatServer, TheServiceDefaultsDoNotReachIt)
{
    // The stand-in refuses what a local server would not serve, so the test
    // above shows that the settings, not the defaults, were used.
    struct Case {
        const char* name;
        std::string path;
        std::string model;
        std::string failure;
    };
    const Case cases[] = {
        {"the online service's path", "/openai/v1/chat/completions", local_model,
         "chat request failed: 400 stand-in: path is /openai/v1/chat/completions, not " + local_path},
        {"the online service's model", local_path, "llama-3.3-70b-versatile",
         "chat request failed: 400 stand-in: model is not " + local_model},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatClient client(settings_with(placeholder_key, url(c.path), c.model));
        try {
            client.complete({{"user", "hello"}}, stop_);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
    }
}

TEST_F(LocalChatServer, WithoutAKeyNothingIsSentEvenToALocalServer)
{
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(key ? "GROQ_API_KEY empty" : "GROQ_API_KEY unset");
        ChatClient client(settings_with(key, url(local_path), local_model));
        try {
            client.complete({{"user", "hello"}}, stop_);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "chat request failed: GROQ_API_KEY is not set");
        }
    }
    EXPECT_EQ(log()["requests"].size(), 0u);
}

// A proxy in the environment would carry a plain request, key included, in
// the clear to another computer; a server on this one needs no proxy.
TEST_F(LocalChatServer, APlainRequestGoesStraightToItWhateverProxyIsSet)
{
    LoopbackServer proxy([](int) {});
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* variable : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        environment_.set(variable, proxy_url);
    environment_.set("no_proxy", std::nullopt);
    environment_.set("NO_PROXY", std::nullopt);
    // With a scheme the program's own connection sends it; without one,
    // curl, which takes the address for http://.
    const std::string addresses[] = {url(local_path), url(local_path).substr(std::string("http://").size())};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        ChatClient client(settings_with(placeholder_key, address, local_model));
        EXPECT_EQ(client.complete({{"user", "hello"}}, stop_), "Hello from the stand-in.");
    }
    EXPECT_EQ(proxy.accepted(), 0u);
    EXPECT_EQ(log()["requests"].size(), std::size(addresses));
}

// A server on this computer named by its IPv6 address: the brackets belong
// to the URL and the Host header, not to the address connected to.
TEST(Ipv6LoopbackServer, ChatAndRecognizerReachItAtItsBracketedAddress)
{
    httplib::Server server;
    std::string chat_host, recognizer_host;
    server.Post(local_path, [&](const httplib::Request& request, httplib::Response& response) {
        chat_host = request.get_header_value("Host");
        response.set_content(R"({"choices":[{"message":{"role":"assistant","content":"Hello over IPv6."}}]})",
                             "application/json");
    });
    server.Post("/recognize", [&](const httplib::Request& request, httplib::Response& response) {
        recognizer_host = request.get_header_value("Host");
        response.set_content("{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"good "
                             "morning\"}],\"final\":true}],\"result_index\":0}\n",
                             "application/json");
    });
    const int port = server.bind_to_any_port("::1");
    if (port < 0)
        GTEST_SKIP() << "this system has no IPv6 loopback";
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(1ms);
    const std::string authority = "[::1]:" + std::to_string(port);

    Settings s;
    s.chat_key = placeholder_key;
    s.chat_url = "http://" + authority + local_path;
    s.chat_model = local_model;
    s.speech_url = "http://" + authority + "/recognize";
    s.speech_key = placeholder_key;
    {
        StopSignal stop;
        ChatClient chat(s);
        chat.preconnect();
        EXPECT_EQ(chat.complete({{"user", "hello"}}, stop), "Hello over IPv6.");
        GoogleRecognizer recognizer(s);
        recognizer.preconnect();
        EXPECT_EQ(recognizer.transcribe(make_test_flac(16000), 16000), "good morning");
    }  // their kept connections close: the server need not wait them out
    server.stop();
    serving.join();
    EXPECT_EQ(chat_host, authority);
    EXPECT_EQ(recognizer_host, authority);
}

}  // namespace
