// DateTime: an instant as signed 64-bit nanoseconds since 1970-01-01T00:00:00 UTC (about
// 1677-09-21 to 2262-04-11). Equality and order are those of the count.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace wendex {

// A calendar date-time with a UTC offset, the date given as year and 1-based day of year
// (proleptic Gregorian).
struct OffsetDateTime {
    std::int32_t year = 1970;
    std::uint16_t day_of_year = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    std::int8_t offset_hours = 0;
    std::int8_t offset_minutes = 0;
    std::int8_t offset_seconds = 0;
};

class DateTime {
public:
    constexpr DateTime() = default;
    static constexpr DateTime from_timestamp_nanos(std::int64_t nanos) { return DateTime(nanos); }
    // Instants outside the 64-bit nanosecond range wrap (two's-complement arithmetic).
    static DateTime from_offset_date_time(const OffsetDateTime& dt);

    constexpr std::int64_t timestamp_nanos() const { return nanos_; }
    // RFC 3339 in UTC: "1970-01-01T00:00:01.5Z" (fraction without trailing zeros, none if 0).
    std::string debug_text() const;

    friend constexpr auto operator<=>(DateTime, DateTime) = default;

private:
    explicit constexpr DateTime(std::int64_t nanos) : nanos_(nanos) {}
    std::int64_t nanos_ = 0;
};

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12, day 1..31).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace wendex
