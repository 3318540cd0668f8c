// The `standin` command as another process drives it: started with a pipe
// for stdin, scripted and read through its control endpoints, ended by EOF.
#include "engine/chat_client.h"
#include "tests/standins/chat_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The `standin` command run as a child process, its stdin a pipe we hold.
class StandinProcess {
public:
    explicit StandinProcess(std::vector<std::string> args)
    {
        const char* program = std::getenv("TAVROAI_STANDIN");
        if (!program)
            throw std::runtime_error("TAVROAI_STANDIN is not set");
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (failed)
            throw std::runtime_error("cannot start the standin command");
    }

    ~StandinProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0)
            close(stdin_);
        close(stdout_);
    }

    std::string read_line()
    {
        std::string line;
        char c;
        while (read(stdout_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // Closes its stdin and returns its exit status, or -1 if it did not end.
    int close_stdin_and_wait(std::chrono::milliseconds timeout)
    {
        close(stdin_);
        stdin_ = -1;
        for (auto waited = 0ms; waited < timeout; waited += 10ms) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

TEST(StandinCommand, IsScriptedAndReadThroughItsControlEndpoints)
{
    StandinProcess process({"chat", "--key", "command-key"});
    const std::string line = process.read_line();
    ASSERT_TRUE(line.starts_with("listening on ")) << line;
    const int port = std::stoi(line.substr(13));

    httplib::Client control("127.0.0.1", port);
    const auto scripted = control.Post("/__standin/script",
                                       R"([{"make":"ok","content":"scripted ✓"},{"make":"invalid_key"}])",
                                       "application/json");
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->status, 200);
    EXPECT_EQ(json::parse(scripted->body)["queued"], 2);
    EXPECT_EQ(control.Post("/__standin/script", "[{\"make\":\"nonsense\"}]", "application/json")->status, 400);

    Settings settings;
    settings.chat_key = "command-key";
    settings.chat_url = "http://127.0.0.1:" + std::to_string(port) + chat_path;
    settings.chat_model = chat_model;
    ChatClient client(settings);
    StopSignal stop;
    EXPECT_EQ(client.complete({{"user", "hello"}}, stop), "scripted ✓");
    EXPECT_THROW(client.complete({{"user", "hello"}}, stop), std::runtime_error);

    const auto log = control.Get("/__standin/log");
    ASSERT_TRUE(log);
    const json j = json::parse(log->body);
    ASSERT_EQ(j["requests"].size(), 2u);
    EXPECT_EQ(json::parse(j["requests"][0]["body"].get<std::string>())["messages"][0]["content"], "hello");
    EXPECT_EQ(j["violations"], json::array());

    ASSERT_TRUE(control.Post("/__standin/reset"));
    EXPECT_EQ(json::parse(control.Get("/__standin/log")->body)["requests"].size(), 0u);

    EXPECT_EQ(process.close_stdin_and_wait(10s), 0);
}

TEST(StandinCommand, RefusesUnknownServices)
{
    StandinProcess process({"weather"});
    EXPECT_EQ(process.read_line(), "");
    EXPECT_EQ(process.close_stdin_and_wait(10s), 2);
}

}  // namespace
