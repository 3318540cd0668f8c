// The HTTP Date header read for clock skew: any date it accepts, written
// back in the one canonical form, reads as the same instant.
#include "engine/voice/voice_dates.h"
#include "tests/fuzz/fuzz_support.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

using namespace voice;

namespace {

std::string rfc1123(std::int64_t unix_time_s)
{
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds t{seconds{unix_time_s}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", weekdays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view date = as_text(data, size);
    const auto parsed = voice::parse_http_date(date);
    if (!parsed)
        return 0;
    // Four-digit years only: 0000-01-01 to 9999-12-31 (and a leap second).
    constexpr std::int64_t year_0_s = -62167219200;
    constexpr std::int64_t year_10000_s = 253402300800;
    FUZZ_CHECK(*parsed >= year_0_s && *parsed <= year_10000_s);

    const std::string canonical = rfc1123(*parsed);
    const auto again = voice::parse_http_date(canonical);
    if (!again || *again != *parsed)
        std::fprintf(stderr, "\"%s\" read as %lld, written back as \"%s\"\n", std::string(date).c_str(),
                     static_cast<long long>(*parsed), canonical.c_str());
    FUZZ_CHECK(again && *again == *parsed);
    // Blanks around the value do not change it.
    FUZZ_CHECK(voice::parse_http_date(" " + std::string(date) + "\t") == parsed);
    return 0;
}
