#pragma once
// Absolute placement in the window: a widget's top-left corner in window
// pixels, and a size for the few widgets given one; the others take their
// natural size.
#include <QWidget>

struct Placement {
    int x = 0;
    int y = 0;
    // Both 0: the widget's natural size.
    int width = 0;
    int height = 0;
};

// Moves `widget` to `placement` and shows it.
inline void place(QWidget& widget, const Placement& placement)
{
    if (placement.width > 0 && placement.height > 0) {
        widget.setGeometry(placement.x, placement.y, placement.width, placement.height);
    } else {
        widget.move(placement.x, placement.y);
        widget.resize(widget.sizeHint());
    }
    widget.show();
}

// Hides `widget`; a widget that does not exist (yet) is left alone.
inline void hide(QWidget* widget)
{
    if (widget)
        widget->hide();
}
