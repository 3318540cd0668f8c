// The window's keys on Qt's offscreen platform: each main button's key runs
// its handler only where a click could, once per press; text widgets keep
// the keys they type; Tab follows each screen from top to bottom; and the
// keyboard never stays with a widget whose screen has gone.
#include "tests/gui_window_fixture.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include <vector>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

class KeyboardTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        window->window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window->window()));
    }

    // One press and release, as the keyboard sends it to the window.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(window->window().windowHandle(), key, modifiers);
        pump();
    }

    // How many START handlers ran during `keys`: each prints one console line.
    int starts_during(const std::function<void()>& keys)
    {
        testing::internal::CaptureStdout();
        keys();
        const std::string out = testing::internal::GetCapturedStdout();
        return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }

    void wait_out_lockout() { ASSERT_TRUE(pump_until([&] { return widgets().start->isEnabled(); })); }

    QWidget* keyboard() const { return QApplication::focusWidget(); }
    QWidget* window_widget() const { return &window->window(); }

    // The widgets Tab reaches from the window, in order, until it comes round.
    std::vector<QWidget*> tab_cycle()
    {
        window_widget()->setFocus();
        std::vector<QWidget*> seen;
        for (int step = 0; step < 40; ++step) {
            press(Qt::Key_Tab);
            if (!seen.empty() && keyboard() == seen.front())
                break;
            seen.push_back(keyboard());
        }
        return seen;
    }
};

