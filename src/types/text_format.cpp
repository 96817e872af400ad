// Float layouts, UTF-8 validation and string escapes (see text_format.hpp).
#include "types/text_format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vetchdb::text {
namespace {

// Shortest round-trip digits of a finite non-zero |v|: value = 0.d1...dn * 10^point.
struct Digits {
    // Not null-terminated; only the first count characters are set.
    char buf[32];
    int count = 0;
    // May be negative or larger than count: 12.5 is "125" with point 2, 0.001 is "1" with point
    // -2, and 1000 is "1" with point 4.
    int point = 0;
};

// Called without a precision, to_chars gives the fewest digits that read back as the same double.
// The sign is dropped, so callers write it themselves, and they must handle zero, NaN and infinity
// first.
Digits shortest_digits(double v) {
    char tmp[64];
    // One byte is held back for the terminator, which to_chars does not write and atoi needs.
    auto res = std::to_chars(tmp, tmp + sizeof tmp - 1, std::fabs(v), std::chars_format::scientific);
    *res.ptr = '\0';
    // Layout "d[.ddd]e[+-]xx".
    Digits d;
    const char* p = tmp;
    while (p < res.ptr && *p != 'e') {
        if (*p != '.') d.buf[d.count++] = *p;
        ++p;
    }
    int exp = std::atoi(p + 1);  // skips nothing: atoi handles the sign
    // The scientific form has one digit before the dot and Digits has none, so the exponent grows
    // by one: 1.25e+01 gives point 2.
    d.point = exp + 1;
    while (d.count > 1 && d.buf[d.count - 1] == '0') --d.count;
    return d;
}

// A negative count adds nothing; converted straight to size_t it would become a huge length.
void append_zeros(std::string& out, int n) { out.append(static_cast<std::size_t>(n > 0 ? n : 0), '0'); }

// The dot falls before, after or inside the digits. "1" with point -2 gives 0.001, "1" with point
// 4 gives 1000, and "125" with point 2 gives 12.5. The middle case writes no dot, so callers that
// want ".0" add it.
void append_positional(std::string& out, const Digits& d) {
    if (d.point <= 0) {
        out += "0.";
        append_zeros(out, -d.point);
        out.append(d.buf, static_cast<std::size_t>(d.count));
    } else if (d.point >= d.count) {
        out.append(d.buf, static_cast<std::size_t>(d.count));
        append_zeros(out, d.point - d.count);
    } else {
        out.append(d.buf, static_cast<std::size_t>(d.point));
        out.push_back('.');
        out.append(d.buf + d.point, static_cast<std::size_t>(d.count - d.point));
    }
}

// Moves the dot back behind the first digit, so the exponent is point - 1: "15" with point -6
// gives 1.5e-7. A single digit gets no dot, as in 1e16.
void append_scientific(std::string& out, const Digits& d) {
    out.push_back(d.buf[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.buf + 1, static_cast<std::size_t>(d.count - 1));
    }
    fmt::format_to(std::back_inserter(out), "e{}", d.point - 1);
}

}  // namespace

void append_float_plain(std::string& out, double v) {
    // signbit also sees the sign of -0.0, which v < 0 would miss.
    if (std::signbit(v)) out.push_back('-');
    if (v == 0.0) {
        out.push_back('0');
        return;
    }
    append_positional(out, shortest_digits(v));
}

void append_float_text(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else {
        append_float_plain(out, v);
    }
}

void append_float_debug(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (std::signbit(v)) out.push_back('-');
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    const double mag = std::fabs(v);
    const Digits d = shortest_digits(v);
    // The limits are tested on the value itself, so 1e-4 is still positional while 1e16 is already
    // scientific.
    if (mag >= 1e-4 && mag < 1e16) {
        append_positional(out, d);
        // With point >= count the digits ended before the dot and none was written, so 1 becomes
        // 1.0.
        if (d.point >= d.count) out += ".0";
    } else {
        append_scientific(out, d);
    }
}

