// DateTime construction from calendar values and its RFC 3339 debug text.
#include "wendex/common/datetime.hpp"

#include <fmt/format.h>

namespace wendex {

// Converts between calendar dates and a signed nanosecond count, using day numbers relative to
// 1970-01-01 as the middle step. Building an instant turns year and day of year into days, adds
// the time of day and removes the UTC offset. Printing splits the count back into days, seconds
// and fraction, and then recovers the civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count towards the previous year, which puts the leap day at the end of
    // the shifted year.
    y -= m <= 2;
    // Rounds towards minus infinity: year -1 gives era -1 and yoe 399, never a negative yoe.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days are counted from March 1, which gives 0; January 1 gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections remove leap days before dividing: the last day of an era, 146096, becomes
    // 145999 and yields year 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

}  // namespace

DateTime DateTime::from_offset_date_time(const OffsetDateTime& dt) {
    const std::int64_t days = days_from_civil(dt.year, 1, 1) + (dt.day_of_year - 1);
    // Each offset part carries its own sign, so -05:30 needs hours -5 and minutes -30.
    const std::int64_t offset = dt.offset_hours * 3600 + dt.offset_minutes * 60 + dt.offset_seconds;
    const auto seconds = static_cast<std::uint64_t>(days * 86400 + dt.hour * 3600 +
                                                    dt.minute * 60 + dt.second - offset);
    // Unsigned arithmetic gives the two's-complement wrap without undefined behaviour.
    const std::uint64_t nanos = seconds * 1'000'000'000ULL + dt.nanosecond;
    return DateTime(static_cast<std::int64_t>(nanos));
}

std::string DateTime::debug_text() const {
    std::int64_t secs = nanos_ / 1'000'000'000;
    std::int64_t frac = nanos_ % 1'000'000'000;
    // Division truncates towards zero, so negative remainders borrow from the larger unit: -1 ns
    // becomes second -1 with fraction 999999999, printed as 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    const Civil c = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                  sod / 3600, (sod / 60) % 60, sod % 60);
    if (frac != 0) {
        // Padding to nine digits keeps leading zeros: 5,000,000 ns becomes "005000000" and then
        // ".005".
        std::string digits = fmt::format("{:09}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    out += 'Z';
    return out;
}

}  // namespace wendex
