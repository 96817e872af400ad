// Arrow columns and record batches: the column builder and the schema/column agreement check.
#include "arrow_export/record_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vetchdb::arrow_export {

namespace {

// Builds Arrow columns row by row and assembles finished columns into a checked record batch. A
// ColumnBuilder's append calls record validity first, then the value, with the row count as the
// index of the bit being written, so the count may advance only after the bits that depend on it.
// A validity bitmap is created at the first null. Text beyond the limit does not stop the appends;
// finish reports it, and otherwise hands over the column and leaves the builder empty.
// make_record_batch then checks columns against fields.
void set_bit(std::vector<std::uint8_t>& bitmap, std::int64_t index, bool value) {
    const auto byte = static_cast<std::size_t>(index / 8);
    // Adds at most one byte, so bits have to arrive in index order: index 16 extends a 2-byte
    // bitmap, but index 24 would still be out of range.
    if (byte >= bitmap.size()) bitmap.push_back(0);
    // A false value clears nothing; it relies on new bytes starting at 0 and on each index being
    // written once.
    if (value) bitmap[byte] |= static_cast<std::uint8_t>(1u << (index % 8));
}

// Rounds up to whole bytes: 8 bits take 1 byte, 9 bits take 2.
std::size_t bitmap_bytes(std::int64_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

bool bit_at(const std::vector<std::uint8_t>& bitmap, std::int64_t index) {
    return ((bitmap[static_cast<std::size_t>(index / 8)] >> (index % 8)) & 1u) != 0;
}

}  // namespace

std::string_view arrow_type_name(ArrowType type) {
    switch (type) {
        case ArrowType::Utf8: return "Utf8";
        case ArrowType::Int64: return "Int64";
        case ArrowType::Float64: return "Float64";
        case ArrowType::Boolean: return "Boolean";
    }
    return "?";
}

// `capacity` is a reservation, not a limit on rows. A Utf8 column starts with offset 0, so n rows
// have n + 1 offsets and offsets.back() is valid from the start.
ColumnBuilder::ColumnBuilder(ArrowType type, std::size_t capacity, std::size_t max_text_bytes)
    : capacity_(static_cast<std::int64_t>(capacity)), max_text_bytes_(max_text_bytes) {
    column_.type = type;
    switch (type) {
        case ArrowType::Utf8:
            column_.offsets.reserve(capacity + 1);
            column_.offsets.push_back(0);
            break;
        case ArrowType::Int64:
        case ArrowType::Float64: column_.values.reserve(capacity * 8); break;
        case ArrowType::Boolean: column_.values.reserve((capacity + 7) / 8); break;
    }
}

void ColumnBuilder::reserve(std::size_t rows, std::size_t text_bytes) {
    switch (column_.type) {
        case ArrowType::Utf8:
            column_.offsets.reserve(column_.offsets.size() + rows);
            column_.values.reserve(column_.values.size() + text_bytes);
            break;
        case ArrowType::Int64:
        case ArrowType::Float64: column_.values.reserve(column_.values.size() + rows * 8); break;
        case ArrowType::Boolean: column_.values.reserve(bitmap_bytes(column_.length + static_cast<std::int64_t>(rows))); break;
    }
    // Remembered for push_valid, which sizes the bitmap from it if a null turns up later.
    capacity_ = std::max(capacity_, column_.length + static_cast<std::int64_t>(rows));
}

// Must run before the row is counted, since column_.length is taken as the index of the new row.
void ColumnBuilder::push_valid(bool valid) {
    // The bitmap exists from the first null on: until then every row is valid and no bit is
    // kept (a column without nulls carries no bitmap anyway).
    if (column_.null_count == 0) {
        if (valid) return;
        // Fills in the valid rows so far. With 10 rows before the first null, this writes 0xff and
        // then 0x03, and set_bit below leaves bit 10 at 0.
        const auto full = static_cast<std::size_t>(column_.length / 8);
        column_.validity.reserve(std::max(bitmap_bytes(capacity_), full + 1));
        column_.validity.assign(full, 0xff);
        if (const auto rest = column_.length % 8) column_.validity.push_back(static_cast<std::uint8_t>((1u << rest) - 1));
    }
    set_bit(column_.validity, column_.length, valid);
    if (!valid) ++column_.null_count;
}

void ColumnBuilder::push_fixed(const void* bytes) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    column_.values.insert(column_.values.end(), p, p + 8);
}

// A null still takes its place in the values, so that row positions stay aligned: a repeated
// offset for text, 8 zero bytes for numbers, a 0 bit for booleans.
void ColumnBuilder::append_null() {
    push_valid(false);
    switch (column_.type) {
        case ArrowType::Utf8: column_.offsets.push_back(column_.offsets.back()); break;
        case ArrowType::Int64:
        case ArrowType::Float64: column_.values.insert(column_.values.end(), 8, 0); break;
        case ArrowType::Boolean: set_bit(column_.values, column_.length, false); break;
    }
    ++column_.length;
}

void ColumnBuilder::append_text(std::string_view text) {
    // A null slot means the text went over the limit, or is empty with no storage behind it;
    // neither case has bytes to copy.
    if (char* slot = append_text_slot(text.size())) std::memcpy(slot, text.data(), text.size());
}

