// The settings screen's handlers and the about screen's text, in the window.
#include "tests/gui_window_fixture.h"
#include "ui/about_screen.h"
#include "ui/fonts.h"
#include "ui/settings_screen.h"

#include <QFontInfo>
#include <QTest>

#include <set>
#include <string>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

// Replaces whatever the entry held, then sends a real Return key, because setText alone does not
// emit returnPressed and no handler waiting for it would run.
void press_return(QLineEdit* entry, const QString& text)
{
    entry->setText(text);
    QTest::keyClick(entry, Qt::Key_Return);
}

TEST_F(WindowTest, ColourButtonsAreDrawnInTheirColourAndApplyItToTheReplyBoxOnly)
{
    click(widgets().settings);
    const char* expected[] = {"#11ff00", "#0004ff", "#ff0000", "#ffd900", "#8000ff", "#ffffff"};
    // Read before any colour is clicked, so the last check can tell whether a click leaked into
    // the about box.
    const std::string about_colour = hex(widgets().about_box->palette().color(QPalette::Text));
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(widgets().colour_buttons[i]->text().toStdString());
        EXPECT_EQ(hex(widgets().colour_buttons[i]->style_of().foreground), expected[i]);
        click(widgets().colour_buttons[i]);
        // Checked with no wait in between, so the colour must be applied by the time the click
        // returns.
        EXPECT_EQ(hex(widgets().reply_box->palette().color(QPalette::Text)), expected[i]);
    }
    EXPECT_EQ(hex(widgets().about_box->palette().color(QPalette::Text)), about_colour);
}

TEST_F(WindowTest, FontButtonsApplyTheirFaceAndSizeToTheReplyBox)
{
    click(widgets().settings);
    struct Expected {
        const char* family;
        int points;
    };
    // In the order of font_buttons, since the loop pairs them by index; only the second asks for
    // 25 points.
    const Expected expected[] = {{"impact", 20},   {"garamond", 25}, {"segoe ui", 20},
                                 {"consolas", 20}, {"georgia", 20},  {"verdana", 20}};
    // QFont::family gives the name asked for, while QFontInfo gives the font really used. Two
    // names that fell back to one font would leave a set with fewer than six entries.
    std::set<std::string> faces_drawn, own_faces;  // as the toolkit resolves them
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(widgets().font_buttons[i]->text().toStdString());
        click(widgets().font_buttons[i]);
        const QFont want = window_font(expected[i].family, expected[i].points);
        EXPECT_EQ(widgets().reply_box->font().family(), want.family());
        EXPECT_EQ(widgets().reply_box->font().pointSize(), expected[i].points);
        faces_drawn.insert(QFontInfo(widgets().reply_box->font()).family().toStdString());
        own_faces.insert(QFontInfo(widgets().font_buttons[i]->style_of().font).family().toStdString());
    }
    // No two buttons do the same: each face stands in for another Windows one.
    EXPECT_EQ(faces_drawn.size(), 6u) << testing::PrintToString(faces_drawn);
    EXPECT_EQ(own_faces.size(), 6u) << testing::PrintToString(own_faces);
    // Each font button is drawn in the face it names, at 25 points.
    EXPECT_EQ(widgets().font_buttons[3]->style_of().font.family(), window_font("Consolas", 25).family());
    EXPECT_EQ(widgets().font_buttons[3]->style_of().font.pointSize(), 25);
}

TEST_F(WindowTest, ReturnInTheEntrySetsTheTypingDelay)
{
    click(widgets().settings);
    // Whole numbers up to 100 are taken, zero, negatives and surrounding spaces included. Other
    // input gives 35: 101 is just past the limit, "50.5" is not whole, and "12abc" is not read as
    // 12.
    const std::pair<const char*, int> cases[] = {
        {"100", 100}, {"101", 35}, {"50.5", 35}, {"", 35}, {"0", 0}, {" -7 ", -7}, {"12abc", 35},
    };
    for (auto [text, speed] : cases) {
        // No case expects 999, so a handler that did nothing fails. Without the reset, the 35 left
        // by "101" would let "50.5" and "" pass unhandled.
        state.speed = 999;
        press_return(widgets().speed_entry, text);
        EXPECT_EQ(state.speed, speed) << '"' << text << '"';
        EXPECT_EQ(widgets().speed_entry->text(), text);  // kept as typed
    }
}

