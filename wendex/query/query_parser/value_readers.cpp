// Typed value readers of the query parser (see value_readers.hpp for the accepted forms).
#include "wendex/query/query_parser/value_readers.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/c_locale.hpp"

namespace wendex::query_parser {
namespace {

// Converts the text of a query value into a typed value: integer, float, bool, date, IP address or
// Base64 bytes. Each reader takes the text as a whole, so leading blanks or trailing characters
// make it fail. The integer, float and Base64 readers return the reason of a failure, while the
// bool, date and IP readers return only an empty optional. The readers share no state and can be
// called in any order.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accumulates decimal digits into an unsigned magnitude; false on a non-digit or overflow
// (reported through `overflow`).
bool read_magnitude(std::string_view digits, std::uint64_t& out, bool& overflow) {
    std::uint64_t value = 0;
    overflow = false;
    for (const char c : digits) {
        if (!is_digit(c)) return false;
        // Tests before multiplying, so the arithmetic cannot wrap. With 1844674407370955161 read
        // so far, a next digit 5 still fits and gives the 64-bit maximum, while a 6 sets the flag.
        // The scan goes on after that, so a later non-digit still makes the result false, and a
        // too-large number of plain digits returns true with `overflow` set. Callers must check
        // both.
        if (value > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
            overflow = true;
        } else {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    out = value;
    return true;
}

}  // namespace

// One leading '+' is allowed. A lone "+" is InvalidDigit rather than Empty, and so is "-1",
// because '-' is not a digit.
base::Result<std::uint64_t, IntErrorKind> read_u64(std::string_view text) {
    if (text.empty()) return base::fail(IntErrorKind::Empty);
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return base::fail(IntErrorKind::InvalidDigit);
    std::uint64_t value = 0;
    bool overflow = false;
    if (!read_magnitude(digits, value, overflow)) return base::fail(IntErrorKind::InvalidDigit);
    if (overflow) return base::fail(IntErrorKind::PosOverflow);
    return value;
}

base::Result<std::int64_t, IntErrorKind> read_i64(std::string_view text) {
    if (text.empty()) return base::fail(IntErrorKind::Empty);
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return base::fail(IntErrorKind::InvalidDigit);
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (!read_magnitude(digits, magnitude, overflow)) return base::fail(IntErrorKind::InvalidDigit);
    constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive: 9223372036854775808 is
        // accepted after a '-' but is PosOverflow without it.
        if (overflow || magnitude > kMaxPos + 1) return base::fail(IntErrorKind::NegOverflow);
        // Negating in unsigned arithmetic avoids signed overflow for the smallest value: 2^63
        // stays 2^63 and converts to the int64 minimum.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (overflow || magnitude > kMaxPos) return base::fail(IntErrorKind::PosOverflow);
    return static_cast<std::int64_t>(magnitude);
}

base::Result<double, FloatErrorKind> read_f64(std::string_view text) {
    if (text.empty()) return base::fail(FloatErrorKind::Empty);
    std::string_view body = text;
    // from_chars takes a leading '-' but not a '+'; a sign followed by another sign is invalid.
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (body.empty() || body.front() == '-' || body.front() == '+') {
            return base::fail(FloatErrorKind::Invalid);
        }
    }
    // "nan(chars)" and hexadecimal forms are not decimal floats.
    if (body.find('(') != std::string_view::npos) return base::fail(FloatErrorKind::Invalid);
    double value = 0.0;
    const auto [ptr, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Checked before the range error, so "1e999x" is Invalid although its number part is out of
    // range. Hexadecimal text fails here too: "0x10" stops after the "0".
    if (ptr != body.data() + body.size()) return base::fail(FloatErrorKind::Invalid);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest value, an infinity or a zero.
        const std::string copy(body);
        // from_chars leaves `value` untouched when out of range, so the text is converted again,
        // from a copy because a C string must be terminated.
        value = base::strtod_c(copy.c_str());
    } else if (ec != std::errc()) {
        return base::fail(FloatErrorKind::Invalid);
    }
    return value;
}

std::optional<bool> read_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::optional<DateTime> read_date(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    std::size_t pos = 0;
    // Reads exactly `digits` digits. `pos` and `out` change only on success, and the length test
    // comes first so that text[pos + i] stays in bounds.
    auto number = [&](std::size_t digits, int& out) -> bool {
        if (pos + digits > text.size()) return false;
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = text[pos + i];
            if (!is_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        pos += digits;
        out = value;
        return true;
    };
    auto expect = [&](char c) -> bool {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(4, year) || !expect('-') || !number(2, month) || !expect('-') ||
        !number(2, day)) {
        return std::nullopt;
    }
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
    ++pos;
    if (!number(2, hour) || !expect(':') || !number(2, minute) || !expect(':') ||
        !number(2, second)) {
        return std::nullopt;
    }
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // Weight of the first fraction digit in nanoseconds. ".25" adds 2 * 100000000 and 5 *
        // 10000000, giving 250000000; after nine digits the weight has been divided down to 0.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && is_digit(text[pos])) {
            nanos += (text[pos] - '0') * scale;  // digits past the ninth are cut off
            scale /= 10;
            ++pos;
        }
        // A '.' must be followed by at least one digit.
        if (pos == start) return std::nullopt;
    }
    int offset_seconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // Seconds by which local time is ahead of UTC: "+02:00" gives 7200 and "-01:30" gives
        // -5400. It is subtracted below to reach UTC, so 02:00:00+02:00 is midnight UTC.
        offset_seconds = sign * (oh * 3600 + om * 60);
    } else {
        // The zone is mandatory; a date and time without one is rejected.
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table lookup, since month 0 or 13 would index outside kDaysInMonth.
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // 2000 is a leap year through the 400 rule, 1900 is not, so 1900-02-29 is rejected.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > month_days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month),
                                              static_cast<unsigned>(day));
    const __int128 seconds = static_cast<__int128>(days) * 86400 + hour * 3600 + minute * 60 +
                             second - offset_seconds;
    // Needs 128 bits: the year 9999 lies about 2.5e20 nanoseconds after 1970, while a signed
    // 64-bit value ends near 9.2e18.
    const __int128 total = seconds * 1'000'000'000 + nanos;
    // Instants outside the signed 64-bit nanosecond range cannot be held by a DateTime.
    if (total > std::numeric_limits<std::int64_t>::max() ||
        total < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return DateTime::from_timestamp_nanos(static_cast<std::int64_t>(total));
}

std::optional<Ipv6Addr> read_ip_addr(std::string_view text) {
    // inet_pton wants a terminated string: an embedded NUL would cut the text short.
    if (text.find('\0') != std::string_view::npos || text.size() > 64) return std::nullopt;
    const std::string copy(text);
    Ipv6Addr addr{};
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        addr[10] = 0xFF;
        addr[11] = 0xFF;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
        // s_addr is in network byte order, so copying in memory order puts the first octet in byte
        // 12 on any host.
        for (int i = 0; i < 4; ++i) addr[12 + i] = bytes[i];
        return addr;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        for (int i = 0; i < 16; ++i) addr[i] = v6.s6_addr[i];
        return addr;
    }
    return std::nullopt;
}

