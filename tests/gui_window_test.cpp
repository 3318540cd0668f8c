// The main window on Qt's offscreen platform: the menu screen at start-up,
// START, STOP and BACK with conversation workers whose services are doubles,
// the START lock-out, the hover handlers, the worker's road to the mode label
// and the reply box, and the guard around every handler.
#include "engine/base/threads.h"
#include "tests/gui_window_fixture.h"

#include <array>

using namespace base;
using namespace audio;
using namespace chat;

namespace {


// ---------------------------------------------------------------- start-up

TEST_F(WindowTest, MenuScreenAtStartUp)
{
    QWidget& win = window->window();
    EXPECT_EQ(win.windowTitle(), "tavroAI");
    EXPECT_EQ(win.size(), QSize(1000, 800));
    EXPECT_EQ(hex(win.palette().color(QPalette::Window)), "#000000");
    EXPECT_FALSE(win.windowIcon().isNull());

    // The reply box is part of the menu only at start-up: after BACK, `BackTest` expects a menu
    // without it.
    expect_only_visible({widgets().header_first, widgets().header_second, widgets().version_label, widgets().mode_label,
                         widgets().reply_box, widgets().settings, widgets().start, widgets().about});
    // The picture has no widget until the first START, so code that touches it must expect null.
    EXPECT_EQ(widgets().picture, nullptr);

    struct Placed {
        QWidget* widget;
        QPoint pos;
    };
    // Only positions are compared here, as these widgets take their natural size. The reply box is
    // given a size as well, so its whole geometry is checked below.
    for (const Placed& placed :
         {Placed{widgets().header_first, QPoint(320, 0)}, Placed{widgets().header_second, QPoint(550, 0)},
          Placed{widgets().version_label, QPoint(680, 80)}, Placed{widgets().mode_label, QPoint(460, 120)},
          Placed{widgets().settings, QPoint(800, 650)}, Placed{widgets().start, QPoint(50, 200)},
          Placed{widgets().about, QPoint(680, 200)}})
        EXPECT_EQ(placed.widget->pos(), placed.pos) << placed.widget->property("text").toString().toStdString();
    EXPECT_EQ(widgets().reply_box->geometry(), QRect(0, 250, 1000, 300));
    EXPECT_TRUE(widgets().reply_box->toPlainText().isEmpty());
}

TEST_F(WindowTest, LabelsShowTheirTextsInTheirColours)
{
    struct LabelCase {
        StyledLabel* label;
        const char* text;
        const char* foreground;
    };
    for (const LabelCase& expected :
         {LabelCase{widgets().header_first, "Tavro", "#005eff"}, LabelCase{widgets().header_second, "AI", "#1eff00"},
          LabelCase{widgets().mode_label, "NORMAL", "#ffffff"}, LabelCase{widgets().version_label, "V1.1", "#ffffff"},
          LabelCase{widgets().colours_heading, "Colors:", "#11ff00"},
          LabelCase{widgets().fonts_heading, "Fonts:", "#11ff00"}}) {
        SCOPED_TRACE(expected.text);
        EXPECT_EQ(expected.label->text(), expected.text);
        // The colour is checked twice, in the style the label keeps and in the palette Qt paints
        // from, so that the two cannot drift apart unnoticed.
        EXPECT_EQ(hex(expected.label->style_of().foreground), expected.foreground);
        EXPECT_EQ(hex(expected.label->palette().color(QPalette::WindowText)), expected.foreground);
        EXPECT_EQ(hex(expected.label->palette().color(QPalette::Window)), "#000000");
    }
    EXPECT_EQ(
        widgets().disclaimer->text(),
        QString::fromUtf8("TavroAI can make mistakes and might take a while to respond, be patient\xF0\x9F\x98\xA1!"));
}

TEST_F(WindowTest, ButtonsHaveTheirTextsColoursBordersAndBands)
{
    // Border and band are pixels on each side. START has 20 and 10, which makes its text area 60
    // pixels smaller than the button in both directions, before padding.
    struct ButtonCase {
        StyledButton* button;
        const char* text;
        const char* foreground;
        const char* background;
        int border_px;
        int band_px;
    };
    // Only some colour and font buttons are sampled. Their indexes follow the order used for the
    // places on the settings screen, where colour button 1, "Blue", sits at (30, 330).
    for (const ButtonCase& expected : {
             ButtonCase{widgets().forward_back, ">>BACK", "#ffffff", "#000000", 10, 10},
             ButtonCase{widgets().backward_back, "<<BACK", "#ffffff", "#000000", 10, 10},
             ButtonCase{widgets().stop, "STOP", "#ff0000", "#554e4e", 10, 10},
             ButtonCase{widgets().settings, "SETTINGS", "#ffe8e8", "#5a5454", 10, 20},
             ButtonCase{widgets().start, "START TAVROAI", "#11ff00", "#1f1c1c", 20, 10},
             ButtonCase{widgets().about, "ABOUT TAVROAI", "#f6ff00", "#1f1c1c", 20, 10},
             ButtonCase{widgets().colour_buttons[1], "Blue", "#0004ff", "#000000", 5, 10},
             ButtonCase{widgets().colour_buttons[4], "Purple", "#8000ff", "#000000", 5, 10},
             ButtonCase{widgets().font_buttons[3], "Consolas", "#ffffff", "#000000", 5, 10},
         }) {
        SCOPED_TRACE(expected.text);
        EXPECT_EQ(expected.button->text(), expected.text);
        EXPECT_EQ(hex(expected.button->style_of().foreground), expected.foreground);
        EXPECT_EQ(hex(expected.button->style_of().background), expected.background);
        EXPECT_EQ(expected.button->style_of().border_px, expected.border_px);
        EXPECT_EQ(expected.button->style_of().band_px, expected.band_px);
    }
}

TEST_F(WindowTest, NaturalSizesCountTextBorderAndBand)
{
    // START: its text plus, on each side, 20 of border, 10 of band and the padding.
    const QFontMetrics metrics(widgets().start->style_of().font);
    const QSize start = widgets().start->size();
    // 30 is the 20 of border plus the 10 of band. Padding is left out, so this is a lower bound
    // that holds for whatever font the platform supplies.
    EXPECT_GE(start.width(), metrics.horizontalAdvance("START TAVROAI") + 2 * 30);
    EXPECT_GE(start.height(), metrics.height() + 2 * 30);
    // Leaves at most 8 pixels for the padding of both sides together: with a text 400 pixels wide,
    // the button must be 460 to 468 wide.
    EXPECT_LE(start.width(), metrics.horizontalAdvance("START TAVROAI") + 2 * 30 + 8);

    // The entry is 20 characters wide, inside 10 of border and 3 of band.
    const QFontMetrics entry_metrics(widgets().speed_entry->style_of().font);
    // The width is measured in the digit 0. If that is 10 pixels wide, the entry must ask for at
    // least 20 * 10 + 26 = 226.
    EXPECT_GE(widgets().speed_entry->sizeHint().width(), 20 * entry_metrics.horizontalAdvance('0') + 2 * 13);

    // The about box, placed without a size: 80 columns by 24 lines of its font.
    const QFontMetrics about_metrics(widgets().about_box->style_of().font);
    EXPECT_GE(widgets().about_box->sizeHint().width(), 80 * about_metrics.horizontalAdvance('0'));
    EXPECT_GE(widgets().about_box->sizeHint().height(), 24 * about_metrics.lineSpacing());

    // Every text is whole on the menu screen: nothing placed runs off the window.
    for (QWidget* widget : {static_cast<QWidget*>(widgets().start), static_cast<QWidget*>(widgets().about),
                            static_cast<QWidget*>(widgets().settings), static_cast<QWidget*>(widgets().version_label)})
        EXPECT_LE(widget->geometry().right(), 999) << widget->property("text").toString().toStdString();
}

TEST_F(WindowTest, LaterWidgetsLieAboveEarlierOnes)
{
    // Creation order is the table's order, and stacking follows it.
    const QObjectList children = window->window().children();
    // Starting at -1 also catches a widget that is not a direct child of the window: `indexOf`
    // gives -1 for it, which is never greater than the previous index.
    qsizetype previous = -1;
    for (QWidget* widget : all_widgets()) {
        const qsizetype index = children.indexOf(widget);
        ASSERT_GT(index, previous) << widget->property("text").toString().toStdString();
        previous = index;
    }
    // "AI" overlaps the end of the first header part and lies above it.
    const QPoint in_both(552, 60);
    // Without this the next check would prove little: the second header starts at x = 550, and the
    // point must lie in the first one too for stacking to decide.
    ASSERT_TRUE(widgets().header_first->geometry().contains(in_both));
    // `childAt` gives the topmost visible child at a point, which is what a user sees and clicks
    // there.
    EXPECT_EQ(window->window().childAt(in_both), widgets().header_second);
}

TEST_F(WindowTest, TheTextBoxesWrapStayEditableAndHoldPlainText)
{
    // Both boxes share one set of rules. Refusing rich text means that pasted text arrives without
    // formatting, and `WidgetWidth` makes lines wrap at the box's edge, between words.
    for (StyledTextBox* box : {widgets().reply_box, widgets().about_box}) {
        EXPECT_FALSE(box->isReadOnly());
        EXPECT_FALSE(box->acceptRichText());
        EXPECT_EQ(box->wordWrapMode(), QTextOption::WordWrap);
        EXPECT_EQ(box->lineWrapMode(), QTextEdit::WidgetWidth);
    }
    EXPECT_EQ(hex(widgets().reply_box->palette().color(QPalette::Text)), "#11ff00");
    EXPECT_EQ(hex(widgets().about_box->palette().color(QPalette::Text)), "#fff200");
}

// ---------------------------------------------------------------- START, STOP

TEST_F(WindowTest, StartOpensTheConversationScreen)
{
    // The printed line tells how things stood before the press: not started, and "None" because no
    // worker has been made yet.
    EXPECT_EQ(press_start(), "started: False thread alive: None\n");
    EXPECT_TRUE(state.started);
    EXPECT_FALSE(state.speaking);
    // No phrase is scripted, so the worker stays in `listen` and is sure to be alive when asked.
    EXPECT_EQ(conversations->last_worker_alive(), "True");

    expect_only_visible({widgets().header_first, widgets().header_second, widgets().version_label, widgets().mode_label,
                         widgets().reply_box, widgets().forward_back, widgets().stop, widgets().disclaimer,
                         widgets().status_line});
    EXPECT_EQ(widgets().mode_label->pos(), QPoint(460, 120));
    // The box sits 20 pixels higher than on the menu. With its height of 300 it ends at y = 530,
    // clear of the status line at 545.
    EXPECT_EQ(widgets().reply_box->geometry(), QRect(0, 230, 1000, 300));
    EXPECT_EQ(widgets().forward_back->pos(), QPoint(800, 650));
    EXPECT_EQ(widgets().stop->pos(), QPoint(14, 67));
    EXPECT_EQ(widgets().disclaimer->pos(), QPoint(200, 600));
    EXPECT_EQ(widgets().status_line->pos(), QPoint(14, 545));

    // An ASSERT, because the lines below follow this pointer.
    ASSERT_NE(widgets().picture, nullptr);
    EXPECT_TRUE(widgets().picture->isVisible());
    EXPECT_EQ(widgets().picture->pos(), QPoint(8, 600));
    // At x = 8 and 150 wide, the picture ends before x = 160, so it does not reach the disclaimer
    // that starts at 200.
    EXPECT_EQ(widgets().picture->pixmap().size(), QSize(150, 150));
    EXPECT_EQ(hex(widgets().picture->palette().color(QPalette::Window)), "#000000");
    // Made after every other widget, it lies above them all.
    EXPECT_EQ(window->window().children().last(), widgets().picture);
}

TEST_F(WindowTest, StartWhileStartedOnlyPrints)
{
    press_start();
    // Kept to compare addresses: a second START that made a new picture would change the pointer.
    StyledLabel* picture = widgets().picture;
    EXPECT_EQ(press_start(), "started: True thread alive: True\n");
    EXPECT_EQ(widgets().picture, picture);
    // The services factory ran once, so the second press did not build another conversation beside
    // the running one.
    EXPECT_EQ(turns.conversations_made, 1);
    EXPECT_TRUE(state.started);
}

TEST_F(WindowTest, StopEndsTheConversationAndKeepsTheScreen)
{
    press_start();
    click(widgets().stop);
    EXPECT_FALSE(state.started);
    // The hook runs within the click itself; no pump is needed to see the count.
    EXPECT_EQ(stop_playback_calls, 1);
    // `started` is cleared at once, but the worker ends in its own time: it has to notice the stop
    // signal in `listen`. Only after this wait is "False" certain below.
    EXPECT_TRUE(conversations->wait_idle(5s));
    EXPECT_EQ(conversations->last_worker_alive(), "False");
    expect_only_visible({widgets().header_first, widgets().header_second, widgets().version_label, widgets().mode_label,
                         widgets().reply_box, widgets().forward_back, widgets().stop, widgets().disclaimer,
                         widgets().status_line});
    // STOP changes no screen, so the picture needs its own check, as `expect_only_visible` does
    // not cover it.
    EXPECT_TRUE(widgets().picture->isVisible());

    // START is hidden now, but the handler itself reports the ended worker.
    EXPECT_EQ(press_start(), "started: False thread alive: False\n");
    // The press above really started a second conversation after the first had ended.
    EXPECT_EQ(turns.conversations_made, 2);
}

TEST_F(WindowTest, AStartWhoseThreadTheSystemRefusesKeepsTheMenuAndStartWorksAgain)
{
    // The argument limits the refusal to one start, so the second press below gets its thread.
    refuse_thread_starts(1);
    EXPECT_EQ(press_start(), "started: False thread alive: None\n");
    EXPECT_FALSE(state.started);
    EXPECT_TRUE(widgets().start->isVisible());
    EXPECT_FALSE(widgets().stop->isVisible());
    EXPECT_EQ(widgets().reply_box->pos(), QPoint(0, 250)) << "the menu's reply box, not the conversation's";
    // A zero timeout asks for the state right now: the refused start must not leave a worker
    // counted as running, or teardown would wait for one that never ends.
    EXPECT_TRUE(conversations->wait_idle(0ms));

    // "False" rather than "None": the refused attempt is remembered as a worker that is not alive.
    EXPECT_EQ(press_start(), "started: False thread alive: False\n");
    EXPECT_TRUE(state.started);
    EXPECT_TRUE(widgets().stop->isVisible());
    EXPECT_EQ(conversations->last_worker_alive(), "True");
}

TEST_F(WindowTest, StartWithoutThePictureStillPlacesStopAndBack)
{
    // Removed before START because the file is read at each START, not when the window is made.
    fs::remove(work.path() / "TavroAI.jpg");
    // stderr and stdout are captured separately, so `press_start` can capture its own stream
    // inside this one.
    testing::internal::CaptureStderr();
    press_start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TavroAI.jpg"), std::string::npos) << err;
    // A failed load leaves the pointer null. STOP, BACK and the disclaimer must be placed
    // regardless, or the user would have no way out of the screen.
    EXPECT_EQ(widgets().picture, nullptr);
    EXPECT_TRUE(widgets().stop->isVisible());
    EXPECT_TRUE(widgets().forward_back->isVisible());
    EXPECT_TRUE(widgets().disclaimer->isVisible());
    // BACK hides the conversation's widgets, and has to cope with there being no picture among
    // them.
    click(widgets().forward_back);
    EXPECT_TRUE(widgets().start->isVisible());
}

TEST_F(WindowTest, EachStartMakesThePictureAnew)
{
    press_start();
    click(widgets().forward_back);
    // BACK locked START, so wait until it is enabled, as a user would have to.
    ASSERT_TRUE(pump_until([&] { return widgets().start->isEnabled(); }));
    // A different picture in the working directory shows at the next START.
    QImage red(40, 20, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString((work.path() / "TavroAI.jpg").string()), "JPG"));
    press_start();
    ASSERT_NE(widgets().picture, nullptr);
    const QImage shown = widgets().picture->pixmap().toImage();
    // The file is 40 by 20, yet the result is square: the picture is stretched to 150 by 150
    // without keeping its proportions.
    EXPECT_EQ(shown.size(), QSize(150, 150));
    // JPEG is lossy, so pure red does not come back as exactly 255, 0, 0. The limits only need to
    // tell this picture from the original asset.
    EXPECT_GT(qRed(shown.pixel(75, 75)), 200);
    EXPECT_LT(qGreen(shown.pixel(75, 75)), 60);
}

