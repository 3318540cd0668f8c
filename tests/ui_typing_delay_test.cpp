#include "ui/typing_delay.h"

#include <gtest/gtest.h>

#include <string>

TEST(TypingDelay, EntryTextToDelay)
{
    const std::pair<std::string, int> cases[] = {
        {"100", 100},
        {"101", 35},
        {"0", 0},
        {"-5", -5},
        {"-0", 0},
        {"+7", 7},
        {"007", 7},
        {"  42\t", 42},
        {"\n12 ", 12},
        {"50.5", 35},
        {"", 35},
        {"   ", 35},
        {"abc", 35},
        {"12a", 35},
        {"1 2", 35},
        {"+", 35},
        {"-", 35},
        {"+-3", 35},
        {"--3", 35},
        {"0x10", 35},
        {"1e2", 35},
        {"\xef\xbc\x95", 35},  // a full-width digit is not a decimal digit here
        {"2147483647", 35},
        {"-2147483648", -2147483648},
        {"-2147483649", 35},  // too large for the integer type
        {std::string(300, '9'), 35},
        {"-" + std::string(300, '9'), 35},
    };
    for (const auto& [text, delay] : cases)
        EXPECT_EQ(parse_typing_delay(text), delay) << '"' << text << '"';
}
