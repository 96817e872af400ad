// DateTime text form and calendar construction; byte-count display; I/O error texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "wendex/common/byte_count.hpp"
#include "wendex/common/datetime.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex {
namespace {

TEST(DateTimeTest, DebugText) {
    // The expected texts fix two rules: trailing zeros of the fraction are dropped (1.5 s gives
    // ".5"), and a whole second has no fraction at all. Times before 1970 round down to the
    // earlier second, so -1 ns is second -1 plus 999999999 ns. INT64_MIN likewise is second
    // -9223372037 plus 145224192 ns.
    const struct {
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'500'000'000, "1970-01-01T00:00:01.5Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
        {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
        {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).debug_text(), c.text);
    }
}

TEST(DateTimeTest, FromOffsetDateTime) {
    // Fields left unset must stand for midnight on 1 January 1970, or the result would not be 0.
    // The offset is subtracted: 01:00 at +1 is 00:00 UTC.
    OffsetDateTime one_am_plus_one;
    one_am_plus_one.hour = 1;
    one_am_plus_one.offset_hours = 1;
    EXPECT_EQ(DateTime::from_offset_date_time(one_am_plus_one).timestamp_nanos(), 0);

    OffsetDateTime leap_day;  // 2000-02-29 is day 60 of 2000
    leap_day.year = 2000;
    // Days count from 1: 31 + 29 = 60 is 29 February here, while in a common year day 60 would be
    // 1 March.
    leap_day.day_of_year = 60;
    leap_day.nanosecond = 7;
    EXPECT_EQ(DateTime::from_offset_date_time(leap_day).debug_text(),
              "2000-02-29T00:00:00.000000007Z");
    EXPECT_LT(DateTime::from_timestamp_nanos(-1), DateTime::from_timestamp_nanos(0));
}

TEST(ByteCountTest, Display) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.00 KB"},
        {1'500'000, "1.50 MB"},
        {999'999, "1000.00 KB"},
        {1'000'000'000'000'000ULL, "1.00 PB"},
        {2'500'000'000'000ULL, "2.50 TB"},
    };
    // Units step by 1000, and plain bytes have no decimals. The unit is chosen before rounding, so
    // 999999 stays in KB as 999.999 and prints as 1000.00.
    for (const auto& c : cases) EXPECT_EQ(format_byte_count(c.bytes), c.text);
}

TEST(IoErrorTest, DisplayAndDebugForms) {
    const IoError os = IoError::from_errno(ENOENT);
    EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
    EXPECT_EQ(os.to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(os.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    const IoError custom = IoError::custom(IoErrorKind::InvalidData, "bad \"x\"");
    EXPECT_EQ(custom.to_string(), "bad \"x\"");
    EXPECT_EQ(custom.debug(), "Custom { kind: InvalidData, error: \"bad \\\"x\\\"\" }");
    EXPECT_EQ(IoError::from_kind(IoErrorKind::Other).debug(), "Kind(Other)");
    // Backslash and newline get short escapes; another control byte is written as unpadded hex in
    // braces, unlike the four-digit form of the JSON writer.
    EXPECT_EQ(debug_quote("a\\b\n\x01"), "\"a\\\\b\\n\\u{1}\"");
}

}  // namespace
}  // namespace wendex
