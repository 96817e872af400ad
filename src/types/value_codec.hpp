// The MessagePack and JSON encodings of one PropertyValue, and the one decoding rule that
// reads either back.
//
// Untagged forms (what every stored record and log record has always held):
//   Null  -> nil / null            Bool -> bool             Int -> smallest int form / digits
//   Float -> float 64 (0xCB, bits kept) / JSON number layout (see text_format.hpp)
//   String -> str / JSON string    Bytes -> array of byte integers ([1,128,255])
//   Object -> array of [name, value] pairs        List -> array of elements
// The reader buffers one complete item, then tries the variants in tag order: Null, Bool,
// Int (fits i64), Float (any float; an integer that is no i64), String (str, or bin holding
// UTF-8), Bytes (array of integers 0..255, the empty array included), Object (array of
// [text, value] pairs), List (array of decodable values); anything else fails with
// "data did not match any variant of untagged enum PropertyValue".
//
// Tagged forms. A few values would read back as another variant under that trial order: an
// empty List or Object (-> Bytes), a List of Ints 0..255 (-> Bytes), a List whose elements
// are all two-element lists starting with a String (-> Object), and in JSON a NaN or infinite
// Float (JSON has no such number). The writers emit exactly these values, and only these, as a
// one-member map (MessagePack map / JSON object), which no untagged value ever encodes to and
// which the untagged trial order refuses, so older readers fail loudly instead of misreading:
//   {"List":   [e1, e2, ...]}          elements encoded by these same rules
//   {"Object": [[name, value], ...]}   pairs as in the untagged Object form
//   {"Float":  <u64 bit pattern>}      JSON only; NaN payload and sign kept
// e.g. the List [1, 2, 3] is 81 A4 "List" 93 01 02 03 in MessagePack and {"List":[1,2,3]} in
// JSON; an empty Object is 81 A6 "Object" 90 / {"Object":[]}. The reader recognises the tagged
// forms before the trial order. With them, every value written reads back equal (floats keep
// their bits), through stored records and through the log.
//
// Nesting. Every array or map level counts against the enclosing decoding's budget
// (MessagePack: 1,023 levels per record; JSON: 127 per log record). The writers take the depth
// already used by the enclosing record and refuse a value that the reader could not read back.
#pragma once

#include <string>

#include "base/result.hpp"
#include "types/json.hpp"
#include "types/msgpack.hpp"
#include "types/property_value.hpp"

namespace vetchdb {

inline constexpr std::string_view kUntaggedMismatch = "data did not match any variant of untagged enum PropertyValue";
inline constexpr std::string_view kDepthExceeded = "depth limit exceeded";

// Texts are written only when they are valid UTF-8 (the readers refuse anything else, so such
// a text could be written but never read back): "text is not valid UTF-8: <fault>".
base::Result<void, std::string> check_text(std::string_view s);

// Appends the MessagePack encoding. `depth` is the number of array/map levels of the
// enclosing record around the value. Fails with "depth limit exceeded" when a level of the
// value would pass msgpack::kMaxDepth, with "length exceeds 2^32 - 1" for oversized texts or
// sequences, or with check_text's message; `out` may then hold a partial encoding.
base::Result<void, std::string> value_to_msgpack(msgpack::Buffer& out, const PropertyValue& v, int depth);

// Reads one value at the reader's cursor (spending its nesting budget).
base::Result<PropertyValue, std::string> value_from_msgpack(msgpack::Reader& in);

// Appends the compact JSON encoding. `depth` counts the enclosing record's levels; fails with
// "recursion limit exceeded" when the value would nest past json::kMaxDepth, or with
// check_text's message.
base::Result<void, std::string> value_to_json(std::string& out, const PropertyValue& v, int depth);

// Reads one value at the reader's cursor. Errors are unpositioned for a value that matches
// no variant (the enclosing reader positions them) and positioned for syntax errors.
json::Result<PropertyValue> value_from_json(json::Reader& in);

// Whole-buffer conveniences (depth 0, trailing bytes ignored for MessagePack; for JSON the
// text must hold exactly one value). Errors are the decoder's message texts; JSON errors are
// rendered with their position.
base::Result<msgpack::Buffer, std::string> encode_value_msgpack(const PropertyValue& v);
base::Result<PropertyValue, std::string> decode_value_msgpack(std::span<const std::uint8_t> bytes);
base::Result<std::string, std::string> encode_value_json(const PropertyValue& v);
base::Result<PropertyValue, std::string> decode_value_json(std::string_view text);

}  // namespace vetchdb
