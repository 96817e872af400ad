// ColumnarWriter: records the fast-field values of one in-memory segment, column by column, as
// append-only operation lists in a memory arena, and serialises them into a columnar file.
//
// Column operations (one op byte, then its payload): bits 7-6 kind (00 NewDoc, 01 Value), bits
// 5-0 payload length. NewDoc: the row, LE without leading zero bytes. Value: Str/Bytes: the
// first-seen id (same trimming); numerical and DateTime: type code byte + zigzag(i64) / u64
// trimmed, or the 8 bytes of an f64; Bool: one byte; IpAddr: 16 octets.
//
// A writer belongs to one indexing thread; rows must be recorded in non-decreasing order per
// column (a lower row counts as another value of the last row). Names, str and bytes values are
// cut to 65,535 bytes. Recording into a forced numerical column a value of another type stops
// the process (a broken caller contract).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "wendex/columnar/column_values/codecs.hpp"
#include "wendex/columnar/columnar/format.hpp"
#include "wendex/sstable/sstable.hpp"

namespace wendex::columnar {

using NumericalValue = std::variant<std::int64_t, std::uint64_t, double>;

namespace detail {
class WriterState;
}

class ColumnarWriter {
public:
    ColumnarWriter();
    ~ColumnarWriter();
    ColumnarWriter(const ColumnarWriter&) = delete;
    ColumnarWriter& operator=(const ColumnarWriter&) = delete;

    void record_column_type(std::string_view name, ColumnType type, bool sort_row_values);
    void record_numerical(RowId row, std::string_view name, NumericalValue value);
    void record_datetime(RowId row, std::string_view name, std::int64_t nanos);
    void record_bool(RowId row, std::string_view name, bool value);
    void record_ip_addr(RowId row, std::string_view name, const Ipv6Addr& addr);
    void record_str(RowId row, std::string_view name, std::string_view value);
    void record_bytes(RowId row, std::string_view name, std::span<const std::uint8_t> value);
    std::size_t mem_usage() const;
    // The recorded operation bytes of one column (empty when it does not exist); for tests of
    // the operation encoding. Numerical columns are found under any numerical type.
    std::vector<std::uint8_t> operations_of(std::string_view name, ColumnType type) const;

    // Writes the columnar file of `num_rows` rows. Errors: the sink's, and InvalidData texts for
    // a column dictionary of 4 GiB or more.
    base::Result<void, IoError> serialize(std::uint32_t num_rows, ByteSink& out);

private:
    std::unique_ptr<detail::WriterState> state_;
};

// Writes one columnar file column by column: start a column, write its bytes, finish it (its
// range goes into the directory); then finish the file.
class ColumnarSerializer {
public:
    explicit ColumnarSerializer(ByteSink& out);
    ColumnarSerializer(const ColumnarSerializer&) = delete;
    ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;
    ~ColumnarSerializer();
    void start_column(std::span<const std::uint8_t> name, ColumnType type);
    base::Result<void, IoError> write(std::span<const std::uint8_t> bytes);
    base::Result<void, IoError> finish_column();
    base::Result<void, IoError> finish(std::uint32_t num_rows) &&;

private:
    CountingSink out_;
    VectorSink directory_bytes_;
    std::unique_ptr<sstable::Writer> directory_;
    std::vector<std::uint8_t> key_;
    std::uint64_t start_ = 0;
};

}  // namespace wendex::columnar
