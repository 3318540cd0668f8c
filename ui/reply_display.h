#pragma once
// Shows each reply in the reply box.
#include <QTextEdit>
#include <string>

class ReplyDisplay {
public:
    explicit ReplyDisplay(QTextEdit& box) : box_(box) {}
    // Replaces the box's text with `output`. UI thread only.
    void show_text(const std::string& output);

private:
    QTextEdit& box_;
};
