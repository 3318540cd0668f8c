// The real program, started as a user would in a working directory that
// holds its images: its console carries exactly the start-up line, and the
// start-up failures end it with a message on standard error.
#include "standins/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Puts a copy of the program and its images in `work`; returns its path.
const fs::path& make_work_dir(const standin::TempDir& work, bool with_icon)
{
    const fs::path& dir = work.path();
    const char* assets = std::getenv("TAVROAI_TEST_ASSETS");
    if (!assets)
        throw std::runtime_error("TAVROAI_TEST_ASSETS is not set");
    fs::copy_file(fs::path(assets) / "TavroAI.jpg", dir / "TavroAI.jpg");
    if (with_icon)
        fs::copy_file(fs::path(assets) / "TavroAI.ico", dir / "TavroAI.ico");
    // The program also looks beside its executable, and the build directory
    // keeps the images there: run a copy that has only this directory beside it.
    const char* binary = std::getenv("TAVROAI_BINARY");
    if (!binary)
        throw std::runtime_error("TAVROAI_BINARY is not set");
    fs::copy_file(binary, dir / "tavroai");
    return dir;
}

// A started program with its standard output and error read through pipes.
class Program {
public:
    Program(const fs::path& work_dir, const char* audio_driver)
    {
        const std::string binary = (work_dir / "tavroai").string();
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(out[0]);
            close(err[0]);
            if (chdir(work_dir.c_str()) != 0)
                _exit(126);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("SDL_AUDIODRIVER", audio_driver, 1);
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }

    ~Program()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_fd_);
        close(err_fd_);
    }

    // Reads what is there within `wait`; stops early once stdout holds `until`.
    void read_for(std::chrono::milliseconds wait, const std::string& until = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!until.empty() && out.find(until) != std::string::npos)
                return;
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0)
                continue;
            bool open = false;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
                    open = true;
                }
            }
            if (!open && exited_)
                return;
        }
    }

    // The exit status once it has ended on its own within `wait`, else -1.
    int wait_exit(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            read_for(20ms);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                read_for(200ms);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    bool running()
    {
        if (exited_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            exited_ = true;
        return !exited_;
    }

    // Sends SIGTERM; the status as wait_exit gives it.
    int terminate()
    {
        kill(pid_, SIGTERM);
        return wait_exit(10s);
    }

    std::string out;
    std::string err;

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool exited_ = false;
};

TEST(Program, PrintsOnlyTheStartUpLineAndKeepsRunning)
{
    const standin::TempDir work("tavroai-program");
    const fs::path& dir = make_work_dir(work, true);
    {
        Program program(dir, "dummy");
        program.read_for(30s, "RUNNING UPDATED CODE\n");
        // The window is up and waits for the user; nothing more is printed.
        program.read_for(1500ms);
        EXPECT_TRUE(program.running()) << program.err;
        // SIGTERM ends it: the audio library must not have taken the signal over.
        EXPECT_EQ(program.terminate(), 128 + SIGTERM);
        EXPECT_EQ(program.out, "RUNNING UPDATED CODE\n") << program.err;
    }
}

TEST(Program, WithoutTheIconStartUpEndsWithAMessageNamingIt)
{
    // The last fallback is the install data directory; an installed copy there
    // would be found, as it should be.
    for (const fs::path& data_dir : {fs::path("/usr/local/share/tavroai"), fs::path("/usr/share/tavroai")})
        if (fs::exists(data_dir / "TavroAI.ico"))
            GTEST_SKIP() << "an installed icon is in " << data_dir;
    const standin::TempDir work("tavroai-program");
    const fs::path& dir = make_work_dir(work, false);
    {
        Program program(dir, "dummy");
        const int status = program.wait_exit(30s);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, -1) << "still running";
        EXPECT_NE(program.err.find("TavroAI.ico"), std::string::npos) << program.err;
        // The start-up line comes before the icon is read; nothing follows it.
        EXPECT_EQ(program.out, "RUNNING UPDATED CODE\n");
    }
}

TEST(Program, WithoutAnAudioOutputStartUpEndsBeforeTheWindow)
{
    const standin::TempDir work("tavroai-program");
    const fs::path& dir = make_work_dir(work, true);
    {
        Program program(dir, "no-such-audio-driver");
        const int status = program.wait_exit(30s);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, -1) << "still running";
        EXPECT_NE(program.err.find("audio"), std::string::npos) << program.err;
        EXPECT_EQ(program.out, "");
    }
}

}  // namespace
