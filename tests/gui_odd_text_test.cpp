// The typewriter given text a hostile service could make it show: bytes that
// are not UTF-8, NUL and other control characters, a character outside the
// basic plane. Each is typed as text; nothing breaks the box.
#include "ui/reply_display.h"

#include "tests/gui_app.h"
#include "tests/typewriter_wait.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

struct WithApp {
    WithApp() { app(); }
};

struct OddText : ::testing::Test, WithApp {
    bool wait_done(int timeout_ms = 5000) { return wait_until_typed(display, timeout_ms); }

    int speed_ms = 0;
    QTextEdit box;
    ReplyDisplay display{box, speed_ms};
};

}  // namespace

TEST_F(OddText, InvalidUtf8BecomesReplacementCharacters)
{
    // A cut two-byte sequence, two bytes that never start one, a lone continuation byte.
    display.show_text("TavroAI: caf\xC3 \xFF\xFE \x80!");
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(box.toPlainText(), QString::fromUtf8("TavroAI: caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD!"));
}

TEST_F(OddText, ControlAndAstralCharactersAreTypedAsText)
{
    const std::string reply("TavroAI: a\0b\x1b[2Jc\r\nd\t\xF0\x9F\x98\x80", 25);
    display.show_text(reply);
    ASSERT_TRUE(wait_done());
    const QString shown = box.toPlainText();
    EXPECT_TRUE(shown.startsWith("TavroAI: a")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8("d\t\xF0\x9F\x98\x80"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains("[2Jc")) << "an escape sequence is text, not a command";

    // The box stays usable: the next reply replaces all of it.
    display.show_text("TavroAI: next");
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(box.toPlainText(), "TavroAI: next");
}