// ---------------------------------------------------------------- BACK

enum class From { conversation, settings, about };

// Runs the same test once for each screen that has a BACK button.
class BackTest : public WindowTest, public ::testing::WithParamInterface<From> {};

TEST_P(BackTest, ReturnsToTheMenuAndLocksStart)
{
    // Taken before anything is pressed, to prove at the end that the button shrinks back to the
    // very size it had.
    const QSize start_size = widgets().start->size();
    // The conversation and settings screens share the ">>BACK" button, while the about screen has
    // "<<BACK". Both must lead to the same menu.
    switch (GetParam()) {
    case From::conversation:
        press_start();
        click(widgets().forward_back);
        break;
    case From::settings:
        click(widgets().settings);
        click(widgets().forward_back);
        break;
    case From::about:
        click(widgets().about);
        click(widgets().backward_back);
        break;
    }
    // BACK leaves `speaking` true, whereas START leaves it false.
    EXPECT_TRUE(state.speaking);
    EXPECT_FALSE(state.started);
    // At least once, not exactly once: what matters here is that playback was told to stop,
    // whichever screen was left.
    EXPECT_GE(stop_playback_calls, 1);
    EXPECT_TRUE(conversations->wait_idle(5s));

    // The reply box is absent from this list although the start-up menu shows it.
    expect_only_visible({widgets().header_first, widgets().header_second, widgets().version_label, widgets().mode_label,
                         widgets().settings, widgets().start, widgets().about});
    // Only the conversation case has made a picture; in the other two the pointer is still null.
    if (widgets().picture) {
        EXPECT_FALSE(widgets().picture->isVisible());
    }
    EXPECT_EQ(widgets().start->pos(), QPoint(50, 200));
    EXPECT_EQ(widgets().about->pos(), QPoint(680, 200));
    EXPECT_EQ(widgets().settings->pos(), QPoint(800, 650));
    EXPECT_EQ(widgets().mode_label->pos(), QPoint(460, 120));

    EXPECT_FALSE(widgets().start->isEnabled());
    // The text is fixed and does not follow the option: it says 4 seconds here too, with a
    // lock-out of 300 ms.
    EXPECT_EQ(widgets().start->text(), "DISABLED: WAIT 4 SEC");
    EXPECT_GT(widgets().start->width(), start_size.width());  // the button fits its new text

    // While locked, a click on START does nothing.
    testing::internal::CaptureStdout();
    // Clicked directly rather than through `press_start`, since the point is that a disabled
    // button ignores the click. A handler that ran would have printed its "started:" line.
    widgets().start->click();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The lock ends by a timer, which fires only while events are processed.
    ASSERT_TRUE(pump_until([&] { return widgets().start->isEnabled(); }));
    EXPECT_EQ(widgets().start->text(), "START TAVROAI");
    EXPECT_EQ(widgets().start->size(), start_size);
}

