// The in-memory Arrow tables the export builds: fields, columns held in Arrow's columnar layout
// (validity bitmap, 32-bit text offsets, little-endian values, LSB-first bit-packed booleans)
// and the record batch that pairs a schema with its columns, plus the builder that fills one
// column row by row.
//
// Only the four types the export needs exist: Utf8, Int64, Float64 and Boolean. No
// dictionaries, no nested types, no metadata. Plain values: a batch owns its buffers; concurrent
// reads are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vetchdb::arrow_export {

enum class ArrowType : std::uint8_t { Utf8, Int64, Float64, Boolean };

// "Utf8", "Int64", "Float64", "Boolean".
std::string_view arrow_type_name(ArrowType type);

struct Field {
    std::string name;
    ArrowType type = ArrowType::Utf8;
    bool nullable = false;

    friend bool operator==(const Field&, const Field&) = default;
};

// One column in Arrow's layout. Bit i of a bitmap is bit (i % 8) of byte i / 8.
struct Column {
    ArrowType type = ArrowType::Utf8;
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    // One bit per row, set when the row holds a value; empty when null_count is 0.
    std::vector<std::uint8_t> validity;
    // Utf8 only: length + 1 byte offsets into `values`, starting at 0 and never decreasing; a
    // null row repeats the previous offset.
    std::vector<std::int32_t> offsets;
    // Utf8: the concatenated UTF-8 texts. Int64, Float64: 8 little-endian bytes per row (zero
    // for a null row). Boolean: one bit per row.
    std::vector<std::uint8_t> values;
};

struct RecordBatch {
    std::vector<Field> fields;
    std::vector<Column> columns;  // one per field, in field order, each num_rows long
    std::int64_t num_rows = 0;
};

// A Utf8 column holds at most this many bytes of text (its offsets are signed 32-bit).
inline constexpr std::size_t kMaxUtf8Bytes = std::numeric_limits<std::int32_t>::max();

// Pairs fields and columns after checking that they agree (count, types, lengths, nulls only in
// nullable fields). Errors are texts the conversions wrap into their own messages.
base::Result<RecordBatch, std::string> make_record_batch(std::vector<Field> fields, std::vector<Column> columns);

// Fills one column. Appending the wrong kind of value for the column's type is a program fault
// (checked in debug builds only). Not thread-safe.
class ColumnBuilder {
public:
    // `capacity` rows are reserved up front. `max_text_bytes` bounds a Utf8 column's text (a
    // parameter so that tests can reach the bound without gigabytes).
    explicit ColumnBuilder(ArrowType type, std::size_t capacity = 0, std::size_t max_text_bytes = kMaxUtf8Bytes);

    ArrowType type() const { return column_.type; }

    // Reserves room for `bytes` more bytes of text (Utf8 columns).
    void reserve_text(std::size_t bytes) { column_.values.reserve(column_.values.size() + bytes); }
    // Reserves room for `rows` more rows holding `text_bytes` more bytes of text (Utf8 only).
    void reserve(std::size_t rows, std::size_t text_bytes);
    // Rows appended so far, and the text bytes they hold (Utf8; may be past the bound).
    std::int64_t length() const { return column_.length; }
    std::size_t text_bytes() const { return text_bytes_; }

    void append_null();
    void append_text(std::string_view text);
    // Appends a text of `size` bytes and returns where its bytes go, for the caller to write all
    // of them before the next append; null (nothing to write) once the column is past its bound.
    char* append_text_slot(std::size_t size);
    void append_int(std::int64_t value);
    void append_float(double value);
    void append_bool(bool value);
    // Appends every row of `other` (a builder of the same type) after this builder's rows, as
    // if they had been appended here one by one; `other` is left as it was.
    void append_rows_of(const ColumnBuilder& other);

    // The rows appended so far, in the finished column's layout (a Utf8 column past its bound
    // holds only the text before it).
    const Column& peek() const { return column_; }

    // The finished column; the builder is left empty. Fails when a Utf8 column's text went past
    // its bound.
    base::Result<Column, std::string> finish();

private:
    void push_valid(bool valid);
    void push_fixed(const void* bytes);

    Column column_;
    std::int64_t capacity_;  // rows reserved up front; sizes the bitmap once a null arrives
    std::size_t max_text_bytes_;
    std::size_t text_bytes_ = 0;  // may exceed the bound; `values` then stops growing
};

}  // namespace vetchdb::arrow_export
