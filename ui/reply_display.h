#pragma once
// Types each reply into the reply box one character (Unicode code point) at
// a time, `speed` milliseconds apart, like a typewriter. UI thread only.
#include <QElapsedTimer>
#include <QObject>
#include <QTextEdit>
#include <QTimer>

#include <string>

// What a screen reader hears of the reply box while a reply is being typed,
// and once it is complete: the change is announced.
inline constexpr const char* reply_typing_description = "The assistant is typing its reply.";
inline constexpr const char* reply_finished_description = "The assistant's reply is complete.";

class ReplyDisplay : public QObject {
    Q_OBJECT
public:
    // `speed_ms` is read at every step, so a change applies to the next one.
    ReplyDisplay(QTextEdit& box, const int& speed_ms);

    // Clears the box and starts typing `output`, cancelling any run in progress.
    void show_text(const std::string& output);

    // True while characters remain to be typed.
    bool typing() const { return timer_.isActive(); }

private:
    // `typechar`: one typing step, the character at `index`.
    void typechar(qsizetype index);

    QTextEdit& box_;
    const int& speed_ms_;
    QList<uint> text_;  // code points, so a character outside the basic plane is one step
    qsizetype next_index_ = 0;
    QTimer timer_;      // the one pending step of the current run
    QElapsedTimer clock_;
    qint64 due_ms_ = 0;  // on `clock_`, when the pending step is due
};
