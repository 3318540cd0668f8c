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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// One thread's name, the CPU it has used and how often it has been run.
struct ThreadUse {
    std::string name;
    unsigned long long cpu_ns = 0;
    unsigned long long runs = 0;  // each is a wake-up, or a preemption
};

// Every thread of `pid`, by thread id. The scheduler's own nanosecond
// counts: the ticks of /proc/PID/stat are 10 ms, a third of a percent over
// 3 s, coarser than the idle target itself.
std::map<std::string, ThreadUse> thread_use(pid_t pid)
{
    std::map<std::string, ThreadUse> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        ThreadUse use;
        unsigned long long waited_ns = 0;
        std::ifstream(task.path() / "comm") >> use.name;
        if (std::ifstream(task.path() / "schedstat") >> use.cpu_ns >> waited_ns >> use.runs)
            threads[task.path().filename().string()] = use;
    }
    return threads;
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
    std::string idle_report;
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
        if (i == 0) {  // idle CPU at the menu, over a long stretch: one run is enough
            constexpr auto idle_time = std::chrono::seconds(30);
            const auto before = thread_use(pid);
            const auto from = Clock::now();
            std::this_thread::sleep_for(idle_time);
            const auto after = thread_use(pid);
            const double wall_s = std::chrono::duration<double>(Clock::now() - from).count();
            double total_ns = 0;
            std::string by_thread;
            for (const auto& [id, use] : after) {
                const auto earlier = before.find(id);
                const ThreadUse start = earlier == before.end() ? ThreadUse{} : earlier->second;
                const double ns = static_cast<double>(use.cpu_ns - start.cpu_ns);
                total_ns += ns;
                char line[160];
                std::snprintf(line, sizeof line, "\n  %-16s %6.3f %% of a core, runs %5.1f times a second",
                              use.name.c_str(), 100 * ns / 1e9 / wall_s,
                              static_cast<double>(use.runs - start.runs) / wall_s);
                by_thread += line;
            }
            char head[160];
            std::snprintf(head, sizeof head,
                          "CPU while idle at the menu: %.3f %% of a core over %.0f s (target < 0.5 %%); by thread:",
                          100 * total_ns / 1e9 / wall_s, wall_s);
            idle_report = head + by_thread;
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        XSync(display, True);
    }
    std::printf("start-up to window shown: median %.1f ms, min %.1f ms, max %.1f ms over %d runs (target median <= 150 ms)\n",
                median(shown_ms), minimum(shown_ms), maximum(shown_ms), runs);
    std::printf("resident memory at the menu: median %.1f MB, max %.1f MB (target <= 50 MB)\n",
                static_cast<double>(median(rss_kb)) / 1024.0, static_cast<double>(maximum(rss_kb)) / 1024.0);
    std::printf("%s\n", idle_report.c_str());
    XCloseDisplay(display);
    return 0;
}