INSTANTIATE_TEST_SUITE_P(FromEveryScreen, BackTest,
                         ::testing::Values(From::conversation, From::settings, From::about),
                         [](const auto& info) {
                             // GoogleTest appends this to the test's name and allows only letters,
                             // digits and underscores in it.
                             switch (info.param) {
                             case From::conversation:
                                 return "Conversation";
                             case From::settings:
                                 return "Settings";
                             default:
                                 return "About";
                             }
                         });

TEST_F(WindowTest, BackIgnoresAFailureToStopPlayback)
{
    press_start();
    stop_playback_fails = true;
    testing::internal::CaptureStderr();
    // STOP with the same failing hook writes a report to stderr; BACK must swallow the failure,
    // stay silent and still reach the menu.
    click(widgets().forward_back);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(widgets().start->isVisible());
    EXPECT_FALSE(state.started);
    EXPECT_TRUE(conversations->wait_idle(5s));
}

TEST(WindowLockOut, TwoBacksReenableStartAfterTheFirstOnesDelay)
{
    // Built by hand instead of with the fixture, whose lock-out of 300 ms is too short to fit a
    // second BACK in with a clear margin.
    app();
    WorkDir work;
    SharedState state;
    MainWindowOptions options;
    options.start_lockout = 1500ms;
    options.stop_playback = [] {};
    // Declared before the conversations and the window, so it is destroyed after them; the factory
    // lambda refers to it.
    ScriptedTurns turns;
    Conversations conversations(state, [&](WorkerView& view) { return turns.make(view); });
    MainWindow window(state, conversations, options);
    window.create_all(QIcon());
    window.window().show();
    StyledButton* start = window.widgets().start;

    window.settings();
    // This is the BACK handler of `MainWindow`. The widget's own `show` is reached through
    // `window()`, as a few lines above.
    window.show();
    // Half the lock-out. The first BACK's timer is then due 750 ms after the second BACK, and the
    // second one's after 1500 ms.
    pump(750ms);
    window.about();
    QElapsedTimer since_second;
    since_second.start();
    window.show();
    // The second BACK must find START still locked and leave it so.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_EQ(start->text(), "DISABLED: WAIT 4 SEC");

    // The second BACK does not push the first one's re-enable back: START
    // comes back about 750 ms after the second BACK, not 1500. 1300 lies
    // between the two; it came at 743 to 748 ms under AddressSanitizer on two
    // cores beside a second build.
    ASSERT_TRUE(pump_until([&] { return start->isEnabled(); }, 5000ms));
    EXPECT_LT(since_second.elapsed(), 1300);
    EXPECT_EQ(start->text(), "START TAVROAI");
    // The second one's re-enable comes later and changes nothing.
    pump(900ms);
    // START came back some 750 ms after the second BACK, and 900 ms more make about 1650. The
    // second timer, due at 1500, has therefore fired by now.
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(start->text(), "START TAVROAI");
}