base::Result<std::vector<std::uint8_t>, Base64Error> read_base64(std::string_view text) {
    auto symbol_value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t body_len = text.size();
    while (body_len > 0 && text[body_len - 1] == '=') --body_len;
    // Only the trailing run of '=' counts as padding; an '=' earlier in the text is reported by
    // the loop below as InvalidByte.
    const std::size_t padding = text.size() - body_len;
    for (std::size_t i = 0; i < body_len; ++i) {
        if (symbol_value(text[i]) < 0) {
            return base::fail(Base64Error{Base64Error::Kind::InvalidByte, i,
                                          static_cast<std::uint8_t>(text[i])});
        }
    }
    // A lone symbol in the last group holds 6 bits, too few for a byte. The reported length
    // excludes padding.
    if (body_len % 4 == 1) {
        return base::fail(Base64Error{Base64Error::Kind::InvalidLength, body_len, 0});
    }
    // Two symbols in the last group need "==", three need "=". The outer % 4 turns the 4 of a full
    // group into 0.
    const std::size_t expected_padding = (4 - body_len % 4) % 4;
    if (padding != expected_padding) {
        if (padding > 2) {
            // An '=' where only symbols may stand.
            return base::fail(Base64Error{Base64Error::Kind::InvalidByte, body_len + 2, '='});
        }
        return base::fail(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});
    }
    std::vector<std::uint8_t> out;
    out.reserve(body_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body_len; ++i) {
        // `acc` holds the bits not yet written and `bits` their number. For "QUI=", 16 and 20 give
        // 1044 in 12 bits: 65 is written and 4 remains in 4 bits. Adding 8 gives 264 in 10 bits:
        // 66 is written and nothing remains.
        acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Clears the bits just written, so that after the loop `acc` holds only leftover bits
            // for the check below.
            acc &= (1u << bits) - 1;
        }
    }
    // "QUJ=" ends with 01 in the two spare bits and fails at offset 2, so different texts cannot
    // decode to the same bytes. Empty text leaves `acc` at 0, which also keeps body_len - 1 from
    // wrapping, and returns an empty vector.
    if (acc != 0) {  // the last symbol carries bits that no output byte holds
        return base::fail(Base64Error{Base64Error::Kind::InvalidLastSymbol, body_len - 1,
                                      static_cast<std::uint8_t>(text[body_len - 1])});
    }
    return out;
}

}  // namespace wendex::query_parser
