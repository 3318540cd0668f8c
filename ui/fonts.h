#pragma once
// The window names Windows faces that a Debian desktop does not have, and
// fontconfig's nearest match for some of them is a symbol face that draws
// every letter as a pictogram. This maps each named face to a free face of
// the same kind that the set-up installs.
#include <QFont>
#include <string_view>

// The font for a face name (compared case-insensitively) at `points` points.
// Unknown names are passed to the toolkit as they are.
QFont window_font(std::string_view family, int points);
