// The Arrow IPC stream writer (layout in ipc_stream.hpp, metadata tables in ipc_format.hpp).
#include "arrow_export/ipc_stream.hpp"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

#include "arrow_export/ipc_format.hpp"
#include "base/huge_pages.hpp"

namespace vetchdb::arrow_export {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Turns one record batch, whole or in consecutive parts, into Arrow IPC stream bytes in two
// passes. The StreamLayout constructor builds both FlatBuffer messages and a list of body buffers
// that mostly point into the caller's columns, which fixes the total size. write_to then copies it
// all through a Cursor in the same order. Both passes must agree on buffer order and on rounding
// up to 8, or the offsets in the metadata no longer match the bytes. write_ipc_stream runs the two
// passes over memory from the allocator functions near the end.
constexpr std::size_t padded8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Writes into a buffer sized beforehand; the caller keeps the sizes exact.
class Cursor {
public:
    explicit Cursor(std::uint8_t* at) : at_(at) {}
    std::uint8_t* at() const { return at_; }

    void put(const void* data, std::size_t size) {
        // An empty vector may give a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (size > 0) std::memcpy(at_, data, size);
        at_ += size;
    }
    // Shifting out the bytes one by one gives little-endian output whatever the host's byte order.
    void put_u32(std::uint32_t v) {
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        put(bytes, 4);
    }
    // Steps over bytes the caller has already written directly through at().
    void skip(std::size_t size) { at_ += size; }
    void zeros(std::size_t size) {
        std::memset(at_, 0, size);
        at_ += size;
    }

private:
    // The next byte to write. No end is kept, so an overrun goes unnoticed here; write_to compares
    // the final position with the computed size in its closing assert.
    std::uint8_t* at_;
};

// Bytes of one framed Message: continuation, size, metadata padded so the frame ends at a
// multiple of 8.
std::size_t framed_size(const FlatBufferBuilder& fbb) { return padded8(8 + fbb.GetSize()); }

// Frames one finished Message FlatBuffer: continuation, padded size, metadata, padding.
void put_metadata(Cursor& out, const FlatBufferBuilder& fbb) {
    const std::size_t size = fbb.GetSize();
    // The stored size leaves out the 8 bytes of continuation and size but counts the padding. For
    // 130 bytes of metadata the frame is padded8(138) = 144, so 136 is stored and 6 zeros follow.
    const std::size_t padded = framed_size(fbb) - 8;
    out.put_u32(ipc::kContinuation);
    out.put_u32(static_cast<std::uint32_t>(padded));
    out.put(fbb.GetBufferPointer(), size);
    out.zeros(padded - size);
}

// Writes the table for the union's value. Utf8 and Boolean have no parameters, yet they still need
// an empty table, because the field's type offset has to point at something.
Offset<void> type_table(FlatBufferBuilder& fbb, ArrowType type) {
    const auto start = fbb.StartTable();
    switch (type) {
        case ArrowType::Int64:
            // AddElement drops a value equal to its last argument, the default. 64 and 1 differ
            // from 0, so both are stored.
            fbb.AddElement<std::int32_t>(ipc::type::kIntBitWidth, 64, 0);
            fbb.AddElement<std::uint8_t>(ipc::type::kIntIsSigned, 1, 0);
            break;
        case ArrowType::Float64:
            fbb.AddElement<std::int16_t>(ipc::type::kFloatPrecision, ipc::type::kPrecisionDouble, 0);
            break;
        case ArrowType::Utf8:
        case ArrowType::Boolean: break;
    }
    return Offset<void>(fbb.EndTable(start));
}

// Must stay in step with type_table: a reader uses this code to decide how to interpret the table
// that type_table wrote.
std::uint8_t type_code(ArrowType type) {
    switch (type) {
        case ArrowType::Utf8: return ipc::type::kUtf8;
        case ArrowType::Int64: return ipc::type::kInt;
        case ArrowType::Float64: return ipc::type::kFloatingPoint;
        case ArrowType::Boolean: return ipc::type::kBool;
    }
    return 0;
}

// Finishes `fbb` with a Message whose header is `header` of kind `header_type`.
void finish_message(FlatBufferBuilder& fbb, std::uint8_t header_type, Offset<void> header, std::int64_t body_length) {
    const auto start = fbb.StartTable();
    // A Schema message passes 0 here, which equals the default, so the field is left out and reads
    // back as 0.
    fbb.AddElement<std::int64_t>(ipc::message::kBodyLength, body_length, 0);
    fbb.AddOffset(ipc::message::kHeader, header);
    fbb.AddElement<std::int16_t>(ipc::message::kVersion, ipc::kMetadataV5, 0);
    fbb.AddElement<std::uint8_t>(ipc::message::kHeaderType, header_type, 0);
    // Finish writes the root offset and completes the buffer; GetBufferPointer, which put_metadata
    // calls, requires a finished builder.
    fbb.Finish(Offset<void>(fbb.EndTable(start)));
}

// Finishes `fbb` with the Schema message of `fields`.
void build_schema(FlatBufferBuilder& fbb, const std::vector<Field>& fields) {
    std::vector<Offset<void>> field_tables;
    field_tables.reserve(fields.size());
    const std::vector<Offset<void>> no_children;
    for (const Field& field : fields) {
        // The name, type and children must be complete before StartTable, since FlatBuffers cannot
        // build a string, vector or table while another table is open.
        const auto name = fbb.CreateString(field.name);
        const auto type = type_table(fbb, field.type);
        const auto children = fbb.CreateVector(no_children);
        const auto start = fbb.StartTable();
        fbb.AddOffset(ipc::field::kName, name);
        fbb.AddOffset(ipc::field::kType, type);
        fbb.AddOffset(ipc::field::kChildren, children);
        // A field that is not nullable stores nothing, as 0 is the default.
        fbb.AddElement<std::uint8_t>(ipc::field::kNullable, field.nullable ? 1 : 0, 0);
        fbb.AddElement<std::uint8_t>(ipc::field::kTypeType, type_code(field.type), 0);
        field_tables.push_back(Offset<void>(fbb.EndTable(start)));
    }
    const auto field_vector = fbb.CreateVector(field_tables);
    const auto start = fbb.StartTable();
    fbb.AddOffset(ipc::schema::kFields, field_vector);
    const Offset<void> schema(fbb.EndTable(start));
    finish_message(fbb, ipc::header::kSchema, schema, 0);
}

// One buffer of the batch's body: byte segments written one after the other, or (Utf8 offsets)
// each part's offsets shifted by the text bytes of the parts before it. `size` excludes padding.
struct BodyBuffer {
    // Borrowed bytes: they point into the parts' columns or into Body::joined, and this struct
    // owns none of them.
    std::vector<std::span<const std::uint8_t>> segments;
    // One entry per part, with the amount to add to its offsets. Stays empty for buffers that are
    // not Utf8 offsets, and write_to uses that to tell the two kinds apart.
    std::vector<std::pair<std::span<const std::int32_t>, std::int32_t>> offsets;
    std::size_t size = 0;
};

// The bits [0, length) of each part's bitmap, one after the other; `bitmap_of` gives a part's
// bitmap, empty when all of its bits are set.
template <class BitmapOf>
std::vector<std::uint8_t> joined_bitmap(std::span<const RecordBatch> parts, std::size_t column, BitmapOf bitmap_of) {
    std::int64_t total = 0;
    for (const RecordBatch& part : parts) total += part.columns[column].length;
    // Starts all zero, so the loop sets just the 1 bits and the unused bits of the last byte stay
    // 0.
    std::vector<std::uint8_t> out(static_cast<std::size_t>((total + 7) / 8), 0);
    std::int64_t at = 0;
    for (const RecordBatch& part : parts) {
        const Column& c = part.columns[column];
        const std::vector<std::uint8_t>& bits = bitmap_of(c);
        // Bits are moved singly because a part may begin in the middle of an output byte. With
        // parts of 3 and 7 rows, the second part's bit 0 lands on bit 3 of byte 0 and its bit 6 on
        // bit 1 of byte 1.
        for (std::int64_t i = 0; i < c.length; ++i, ++at) {
            if (bits.empty() || ((bits[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1u) != 0) {
                out[static_cast<std::size_t>(at / 8)] |= static_cast<std::uint8_t>(1u << (at % 8));
            }
        }
    }
    return out;
}

}  // namespace

// What write_to needs from the constructor. nodes has one entry per column; specs has one per
// entry of buffers, in the same order.
struct StreamLayout::Body {
    std::vector<BodyBuffer> buffers;
    std::vector<ipc::FieldNode> nodes;
    std::vector<ipc::BufferSpec> specs;
    std::deque<std::vector<std::uint8_t>> joined;  // bitmaps joined across parts (stable addresses)
};

StreamLayout::StreamLayout(std::span<const RecordBatch> parts)
    : schema_(std::make_unique<FlatBufferBuilder>(1024)), metadata_(std::make_unique<FlatBufferBuilder>(1024)),
      body_(std::make_unique<Body>()) {
    assert(!parts.empty());
    // The schema comes from the first part alone, and its columns also set the count and types
    // used below, so the other parts have to match it.
    build_schema(*schema_, parts.front().fields);
    Body& body = *body_;
    std::int64_t rows = 0;
    for (const RecordBatch& part : parts) rows += part.num_rows;
    const bool one = parts.size() == 1;
    // A single part's bitmap is used in place. Several parts need a new one, since bitmaps cannot
    // be joined by copying bytes unless each part before the last has a multiple of 8 rows;
    // body.joined owns the result.
    auto joined = [&](std::size_t c, auto bitmap_of) -> std::span<const std::uint8_t> {
        if (one) return bitmap_of(parts.front().columns[c]);
        return body.joined.emplace_back(joined_bitmap(parts, c, bitmap_of));
    };
    for (std::size_t c = 0; c < parts.front().columns.size(); ++c) {
        const ArrowType type = parts.front().columns[c].type;
        std::int64_t length = 0;
        std::int64_t nulls = 0;
        for (const RecordBatch& part : parts) {
            length += part.columns[c].length;
            nulls += part.columns[c].null_count;
        }
        body.nodes.push_back({length, nulls});
        // Validity: none without nulls, else one bit per row.
        BodyBuffer validity;
        if (nulls > 0) {
            validity.segments.push_back(joined(c, [](const Column& col) -> const std::vector<std::uint8_t>& { return col.validity; }));
            validity.size = validity.segments.back().size();
        }
        // Pushed even when empty, because readers find buffers by position: a Utf8 column takes
        // three entries, the other types two.
        body.buffers.push_back(std::move(validity));
        BodyBuffer values;
        if (type == ArrowType::Utf8) {
            BodyBuffer offsets;
            std::int32_t shift = 0;
            for (const RecordBatch& part : parts) {
                const Column& col = part.columns[c];
                // The shift is the text length of all earlier parts. Offsets {0,2,5} and {0,3} get
                // shifts 0 and 5 and come out as 0,2,5,8.
                offsets.offsets.emplace_back(std::span<const std::int32_t>(col.offsets), shift);
                values.segments.push_back(col.values);
                values.size += col.values.size();
                // Reads the last offset, so even a part without rows must carry its leading 0.
                shift += col.offsets.back();
            }
            // One leading 0 for the whole column, not one per part: the 3 rows of the example
            // above take 4 offsets, 16 bytes.
            offsets.size = static_cast<std::size_t>(length + 1) * sizeof(std::int32_t);
            body.buffers.push_back(std::move(offsets));
        } else if (type == ArrowType::Boolean) {
            values.segments.push_back(joined(c, [](const Column& col) -> const std::vector<std::uint8_t>& { return col.values; }));
            values.size = values.segments.back().size();
        } else {
            for (const RecordBatch& part : parts) {
                values.segments.push_back(part.columns[c].values);
                values.size += part.columns[c].values.size();
            }
        }
        body.buffers.push_back(std::move(values));
    }
    std::int64_t body_length = 0;
    for (const BodyBuffer& buffer : body.buffers) {
        // The spec holds the unpadded size while the next offset counts the padding. A Utf8 column
        // of 3 rows, 5 text bytes and no null gives {0,0}, {0,16}, {16,5} and a body of 24 bytes.
        body.specs.push_back({body_length, static_cast<std::int64_t>(buffer.size)});
        body_length += static_cast<std::int64_t>(padded8(buffer.size));
    }
    // Both vectors must be finished before StartTable opens the batch table.
    const auto node_vector = metadata_->CreateVectorOfStructs(body.nodes.data(), body.nodes.size());
    const auto buffer_vector = metadata_->CreateVectorOfStructs(body.specs.data(), body.specs.size());
    const auto start = metadata_->StartTable();
    metadata_->AddElement<std::int64_t>(ipc::batch::kLength, rows, 0);
    metadata_->AddOffset(ipc::batch::kNodes, node_vector);
    metadata_->AddOffset(ipc::batch::kBuffers, buffer_vector);
    const Offset<void> record_batch(metadata_->EndTable(start));
    finish_message(*metadata_, ipc::header::kRecordBatch, record_batch, body_length);
    // The last 8 bytes are the end-of-stream marker.
    size_ = framed_size(*schema_) + framed_size(*metadata_) + static_cast<std::size_t>(body_length) + 8;
}

// Defined here because destroying or moving the unique_ptr members needs the complete Body and
// FlatBufferBuilder types, which the header merely declares.
StreamLayout::~StreamLayout() = default;
StreamLayout::StreamLayout(StreamLayout&&) noexcept = default;
StreamLayout& StreamLayout::operator=(StreamLayout&&) noexcept = default;

// Must visit things in the order the constructor measured them: schema, batch metadata, padded
// body buffers, end marker.
void StreamLayout::write_to(std::uint8_t* out) const {
    Cursor cursor(out);
    put_metadata(cursor, *schema_);
    put_metadata(cursor, *metadata_);
    for (const BodyBuffer& buffer : body_->buffers) {
        if (!buffer.offsets.empty()) {
            // The leading 0 once, then each part's offsets after its own leading 0, shifted.
            const std::int32_t zero = 0;
            cursor.put(&zero, sizeof zero);
            for (const auto& [offsets, shift] : buffer.offsets) {
                const std::span<const std::int32_t> rest = offsets.subspan(1);
                // True for the first part and for any part with no text before it; these offsets
                // are already right and are copied in one block.
                if (shift == 0) {
                    cursor.put(rest.data(), rest.size_bytes());
                    continue;
                }
                // Shifted values go straight into the output, with no temporary array; the cursor
                // is moved past them afterwards.
                auto* at = reinterpret_cast<std::int32_t*>(cursor.at());
                for (std::size_t i = 0; i < rest.size(); ++i) at[i] = rest[i] + shift;
                cursor.skip(rest.size_bytes());
            }
        }
        for (const auto segment : buffer.segments) cursor.put(segment.data(), segment.size());
        cursor.zeros(padded8(buffer.size) - buffer.size);
    }
    cursor.put_u32(ipc::kContinuation);
    cursor.put_u32(0);
    assert(cursor.at() == out + size_);
}


namespace detail {

void* allocate_stream_bytes(std::size_t bytes) {
    if (bytes < base::kHugePageBytes) {
        // malloc(0) may return null, which would look like a failure, so at least one byte is
        // requested.
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    return base::map_huge_pages(bytes);
}

// Picks the release function from the size alone, so `bytes` must be the value given to
// allocate_stream_bytes; a different one could hand mapped memory to free.
void free_stream_bytes(void* p, std::size_t bytes) {
    if (bytes < base::kHugePageBytes) return std::free(p);
    base::unmap_huge_pages(p, bytes);
}

}  // namespace detail

StreamBytes write_ipc_stream(std::span<const RecordBatch> parts) {
    const StreamLayout layout(parts);
    // The elements start uninitialised, which is sound because write_to fills exactly size()
    // bytes, padding included.
    StreamBytes out(layout.size());
    layout.write_to(out.data());
    return out;
}

// One part takes the path that uses bitmaps in place, so nothing is joined.
StreamBytes write_ipc_stream(const RecordBatch& batch) { return write_ipc_stream(std::span<const RecordBatch>(&batch, 1)); }

}  // namespace vetchdb::arrow_export
