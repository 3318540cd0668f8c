#pragma once
// The window's keyboard: a key for each main button, named in its tooltip;
// a Tab order that follows every screen from top to bottom; and the keyboard
// never left with a widget whose screen has gone.
#include "app/main_window.h"

#include <QWidget>

// Binds all of it to the widgets of `window`; call once every widget exists
// and has its accessible description, to which each key is added.
// At start-up the window itself has the keyboard, so no widget takes keys
// until the user clicks one or presses Tab.
void bind_keyboard(QWidget& window, const MainWindow::Widgets& widgets);
