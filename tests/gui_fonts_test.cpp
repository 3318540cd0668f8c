// The window's Windows face names map to installed free faces: never to the
// symbol face fontconfig would pick, which draws letters as pictograms.
#include "ui/fonts.h"

#include "tests/gui_app.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRawFont>
#include <gtest/gtest.h>

namespace {

struct FaceCase {
    const char* asked;
    const char* resolved_family_prefix;
    bool bold;
};

TEST(WindowFont, EveryNamedFaceResolvesToItsInstalledSubstitute)
{
    app();
    const FaceCase cases[] = {
        {"impact", "Nimbus Sans Narrow", true},  {"IMPACT", "Nimbus Sans Narrow", true},
        {"garamond", "EB Garamond", false},      {"Consolas", "Inconsolata", false},
        {"consolas", "Inconsolata", false},      {"Georgia", "DejaVu Serif", false},
        {"georgia", "DejaVu Serif", false},      {"Verdana", "DejaVu Sans", false},
        {"verdana", "DejaVu Sans", false},       {"Segoe UI", "Open Sans", false},
        {"segoe ui", "Open Sans", false},        {"Arial", "Liberation Sans", false},
    };
    for (const FaceCase& c : cases) {
        SCOPED_TRACE(c.asked);
        const QFont font = window_font(c.asked, 20);
        const QFontInfo info(font);
        EXPECT_TRUE(info.family().startsWith(c.resolved_family_prefix)) << info.family().toStdString();
        EXPECT_EQ(info.bold(), c.bold);
        EXPECT_EQ(font.pointSize(), 20);
    }
}

TEST(WindowFont, PointSizesAreKeptAsGiven)
{
    app();
    for (int points : {15, 17, 20, 25, 30, 40, 90})
        EXPECT_EQ(window_font("impact", points).pointSize(), points);
}

TEST(WindowFont, EveryFaceDrawsLettersFromATextFace)
{
    app();
    // Asked for "impact", fontconfig offers a dingbat face that maps the
    // ASCII codes to pictograms; a name the toolkit cannot place at all falls
    // to the emoji face next in line. Neither may be the face that draws text.
    for (const char* name : {"impact", "garamond", "Consolas", "Georgia", "Verdana", "Segoe UI", "Arial"}) {
        SCOPED_TRACE(name);
        const QRawFont face = QRawFont::fromFont(window_font(name, 30));
        EXPECT_FALSE(face.familyName().contains("D050000L")) << face.familyName().toStdString();
        EXPECT_FALSE(face.familyName().contains("Emoji")) << face.familyName().toStdString();
        EXPECT_FALSE(face.familyName().contains("Symbol")) << face.familyName().toStdString();
        EXPECT_TRUE(face.supportsCharacter(QChar('S')));
    }
}

TEST(WindowFont, TheDisclaimerEmojiHasAFace)
{
    app();
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\xA1");
    const QFontMetrics metrics(window_font("impact", 15));
    // Drawn from the colour emoji face: one glyph as wide as a wide letter
    // or wider, not a zero-width gap.
    EXPECT_GT(metrics.horizontalAdvance(emoji), metrics.horizontalAdvance("i"));
}

TEST(WindowFont, UnknownFacesArePassedThrough)
{
    app();
    EXPECT_EQ(window_font("DejaVu Sans Mono", 12).families().value(0), "DejaVu Sans Mono");
}

}  // namespace
