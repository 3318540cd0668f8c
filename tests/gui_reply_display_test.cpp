// The typewriter reply display on Qt's offscreen platform.
#include "ui/reply_display.h"

#include "tests/gui_app.h"
#include "tests/typewriter_wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Constructed before the widgets that need the application.
struct WithApp {
    WithApp() { app(); }
};

struct Typewriter : ::testing::Test, WithApp {
    Typewriter() { box.resize(1000, 300); }

    bool wait_done(int timeout_ms = 5000) { return wait_until_typed(display, timeout_ms); }

    int speed_ms = 1;
    QTextEdit box;
    ReplyDisplay display{box, speed_ms};
};

}  // namespace

TEST_F(Typewriter, TypesTheFirstCharacterAtOnceAndTheRestInOrder)
{
    QStringList seen;
    QObject::connect(box.document(), &QTextDocument::contentsChanged, [&] { seen.push_back(box.toPlainText()); });
    box.setPlainText("an earlier reply");
    box.setReadOnly(true);
    seen.clear();

    display.show_text("TavroAI: hi");
    EXPECT_EQ(box.toPlainText(), "T");
    EXPECT_FALSE(box.isReadOnly());
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(box.toPlainText(), "TavroAI: hi");
    // Every intermediate state is a prefix, growing one character at a time.
    QStringList typed;
    for (const QString& state : seen)
        if (!state.isEmpty() && (typed.isEmpty() || typed.back() != state))
            typed.push_back(state);
    ASSERT_EQ(typed.size(), 11);
    for (int i = 0; i < typed.size(); ++i)
        EXPECT_EQ(typed[i], QString("TavroAI: hi").left(i + 1));
}

TEST_F(Typewriter, ANewReplyCancelsTheRunInProgress)
{
    speed_ms = 20;
    display.show_text("TavroAI: the first reply is long enough to be interrupted");
    QTest::qWait(60);
    display.show_text("TavroAI: second");
    ASSERT_TRUE(wait_done());
    QTest::qWait(100);  // a step left over from the first run would show up here
    EXPECT_EQ(box.toPlainText(), "TavroAI: second");
}

TEST_F(Typewriter, CharactersOutsideTheBasicPlaneAreOneStepEach)
{
    QStringList seen;
    QObject::connect(box.document(), &QTextDocument::contentsChanged, [&] { seen.push_back(box.toPlainText()); });
    display.show_text("a\xf0\x9f\x98\x80" "b\xe2\x98\x95\xf0\x9f\x8e\x89");
    ASSERT_TRUE(wait_done());
    QStringList typed;
    for (const QString& state : seen)
        if (!state.isEmpty() && (typed.isEmpty() || typed.back() != state))
            typed.push_back(state);
    const QStringList expected = {"a", "a\U0001F600", "a\U0001F600b", "a\U0001F600b\u2615",
                                  "a\U0001F600b\u2615\U0001F389"};
    EXPECT_EQ(typed, expected);
}

TEST_F(Typewriter, DelayIsReadAtEachStep)
{
    speed_ms = 300;
    QElapsedTimer clock;
    QList<qint64> inserted_at;
    QObject::connect(box.document(), &QTextDocument::contentsChanged, [&] {
        if (!box.toPlainText().isEmpty())
            inserted_at.push_back(clock.elapsed());
    });
    clock.start();
    display.show_text("abcd");
    speed_ms = 0;  // the step already scheduled keeps its 300 ms; the later ones do not wait
    ASSERT_TRUE(wait_done());
    ASSERT_EQ(inserted_at.size(), 4);
    EXPECT_GE(inserted_at[1] - inserted_at[0], 250);
    EXPECT_LT(inserted_at[3] - inserted_at[1], 250);
}

TEST_F(Typewriter, NoDelayStillLetsTheWindowHandleEvents)
{
    speed_ms = -5;  // zero or below: no delay
    const std::string reply(10000, 'x');
    bool other_timer_ran_while_typing = false;
    display.show_text(reply);
    QTimer::singleShot(0, [&] { other_timer_ran_while_typing = display.typing(); });
    ASSERT_TRUE(wait_done(60000));
    EXPECT_TRUE(other_timer_ran_while_typing);
    EXPECT_EQ(box.toPlainText().size(), 10000);
}

TEST_F(Typewriter, KeepsTypingWhileHiddenAndDoesNotScroll)
{
    speed_ms = 0;
    // A box a third as tall, so that a reply short enough for a sanitizer
    // build on a loaded machine to type in seconds still overflows it (each
    // character lays the whole paragraph out again).
    box.resize(1000, 100);
    box.show();
    std::string reply;
    for (int i = 0; i < 40; ++i)
        reply += "line of a long reply that wraps and wraps ";
    display.show_text(reply);
    box.hide();
    ASSERT_TRUE(wait_done(60000));
    EXPECT_EQ(box.toPlainText().toStdString(), reply);
    box.show();
    QApplication::processEvents();
    EXPECT_GT(box.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(box.verticalScrollBar()->value(), 0);
}

TEST_F(Typewriter, TellsAScreenReaderWhileTypingAndOnceComplete)
{
    speed_ms = 5;
    display.show_text("TavroAI: a reply");
    EXPECT_EQ(box.accessibleDescription(), reply_typing_description);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(box.toPlainText(), "TavroAI: a reply");
    EXPECT_EQ(box.accessibleDescription(), reply_finished_description);

    // A reply that replaces one being typed is complete only at its own end.
    display.show_text("a long first reply, cut short");
    display.show_text("second");
    EXPECT_EQ(box.accessibleDescription(), reply_typing_description);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(box.toPlainText(), "second");
    EXPECT_EQ(box.accessibleDescription(), reply_finished_description);
}
