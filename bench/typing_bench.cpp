// Prints when the 101st character of a reply lands after the first at the
// default typing delay (due: 100 steps x 35 ms = 3.5 s; target: within 2 %),
// over several replies typed into a shown reply box.
#include "bench/stats.h"
#include "ui/reply_display.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextEdit>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextEdit box;
    box.resize(1000, 300);
    box.show();
    int speed_ms = 35;
    ReplyDisplay display(box, speed_ms);

    constexpr int runs = 5;
    // 9 + 150 = 159 characters, so the 101st arrives while the reply is still being typed.
    const std::string reply = "TavroAI: " + std::string(150, 'x');
    std::vector<double> drift_percent;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        qint64 first_ms = -1, hundred_first_ms = -1;
        QEventLoop loop;
        // Connected before show_text, so the change that brings the first character is seen.
        auto watch = QObject::connect(box.document(), &QTextDocument::contentsChanged, [&] {
            const qsizetype typed = box.toPlainText().size();
            if (typed == 1)
                first_ms = clock.elapsed();
            if (typed == 101) {
                hundred_first_ms = clock.elapsed();
                // Ends the run at the 101st character without waiting for the other 58.
                loop.quit();
            }
        });
        clock.start();
        display.show_text(reply);
        loop.exec();
        // The lambda refers to this run's clock, loop and times, which die with the iteration
        // while the box lives on.
        QObject::disconnect(watch);
        const double took_ms = static_cast<double>(hundred_first_ms - first_ms);
        // The sign tells late from early: 3535 ms gives +1.00 %, 3465 ms gives -1.00 %.
        drift_percent.push_back((took_ms - 3500.0) / 3500.0 * 100.0);
        std::printf("run %d: 101st character %.0f ms after the first (due 3500 ms), drift %+.2f %%\n", run + 1,
                    took_ms, drift_percent.back());
    }
    // The worst is the drift farther from zero, sign kept: of -1.5 and +0.8 it is -1.5.
    const double earliest = minimum(drift_percent), latest = maximum(drift_percent);
    std::printf("typing drift at the default delay: median %+.2f %%, worst %+.2f %% (target within 2 %%)\n",
                median(drift_percent), std::abs(earliest) > std::abs(latest) ? earliest : latest);
    return 0;
}
