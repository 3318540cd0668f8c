// Prints how long the worker takes from a chat reply arriving to its console
// line written and its display posted to the UI thread (target: <= 1 ms),
// and how long the posted display then waits for the UI thread.
#include "bench/stats.h"
#include "engine/conversation.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Runs the worker on its own thread and Qt's event loop on this one, so each display crosses
// threads before it is timed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    constexpr int turns = 2000;
    const std::string reply =
        "tung tung tung sahur! this is a reply of ordinary length, with a caf\xc3\xa9 and an emoji \xf0\x9f\x98\x80 "
        "in it, about as long as two hundred tokens would make it after a long question from the user.";

    FILE* sink = std::fopen("/dev/null", "w");
    SharedState state;
    StopSignal stop;
    Clock::time_point reply_at;
    std::vector<double> to_posted_us, to_ui_us;
    int heard = 0;

    TurnServices s;
    s.listen = [&](const StopSignal&) {
        // Calls 1 to 2000 hear a question; call 2001 sets the stop signal and returns no text, to
        // end the worker.
        if (++heard > turns)
            stop.set();
        return heard > turns ? std::string() : std::string("what is up");
    };
    s.ask_chat = [&](const History&, const StopSignal&) {
        // Both figures count from here, so the time spent asking is left out.
        reply_at = Clock::now();
        return reply;
    };
    // Flushed line by line, so each write is paid for within its turn instead of piling up in
    // stdio's buffer.
    s.print_line = [&](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), sink);
        std::fputc('\n', sink);
        std::fflush(sink);
    };
    s.show_text = [&](std::string text) {
        // A copy, because the worker overwrites reply_at in its next turn, possibly before the UI
        // thread has run this display.
        auto posted_from = reply_at;
        QMetaObject::invokeMethod(
            &app,
            [posted_from, text = std::move(text), &to_ui_us] {
                to_ui_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted_from).count());
            },
            Qt::QueuedConnection);
        // Read after invokeMethod returns, so the cost of posting counts.
        to_posted_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted_from).count());
    };
    s.speak_reply = [](const std::string&, const StopSignal&) {};
    s.set_mode_label = [](const Personality&) {};

    std::thread worker([&] {
        conversation_worker(state, stop, s);
        // Queued behind the displays already posted to app, so they run before the loop ends, and
        // still effective if the worker finishes before exec starts.
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();

    // With 2000 samples, p99 is index 2000 * 99 / 100 = 1980 of the sorted times, leaving 19
    // slower ones above it.
    std::printf("chat reply -> console line + display posted: median %.1f us, p99 %.1f us (target <= 1000 us)\n",
                median(to_posted_us), percentile(to_posted_us, 99));
    std::printf("chat reply -> display running on the UI thread: median %.1f us, p99 %.1f us\n",
                median(to_ui_us), percentile(to_ui_us, 99));
    return 0;
}