TEST_F(WindowTest, LeavingTheEntryWithoutReturnChangesNothing)
{
    click(widgets().settings);
    widgets().speed_entry->setFocus();
    QTest::keyClicks(widgets().speed_entry, "80");
    // Losing focus makes a line edit emit editingFinished, so a handler tied to that instead of
    // Return would store 80 here.
    widgets().colour_buttons[2]->setFocus();
    click(widgets().forward_back);
    EXPECT_EQ(state.speed, 35);
}

TEST_F(WindowTest, TheLookChosenBeforeAConversationAppliesToItsReplies)
{
    click(widgets().settings);
    click(widgets().colour_buttons[2]);  // Red
    click(widgets().font_buttons[3]);    // Consolas
    press_return(widgets().speed_entry, "1");
    click(widgets().forward_back);
    // START can still be disabled just after going back, and the conversation below needs it to
    // respond.
    ASSERT_TRUE(pump_until([&] { return widgets().start->isEnabled(); }));

    turns.say("hello");
    press_start();
    ASSERT_TRUE(pump_until([&] { return widgets().reply_box->toPlainText() == "TavroAI: hi there"; }));
    // Neither starting the conversation nor writing the reply may reset the look chosen earlier.
    EXPECT_EQ(hex(widgets().reply_box->palette().color(QPalette::Text)), "#ff0000");
    EXPECT_EQ(widgets().reply_box->font().family(), window_font("consolas", 20).family());
}

TEST_F(WindowTest, RepliesAreTypedAtTheChosenDelay)
{
    state.speed = 200;
    window->show_text("TavroAI: slow");
    // The first character appears within show_text itself, before any events are processed; the
    // delay applies from the second on.
    EXPECT_EQ(widgets().reply_box->toPlainText(), "T");
    pump(100ms);
    EXPECT_EQ(widgets().reply_box->toPlainText(), "T");
    // Twelve characters remain, about 2.4 seconds at 200 ms each, so the wait needs a longer
    // limit.
    ASSERT_TRUE(pump_until([&] { return widgets().reply_box->toPlainText() == "TavroAI: slow"; }, 10s));
}

TEST_F(WindowTest, AboutShowsItsTextAfreshOnEachVisit)
{
    click(widgets().about);
    EXPECT_EQ(widgets().about_box->toPlainText().toStdString(), about_text);
    QTest::keyClicks(widgets().about_box, "scribbles");
    click(widgets().backward_back);
    // The second visit clicks this button, so it has to be back on screen first.
    ASSERT_TRUE(pump_until([&] { return widgets().about->isVisible(); }));
    EXPECT_FALSE(widgets().about_box->isVisible());

    click(widgets().about);
    EXPECT_EQ(widgets().about_box->toPlainText().toStdString(), about_text);
    EXPECT_TRUE(widgets().mode_label->isVisible());
}

TEST_F(WindowTest, AboutTextIsWordForWord)
{
    const std::string text = about_text;
    // The misspellings here and below belong to the expected text; correcting them on one side
    // only fails the test.
    EXPECT_TRUE(text.starts_with("TavroAI is a type of AI that can shift personalities, it has 9 personalities: "
                                 "mean, zesty, ass, hungry, baby, deperessed, fast talker, and tung tung tung sahur"));
    EXPECT_NE(text.find("these perssonalities by saying: change your personality to (the one you want) and boom!"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("and make sure to not leave gaps when you're saying something, it might not understand."));
    // Catches characters added or lost between the pieces checked above.
    EXPECT_EQ(text.size(), 1080u);
}

}  // namespace
