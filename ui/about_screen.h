#pragma once
// The about screen's explanation of the personalities and how to switch.
#include <QTextEdit>

extern const char* const about_text;

// Replaces whatever the box holds (the user may have typed into it) with the
// about text.
void show_about_text(QTextEdit& about_box);