TEST_F(KeyboardTest, EachKeyRunsItsButtonOnItsScreen)
{
    EXPECT_EQ(keyboard(), window_widget());  // no widget has the keyboard at start-up

    press(Qt::Key_F1);
    EXPECT_TRUE(widgets().about_box->isVisible());
    press(Qt::Key_Left, Qt::AltModifier);  // <<BACK
    EXPECT_FALSE(widgets().about_box->isVisible());
    EXPECT_FALSE(widgets().start->isEnabled());  // BACK's lock-out
    EXPECT_EQ(stop_playback_calls, 1);

    press(Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(widgets().colours_heading->isVisible());
    press(Qt::Key_Left, Qt::AltModifier);  // >>BACK
    EXPECT_FALSE(widgets().colours_heading->isVisible());
    EXPECT_EQ(stop_playback_calls, 2);

    wait_out_lockout();
    EXPECT_EQ(starts_during([&] { press(Qt::Key_Space); }), 1);
    EXPECT_TRUE(state.started);
    EXPECT_TRUE(widgets().stop->isVisible());

    press(Qt::Key_Escape);
    EXPECT_FALSE(state.started);
    EXPECT_EQ(stop_playback_calls, 3);
    EXPECT_TRUE(widgets().stop->isVisible());  // STOP leaves the screen as it is

    press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_TRUE(widgets().start->isVisible());
    EXPECT_FALSE(widgets().stop->isVisible());
    EXPECT_EQ(stop_playback_calls, 4);
}

TEST_F(KeyboardTest, KeysOfHiddenOrDisabledButtonsDoNothing)
{
    // The menu shows neither STOP nor a BACK.
    press(Qt::Key_Escape);
    press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(stop_playback_calls, 0);
    EXPECT_TRUE(widgets().start->isEnabled());

    // The conversation screen shows neither START, SETTINGS nor ABOUT.
    EXPECT_EQ(starts_during([&] { press(Qt::Key_Space); }), 1);
    EXPECT_EQ(starts_during([&] {
                  press(Qt::Key_Space);
                  press(Qt::Key_F1);
                  press(Qt::Key_Comma, Qt::ControlModifier);
              }),
              0);
    EXPECT_FALSE(widgets().about_box->isVisible());
    EXPECT_FALSE(widgets().colours_heading->isVisible());
    EXPECT_EQ(turns.conversations_made, 1);

    // START is disabled through BACK's lock-out.
    press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(starts_during([&] { press(Qt::Key_Space); }), 0);
    EXPECT_FALSE(state.started);
    wait_out_lockout();
    EXPECT_EQ(starts_during([&] { press(Qt::Key_Space); }), 1);
}

TEST_F(KeyboardTest, SpaceOnAFocusedButtonRunsThatButtonOnce)
{
    press(Qt::Key_Tab);
    ASSERT_EQ(keyboard(), widgets().start);
    EXPECT_EQ(starts_during([&] { press(Qt::Key_Space); }), 1);
    EXPECT_EQ(turns.conversations_made, 1);

    press(Qt::Key_Left, Qt::AltModifier);
    wait_out_lockout();
    window_widget()->setFocus();
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    ASSERT_EQ(keyboard(), widgets().about);
    EXPECT_EQ(starts_during([&] { press(Qt::Key_Space); }), 0);  // ABOUT, not START
    EXPECT_TRUE(widgets().about_box->isVisible());
}

TEST_F(KeyboardTest, TextWidgetsKeepTheKeysTheyType)
{
    // The empty reply box lies on the menu at start-up.
    widgets().reply_box->setFocus();
    EXPECT_EQ(starts_during([&] { press(Qt::Key_Space); }), 0);
    EXPECT_EQ(widgets().reply_box->toPlainText(), " ");
    EXPECT_FALSE(state.started);

    press(Qt::Key_Comma, Qt::ControlModifier);
    widgets().speed_entry->setFocus();
    press(Qt::Key_5);
    press(Qt::Key_Space);
    EXPECT_EQ(widgets().speed_entry->text(), "5 ");
    // A key that types nothing still reaches its button.
    press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_FALSE(widgets().speed_entry->isVisible());
    EXPECT_EQ(stop_playback_calls, 1);
}

TEST_F(KeyboardTest, TabFollowsEachScreenFromTopToBottom)
{
    const MainWindow::Widgets& made = widgets();
    EXPECT_EQ(tab_cycle(), (std::vector<QWidget*>{made.start, made.about, made.reply_box, made.settings}));

    press(Qt::Key_Comma, Qt::ControlModifier);
    // Row by row, left to right; the reply box the menu left lies beneath them.
    std::vector<QWidget*> settings_order;
    for (size_t row = 0; row < 3; ++row)
        for (StyledButton* button : {made.colour_buttons[row], made.colour_buttons[row + 3], made.font_buttons[row],
                                     made.font_buttons[row + 3]})
            settings_order.push_back(button);
    settings_order.insert(settings_order.end(), {made.reply_box, made.speed_entry, made.microphone_choice,
                                                 made.speaker_choice, made.forward_back});
    EXPECT_EQ(tab_cycle(), settings_order);

    press(Qt::Key_Left, Qt::AltModifier);
    press(Qt::Key_F1);
    EXPECT_EQ(tab_cycle(), (std::vector<QWidget*>{made.about_box, made.backward_back}));

    press(Qt::Key_Left, Qt::AltModifier);
    wait_out_lockout();
    press(Qt::Key_Space);
    EXPECT_EQ(tab_cycle(), (std::vector<QWidget*>{made.stop, made.reply_box, made.forward_back}));
}

TEST_F(KeyboardTest, AButtonThatGoesWithItsScreenHandsTheKeyboardToTheWindow)
{
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    ASSERT_EQ(keyboard(), widgets().about);
    press(Qt::Key_Space);
    ASSERT_TRUE(widgets().about_box->isVisible());
    EXPECT_EQ(keyboard(), window_widget());

    // Had the hidden ABOUT kept the keyboard, Space would run it again and
    // put its text back.
    widgets().about_box->setPlainText("my notes");
    press(Qt::Key_Space);
    EXPECT_EQ(widgets().about_box->toPlainText(), "my notes");
}

TEST_F(KeyboardTest, TooltipsNameTheKeys)
{
    struct Expected {
        StyledButton* button;
        const char* key;
    };
    for (const Expected& expected :
         {Expected{widgets().start, "(Space)"}, Expected{widgets().stop, "(Esc)"},
          Expected{widgets().forward_back, "(Alt+Left)"}, Expected{widgets().backward_back, "(Alt+Left)"},
          Expected{widgets().settings, "(Ctrl+,)"}, Expected{widgets().about, "(F1)"}}) {
        SCOPED_TRACE(expected.key);
        EXPECT_TRUE(expected.button->toolTip().endsWith(expected.key)) << expected.button->toolTip().toStdString();
        EXPECT_GT(expected.button->toolTip().size(), QString(expected.key).size() + 3);
    }
    // In the screens' colours.
    EXPECT_EQ(hex(QToolTip::palette().color(QPalette::ToolTipBase)), "#000000");
    EXPECT_EQ(hex(QToolTip::palette().color(QPalette::ToolTipText)), "#ffffff");
}

}  // namespace

// A device selector changes only when the user works in it: a wheel turned
// while the pointer passes over leaves the device; Space opens the list of
// the selector that has the keyboard rather than running START's key.
TEST_F(KeyboardTest, ASelectorTakesSpaceAndIgnoresAPassingWheel)
{
    microphones = {"Built-in Audio Analog Stereo", "HD Pro Webcam C920 Analog Stereo"};
    press(Qt::Key_Comma, Qt::ControlModifier);
    QComboBox* selector = widgets().microphone_choice;
    ASSERT_TRUE(selector->isVisible());
    ASSERT_NE(keyboard(), selector);

    const QPointF centre = QRectF(selector->rect()).center();
    QWheelEvent wheel(centre, selector->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(selector, &wheel);
    pump();
    EXPECT_EQ(selector->currentIndex(), 0);
    EXPECT_EQ(state.microphone.asked(), "");

    selector->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    EXPECT_TRUE(selector->view()->isVisible()) << "Space opens the list";
    selector->hidePopup();
    pump();
    EXPECT_EQ(state.microphone.asked(), "");
}
