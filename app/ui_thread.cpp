/*
 * Hands functions to the application object's thread through its event queue, so that object must
 * exist before either call.
 */
#include "app/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

void post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void post_and_wait(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call to one's own thread would deadlock.
    if (QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::BlockingQueuedConnection);
}