TEST(WindowLockOut, StartComesBackFourSecondsAfterBackWithin50Ms)
{
    app();
    WorkDir work;
    // A coarse timer moves its 4000 ms by up to 200 ms to share wake-ups,
    // which way depending on the moment it was set: five windows take BACK
    // 100 ms apart, so some moment shows a coarse timer's error.
    struct Menu {
        // The conversations and the window refer to the state and the turns, so these come first
        // and are destroyed last.
        SharedState state;
        ScriptedTurns turns;
        std::unique_ptr<Conversations> conversations;
        std::unique_ptr<MainWindow> window;
        QElapsedTimer since_back;
        // -1 means START has not come back yet. It doubles as the failure value, being far from
        // 4000.
        qint64 back_after_ms = -1;
    };
    // The menus must stay where they are: each factory lambda holds the address of its menu.
    std::array<Menu, 5> menus;
    for (Menu& menu : menus) {
        MainWindowOptions options;
        // The option is left untouched on purpose, as the default itself is under test here.
        ASSERT_EQ(options.start_lockout, 4000ms);
        options.stop_playback = [] {};
        menu.conversations =
            std::make_unique<Conversations>(menu.state, [&menu](WorkerView& view) { return menu.turns.make(view); });
        menu.window = std::make_unique<MainWindow>(menu.state, *menu.conversations, options);
        menu.window->create_all(QIcon());
        menu.window->window().show();
    }
    pump();
    for (Menu& menu : menus) {
        // Started just before BACK, so the measured time includes the handler's own run and can
        // only come out slightly long.
        menu.since_back.start();
        menu.window->show();
        EXPECT_FALSE(menu.window->widgets().start->isEnabled());
        // Spaces the five presses at about 0, 100, 200, 300 and 400 ms. The first lock ends at
        // 4000, long after this loop, so no return is missed.
        pump(100ms);
    }

    QElapsedTimer waited;
    // Counted from the end of the presses, about 500 ms after the first. The last lock, set at
    // about 400, ends some 3900 ms into this wait, so 6000 leaves ample room.
    waited.start();
    auto all_back = [&] {
        return std::all_of(menus.begin(), menus.end(), [](const Menu& menu) { return menu.back_after_ms >= 0; });
    };
    while (!all_back() && waited.elapsed() < 6000) {
        // The loop polls, so a return is noticed a few milliseconds late at worst: up to about 5
        // here and 1 in the sleep, well within the 50 allowed.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (Menu& menu : menus)
            if (menu.back_after_ms < 0 && menu.window->widgets().start->isEnabled())
                menu.back_after_ms = menu.since_back.elapsed();
        QThread::msleep(1);
    }
    for (const Menu& menu : menus) {
        // A window whose START never came back still holds -1 and fails here, so the loop above
        // needs no check of its own for running out of time.
        EXPECT_NEAR(double(menu.back_after_ms), 4000.0, 50.0);
        std::fprintf(stderr, "START came back %lld ms after BACK\n", static_cast<long long>(menu.back_after_ms));
    }
}

