#include "ui/reply_display.h"

void ReplyDisplay::show_text(const std::string& output)
{
    box_.setPlainText(QString::fromStdString(output));
}
