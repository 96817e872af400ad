// The shared lexical pieces of JSON text (see json_scan.hpp).
#include "base/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/c_locale.hpp"
#include "base/utf8.hpp"

namespace base::json {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The flag separates text that is wrong from text that merely ended too early, which more input
// might complete.
ScanFault syntax(const char* message, std::size_t at) { return {message, at, false}; }
ScanFault unfinished(const char* message, std::size_t at) { return {message, at, true}; }

// Four hex digits from `i`.
Result<std::uint32_t, ScanFault> hex4(std::string_view s, std::size_t& i) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (i >= s.size()) return fail(unfinished("EOF while parsing a string", i));
        const int d = hex_digit(s[i++]);
        // `i` has already passed the bad byte here, so the fault's offset equals that byte's
        // position counted from 1.
        if (d < 0) return fail(syntax("invalid escape", i));
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

// After a high surrogate's escape, ending just before `i`: the `\u` of its low half.
Result<void, ScanFault> low_surrogate_prefix(std::string_view s, std::size_t& i, bool bytewise) {
    if (i >= s.size()) return fail(unfinished("EOF while parsing a string", i));
    // Both ways accept the same text but report faults differently. If the text ends right after
    // the backslash, the bytewise way gives an unfinished fault, while the other looks at both
    // bytes together and gives a syntax fault at the backslash.
    if (bytewise) {
        if (s[i] != '\\') return fail(syntax("unexpected end of hex escape", i));
        ++i;
        if (i >= s.size()) return fail(unfinished("EOF while parsing a string", i));
        if (s[i++] != 'u') return fail(syntax("unexpected end of hex escape", i));
        return {};
    }
    if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return fail(syntax("unexpected end of hex escape", i));
    i += 2;
    return {};
}

}  // namespace

// Matches `rest` from `i` and returns the index after it. With text "trx", `i` 1 and `rest` "rue",
// the `r` matches and the `x` gives a fault at 3. What follows the literal is left to the caller.
Scan scan_literal(std::string_view text, std::size_t i, std::string_view rest) {
    for (const char expected : rest) {
        if (i >= text.size()) return fail(unfinished("EOF while parsing a value", i));
        if (text[i++] != expected) return fail(syntax("expected ident", i));
    }
    return i;
}

// `i` must stand just after the opening quote; the result is the index just after the closing one.
// The decoded text is appended to `out`, which is not cleared, and a fault can leave part of the
// string there.
Scan scan_string(std::string_view s, std::size_t i, std::string& out, const StringRules& rules) {
    const std::size_t out_start = out.size();
    std::size_t run = i;  // start of the bytes not yet appended
    while (true) {
        if (i >= s.size()) return fail(unfinished("EOF while parsing a string", i));
        // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control
        // characters in the test below.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            out.append(s.substr(run, i - run));
            ++i;
            break;
        }
        if (c < 0x20) return fail(syntax("control character (\\u0000-\\u001F) found while parsing a string", i + 1));
        if (c != '\\') {
            ++i;
            continue;
        }
        // Plain bytes are copied a run at a time: the run before the backslash goes out here, and
        // a new one starts after the escape.
        out.append(s.substr(run, i - run));
        ++i;
        if (i >= s.size()) return fail(unfinished("EOF while parsing a string", i));
        switch (s[i++]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = TRY(hex4(s, i));
                // A low half with no high half before it encodes no character. Together with the
                // check of `lo`, this keeps surrogates away from append_utf8, which must not be
                // given one.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(syntax("lone leading surrogate in hex escape", i));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    TRY(low_surrogate_prefix(s, i, rules.pair_bytewise));
                    const std::uint32_t lo = TRY(hex4(s, i));
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail(syntax("lone leading surrogate in hex escape", i));
                    // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail(syntax("invalid escape", i));
        }
        run = i;
    }
    // Only the part added by this call is checked. Escapes append well-formed UTF-8, so a failure
    // comes from raw bytes in the text, and it is reported at the end of the string, not at the
    // bad byte.
    if (rules.check_utf8 && !is_valid_utf8(std::string_view(out).substr(out_start)))
        return fail(syntax("invalid unicode code point", i));
    return i;
}

// `i` must be inside the text, at the minus sign or the first digit. The grammar is checked by
// hand first, as from_chars alone would accept forms JSON forbids, such as "01". The result is the
// index after the number; what follows is not examined.
Scan scan_number(std::string_view s, std::size_t i, Number& out, const NumberRules& rules) {
    const std::size_t start = i;
    const bool negative = s[i] == '-';
    if (negative) ++i;
    auto digit_at = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    // Where a digit must stand: the text must go on, with a digit.
    auto need_digit = [&]() -> Result<void, ScanFault> {
        if (i >= s.size()) return fail(unfinished("EOF while parsing a value", i));
        if (!digit_at(i)) return fail(syntax("invalid number", i + 1));
        return {};
    };
    TRY(need_digit());
    if (s[i] == '0') {
        ++i;
        // A leading zero must stand alone: "01" gives a fault at 2, the position of the `1`
        // counted from 1.
        if (digit_at(i)) return fail(syntax("invalid number", i + 1));
    } else {
        while (digit_at(i)) ++i;
    }
    const std::size_t int_end = i;
    bool is_float = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        TRY(need_digit());
        while (digit_at(i)) ++i;
        is_float = true;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        TRY(need_digit());
        while (digit_at(i)) ++i;
        is_float = true;
    }
    const char* first = s.data() + start;
    const char* last = s.data() + i;
    if (!is_float) {
        std::uint64_t mag = 0;
        // The minus sign is skipped because from_chars does not accept one for an unsigned type.
        const auto r = std::from_chars(s.data() + (negative ? start + 1 : start), s.data() + int_end, mag);
        if (r.ec == std::errc()) {
            if (!negative) {
                out = Number{.kind = Number::Kind::UInt, .u = mag};
                return i;
            }
            if (mag == 0) {
                out = rules.negative_zero_is_float ? Number{.kind = Number::Kind::Float, .f = -0.0}
                                                   : Number{.kind = Number::Kind::UInt, .u = 0};
                return i;
            }
            // The negative range reaches one further than the positive: for -9223372036854775808
            // the magnitude is 2^63, and 0 - mag wraps to the bits of INT64_MIN. One lower falls
            // through and becomes a double.
            if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                out = Number{.kind = Number::Kind::SInt, .i = static_cast<std::int64_t>(0 - mag)};
                return i;
            }
        }
        // Wider than 64 bits: read as a double.
    }
    double f = 0;
    const auto r = std::from_chars(first, last, f);
    // from_chars gives the same error for too large and too small, so strtod_c, which reads the
    // point the same way in any locale, tells them apart: 1e400 is a fault, -1e-400 becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        if (std::fabs(strtod_c(std::string(first, last).c_str())) == HUGE_VAL)
            return fail(syntax("number out of range", i));
        f = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return fail(syntax("invalid number", i));
    }
    out = Number{.kind = Number::Kind::Float, .f = f};
    return i;
}

}  // namespace base::json
