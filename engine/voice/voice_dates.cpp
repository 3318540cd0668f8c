/*
 * Converts between Unix seconds and the two date texts, in UTC and with English names from fixed
 * tables, so no locale or time zone plays a part. Writing splits the seconds into a day and a time
 * of day. Reading moves one position through the text piece by piece and gives nullopt at the
 * first piece that does not fit.
 */
#include "engine/voice/voice_dates.h"

#include "engine/base/network_text.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace voice {

using namespace base;

namespace {

// Sunday comes first because weekday::c_encoding() counts from 0 at Sunday.
constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Parses a fixed number of digits at `pos`; advances it.
std::optional<int> digits_at(std::string_view s, std::size_t& pos, std::size_t min_count, std::size_t max_count)
{
    int value = 0;
    std::size_t count = 0;
    while (pos < s.size() && count < max_count && is_ascii_digit(s[pos])) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
        ++count;
    }
    if (count < min_count)
        return std::nullopt;
    return value;
}

// `pos` must not lie past the end of `s`, or substr throws std::out_of_range.
bool literal_at(std::string_view s, std::size_t& pos, std::string_view expected)
{
    if (s.substr(pos, expected.size()) != expected)
        return false;
    pos += expected.size();
    return true;
}

}  // namespace

std::string js_timestamp(std::int64_t unix_time_s)
{
    using namespace std::chrono;
    sys_seconds t{seconds{unix_time_s}};
    // Rounds down, not towards zero, so the time of day is never negative: -1 is 23:59:59 on 31
    // December 1969. For 1700000000 it gives day 19675, with 80000 seconds left, 22:13:20.
    sys_days day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    char text[96];
    std::snprintf(text, sizeof text, "%s %s %02u %04d %02d:%02d:%02d GMT+0000 (Coordinated Universal Time)",
                  weekday_names[weekday{day}.c_encoding()].data(),
                  month_names[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return text;
}

std::optional<std::int64_t> parse_http_date(std::string_view date)
{
    using namespace std::chrono;
    date = trim_blanks(date);
    std::size_t pos = 0;
    // "Tue, " - the weekday is implied by the date and not checked against it.
    std::size_t comma = date.find(", ");
    if (comma != 3)
        return std::nullopt;
    pos = comma + 2;
    auto day_number = digits_at(date, pos, 1, 2);
    if (!day_number || !literal_at(date, pos, " "))
        return std::nullopt;
    std::string_view month_text = date.substr(pos, 3);
    unsigned month_number = 0;
    for (unsigned i = 0; i < month_names.size(); ++i)
        if (month_names[i] == month_text)
            month_number = i + 1;
    pos += 3;
    // An unknown or cut-off month must be turned away first: `pos` may then be past the end, where
    // literal_at would throw.
    if (month_number == 0 || !literal_at(date, pos, " "))
        return std::nullopt;
    auto year_number = digits_at(date, pos, 4, 4);
    if (!year_number || !literal_at(date, pos, " "))
        return std::nullopt;
    auto hour = digits_at(date, pos, 2, 2);
    if (!hour || !literal_at(date, pos, ":"))
        return std::nullopt;
    auto minute = digits_at(date, pos, 2, 2);
    if (!minute || !literal_at(date, pos, ":"))
        return std::nullopt;
    auto second = digits_at(date, pos, 2, 2);
    if (!second || !literal_at(date, pos, " GMT") || pos != date.size())
        return std::nullopt;
    // Second 60 admits a leap second, which counts as the first second of the next minute.
    if (*hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    year_month_day ymd{year{*year_number}, month{month_number}, day{static_cast<unsigned>(*day_number)}};
    // Refuses days the calendar lacks, such as day 0 or 30 February.
    if (!ymd.ok())
        return std::nullopt;
    auto t = sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second};
    return t.time_since_epoch().count();
}

}  // namespace voice
