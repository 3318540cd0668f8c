#pragma once
// Runs a real event loop until the display has typed its whole text, or the
// time is up; true when it has. (QTest::qWaitFor sleeps between rounds, which
// would pace a no-delay run artificially.)
#include "ui/reply_display.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

inline bool wait_until_typed(const ReplyDisplay& display, int timeout_ms = 5000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!display.typing())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return !display.typing();
}
