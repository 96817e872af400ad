// The Arrow IPC stream writer (layout in ipc_stream.hpp, metadata tables in ipc_format.hpp).
#include "arrow_export/ipc_stream.hpp"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <span>

#include "arrow_export/ipc_format.hpp"
#include "base/huge_pages.hpp"

namespace vetchdb::arrow_export {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

constexpr std::size_t padded8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Writes into a buffer sized beforehand; the caller keeps the sizes exact.
class Cursor {
public:
    explicit Cursor(std::uint8_t* at) : at_(at) {}
    std::uint8_t* at() const { return at_; }

    void put(const void* data, std::size_t size) {
        if (size > 0) std::memcpy(at_, data, size);
        at_ += size;
    }
    void put_u32(std::uint32_t v) {
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        put(bytes, 4);
    }
    void zeros(std::size_t size) {
        std::memset(at_, 0, size);
        at_ += size;
    }

private:
    std::uint8_t* at_;
};

// Bytes of one framed Message: continuation, size, metadata padded so the frame ends at a
// multiple of 8.
std::size_t framed_size(const FlatBufferBuilder& fbb) { return padded8(8 + fbb.GetSize()); }

// Frames one finished Message FlatBuffer: continuation, padded size, metadata, padding.
void put_metadata(Cursor& out, const FlatBufferBuilder& fbb) {
    const std::size_t size = fbb.GetSize();
    const std::size_t padded = framed_size(fbb) - 8;
    out.put_u32(ipc::kContinuation);
    out.put_u32(static_cast<std::uint32_t>(padded));
    out.put(fbb.GetBufferPointer(), size);
    out.zeros(padded - size);
}

Offset<void> type_table(FlatBufferBuilder& fbb, ArrowType type) {
    const auto start = fbb.StartTable();
    switch (type) {
        case ArrowType::Int64:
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
    fbb.AddElement<std::int64_t>(ipc::message::kBodyLength, body_length, 0);
    fbb.AddOffset(ipc::message::kHeader, header);
    fbb.AddElement<std::int16_t>(ipc::message::kVersion, ipc::kMetadataV5, 0);
    fbb.AddElement<std::uint8_t>(ipc::message::kHeaderType, header_type, 0);
    fbb.Finish(Offset<void>(fbb.EndTable(start)));
}

// Finishes `fbb` with the Schema message of `fields`.
void build_schema(FlatBufferBuilder& fbb, const std::vector<Field>& fields) {
    std::vector<Offset<void>> field_tables;
    field_tables.reserve(fields.size());
    const std::vector<Offset<void>> no_children;
    for (const Field& field : fields) {
        const auto name = fbb.CreateString(field.name);
        const auto type = type_table(fbb, field.type);
        const auto children = fbb.CreateVector(no_children);
        const auto start = fbb.StartTable();
        fbb.AddOffset(ipc::field::kName, name);
        fbb.AddOffset(ipc::field::kType, type);
        fbb.AddOffset(ipc::field::kChildren, children);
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

// The buffers of one column, in stream order.
std::vector<std::span<const std::uint8_t>> column_buffers(const Column& column) {
    std::vector<std::span<const std::uint8_t>> buffers{column.validity};
    if (column.type == ArrowType::Utf8) {
        buffers.emplace_back(reinterpret_cast<const std::uint8_t*>(column.offsets.data()),
                             column.offsets.size() * sizeof(std::int32_t));
    }
    buffers.emplace_back(column.values);
    return buffers;
}

// Finishes `fbb` with the RecordBatch message of `batch`; `buffers` receives the body's
// buffers in stream order. Returns the body length (each buffer padded to 8 bytes).
std::int64_t build_batch(FlatBufferBuilder& fbb, const RecordBatch& batch,
                         std::vector<std::span<const std::uint8_t>>& buffers) {
    std::vector<ipc::FieldNode> nodes;
    std::vector<ipc::BufferSpec> specs;
    std::int64_t body_length = 0;
    for (const Column& column : batch.columns) {
        nodes.push_back({column.length, column.null_count});
        for (const auto buffer : column_buffers(column)) {
            specs.push_back({body_length, static_cast<std::int64_t>(buffer.size())});
            buffers.push_back(buffer);
            body_length += static_cast<std::int64_t>(padded8(buffer.size()));
        }
    }

    const auto node_vector = fbb.CreateVectorOfStructs(nodes.data(), nodes.size());
    const auto buffer_vector = fbb.CreateVectorOfStructs(specs.data(), specs.size());
    const auto start = fbb.StartTable();
    fbb.AddElement<std::int64_t>(ipc::batch::kLength, batch.num_rows, 0);
    fbb.AddOffset(ipc::batch::kNodes, node_vector);
    fbb.AddOffset(ipc::batch::kBuffers, buffer_vector);
    const Offset<void> record_batch(fbb.EndTable(start));
    finish_message(fbb, ipc::header::kRecordBatch, record_batch, body_length);
    return body_length;
}

}  // namespace

namespace detail {

void* allocate_stream_bytes(std::size_t bytes) {
    if (bytes < base::kHugePageBytes) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    return base::map_huge_pages(bytes);
}

void free_stream_bytes(void* p, std::size_t bytes) {
    if (bytes < base::kHugePageBytes) return std::free(p);
    base::unmap_huge_pages(p, bytes);
}

}  // namespace detail

StreamBytes write_ipc_stream(const RecordBatch& batch) {
    FlatBufferBuilder schema(1024);
    build_schema(schema, batch.fields);
    FlatBufferBuilder metadata(1024);
    std::vector<std::span<const std::uint8_t>> buffers;
    const auto body_length = static_cast<std::size_t>(build_batch(metadata, batch, buffers));

    // One buffer of the exact size, each byte written once: schema, batch, end-of-stream.
    StreamBytes out(framed_size(schema) + framed_size(metadata) + body_length + 8);
    Cursor cursor(out.data());
    put_metadata(cursor, schema);
    put_metadata(cursor, metadata);
    for (const auto buffer : buffers) {
        cursor.put(buffer.data(), buffer.size());
        cursor.zeros(padded8(buffer.size()) - buffer.size());
    }
    cursor.put_u32(ipc::kContinuation);
    cursor.put_u32(0);
    assert(cursor.at() == out.data() + out.size());
    return out;
}

}  // namespace vetchdb::arrow_export
