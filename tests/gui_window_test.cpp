// The main window on Qt's offscreen platform: the menu screen at start-up,
// START, STOP and BACK with conversation workers whose services are doubles,
// the START lock-out, the hover handlers, the worker's road to the mode label
// and the reply box, and the guard around every handler.
#include "engine/threads.h"
#include "tests/gui_window_fixture.h"

#include <array>

namespace {


// ---------------------------------------------------------------- start-up

TEST_F(WindowTest, MenuScreenAtStartUp)
{
    QWidget& win = window->window();
    EXPECT_EQ(win.windowTitle(), "tavroAI");
    EXPECT_EQ(win.size(), QSize(1000, 800));
    EXPECT_EQ(hex(win.palette().color(QPalette::Window)), "#000000");
    EXPECT_FALSE(win.windowIcon().isNull());

    expect_only_visible({w().header_first, w().header_second, w().version_label, w().mode_label, w().reply_box,
                         w().settings, w().start, w().about});
    EXPECT_EQ(w().picture, nullptr);

    struct Placed {
        QWidget* widget;
        QPoint pos;
    };
    for (const Placed& p : {Placed{w().header_first, at(320, 0)}, Placed{w().header_second, at(550, 0)},
                            Placed{w().version_label, at(680, 80)}, Placed{w().mode_label, at(460, 120)},
                            Placed{w().settings, at(800, 650)}, Placed{w().start, at(50, 200)},
                            Placed{w().about, at(680, 200)}})
        EXPECT_EQ(p.widget->pos(), p.pos) << p.widget->property("text").toString().toStdString();
    EXPECT_EQ(w().reply_box->geometry(), QRect(0, 250, 1000, 300));
    EXPECT_TRUE(w().reply_box->toPlainText().isEmpty());
}

TEST_F(WindowTest, LabelsShowTheirTextsInTheirColours)
{
    struct LabelCase {
        StyledLabel* label;
        const char* text;
        const char* fg;
    };
    for (const LabelCase& c : {LabelCase{w().header_first, "Tavro", "#005eff"},
                               LabelCase{w().header_second, "AI", "#1eff00"},
                               LabelCase{w().mode_label, "NORMAL", "#ffffff"},
                               LabelCase{w().version_label, "V1.1", "#ffffff"},
                               LabelCase{w().colours_heading, "Colors:", "#11ff00"},
                               LabelCase{w().fonts_heading, "Fonts:", "#11ff00"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.label->text(), c.text);
        EXPECT_EQ(hex(c.label->style_of().foreground), c.fg);
        EXPECT_EQ(hex(c.label->palette().color(QPalette::WindowText)), c.fg);
        EXPECT_EQ(hex(c.label->palette().color(QPalette::Window)), "#000000");
    }
    EXPECT_EQ(w().disclaimer->text(),
              QString::fromUtf8("TavroAI can make mistakes and might take a while to respond, be patient\xF0\x9F\x98\xA1!"));
}

TEST_F(WindowTest, ButtonsHaveTheirTextsColoursBordersAndBands)
{
    struct ButtonCase {
        StyledButton* button;
        const char* text;
        const char* fg;
        const char* bg;
        int border_px;
        int band_px;
    };
    for (const ButtonCase& c : {
             ButtonCase{w().forward_back, ">>BACK", "#ffffff", "#000000", 10, 10},
             ButtonCase{w().backward_back, "<<BACK", "#ffffff", "#000000", 10, 10},
             ButtonCase{w().stop, "STOP", "#ff0000", "#554e4e", 10, 10},
             ButtonCase{w().settings, "SETTINGS", "#ffe8e8", "#5a5454", 10, 20},
             ButtonCase{w().start, "START TAVROAI", "#11ff00", "#1f1c1c", 20, 10},
             ButtonCase{w().about, "ABOUT TAVROAI", "#f6ff00", "#1f1c1c", 20, 10},
             ButtonCase{w().colour_buttons[1], "Blue", "#0004ff", "#000000", 5, 10},
             ButtonCase{w().colour_buttons[4], "Purple", "#8000ff", "#000000", 5, 10},
             ButtonCase{w().font_buttons[3], "Consolas", "#ffffff", "#000000", 5, 10},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.button->text(), c.text);
        EXPECT_EQ(hex(c.button->style_of().foreground), c.fg);
        EXPECT_EQ(hex(c.button->style_of().background), c.bg);
        EXPECT_EQ(c.button->style_of().border_px, c.border_px);
        EXPECT_EQ(c.button->style_of().band_px, c.band_px);
    }
}

TEST_F(WindowTest, NaturalSizesCountTextBorderAndBand)
{
    // START: its text plus, on each side, 20 of border, 10 of band and the padding.
    const QFontMetrics fm(w().start->style_of().font);
    const QSize start = w().start->size();
    EXPECT_GE(start.width(), fm.horizontalAdvance("START TAVROAI") + 2 * 30);
    EXPECT_GE(start.height(), fm.height() + 2 * 30);
    EXPECT_LE(start.width(), fm.horizontalAdvance("START TAVROAI") + 2 * 30 + 8);

    // The entry is 20 characters wide, inside 10 of border and 3 of band.
    const QFontMetrics entry_fm(w().speed_entry->style_of().font);
    EXPECT_GE(w().speed_entry->sizeHint().width(), 20 * entry_fm.horizontalAdvance('0') + 2 * 13);

    // The about box, placed without a size: 80 columns by 24 lines of its font.
    const QFontMetrics about_fm(w().about_box->style_of().font);
    EXPECT_GE(w().about_box->sizeHint().width(), 80 * about_fm.horizontalAdvance('0'));
    EXPECT_GE(w().about_box->sizeHint().height(), 24 * about_fm.lineSpacing());

    // Every text is whole on the menu screen: nothing placed runs off the window.
    for (QWidget* x : {static_cast<QWidget*>(w().start), static_cast<QWidget*>(w().about),
                       static_cast<QWidget*>(w().settings), static_cast<QWidget*>(w().version_label)})
        EXPECT_LE(x->geometry().right(), 999) << x->property("text").toString().toStdString();
}

TEST_F(WindowTest, LaterWidgetsLieAboveEarlierOnes)
{
    // Creation order is the table's order, and stacking follows it.
    const QObjectList children = window->window().children();
    qsizetype previous = -1;
    for (QWidget* x : all_widgets()) {
        const qsizetype index = children.indexOf(x);
        ASSERT_GT(index, previous) << x->property("text").toString().toStdString();
        previous = index;
    }
    // "AI" overlaps the end of the first header part and lies above it.
    const QPoint in_both(552, 60);
    ASSERT_TRUE(w().header_first->geometry().contains(in_both));
    EXPECT_EQ(window->window().childAt(in_both), w().header_second);
}

TEST_F(WindowTest, TheTextBoxesWrapStayEditableAndHoldPlainText)
{
    for (StyledTextBox* box : {w().reply_box, w().about_box}) {
        EXPECT_FALSE(box->isReadOnly());
        EXPECT_FALSE(box->acceptRichText());
        EXPECT_EQ(box->wordWrapMode(), QTextOption::WordWrap);
        EXPECT_EQ(box->lineWrapMode(), QTextEdit::WidgetWidth);
    }
    EXPECT_EQ(hex(w().reply_box->palette().color(QPalette::Text)), "#11ff00");
    EXPECT_EQ(hex(w().about_box->palette().color(QPalette::Text)), "#fff200");
}

// ---------------------------------------------------------------- START, STOP

TEST_F(WindowTest, StartOpensTheConversationScreen)
{
    EXPECT_EQ(press_start(), "started: False thread alive: None\n");
    EXPECT_TRUE(state.started);
    EXPECT_FALSE(state.speaking);
    EXPECT_EQ(conversations->last_worker_alive(), "True");

    expect_only_visible({w().header_first, w().header_second, w().version_label, w().mode_label, w().reply_box,
                         w().forward_back, w().stop, w().disclaimer});
    EXPECT_EQ(w().mode_label->pos(), at(460, 120));
    EXPECT_EQ(w().reply_box->geometry(), QRect(0, 230, 1000, 300));
    EXPECT_EQ(w().forward_back->pos(), at(800, 650));
    EXPECT_EQ(w().stop->pos(), at(14, 67));
    EXPECT_EQ(w().disclaimer->pos(), at(200, 600));

    ASSERT_NE(w().picture, nullptr);
    EXPECT_TRUE(w().picture->isVisible());
    EXPECT_EQ(w().picture->pos(), at(8, 600));
    EXPECT_EQ(w().picture->pixmap().size(), QSize(150, 150));
    EXPECT_EQ(hex(w().picture->palette().color(QPalette::Window)), "#000000");
    // Made after every other widget, it lies above them all.
    EXPECT_EQ(window->window().children().last(), w().picture);
}

TEST_F(WindowTest, StartWhileStartedOnlyPrints)
{
    press_start();
    StyledLabel* picture = w().picture;
    EXPECT_EQ(press_start(), "started: True thread alive: True\n");
    EXPECT_EQ(w().picture, picture);
    EXPECT_EQ(turns.conversations_made, 1);
    EXPECT_TRUE(state.started);
}

TEST_F(WindowTest, StopEndsTheConversationAndKeepsTheScreen)
{
    press_start();
    click(w().stop);
    EXPECT_FALSE(state.started);
    EXPECT_EQ(stop_playback_calls, 1);
    EXPECT_TRUE(conversations->wait_idle(5s));
    EXPECT_EQ(conversations->last_worker_alive(), "False");
    expect_only_visible({w().header_first, w().header_second, w().version_label, w().mode_label, w().reply_box,
                         w().forward_back, w().stop, w().disclaimer});
    EXPECT_TRUE(w().picture->isVisible());

    // START is hidden now, but the handler itself reports the ended worker.
    EXPECT_EQ(press_start(), "started: False thread alive: False\n");
    EXPECT_EQ(turns.conversations_made, 2);
}

TEST_F(WindowTest, AStartWhoseThreadTheSystemRefusesKeepsTheMenuAndStartWorksAgain)
{
    refuse_thread_starts(1);
    EXPECT_EQ(press_start(), "started: False thread alive: None\n");
    EXPECT_FALSE(state.started);
    EXPECT_TRUE(w().start->isVisible());
    EXPECT_FALSE(w().stop->isVisible());
    EXPECT_TRUE(conversations->wait_idle(0ms));

    EXPECT_EQ(press_start(), "started: False thread alive: False\n");
    EXPECT_TRUE(state.started);
    EXPECT_TRUE(w().stop->isVisible());
    EXPECT_EQ(conversations->last_worker_alive(), "True");
}

TEST_F(WindowTest, StartWithoutThePictureStillPlacesStopAndBack)
{
    fs::remove(work.path() / "TavroAI.jpg");
    testing::internal::CaptureStderr();
    press_start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TavroAI.jpg"), std::string::npos) << err;
    EXPECT_EQ(w().picture, nullptr);
    EXPECT_TRUE(w().stop->isVisible());
    EXPECT_TRUE(w().forward_back->isVisible());
    EXPECT_TRUE(w().disclaimer->isVisible());
    click(w().forward_back);
    EXPECT_TRUE(w().start->isVisible());
}

TEST_F(WindowTest, EachStartMakesThePictureAnew)
{
    press_start();
    click(w().forward_back);
    ASSERT_TRUE(pump_until([&] { return w().start->isEnabled(); }));
    // A different picture in the working directory shows at the next START.
    QImage red(40, 20, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString((work.path() / "TavroAI.jpg").string()), "JPG"));
    press_start();
    ASSERT_NE(w().picture, nullptr);
    const QImage shown = w().picture->pixmap().toImage();
    EXPECT_EQ(shown.size(), QSize(150, 150));
    EXPECT_GT(qRed(shown.pixel(75, 75)), 200);
    EXPECT_LT(qGreen(shown.pixel(75, 75)), 60);
}

// ---------------------------------------------------------------- BACK

enum class From { conversation, settings, about };

class BackTest : public WindowTest, public ::testing::WithParamInterface<From> {};

TEST_P(BackTest, ReturnsToTheMenuAndLocksStart)
{
    const QSize start_size = w().start->size();
    switch (GetParam()) {
    case From::conversation:
        press_start();
        click(w().forward_back);
        break;
    case From::settings:
        click(w().settings);
        click(w().forward_back);
        break;
    case From::about:
        click(w().about);
        click(w().backward_back);
        break;
    }
    EXPECT_TRUE(state.speaking);
    EXPECT_FALSE(state.started);
    EXPECT_GE(stop_playback_calls, 1);
    EXPECT_TRUE(conversations->wait_idle(5s));

    expect_only_visible({w().header_first, w().header_second, w().version_label, w().mode_label, w().settings,
                         w().start, w().about});
    if (w().picture) {
        EXPECT_FALSE(w().picture->isVisible());
    }
    EXPECT_EQ(w().start->pos(), at(50, 200));
    EXPECT_EQ(w().about->pos(), at(680, 200));
    EXPECT_EQ(w().settings->pos(), at(800, 650));
    EXPECT_EQ(w().mode_label->pos(), at(460, 120));

    EXPECT_FALSE(w().start->isEnabled());
    EXPECT_EQ(w().start->text(), "DISABLED: WAIT 4 SEC");
    EXPECT_GT(w().start->width(), start_size.width());  // the button fits its new text

    // While locked, a click on START does nothing.
    testing::internal::CaptureStdout();
    w().start->click();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ASSERT_TRUE(pump_until([&] { return w().start->isEnabled(); }));
    EXPECT_EQ(w().start->text(), "START TAVROAI");
    EXPECT_EQ(w().start->size(), start_size);
}

INSTANTIATE_TEST_SUITE_P(FromEveryScreen, BackTest,
                         ::testing::Values(From::conversation, From::settings, From::about),
                         [](const auto& info) {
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
    click(w().forward_back);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(w().start->isVisible());
    EXPECT_FALSE(state.started);
    EXPECT_TRUE(conversations->wait_idle(5s));
}

TEST(WindowLockOut, TwoBacksReenableStartAfterTheFirstOnesDelay)
{
    app();
    WorkDir work;
    SharedState state;
    MainWindowOptions options;
    options.start_lockout = 1500ms;
    options.stop_playback = [] {};
    ScriptedTurns turns;
    Conversations conversations(state, [&](WorkerView& view) { return turns.make(view); });
    MainWindow window(state, conversations, options);
    window.create_all(QIcon());
    window.window().show();
    const auto& w = window.widgets();

    window.settings();
    window.show();
    pump(750ms);
    window.about();
    QElapsedTimer since_second;
    since_second.start();
    window.show();
    EXPECT_FALSE(w.start->isEnabled());
    EXPECT_EQ(w.start->text(), "DISABLED: WAIT 4 SEC");

    // The second BACK does not push the first one's re-enable back: START
    // comes back about 750 ms after the second BACK, not 1500.
    ASSERT_TRUE(pump_until([&] { return w.start->isEnabled(); }, 5000ms));
    EXPECT_LT(since_second.elapsed(), 1300);
    EXPECT_EQ(w.start->text(), "START TAVROAI");
    // The second one's re-enable comes later and changes nothing.
    pump(900ms);
    EXPECT_TRUE(w.start->isEnabled());
    EXPECT_EQ(w.start->text(), "START TAVROAI");
}

TEST(WindowLockOut, StartComesBackFourSecondsAfterBackWithin50Ms)
{
    app();
    WorkDir work;
    // A coarse timer moves its 4000 ms by up to 200 ms to share wake-ups,
    // which way depending on the moment it was set: five windows take BACK
    // 100 ms apart, so some moment shows a coarse timer's error.
    struct Menu {
        SharedState state;
        ScriptedTurns turns;
        std::unique_ptr<Conversations> conversations;
        std::unique_ptr<MainWindow> window;
        QElapsedTimer since_back;
        qint64 back_after_ms = -1;
    };
    std::array<Menu, 5> menus;
    for (Menu& m : menus) {
        MainWindowOptions options;
        ASSERT_EQ(options.start_lockout, 4000ms);
        options.stop_playback = [] {};
        m.conversations =
            std::make_unique<Conversations>(m.state, [&m](WorkerView& view) { return m.turns.make(view); });
        m.window = std::make_unique<MainWindow>(m.state, *m.conversations, options);
        m.window->create_all(QIcon());
        m.window->window().show();
    }
    pump();
    for (Menu& m : menus) {
        m.since_back.start();
        m.window->show();
        EXPECT_FALSE(m.window->widgets().start->isEnabled());
        pump(100ms);
    }

    QElapsedTimer waited;
    waited.start();
    auto all_back = [&] {
        return std::all_of(menus.begin(), menus.end(), [](const Menu& m) { return m.back_after_ms >= 0; });
    };
    while (!all_back() && waited.elapsed() < 6000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (Menu& m : menus)
            if (m.back_after_ms < 0 && m.window->widgets().start->isEnabled())
                m.back_after_ms = m.since_back.elapsed();
        QThread::msleep(1);
    }
    for (const Menu& m : menus) {
        EXPECT_NEAR(double(m.back_after_ms), 4000.0, 50.0);
        std::fprintf(stderr, "START came back %lld ms after BACK\n", static_cast<long long>(m.back_after_ms));
    }
}

// ---------------------------------------------------------------- hover

TEST_F(WindowTest, StartAndAboutLightUpUnderThePointer)
{
    for (StyledButton* b : {w().start, w().about}) {
        SCOPED_TRACE(b->text().toStdString());
        enter(b);
        EXPECT_EQ(hex(b->style_of().background), "#6f716f");
        leave(b);
        EXPECT_EQ(hex(b->style_of().background), "#1f1c1c");
    }
}

TEST_F(WindowTest, StopTauntsWhileTheReplyBoxHoldsOnlyWhiteSpace)
{
    press_start();
    const QSize stop_size = w().stop->size();
    for (const char* blank : {"", "  \n\t "}) {
        SCOPED_TRACE(testing::PrintToString(blank));
        w().reply_box->setPlainText(blank);
        enter(w().stop);
        EXPECT_EQ(w().stop->text(), "theres nothing to stop yet dumahh");
        EXPECT_GT(w().stop->width(), stop_size.width());
        // A click leaves the taunt in place; only leaving ends it.
        click(w().stop);
        EXPECT_EQ(w().stop->text(), "theres nothing to stop yet dumahh");
        leave(w().stop);
        EXPECT_EQ(w().stop->text(), "STOP");
        EXPECT_EQ(w().stop->size(), stop_size);
    }

    w().reply_box->setPlainText("TavroAI: hello");
    enter(w().stop);
    EXPECT_EQ(w().stop->text(), "STOP");
    leave(w().stop);
    EXPECT_EQ(w().stop->text(), "STOP");
}

// ---------------------------------------------------------------- the worker's road

TEST_F(WindowTest, ASpokenSwitchChangesTheModeLabelThroughTheUiThread)
{
    const Personality* zesty = find_personality("zesty");
    ASSERT_NE(zesty, nullptr);
    turns.say("change your personality to zesty");
    press_start();
    ASSERT_TRUE(pump_until([&] { return w().mode_label->text() == QString::fromUtf8(zesty->label.data()); }));
    EXPECT_EQ(hex(w().mode_label->style_of().foreground), std::string(zesty->colour));
    EXPECT_EQ(w().mode_label->size(), w().mode_label->sizeHint());  // resized to the new text
    EXPECT_EQ(state.chosen.load(), zesty);
}

TEST_F(WindowTest, SetModeLabelWaitsForTheUiThread)
{
    const Personality* meanie = find_personality("meanie");
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        window->set_mode_label_and_wait(*meanie);
        // By the time it returns, the label shows it.
        EXPECT_EQ(w().mode_label->text().toStdString(), std::string(meanie->label));
        returned = true;
    });
    ASSERT_TRUE(pump_until([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(hex(w().mode_label->palette().color(QPalette::WindowText)), std::string(meanie->colour));
}

TEST_F(WindowTest, SetModeLabelAndWaitOnTheUiThreadChangesTheLabelAtOnce)
{
    // Queued to itself and waited for, it would never run.
    const Personality* zesty = find_personality("zesty");
    window->set_mode_label_and_wait(*zesty);
    EXPECT_EQ(w().mode_label->text().toStdString(), std::string(zesty->label));
}

TEST(WindowLifetime, AReplyQueuedForAWindowThatIsGoneBeforeTheLoopRunsItIsDropped)
{
    app();
    WorkDir work;
    SharedState state;
    ScriptedTurns turns;
    Conversations conversations(state, [&](WorkerView& view) { return turns.make(view); });
    auto window = std::make_unique<MainWindow>(state, conversations);
    window->create_all(QIcon());
    std::thread worker([&] { window->post_show_text("TavroAI: too late"); });
    worker.join();
    window.reset();
    // Run for the window that is gone, the call would type into a freed reply box.
    pump();
    SUCCEED();
}

TEST_F(WindowTest, AStartAfterBackShowsThePreviousReplyUntilANewOne)
{
    turns.say("what is the weather");
    press_start();
    ASSERT_TRUE(pump_until([&] { return w().reply_box->toPlainText() == "TavroAI: hi there"; }));
    click(w().forward_back);
    ASSERT_TRUE(pump_until([&] { return w().start->isEnabled(); }));
    EXPECT_FALSE(w().reply_box->isVisible());

    press_start();
    EXPECT_TRUE(w().reply_box->isVisible());
    EXPECT_EQ(w().reply_box->geometry(), QRect(0, 230, 1000, 300));
    EXPECT_EQ(w().reply_box->toPlainText(), "TavroAI: hi there");

    turns.reply = "a new reply";
    turns.say("and tomorrow");
    ASSERT_TRUE(pump_until([&] { return w().reply_box->toPlainText() == "TavroAI: a new reply"; }));
}

// ---------------------------------------------------------------- settings and about screens

TEST_F(WindowTest, SettingsScreenPlacesItsWidgets)
{
    click(w().settings);
    std::set<QWidget*> shown = {w().header_first, w().header_second,  w().version_label, w().reply_box,
                                w().colours_heading, w().fonts_heading, w().typing_hint,  w().speed_entry,
                                w().forward_back};
    shown.insert(w().colour_buttons.begin(), w().colour_buttons.end());
    shown.insert(w().font_buttons.begin(), w().font_buttons.end());
    expect_only_visible(shown);
    EXPECT_EQ(w().colours_heading->pos(), at(30, 120));
    EXPECT_EQ(w().fonts_heading->pos(), at(500, 120));
    EXPECT_EQ(w().typing_hint->pos(), at(30, 600));
    EXPECT_EQ(w().speed_entry->pos(), at(30, 650));
    EXPECT_EQ(w().forward_back->pos(), at(800, 650));
    const QPoint colour_places[] = {at(30, 200), at(30, 330), at(30, 470), at(230, 200), at(230, 330), at(230, 470)};
    const QPoint font_places[] = {at(530, 200), at(530, 330), at(530, 470), at(730, 200), at(750, 330), at(750, 470)};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(w().colour_buttons[i]->pos(), colour_places[i]) << i;
        EXPECT_EQ(w().font_buttons[i]->pos(), font_places[i]) << i;
    }
    // The empty reply box of the start-up menu stays beneath the buttons.
    EXPECT_EQ(w().reply_box->geometry(), QRect(0, 250, 1000, 300));
    EXPECT_EQ(window->window().childAt(at(40, 340)), w().colour_buttons[1]);
}

TEST_F(WindowTest, AboutScreenPlacesTheBoxAboveTheEmptyReplyBox)
{
    click(w().about);
    expect_only_visible({w().header_first, w().header_second, w().version_label, w().mode_label, w().reply_box,
                         w().about_box, w().backward_back});
    EXPECT_EQ(w().mode_label->pos(), at(460, 120));
    EXPECT_EQ(w().backward_back->pos(), at(50, 600));
    EXPECT_EQ(w().about_box->pos(), at(0, 200));
    EXPECT_EQ(w().about_box->size(), w().about_box->sizeHint());
    QWidget* top = window->window().childAt(at(500, 300));
    EXPECT_TRUE(w().about_box->isAncestorOf(top) || top == w().about_box);
    // Backward BACK, made later, lies above the about box.
    EXPECT_EQ(window->window().childAt(at(100, 640)), w().backward_back);
}

// ---------------------------------------------------------------- guard

TEST_F(WindowTest, AThrowingHandlerIsReportedAndTheLoopGoesOn)
{
    press_start();
    stop_playback_fails = true;
    testing::internal::CaptureStderr();
    click(w().stop);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("STOP"), std::string::npos) << report;
    EXPECT_NE(report.find("the speaker is on fire"), std::string::npos) << report;
    EXPECT_GE(std::count(report.begin(), report.end(), '\n'), 2) << report;

    // The window still answers: a posted reply is typed and BACK works.
    window->post_show_text("TavroAI: still here");
    EXPECT_TRUE(pump_until([&] { return w().reply_box->toPlainText() == "TavroAI: still here"; }));
    stop_playback_fails = false;
    click(w().forward_back);
    EXPECT_TRUE(w().start->isVisible());
}

}  // namespace
