#include "ui/fonts.h"

#include <QString>
#include <QStringList>

namespace {

struct Substitute {
    const char* name;    // lower case, as the window's tables spell it
    const char* family;  // the installed face
    bool bold;
    int stretch_percent;  // narrows a face that sets wider than the one it stands for
};

// Impact is a heavy condensed sans: the bold narrow cut comes closest, and
// narrowed a little it sets the button texts as wide as Impact would, so
// ABOUT at x 680 ends inside the window. The Garamond the window was laid
// out for is narrow too: at full width "Tavro" would run under "AI".
// Verdana and Segoe UI are two buttons, so two faces: DejaVu Sans comes from
// Bitstream Vera, drawn with Verdana's wide, open letters and large
// x-height; Open Sans is a humanist sans like Segoe UI.
constexpr Substitute substitutes[] = {
    {"impact", "Nimbus Sans Narrow", true, 92},
    {"garamond", "EB Garamond 12", false, 85},
    {"consolas", "Inconsolata", false, 100},
    {"georgia", "DejaVu Serif", false, 100},
    {"verdana", "DejaVu Sans", false, 100},
    {"segoe ui", "Open Sans", false, 100},
    {"arial", "Liberation Sans", false, 100},
};

// Tried for characters the face lacks, such as the disclaimer's emoji.
constexpr const char* emoji_family = "Noto Color Emoji";

}  // namespace

QFont window_font(std::string_view family, int points)
{
    QString name = QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size()));
    QString wanted = name.toLower();
    // An unknown name goes to the toolkit alone, so that fontconfig's own
    // substitution applies and not the emoji face listed second.
    QFont font(name);
    for (const Substitute& substitute : substitutes) {
        if (wanted == QLatin1String(substitute.name)) {
            font.setFamilies({QString::fromLatin1(substitute.family), emoji_family});
            font.setBold(substitute.bold);
            font.setStretch(substitute.stretch_percent);
            break;
        }
    }
    font.setPointSize(points);
    return font;
}
