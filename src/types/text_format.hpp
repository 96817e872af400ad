// Text helpers shared by the value forms and the codecs: the layouts of 64-bit floats built on
// their shortest round-trip digits, UTF-8 validation with a precise fault position, and the
// quoted-and-escaped debug form of a text.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vetchdb::text {

// Positional notation, never an exponent, no ".0" on integral values: 1, 2.5, -0,
// 100000000000000000000, 0.0000001. Finite values only.
void append_float_plain(std::string& out, double v);

// The float text of exports and text columns: the plain layout for finite values, "NaN", "inf"
// and "-inf" for the others.
void append_float_text(std::string& out, double v);

// Positional with at least one fractional digit when the value is zero or 1e-4 <= |v| < 1e16
// (1.0, 0.5, -0.0), else scientific without "+" (1e16, 1.5e-7); NaN, inf, -inf.
void append_float_debug(std::string& out, double v);

// The JSON number layout of a finite float: 0.0, 1.0, 1000000000000000.0, 12.5, 0.001234,
// 1e16, 1.5e-7. Finite values only.
void append_float_json(std::string& out, double v);

// A float as the decoders show it in "floating point `{}`": the plain layout with ".0" added to
// integral values; NaN, inf, -inf.
std::string float_for_message(double v);

// Where a byte string stops being valid UTF-8: `valid_up_to` bytes are valid; `error_len` is
// the length of the invalid sequence found there, or absent when the input ends in the middle
// of a sequence that could still have been valid.
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
    // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from
    // index I".
    std::string to_string() const;
};

std::optional<Utf8Fault> find_utf8_fault(const std::uint8_t* data, std::size_t size);
inline bool is_valid_utf8(std::string_view s) {
    return !find_utf8_fault(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The text in double quotes with backslash escapes for '"', '\\', tab, CR, LF and NUL, and
// \u{hex} for other non-printable characters.
void append_debug_quoted(std::string& out, std::string_view s);

// The JSON string form: '"' and '\\' escaped, \b \f \n \r \t, other bytes below 0x20 as \u00xx
// (lower-case hex), everything else raw.
void append_json_string(std::string& out, std::string_view s);
// Whether append_json_string writes `s` as it is between the quotes (no byte to escape).
bool json_string_is_plain(std::string_view s);
// The decimal digits of `v` (a minus sign first when negative), appended with one append.
void append_decimal(std::string& out, std::int64_t v);
void append_decimal(std::string& out, std::uint64_t v);

}  // namespace vetchdb::text