// Reserves `size` bytes for the caller to fill, with the row already counted. The pointer holds
// only until the next append or reserve, which may move the values.
char* ColumnBuilder::append_text_slot(std::size_t size) {
    assert(column_.type == ArrowType::Utf8);
    push_valid(true);
    ++column_.length;
    // Keeps counting past the limit, so once exceeded it stays exceeded and finish can report the
    // full amount asked for.
    text_bytes_ += size;
    if (text_bytes_ > max_text_bytes_) {
        // Past the bound the column is refused by finish(); keep the offsets well-formed.
        column_.offsets.push_back(column_.offsets.back());
        return nullptr;
    }
    column_.offsets.push_back(static_cast<std::int32_t>(text_bytes_));
    const std::size_t at = column_.values.size();
    column_.values.resize(at + size);
    return reinterpret_cast<char*>(column_.values.data() + at);
}

void ColumnBuilder::append_int(std::int64_t value) {
    assert(column_.type == ArrowType::Int64);
    push_valid(true);
    push_fixed(&value);  // the host is little-endian (x86-64), as the stream requires
    ++column_.length;
}

void ColumnBuilder::append_float(double value) {
    assert(column_.type == ArrowType::Float64);
    push_valid(true);
    push_fixed(&value);
    ++column_.length;
}

void ColumnBuilder::append_bool(bool value) {
    assert(column_.type == ArrowType::Boolean);
    push_valid(true);
    set_bit(column_.values, column_.length, value);
    ++column_.length;
}

void ColumnBuilder::append_rows_of(const ColumnBuilder& other) {
    assert(other.column_.type == column_.type && other.max_text_bytes_ == max_text_bytes_);
    const Column& from = other.column_;
    const std::int64_t base = column_.length;
    // If neither side has a null there is no bitmap to extend, and the whole block is skipped.
    if (column_.null_count > 0 || from.null_count > 0) {
        // Row by row: push_valid keys each bit on the row count, so it is stepped here and
        // reset before the values below (which key on it too).
        for (std::int64_t i = 0; i < from.length; ++i, ++column_.length) {
            // While this column has no null, valid rows return at once; the first null from
            // `other` then fills in the bits of every row before it, including those just stepped
            // over.
            push_valid(from.null_count == 0 || bit_at(from.validity, i));
        }
        column_.length = base;
    }
    switch (column_.type) {
        case ArrowType::Utf8: {
            // If `other` is itself over its limit, this sum is too, so its refusal carries over.
            text_bytes_ += other.text_bytes_;
            if (text_bytes_ > max_text_bytes_) {
                // Refused by finish(), as append_text_slot leaves it.
                column_.offsets.insert(column_.offsets.end(), static_cast<std::size_t>(from.length),
                                       column_.offsets.back());
                break;
            }
            const std::int32_t shift = column_.offsets.back();
            // Starts at 1 to drop the other column's leading 0. Appending {0,3} to {0,2,5} adds 5
            // + 3 and gives {0,2,5,8}.
            for (std::size_t i = 1; i < from.offsets.size(); ++i) column_.offsets.push_back(shift + from.offsets[i]);
            column_.values.insert(column_.values.end(), from.values.begin(), from.values.end());
            break;
        }
        case ArrowType::Int64:
        case ArrowType::Float64: column_.values.insert(column_.values.end(), from.values.begin(), from.values.end()); break;
        case ArrowType::Boolean:
            // The first new bit may fall inside a partly used byte, so the bits are placed singly
            // instead of copying bytes.
            for (std::int64_t i = 0; i < from.length; ++i) set_bit(column_.values, base + i, bit_at(from.values, i));
            break;
    }
    column_.length = base + from.length;
}

base::Result<Column, std::string> ColumnBuilder::finish() {
    // A refusal returns before anything is moved or reset, so calling finish again fails the same
    // way.
    if (text_bytes_ > max_text_bytes_) {
        return base::fail(fmt::format("a Utf8 column would hold {} bytes of text, more than its limit of {}",
                                      text_bytes_, max_text_bytes_));
    }
    Column out = std::move(column_);
    if (out.null_count == 0) out.validity.clear();
    out.validity.resize(out.null_count == 0 ? 0 : bitmap_bytes(out.length));
    if (out.type == ArrowType::Boolean) out.values.resize(bitmap_bytes(out.length));
    // Restores the state the constructor sets up, with the type and the leading Utf8 offset, so
    // the builder can take rows again; reserved memory left with the finished column.
    column_ = Column{};
    column_.type = out.type;
    if (out.type == ArrowType::Utf8) column_.offsets.push_back(0);
    text_bytes_ = 0;
    return out;
}

// Takes both vectors by value and moves them into the batch on success. Checks run in field order
// and the first mismatch is returned; a batch without columns has 0 rows.
base::Result<RecordBatch, std::string> make_record_batch(std::vector<Field> fields, std::vector<Column> columns) {
    if (fields.size() != columns.size()) {
        return base::fail(fmt::format("the schema has {} fields but {} columns were given", fields.size(), columns.size()));
    }
    const std::int64_t rows = columns.empty() ? 0 : columns.front().length;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields[i];
        const Column& column = columns[i];
        if (column.type != field.type) {
            return base::fail(fmt::format("column '{}' holds {} values, its field says {}", field.name,
                                          arrow_type_name(column.type), arrow_type_name(field.type)));
        }
        if (column.length != rows) {
            return base::fail(fmt::format("column '{}' has {} rows, the first column {}", field.name, column.length, rows));
        }
        // Just actual nulls are refused: a nullable field may hold a column without any.
        if (column.null_count > 0 && !field.nullable) {
            return base::fail(fmt::format("column '{}' holds {} nulls but its field is not nullable", field.name,
                                          column.null_count));
        }
    }
    return RecordBatch{std::move(fields), std::move(columns), rows};
}

}  // namespace vetchdb::arrow_export
