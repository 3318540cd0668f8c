// Prints the time from starting tavroai to its window being mapped on the X
// display (target: median <= 150 ms), its resident memory at the menu screen
// (target: <= 50 MB) and its CPU use while idle there (target: < 0.5 % of a
// core). Run it under an X server, e.g. bench/startup.sh.
#include "bench/stats.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kb = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> kb;
            break;
        }
        status.ignore(1 << 12, '\n');
    }
    return kb;
}

// CPU seconds (user and system) the process has used so far.
double cpu_s(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits for a top-level window to be mapped; false after `limit`.
bool wait_for_map(Display* display, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    const int fd = ConnectionNumber(display);
    while (Clock::now() < deadline) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect)
                return true;
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        timeval tv{0, 1000};
        select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH-TO-tavroai [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string program = argv[1];
    const int runs = argc > 2 ? std::stoi(argv[2]) : 15;
    const std::string workdir = program.substr(0, program.rfind('/') + 1);

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display: run under Xvfb (bench/startup.sh)\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);

    std::vector<double> shown_ms;
    std::vector<long> rss_kb;
    std::vector<double> idle_cpu_percent;
    for (int i = 0; i < runs; ++i) {
        const auto started = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            if (!workdir.empty() && chdir(workdir.c_str()) != 0)
                _exit(127);
            freopen("/dev/null", "w", stdout);
            setenv("SDL_AUDIODRIVER", "dummy", 0);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!wait_for_map(display, std::chrono::seconds(10))) {
            std::fprintf(stderr, "run %d: no window within 10 s\n", i);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return 1;
        }
        shown_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let the menu settle
        rss_kb.push_back(resident_kb(pid));
        if (i < 3) {  // idle CPU at the menu: a few samples are enough
            const double before_s = cpu_s(pid);
            const auto from = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const double wall_s = std::chrono::duration<double>(Clock::now() - from).count();
            idle_cpu_percent.push_back(100 * (cpu_s(pid) - before_s) / wall_s);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        XSync(display, True);
    }
    std::printf("start-up to window shown: median %.1f ms, min %.1f ms, max %.1f ms over %d runs (target median <= 150 ms)\n",
                median(shown_ms), minimum(shown_ms), maximum(shown_ms), runs);
    std::printf("resident memory at the menu: median %.1f MB, max %.1f MB (target <= 50 MB)\n",
                static_cast<double>(median(rss_kb)) / 1024.0, static_cast<double>(maximum(rss_kb)) / 1024.0);
    std::printf("CPU while idle at the menu: median %.2f %% of a core over 3 s (target < 0.5 %%)\n",
                median(idle_cpu_percent));
    XCloseDisplay(display);
    return 0;
}
