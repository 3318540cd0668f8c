/*
 * Holds the tables of colours and faces and applies one choice, or the typed delay, to what the
 * caller passes in; no choice is remembered here between calls.
 */
#include "ui/settings_screen.h"

#include "ui/fonts.h"
#include "ui/typing_delay.h"

// Each place gives only x and y, so width and height stay 0 and place() uses the button's natural
// size.
const std::array<ColourChoice, 6> colour_choices = {{
    {"Default", "#11ff00", {30, 200}},
    {"Blue", "#0004ff", {30, 330}},
    {"Red", "#ff0000", {30, 470}},
    {"Yellow", "#ffd900", {230, 200}},
    {"Purple", "#8000ff", {230, 330}},
    {"White", "#ffffff", {230, 470}},
}};

// "Consolas" stands at x 730, a little left of the two buttons below it.
const std::array<FontChoice, 6> font_choices = {{
    {"Default", "impact", "impact", 20, {530, 200}},
    {"Garamond", "garamond", "garamond", 25, {530, 330}},
    {"Segoe UI", "Segoe UI", "segoe ui", 20, {530, 470}},
    {"Consolas", "Consolas", "consolas", 20, {730, 200}},
    {"Georgia", "Georgia", "georgia", 20, {750, 330}},
    {"Verdana", "Verdana", "verdana", 20, {750, 470}},
}};

void apply_colour(QTextEdit& reply_box, const ColourChoice& choice)
{
    // Working on a copy of the box's own palette keeps its other colours, such as the background.
    QPalette palette = reply_box.palette();
    palette.setColor(QPalette::Text, QColor(choice.colour));
    reply_box.setPalette(palette);
}

void apply_font(QTextEdit& reply_box, const FontChoice& choice)
{
    reply_box.setFont(window_font(choice.family, choice.points));
}

void gv(const QLineEdit& entry, int& speed_ms)
{
    speed_ms = parse_typing_delay(entry.text().toStdString());
}
