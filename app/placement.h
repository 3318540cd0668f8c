#pragma once
// Absolute placement: a widget placed without a size takes its natural size.
#include <QWidget>

inline void place(QWidget* w, int x, int y)
{
    w->move(x, y);
    w->resize(w->sizeHint());
    w->show();
}

inline void place(QWidget* w, int x, int y, int width, int height)
{
    w->setGeometry(x, y, width, height);
    w->show();
}

inline void hide(QWidget* w)
{
    if (w)
        w->hide();
}