// ---------------------------------------------------------------- hover

TEST_F(WindowTest, StartAndAboutLightUpUnderThePointer)
{
    // Both buttons share the same resting and lit backgrounds, so one pair of values serves for
    // the two.
    for (StyledButton* button : {widgets().start, widgets().about}) {
        SCOPED_TRACE(button->text().toStdString());
        enter(button);
        EXPECT_EQ(hex(button->style_of().background), "#6f716f");
        leave(button);
        EXPECT_EQ(hex(button->style_of().background), "#1f1c1c");
    }
}

TEST_F(WindowTest, StopTauntsWhileTheReplyBoxHoldsOnlyWhiteSpace)
{
    press_start();
    // Taken while the button reads "STOP", to compare with the wider taunt and with the size after
    // leaving.
    const QSize stop_size = widgets().stop->size();
    // The second text has blanks, a line break and a tab: the box counts as empty when nothing but
    // white space is in it, not only when its length is zero.
    for (const char* blank : {"", "  \n\t "}) {
        SCOPED_TRACE(testing::PrintToString(blank));
        widgets().reply_box->setPlainText(blank);
        // The text is set before the pointer enters, as the choice between "STOP" and the taunt
        // shows when the hover begins.
        enter(widgets().stop);
        EXPECT_EQ(widgets().stop->text(), "theres nothing to stop yet dumahh");
        EXPECT_GT(widgets().stop->width(), stop_size.width());
        // A click leaves the taunt in place; only leaving ends it.
        click(widgets().stop);
        EXPECT_EQ(widgets().stop->text(), "theres nothing to stop yet dumahh");
        leave(widgets().stop);
        EXPECT_EQ(widgets().stop->text(), "STOP");
        EXPECT_EQ(widgets().stop->size(), stop_size);
    }

    widgets().reply_box->setPlainText("TavroAI: hello");
    // One reply in the box is enough to keep the plain text, both on entering and on leaving.
    enter(widgets().stop);
    EXPECT_EQ(widgets().stop->text(), "STOP");
    leave(widgets().stop);
    EXPECT_EQ(widgets().stop->text(), "STOP");
}

