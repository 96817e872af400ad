// ColumnarReader: opens a columnar (".fast") file, finds the columns of a name, lists every
// column and opens a column by its type or as order-preserving u64 codes. Immutable after open;
// shared between threads. Handles and opened columns share the file bytes and may outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/columnar/columnar/column.hpp"
#include "wendex/common/bytes.hpp"

namespace wendex::columnar {

class ColumnHandle {
public:
    ColumnHandle(FileSlice slice, ColumnType type, std::uint32_t format_version)
        : slice_(std::move(slice)), type_(type), format_version_(format_version) {}
    ColumnType column_type() const { return type_; }
    const FileSlice& file_slice() const { return slice_; }
    std::uint32_t format_version() const { return format_version_; }
    // Reads the column's bytes and opens it as its type.
    base::Result<TypedColumn, IoError> open() const;
    // Opens it as u64 codes that sort like its values (stored forms, term ordinals, compact
    // space codes).
    base::Result<Column<std::uint64_t>, IoError> open_as_u64() const;

private:
    FileSlice slice_;
    ColumnType type_;
    std::uint32_t format_version_;
};

// A columnar file split at its footer: the column data, the column directory (still unread) and
// the footer's fields. The slices share the file's bytes.
struct ColumnarFileParts {
    FileSlice column_data;
    FileSlice column_directory;
    std::uint32_t num_rows = 0;
    std::uint32_t format_version = 0;  // 1 or 2
};

// Reads and checks the 20-byte footer of a columnar file. Errors: InvalidData "Invalid data"
// (magic or version), and InvalidData texts for a file shorter than its footer or a directory
// length beyond the bytes before the footer.
base::Result<ColumnarFileParts, IoError> split_columnar_file(const FileSlice& file);

class ColumnarReader {
public:
    // Errors: InvalidData "Invalid data" (magic or version), the directory table's errors, and
    // InvalidData texts for a file shorter than its footer or a directory length beyond it.
    static base::Result<std::shared_ptr<const ColumnarReader>, IoError> open(const FileSlice& file);

    std::uint32_t num_rows() const { return num_rows_; }
    std::uint32_t format_version() const { return format_version_; }
    // The columns stored under exactly `name`, ascending type code.
    base::Result<std::vector<ColumnHandle>, IoError> read_columns(std::string_view name) const;
    // Every column in directory order, names decoded as UTF-8 (invalid sequences -> U+FFFD).
    base::Result<std::vector<std::pair<std::string, ColumnHandle>>, IoError> iter_columns() const;

private:
    ColumnarReader() = default;
    base::Result<ColumnHandle, IoError> handle_of(std::span<const std::uint8_t> key,
                                                  sstable::ByteRange range) const;
    std::shared_ptr<const sstable::Dictionary> directory_;
    FileSlice column_data_;
    std::uint32_t num_rows_ = 0;
    std::uint32_t format_version_ = 0;
};

// Opens one column's bytes (exposed for the merge and tests).
base::Result<TypedColumn, IoError> open_column_bytes(OwnedBytes bytes, ColumnType type,
                                                     std::uint32_t format_version);

// U+FFFD-replacing UTF-8 decoding of column names.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace wendex::columnar
