#include "ui/reply_display.h"

#include <QTextCursor>

ReplyDisplay::ReplyDisplay(QTextEdit& box, const int& speed_ms) : box_(box), speed_ms_(speed_ms)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { typechar(next_); });
}

void ReplyDisplay::show_text(const std::string& output)
{
    box_.setReadOnly(false);
    timer_.stop();
    box_.clear();
    text_ = QString::fromStdString(output).toUcs4();
    typechar(0);
}

void ReplyDisplay::typechar(qsizetype index)
{
    if (index >= text_.size())
        return;
    // A cursor of our own appends without moving the view: the box is not
    // scrolled to follow the text.
    QTextCursor end(box_.document());
    end.movePosition(QTextCursor::End);
    const char32_t code_point = text_[index];
    end.insertText(QString::fromUcs4(&code_point, 1));
    next_ = index + 1;
    // A zero timer still returns to the event loop between steps, so even a
    // long reply at no delay never freezes the window.
    timer_.start(std::max(speed_ms_, 0));
}