// ---------------------------------------------------------------- the worker's road

TEST_F(WindowTest, ASpokenSwitchChangesTheModeLabelThroughTheUiThread)
{
    const Personality* zesty = find_personality("zesty");
    ASSERT_NE(zesty, nullptr);
    // Queued before START, so the worker finds the phrase the first time it listens.
    turns.say("change your personality to zesty");
    press_start();
    // `fromUtf8` gets only a pointer here and reads up to a zero byte, so the label's text has to
    // be zero-terminated.
    ASSERT_TRUE(pump_until([&] { return widgets().mode_label->text() == QString::fromUtf8(zesty->label.data()); }));
    EXPECT_EQ(hex(widgets().mode_label->style_of().foreground), std::string(zesty->colour));
    EXPECT_EQ(widgets().mode_label->size(), widgets().mode_label->sizeHint());  // resized to the new text
    // Compared by address: `find_personality` and the worker must arrive at the same object, not
    // at an equal copy.
    EXPECT_EQ(state.chosen.load(), zesty);
}

TEST_F(WindowTest, SetModeLabelWaitsForTheUiThread)
{
    const Personality* meanie = find_personality("meanie");
    std::atomic<bool> returned{false};
    // A thread of the test's own plays the worker, so the call can be tried without a whole
    // conversation around it.
    std::thread worker([&] {
        window->set_mode_label_and_wait(*meanie);
        // By the time it returns, the label shows it.
        EXPECT_EQ(widgets().mode_label->text().toStdString(), std::string(meanie->label));
        returned = true;
    });
    // Pumping comes before `join`. The worker is blocked until the UI thread runs its call, so
    // joining first would leave each waiting for the other.
    ASSERT_TRUE(pump_until([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(hex(widgets().mode_label->palette().color(QPalette::WindowText)), std::string(meanie->colour));
}

TEST_F(WindowTest, SetModeLabelAndWaitOnTheUiThreadChangesTheLabelAtOnce)
{
    // Queued to itself and waited for, it would never run.
    const Personality* zesty = find_personality("zesty");
    window->set_mode_label_and_wait(*zesty);
    // Read without a pump in between: the change must be complete when the call returns.
    EXPECT_EQ(widgets().mode_label->text().toStdString(), std::string(zesty->label));
}

TEST(WindowLifetime, AReplyQueuedForAWindowThatIsGoneBeforeTheLoopRunsItIsDropped)
{
    app();
    WorkDir work;
    SharedState state;
    ScriptedTurns turns;
    Conversations conversations(state, [&](WorkerView& view) { return turns.make(view); });
    // Held by pointer so that the window can be destroyed in the middle of the test, ahead of the
    // conversations it refers to.
    auto window = std::make_unique<MainWindow>(state, conversations);
    window->create_all(QIcon());
    std::thread worker([&] { window->post_show_text("TavroAI: too late"); });
    // After the join the call has certainly been posted, and since no events are processed before
    // the reset, it is still queued when the window goes.
    worker.join();
    window.reset();
    // Run for the window that is gone, the call would type into a freed reply box.
    pump();
    // There is no window left to inspect. The test passes by getting here without a crash or a
    // sanitizer report.
    SUCCEED();
}

TEST_F(WindowTest, AStartAfterBackShowsThePreviousReplyUntilANewOne)
{
    turns.say("what is the weather");
    press_start();
    // Waiting for the whole text makes sure the reply is complete before BACK, so that nothing is
    // still being added when it is compared later.
    ASSERT_TRUE(pump_until([&] { return widgets().reply_box->toPlainText() == "TavroAI: hi there"; }));
    click(widgets().forward_back);
    ASSERT_TRUE(pump_until([&] { return widgets().start->isEnabled(); }));
    EXPECT_FALSE(widgets().reply_box->isVisible());

    press_start();
    EXPECT_TRUE(widgets().reply_box->isVisible());
    EXPECT_EQ(widgets().reply_box->geometry(), QRect(0, 230, 1000, 300));
    // START moves the box but does not clear it; the text remains until the next reply replaces
    // it.
    EXPECT_EQ(widgets().reply_box->toPlainText(), "TavroAI: hi there");

    // Set before `say`, because the worker may ask for its reply as soon as it has the phrase.
    turns.reply = "a new reply";
    turns.say("and tomorrow");
    ASSERT_TRUE(pump_until([&] { return widgets().reply_box->toPlainText() == "TavroAI: a new reply"; }));
}

// ---------------------------------------------------------------- settings and about screens

TEST_F(WindowTest, SettingsScreenPlacesItsWidgets)
{
    click(widgets().settings);
    // The mode label is missing from this list: the settings screen hides it, while the about
    // screen keeps it.
    std::set<QWidget*> shown = {widgets().header_first, widgets().header_second,   widgets().version_label,
                                widgets().reply_box,    widgets().colours_heading, widgets().fonts_heading,
                                widgets().typing_hint,  widgets().speed_entry,     widgets().forward_back,
                                widgets().microphone_label, widgets().microphone_choice, widgets().speaker_label,
                                widgets().speaker_choice};
    shown.insert(widgets().colour_buttons.begin(), widgets().colour_buttons.end());
    shown.insert(widgets().font_buttons.begin(), widgets().font_buttons.end());
    expect_only_visible(shown);
    EXPECT_EQ(widgets().colours_heading->pos(), QPoint(30, 120));
    EXPECT_EQ(widgets().fonts_heading->pos(), QPoint(500, 120));
    EXPECT_EQ(widgets().typing_hint->pos(), QPoint(30, 600));
    EXPECT_EQ(widgets().speed_entry->pos(), QPoint(30, 650));
    EXPECT_EQ(widgets().forward_back->pos(), QPoint(800, 650));
    // Places run down the left column first and then down the right one, so indexes 0 to 2 are on
    // the left and 3 to 5 on the right.
    const QPoint colour_places[] = {QPoint(30, 200),  QPoint(30, 330),  QPoint(30, 470),
                                    QPoint(230, 200), QPoint(230, 330), QPoint(230, 470)};
    // The right column is not straight: its first button is at x = 730, the other two at 750.
    const QPoint font_places[] = {QPoint(530, 200), QPoint(530, 330), QPoint(530, 470),
                                  QPoint(730, 200), QPoint(750, 330), QPoint(750, 470)};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(widgets().colour_buttons[i]->pos(), colour_places[i]) << i;
        EXPECT_EQ(widgets().font_buttons[i]->pos(), font_places[i]) << i;
    }
    // The empty reply box of the start-up menu stays beneath the buttons.
    EXPECT_EQ(widgets().reply_box->geometry(), QRect(0, 250, 1000, 300));
    // (40, 340) lies in the reply box, which spans y from 250 to 549, and also in colour button 1,
    // placed at (30, 330). The button must win or it could not be clicked.
    EXPECT_EQ(window->window().childAt(QPoint(40, 340)), widgets().colour_buttons[1]);
}

TEST_F(WindowTest, AboutScreenPlacesTheBoxAboveTheEmptyReplyBox)
{
    click(widgets().about);
    expect_only_visible({widgets().header_first, widgets().header_second, widgets().version_label, widgets().mode_label,
                         widgets().reply_box, widgets().about_box, widgets().backward_back});
    EXPECT_EQ(widgets().mode_label->pos(), QPoint(460, 120));
    EXPECT_EQ(widgets().backward_back->pos(), QPoint(50, 600));
    EXPECT_EQ(widgets().about_box->pos(), QPoint(0, 200));
    // The box is placed without a size of its own, so it takes the one it asks for.
    EXPECT_EQ(widgets().about_box->size(), widgets().about_box->sizeHint());
    // This point is inside the reply box as well, so the answer shows which of the two lies on
    // top.
    QWidget* top = window->window().childAt(QPoint(500, 300));
    // A `QTextEdit` shows its text in a viewport widget inside it, so `childAt` may give that
    // inner widget instead of the box.
    EXPECT_TRUE(widgets().about_box->isAncestorOf(top) || top == widgets().about_box);
    // Backward BACK, made later, lies above the about box.
    EXPECT_EQ(window->window().childAt(QPoint(100, 640)), widgets().backward_back);
}

// ---------------------------------------------------------------- guard

TEST_F(WindowTest, AThrowingHandlerIsReportedAndTheLoopGoesOn)
{
    press_start();
    stop_playback_fails = true;
    testing::internal::CaptureStderr();
    // The hook throws inside this click. Reaching the next line shows that the exception was
    // caught on the way and did not pass through Qt's own code.
    click(widgets().stop);
    const std::string report = testing::internal::GetCapturedStderr();
    // The report has to name the handler as well as carry the exception's message, so that a
    // reader can tell which button failed.
    EXPECT_NE(report.find("STOP"), std::string::npos) << report;
    EXPECT_NE(report.find("the speaker is on fire"), std::string::npos) << report;
    EXPECT_GE(std::count(report.begin(), report.end(), '\n'), 2) << report;

    // The window still answers: a posted reply is typed and BACK works.
    window->post_show_text("TavroAI: still here");
    // The posted text needs the event loop to reach the box, so its arrival shows that the loop
    // survived the exception.
    EXPECT_TRUE(pump_until([&] { return widgets().reply_box->toPlainText() == "TavroAI: still here"; }));
    stop_playback_fails = false;
    click(widgets().forward_back);
    EXPECT_TRUE(widgets().start->isVisible());
}

}  // namespace
