#pragma once
// What the settings screen offers: six text colours and six faces for the
// reply box, and the typing delay typed into its entry.
#include "ui/placement.h"

#include <QLineEdit>
#include <QTextEdit>

#include <array>

struct ColourChoice {
    const char* text;
    const char* colour;  // applied to the reply box; the button is drawn in it too
    Placement place;
};

struct FontChoice {
    const char* text;
    const char* own_family;  // the face the button is drawn in, at 25 points
    const char* family;      // the face applied to the reply box
    int points;
    Placement place;
};

// In the order of their buttons: three columns of three, top to bottom.
extern const std::array<ColourChoice, 6> colour_choices;
extern const std::array<FontChoice, 6> font_choices;

void apply_colour(QTextEdit& reply_box, const ColourChoice& choice);
void apply_font(QTextEdit& reply_box, const FontChoice& choice);

// `gv`: the entry's text becomes the typing delay. The entry keeps what was
// typed, and nothing confirms the change.
void gv(const QLineEdit& entry, int& speed_ms);
