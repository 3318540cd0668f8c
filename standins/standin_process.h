#pragma once
// The `standin` command run as a child process for a test, its stdin a pipe
// the test holds; killed when the test is done with it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace standin {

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

    // The port of its "listening on PORT" line, the first it prints.
    int read_port()
    {
        const std::string line = read_line();
        if (!line.starts_with("listening on "))
            throw std::runtime_error("standin said: " + line);
        return std::stoi(line.substr(13));
    }

    // Closes its stdin and returns its exit status, or -1 if it did not end.
    int close_stdin_and_wait(std::chrono::milliseconds timeout)
    {
        close(stdin_);
        stdin_ = -1;
        for (auto waited = std::chrono::milliseconds(0); waited < timeout; waited += std::chrono::milliseconds(10)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

}  // namespace standin
