#pragma once
// The names and descriptions a screen reader reads for the window's widgets.
#include "app/main_window.h"

#include <QString>

// Names and describes every widget made at start-up.
void describe_widgets(const MainWindow::Widgets& widgets);

// The assistant picture, made anew at each START.
void describe_picture(QWidget& picture);

// The mode label's name for the label text it shows, e.g. "Personality: ZESTY".
QString mode_label_name(const QString& label_text);
