// Text from outside on its way to a console or standard-error line: one line
// of valid UTF-8 that a terminal can only show, whatever bytes it held.
#include "engine/base/console.h"
#include "engine/base/network_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace base;

namespace {

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// True when `s` holds no C0 control, DEL or C1 control (in its UTF-8 form).
bool has_no_controls(const std::string& s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0)
            return false;
    }
    return true;
}

}  // namespace

TEST(PrintableLine, TableOfTexts)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text stays", "Hello, world.", "Hello, world."},
        {"empty", "", ""},
        {"line feed cannot forge a line", "ok\nYOU: forged", "ok YOU: forged"},
        {"carriage return cannot overwrite the line", "safe\rEVIL", "safe EVIL"},
        {"tab", "a\tb", "a b"},
        {"NUL", std::string("a\0b", 3), "a b"},
        {"DEL", "a\x7f" "b", "a b"},
        {"clear-screen sequence", "\x1b[2Jgone", " [2Jgone"},
        {"clipboard write (OSC 52) ended by BEL", "\x1b]52;c;ZXZpbA==\x07x", " ]52;c;ZXZpbA== x"},
        {"C1 next line U+0085", "a\xC2\x85" "b", "a b"},
        {"C1 control sequence introducer U+009B", "\xC2\x9B" "2J", " 2J"},
        {"U+00A0, just past C1, stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"lone C1 byte is not UTF-8", "a\x9B" "2J", "a" + replacement + "2J"},
        {"overlong slash", "\xC0\xAF", replacement + replacement},
        {"overlong NUL", "x\xC0\x80y", "x" + replacement + replacement + "y"},
        {"surrogate U+D800", "\xED\xA0\x80", replacement + replacement + replacement},
        {"truncated at the end", "caf\xC3", "caf" + replacement},
        {"truncated before ASCII", "\xE2\x98" "a", replacement + "a"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"byte 0xFF", "\xFF", replacement},
        {"valid emoji and accents kept", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x98\x95",
         "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x98\x95"},
        {"U+FFFD itself kept", replacement, replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = printable_line(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(has_no_controls(out));
        EXPECT_EQ(printable_line(out), out);  // nothing more to clean
    }
}

TEST(PrintableLine, CutsOnACharacterBoundaryAfterCleaning)
{
    EXPECT_EQ(printable_line("abcdef", 4), "abcd");
    EXPECT_EQ(printable_line("abc", 4), "abc");
    EXPECT_EQ(printable_line("ab\xC3\xA9" "cd", 3), "ab");      // é would be split
    EXPECT_EQ(printable_line("\xF0\x9F\x98\x80x", 3), "");      // the emoji would be split
    EXPECT_EQ(printable_line("\xFF\xFF", 4), replacement);      // the bound is on what is printed
    EXPECT_EQ(printable_line("a\nb", 3), "a b");
}

TEST(HideSecret, ReplacesEveryOccurrence)
{
    EXPECT_EQ(hide_secret("key k3y and k3yk3y", "k3y"), "key *** and ******");
    EXPECT_EQ(hide_secret("nothing", ""), "nothing");
    EXPECT_EQ(hide_secret("", "k"), "");
}

TEST(HideKeyParameters, HidesEveryKeyValue)
{
    const std::pair<std::string, std::string> cases[] = {
        {"GET /r?client=chromium&key=AIza123&pFilter=0", "GET /r?client=chromium&key=***&pFilter=0"},
        {"url: http://h/r?key=abc", "url: http://h/r?key=***"},
        {"key=one and KEY=two\"x", "key=*** and KEY=***\"x"},
        {"no secret here", "no secret here"},
        {"key=", "key=***"},
        {"Key=a#b kEy=c<d key=e>f key=g'h key=i\tj", "Key=***#b kEy=***<d key=***>f key=***'h key=***\tj"},
        {"key=key=abc", "key=***"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(hide_key_parameters(text), expected) << text;
}

// An excerpt in an error line: short, in quotes, and only printable ASCII,
// whatever the service sent.
TEST(QuotedExcerpt, TableOfTexts)
{
    const std::pair<std::string, std::string> cases[] = {
        {"fast", "\"fast\""},
        {"", "\"\""},
        {"a\r\nb\x1b[2J", "\"a??b?[2J\""},
        {"caf\xC3\xA9\x7f", "\"caf???\""},
        {std::string(64, 'x'), "\"" + std::string(64, 'x') + "\""},
        {std::string(65, 'x'), "\"" + std::string(64, 'x') + "...\""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(quoted_excerpt(text), expected) << text;
}

// Header text as both HTTP clients and the voice frames keep it: only the
// six ASCII blanks are trimmed, only A-Z lowered.
TEST(HeaderText, TrimsBlanksAndLowersAsciiOnly)
{
    EXPECT_EQ(trim_blanks(" \t\r\n\v\fvalue  with  inner \r\n"), "value  with  inner");
    EXPECT_EQ(trim_blanks(" \t "), "");
    EXPECT_EQ(trim_blanks("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // U+00A0 is no header blank
    EXPECT_EQ(lower_ascii("Retry-After X-REQUESTID"), "retry-after x-requestid");
    EXPECT_EQ(lower_ascii("\xC3\x84\xC4"), "\xC3\x84\xC4");  // Latin-1 or UTF-8, no byte changes
}

// Whatever a caller passes, each call is one line on its stream, clean.
TEST(ConsoleLines, EachCallIsOneCleanLineOnItsStream)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    console_line("TavroAI: hi\nstarted: true\x1b[2J\xC2\x9B");
    diagnostic_line("tavroai: recognition request failed: 500 \r\n\x1b]52;c;eA==\x07");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "TavroAI: hi started: true [2J \n");
    EXPECT_EQ(err, "tavroai: recognition request failed: 500    ]52;c;eA== \n");
}
