/*
 * Reads each widget through its table's accessor at the moment of the call, so a picture remade
 * since the last screen is the one moved or hidden.
 */
#include "app/window_screens.h"

namespace window_screens {

void place(const Widgets& widgets, const ScreenPlacement& placement)
{
    if (QWidget* widget = placement.widget(widgets))
        ::place(*widget, placement.at);
}

void place_screen(const Widgets& widgets, std::span<const ScreenPlacement> screen)
{
    for (const ScreenPlacement& placement : screen)
        place(widgets, placement);
}

void place_ahead(const Widgets& widgets, std::span<const ScreenPlacement> screen, WidgetInWindow widget)
{
    // Accessors are compared by address; when none matches, nothing is placed.
    for (const ScreenPlacement& placement : screen)
        if (placement.widget == widget)
            place(widgets, placement);
}

void hide_all(const Widgets& widgets, std::span<const WidgetInWindow> hidden)
{
    for (WidgetInWindow widget : hidden)
        hide(widget(widgets));
}

}  // namespace window_screens
