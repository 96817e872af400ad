// The lexical pieces of JSON text that the JSON readers of the engines and of the database share:
// white space, the literals, strings and numbers. Each is read from a byte index of the whole
// text and fails with the fixed texts of those readers ("EOF while parsing a string",
// "invalid escape", "invalid number", ...), placed where reading stopped.
//
// Pure functions over caller-owned text; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base::json {

// A fault found while scanning. `at` counts the bytes read when it was found, the offending byte
// included: a reader reports it as the column `at` minus the start of its line.
struct ScanFault {
    const char* message;  // a fixed text
    std::size_t at;
    bool eof;  // the text ended before the piece was complete
};

// A scan's result: the index just after what was read.
using Scan = Result<std::size_t, ScanFault>;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The rest of "null", "true" or "false" after the first letter, which ends just before `i`.
// A wrong byte fails with "expected ident" after it.
Scan scan_literal(std::string_view text, std::size_t i, std::string_view rest);

struct StringRules {
    // How the six bytes `\uXXXX` that must follow a high surrogate's escape are checked. Byte by
    // byte: a wrong byte fails at itself, and a text that ends after the backslash is an
    // unfinished string. Together: a backslash not followed by 'u' fails before the backslash.
    bool pair_bytewise = false;
    // The decoded text must be valid UTF-8; if not it fails with "invalid unicode code point"
    // after the closing quote.
    bool check_utf8 = false;
};

// A string whose opening quote ends just before `i`: its decoded text is appended to `out`;
// the result is the index after the closing quote. `out` may hold part of the text on failure.
Scan scan_string(std::string_view text, std::size_t i, std::string& out, const StringRules& rules);

// A JSON number as read: an integer that fits u64 (UInt) or i64 (SInt, negative), else a double.
struct Number {
    enum class Kind : std::uint8_t { UInt, SInt, Float } kind = Kind::UInt;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

struct NumberRules {
    // "-0" reads as the double -0.0 (true) or as the integer 0 (false).
    bool negative_zero_is_float = true;
};

// A number whose first byte ('-' or a digit) is at `i`. A double beyond the range fails with
// "number out of range"; one too small to hold reads as zero of its sign.
Scan scan_number(std::string_view text, std::size_t i, Number& out, const NumberRules& rules);

}  // namespace base::json
