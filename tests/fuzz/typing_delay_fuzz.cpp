// The typing-speed entry, checked against a plain reading of the rule: a
// whole number with an optional sign and blanks around it, at most the
// maximum, else the default.
#include "tests/fuzz/fuzz_support.h"
#include "ui/typing_delay.h"

#include <climits>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int expected_delay(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    bool negative = false;
    // Takes one sign only; in "+-5" the '-' is left over and fails the digit test.
    if (begin < end && (text[begin] == '+' || text[begin] == '-'))
        negative = text[begin++] == '-';
    // Reached by empty or blank text and by a lone sign.
    if (begin == end)
        return default_typing_delay_ms;
    long long magnitude = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return default_typing_delay_ms;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Testing after each digit keeps long input from overflowing. The limit is 2147483648, one
        // above INT_MAX, so that "-2147483648" still reads as INT_MIN.
        if (magnitude > 1LL + INT_MAX)
            return default_typing_delay_ms;
    }
    const long long value = negative ? -magnitude : magnitude;
    // There is no lower limit besides INT_MIN: "-5" gives -5, not the default. A value above the
    // maximum gives the default and is not clamped.
    if (value < INT_MIN || value > INT_MAX || value > max_typing_delay_ms)
        return default_typing_delay_ms;
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = as_text(data, size);
    const int delay = parse_typing_delay(text);
    FUZZ_CHECK(delay <= max_typing_delay_ms);
    // Printed first because the check below aborts and reports only its condition, not the two
    // values.
    if (delay != expected_delay(text))
        std::fprintf(stderr, "parse_typing_delay gave %d, expected %d\n", delay, expected_delay(text));
    FUZZ_CHECK(delay == expected_delay(text));
    return 0;
}
