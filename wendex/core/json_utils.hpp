// JSON terms built from query text: the base term of a JSON field at a user-written sub-path,
// and that base completed with a typed value read from a text.
//
// A base term is 'j', the flat path (segments joined by 0x01) and the end byte 0x00, with no
// value yet. json_typed_term tries, in order: an RFC 3339 date-time, a signed 64-bit integer,
// an unsigned 64-bit integer (then larger than any signed one), a float (a float without
// fractional part becomes the I64 value in [-2^63, 2^63), the U64 value in (2^63, 2^64), else,
// 2^63 and 2^64 included, the F64 value), and "true"/"false".
// Pure functions; terms are plain values.
#pragma once

#include <optional>
#include <string_view>

#include "wendex/schema/schema.hpp"
#include "wendex/schema/term.hpp"

namespace wendex {

// Splits `sub_path` at unescaped dots (a backslash escapes the next character) and writes the
// segments as a flat path, splitting keys at dots too when `expand_dots` is set.
Term json_path_term(Field field, std::string_view sub_path, bool expand_dots);

// `base` with the typed value of `text` appended, or nothing when the text reads as none of the
// types. With `truncate_dates` a date is cut toward zero to a whole second. Precondition: `base`
// is a base term as json_path_term makes, ending with the path end byte (a program fault
// otherwise); its path may hold any bytes, 0x00 included.
std::optional<Term> json_typed_term(const Term& base, std::string_view text, bool truncate_dates);

}  // namespace wendex
