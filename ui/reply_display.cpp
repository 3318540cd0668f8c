#include "ui/reply_display.h"

#include "ui/accessibility.h"

#include <QTextCursor>

ReplyDisplay::ReplyDisplay(QTextEdit& box, const int& speed_ms) : box_(box), speed_ms_(speed_ms)
{
    timer_.setSingleShot(true);
    // A coarse timer may be 5 % late at each step, which adds up over a reply.
    timer_.setTimerType(Qt::PreciseTimer);
    clock_.start();
    connect(&timer_, &QTimer::timeout, this, [this] { typechar(next_index_); });
}

void ReplyDisplay::show_text(const std::string& output)
{
    box_.setReadOnly(false);
    timer_.stop();
    box_.clear();
    text_ = QString::fromStdString(output).toUcs4();
    announce_description(box_, reply_typing_description);
    typechar(0);
}

void ReplyDisplay::typechar(qsizetype index)
{
    if (index >= text_.size()) {
        announce_description(box_, reply_finished_description);
        return;
    }
    // A cursor of our own appends without moving the view: the box is not
    // scrolled to follow the text.
    QTextCursor end(box_.document());
    end.movePosition(QTextCursor::End);
    const char32_t code_point = text_[index];
    end.insertText(QString::fromUcs4(&code_point, 1));
    next_index_ = index + 1;

    // Steps keep to a timeline of `speed` apart, so the time spent inserting
    // does not add up over a reply; after a stall the typing resumes at its
    // pace instead of rushing to catch up. A zero timer still returns to the
    // event loop between steps, so even a long reply at no delay never
    // freezes the window.
    const qint64 now = clock_.elapsed();
    if (index == 0 || speed_ms_ <= 0 || now - due_ms_ > speed_ms_)
        due_ms_ = now;
    due_ms_ += std::max(speed_ms_, 0);
    timer_.start(static_cast<int>(std::max<qint64>(due_ms_ - now, 0)));
}
