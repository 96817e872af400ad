// The binary stored-document format: how a document's stored values are written into the
// document store and read back.
//
// Document: VInt n (number of stored entries), then n times: u32 LE field id, value.
// Value: one type code byte, then the payload (fixed-width integers little-endian):
//    0 String    VInt length, UTF-8 bytes        7 extended: one byte extended code; code 0 =
//    1 U64       8 bytes                            PreTokStr: VInt length, JSON text
//    2 I64       8 bytes                         8 JSONObject (legacy, read only): the JSON text
//    3 Facet     VInt length, encoded facet         of one object, no length
//    4 Bytes     VInt length, bytes              9 Bool      1 byte, 0 or 1
//    5 DateTime  i64 nanoseconds (store format   10 IpAddr    16 bytes: u128 LE
//                version 1: microseconds)        11 Null      nothing
//    6 F64       order-mapped bits: sign set ->  12 Array     VInt count, values
//                ~b, else b | 2^63               13 Object    VInt 2n, then n times key as a
//                                                             code-0 value, then the value
// A PreTokStr directly under a field is stored as a plain String (its tokens are dropped);
// inside an array or object it is stored as code 7/0.
// Only fields whose schema entry is stored are written. Example: field 0 stored with a 36-byte
// UUID text -> 81 00000000 00 A4 <36 bytes>; a document without stored values -> 80.
//
// Errors of reading are DeserializeError (CorruptedValue wraps the I/O errors listed in the
// .cpp); a partly read document is discarded. Arrays and objects nest at most
// kMaxStoredNesting levels when read (deeper input is refused, never recursed into), and no
// more memory is reserved ahead than the remaining bytes can fill.
//
// Stateless; safe from any number of threads on separate buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/common/vint.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/schema/document.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex::document {

using StoredValueKind = DocumentValueType;

// The store format version that writers produce.
inline constexpr std::uint32_t kDocStoreVersion = 2;
// Deepest nesting of arrays and objects the reader accepts (the top value counting as 1).
inline constexpr std::size_t kMaxStoredNesting = 128;

namespace code {
inline constexpr std::uint8_t kText = 0, kU64 = 1, kI64 = 2, kFacet = 3, kBytes = 4, kDate = 5,
                              kF64 = 6, kExtended = 7, kJsonObject = 8, kBool = 9, kIpAddr = 10,
                              kNull = 11, kArray = 12, kObject = 13;
inline constexpr std::uint8_t kExtPreTokStr = 0;
}  // namespace code

namespace se {
// Appends the document's stored values. Errors: Other "Unexpected number of entries written to
// serializer, expected {} entries, got {} entries" (an internal count check).
base::Result<void, IoError> serialize_document(const Document& doc, const Schema& schema,
                                               std::vector<std::uint8_t>& out);
// Appends one value (code and payload, recursively).
base::Result<void, IoError> serialize_value(const ValueView& value, std::vector<std::uint8_t>& out);
}  // namespace se

namespace de {
base::Result<Document, DeserializeError> deserialize_document(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t store_version);
base::Result<StoredValueKind, IoError> read_value_type(ByteReader& reader);
base::Result<OwnedValue, DeserializeError> deserialize_value(ByteReader& reader,
                                                             StoredValueKind kind,
                                                             std::uint32_t store_version);
// VInt length L, then L bytes (UnexpectedEof "failed to fill whole buffer" when fewer are
// left); must be UTF-8 (InvalidData "stream did not contain valid UTF-8").
base::Result<std::string, IoError> read_string(ByteReader& reader);
}  // namespace de

}  // namespace wendex::document