void append_float_json(std::string& out, double v) {
    if (std::signbit(v)) out.push_back('-');
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    const Digits d = shortest_digits(v);
    // Up to 16 digits before the dot: 1e15 has point 16 and stays positional, while 1e16 has point
    // 17 and turns scientific.
    if (d.point > 0 && d.point <= 16) {
        append_positional(out, d);
        if (d.point >= d.count) out += ".0";
    } else if (d.point > -5 && d.point <= 0) {
        // Reaches one decade lower than append_float_debug: 0.00001 has point -4 and is written
        // out here, but as 1e-5 there. 0.000001 has point -5 and goes to the scientific branch. A
        // dot is always present here, so no ".0" is added.
        append_positional(out, d);
    } else {
        append_scientific(out, d);
    }
}

std::string float_for_message(double v) {
    std::string out;
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    append_float_plain(out, v);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string Utf8Fault::to_string() const {
    if (error_len)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Checks one whole sequence at a time, so a fault is placed at the lead byte and not at the byte
// that broke it. E2 28 gives index 0 with length 1, while E2 82 at the end of the input gives
// index 0 with no length.
std::optional<Utf8Fault> find_utf8_fault(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        // Only the second byte has narrower limits. They shut out overlong forms after E0 and F0,
        // surrogates after ED, and values above U+10FFFF after F4.
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0 and C1, which could only start overlong forms, and F5
            // and above can never begin a sequence.
            return Utf8Fault{i, 1};
        }
        for (std::size_t k = 1; k < width; ++k) {
            // Must come before the read of s[i + k], which would otherwise run past the end.
            if (i + k >= n) return Utf8Fault{i, std::nullopt};
            const std::uint8_t c = s[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            // k is the number of bytes that were still acceptable, so the bad byte is not part of
            // the reported length.
            if (!ok) return Utf8Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

namespace {

// Decodes one code point of valid UTF-8 at `i`; returns its width.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // The lead byte is compared with upper limits only, because the text has been validated
    // before. C3 A9 gives 3 << 6 | 0x29 = U+00E9.
    if (b < 0xE0 && i + 1 < s.size()) {
        cp = (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
        return 2;
    }
    if (b < 0xF0 && i + 2 < s.size()) {
        cp = (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
        return 3;
    }
    if (i + 3 < s.size()) {
        cp = (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
        return 4;
    }
    // Taken when the text ends inside a sequence; a width of 1 keeps the caller's loop moving.
    cp = 0xFFFD;
    return 1;
}

// Characters the debug form escapes besides the named ones: controls, format characters and
// separators that would not show as themselves.
bool is_unprintable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
    if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return true;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
        return true;
    if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF)) return true;
    if (cp >= 0xF0000) return true;  // private use planes
    return false;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    // One fault anywhere switches the whole text to byte escapes, so a valid é in it also appears
    // as \xc3\xa9.
    if (!is_valid_utf8(s)) {
        // Not text at all: show every non-ASCII byte as an escape so nothing is lost.
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
            } else if (c >= 0x20 && c < 0x7F) {
                out.push_back(static_cast<char>(c));
            } else {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            }
        }
        out.push_back('"');
        return;
    }
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t w = decode_utf8(s, i, cp);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_unprintable(cp))
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(s.substr(i, w));
        }
        i += w;
    }
    out.push_back('"');
}

void append_decimal(std::string& out, std::int64_t v) {
    const fmt::format_int digits(v);
    out.append(digits.data(), digits.size());
}

void append_decimal(std::string& out, std::uint64_t v) {
    const fmt::format_int digits(v);
    out.append(digits.data(), digits.size());
}

bool json_string_is_plain(std::string_view s) {
    for (const char ch : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        // Must name the same bytes that append_json_string escapes, or a caller relying on the
        // answer would write a different text.
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default:
                // Continues the for loop, so the byte stays in the pending run and is copied later
                // together with its neighbours.
                if (c >= 0x20) continue;
        }
        // The run has to go out before the escape to keep the order, and it restarts behind the
        // escaped byte.
        out.append(s.substr(run, i - run));
        run = i + 1;
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    // Copies what follows the last escape, or the whole text if there was none; run is at most
    // s.size(), which substr accepts.
    out.append(s.substr(run));
    out.push_back('"');
}

}  // namespace vetchdb::text
