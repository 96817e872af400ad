// The subset of Arrow's IPC metadata (the FlatBuffers schemas Schema.fbs and Message.fbs of the
// public Arrow columnar format) that the stream writer emits. A table field's vtable offset is
// 4 + 2 * slot; a union field takes two slots, its type code first. Unset fields take their
// defaults, so only the fields named here are ever written.
//
//   table Message       { version: MetadataVersion (short, slot 0); header_type: ubyte (slot 1);
//                         header: MessageHeader (slot 2); bodyLength: long (slot 3);
//                         custom_metadata (slot 4, never written) }
//   union MessageHeader { Schema = 1, DictionaryBatch = 2, RecordBatch = 3, ... }
//   table Schema        { endianness: short = Little (slot 0, never written); fields: [Field] (slot 1);
//                         custom_metadata (slot 2), features (slot 3): never written }
//   table Field         { name: string (slot 0); nullable: bool (slot 1); type_type: ubyte (slot 2);
//                         type: Type (slot 3); dictionary (slot 4, never written);
//                         children: [Field] (slot 5, always written, empty); custom_metadata (slot 6) }
//   union Type          { Null = 1, Int = 2, FloatingPoint = 3, Binary = 4, Utf8 = 5, Bool = 6, ... }
//   table Int           { bitWidth: int (slot 0); is_signed: bool (slot 1) }
//   table FloatingPoint { precision: short (slot 0): HALF = 0, SINGLE = 1, DOUBLE = 2 }
//   table Utf8, Bool    { }
//   table RecordBatch   { length: long (slot 0); nodes: [FieldNode] (slot 1); buffers: [Buffer] (slot 2);
//                         compression (slot 3), variadicBufferCounts (slot 4): never written }
//   struct FieldNode    { length: long; null_count: long }     (16 bytes, aligned to 8)
//   struct Buffer       { offset: long; length: long }         (16 bytes, aligned to 8)
//
// Buffers of one column, in this order: validity bitmap (length 0 when there is no null), then
// Utf8: offsets (int32, rows + 1) and text bytes; Int64 and Float64: values; Bool: value bits.
// Buffer offsets count from the start of the message body.
#pragma once

#include <cstdint>

#include <flatbuffers/flatbuffers.h>

namespace vetchdb::arrow_export::ipc {

constexpr flatbuffers::voffset_t slot(int index) { return static_cast<flatbuffers::voffset_t>(4 + 2 * index); }

inline constexpr std::int16_t kMetadataV5 = 4;
inline constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

namespace message {
inline constexpr auto kVersion = slot(0);
inline constexpr auto kHeaderType = slot(1);
inline constexpr auto kHeader = slot(2);
inline constexpr auto kBodyLength = slot(3);
}  // namespace message

namespace header {
inline constexpr std::uint8_t kSchema = 1;
inline constexpr std::uint8_t kRecordBatch = 3;
}  // namespace header

namespace schema {
inline constexpr auto kFields = slot(1);
}

namespace field {
inline constexpr auto kName = slot(0);
inline constexpr auto kNullable = slot(1);
inline constexpr auto kTypeType = slot(2);
inline constexpr auto kType = slot(3);
inline constexpr auto kChildren = slot(5);
}  // namespace field

namespace type {
inline constexpr std::uint8_t kInt = 2;
inline constexpr std::uint8_t kFloatingPoint = 3;
inline constexpr std::uint8_t kUtf8 = 5;
inline constexpr std::uint8_t kBool = 6;
inline constexpr auto kIntBitWidth = slot(0);
inline constexpr auto kIntIsSigned = slot(1);
inline constexpr auto kFloatPrecision = slot(0);
inline constexpr std::int16_t kPrecisionDouble = 2;
}  // namespace type

namespace batch {
inline constexpr auto kLength = slot(0);
inline constexpr auto kNodes = slot(1);
inline constexpr auto kBuffers = slot(2);
}  // namespace batch

// The two structs of the RecordBatch table, laid out as FlatBuffers stores them.
struct alignas(8) FieldNode {
    std::int64_t length;
    std::int64_t null_count;
};
struct alignas(8) BufferSpec {
    std::int64_t offset;
    std::int64_t length;
};
static_assert(sizeof(FieldNode) == 16 && sizeof(BufferSpec) == 16);

}  // namespace vetchdb::arrow_export::ipc
