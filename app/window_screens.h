#pragma once
// The window's screens as tables: where each screen puts its widgets, in the
// order its handler places them, and what each handler hides. The handlers
// in main_window.cpp read them; a screen's look changes here.
#include "app/main_window.h"
#include "ui/placement.h"

#include <QWidget>
#include <span>

namespace window_screens {

using Widgets = MainWindow::Widgets;

// One of the window's widgets, read from `Widgets` when a screen is shown:
// the picture is made anew at each START, and may be missing.
using WidgetInWindow = QWidget* (*)(const Widgets&);

template <auto member>
QWidget* widget_in(const Widgets& widgets)
{
    return widgets.*member;
}

struct ScreenPlacement {
    WidgetInWindow widget;
    Placement at;
};

// Where each screen puts its widgets, in the order its handler places them.
// SETTINGS on the menu and forward BACK on the conversation and settings
// screens stand in the one corner of the button that leaves a screen.
inline constexpr Placement exit_button_corner{800, 650};

// On every screen.
inline constexpr ScreenPlacement header_and_version[] = {
    {widget_in<&Widgets::header_first>, {320, 0}},
    {widget_in<&Widgets::version_label>, {680, 80}},
    {widget_in<&Widgets::header_second>, {550, 0}},
};

// The menu, at start-up and after BACK. At start-up the empty reply box lies
// beneath it; after BACK every other widget is hidden.
inline constexpr ScreenPlacement menu_screen[] = {
    {widget_in<&Widgets::start>, {50, 200}},
    {widget_in<&Widgets::about>, {680, 200}},
    {widget_in<&Widgets::settings>, exit_button_corner},
    {widget_in<&Widgets::mode_label>, {460, 120}},
};
inline constexpr ScreenPlacement reply_box_at_start_up{widget_in<&Widgets::reply_box>, {0, 250, 1000, 300}};

// The conversation screen; the mode label stays where the menu put it.
inline constexpr ScreenPlacement conversation_screen[] = {
    {widget_in<&Widgets::reply_box>, {0, 230, 1000, 300}},
    {widget_in<&Widgets::picture>, {8, 600}},
    {widget_in<&Widgets::forward_back>, exit_button_corner},
    {widget_in<&Widgets::stop>, {14, 67}},
    {widget_in<&Widgets::disclaimer>, {200, 600}},
    // In the free band between the reply box and the disclaimer.
    {widget_in<&Widgets::status_line>, {14, 545}},
};

// The settings screen. Its twelve choice buttons stand where their tables put
// them (ui/settings_screen.h); the reply box stays as the menu left it.
inline constexpr ScreenPlacement settings_screen[] = {
    {widget_in<&Widgets::colours_heading>, {30, 120}},
    {widget_in<&Widgets::typing_hint>, {30, 600}},
    {widget_in<&Widgets::fonts_heading>, {500, 120}},
    {widget_in<&Widgets::forward_back>, exit_button_corner},
    {widget_in<&Widgets::speed_entry>, {30, 650}},
    // In the free space right of the entry, left of BACK and below the hint.
    {widget_in<&Widgets::microphone_label>, {320, 661}},
    {widget_in<&Widgets::microphone_choice>, {430, 650}},
    {widget_in<&Widgets::speaker_label>, {320, 721}},
    {widget_in<&Widgets::speaker_choice>, {430, 710}},
};

// The about screen; the mode label and the reply box stay as the menu left them.
inline constexpr ScreenPlacement about_screen[] = {
    {widget_in<&Widgets::backward_back>, {50, 600}},
    {widget_in<&Widgets::about_box>, {0, 200}},
};

// What each handler hides. The settings and about screens leave the reply
// box as they find it; BACK also hides the twelve choice buttons.
inline constexpr WidgetInWindow hidden_by_hm[] = {
    widget_in<&Widgets::start>,        widget_in<&Widgets::about>,    widget_in<&Widgets::backward_back>,
    widget_in<&Widgets::forward_back>, widget_in<&Widgets::settings>,
};
inline constexpr WidgetInWindow hidden_by_settings[] = {
    widget_in<&Widgets::start>, widget_in<&Widgets::about>,    widget_in<&Widgets::backward_back>,
    widget_in<&Widgets::stop>,  widget_in<&Widgets::settings>, widget_in<&Widgets::mode_label>,
};
inline constexpr WidgetInWindow hidden_by_about[] = {
    widget_in<&Widgets::start>,
    widget_in<&Widgets::about>,
    widget_in<&Widgets::settings>,
};
inline constexpr WidgetInWindow hidden_by_back[] = {
    widget_in<&Widgets::backward_back>, widget_in<&Widgets::forward_back>,    widget_in<&Widgets::stop>,
    widget_in<&Widgets::reply_box>,     widget_in<&Widgets::colours_heading>, widget_in<&Widgets::fonts_heading>,
    widget_in<&Widgets::typing_hint>,   widget_in<&Widgets::speed_entry>,     widget_in<&Widgets::picture>,
    widget_in<&Widgets::about_box>,     widget_in<&Widgets::disclaimer>,      widget_in<&Widgets::status_line>,
    widget_in<&Widgets::microphone_label>, widget_in<&Widgets::microphone_choice>,
    widget_in<&Widgets::speaker_label>,    widget_in<&Widgets::speaker_choice>,
};

// Places one widget, or every widget of `screen`; a widget that does not
// exist yet (the picture before the first START) is left out.
void place(const Widgets& widgets, const ScreenPlacement& placement);
void place_screen(const Widgets& widgets, std::span<const ScreenPlacement> screen);
// Places the one widget of `screen` that start-up shows ahead of the others.
void place_ahead(const Widgets& widgets, std::span<const ScreenPlacement> screen, WidgetInWindow widget);
// Hides every widget of `hidden` that exists.
void hide_all(const Widgets& widgets, std::span<const WidgetInWindow> hidden);

}  // namespace window_screens
