// FastFieldReaders: the fast-field columns of one segment, found by field name and JSON path.
// Pairs the segment's columnar reader with the index schema: a path resolves to the column name
// under which the columnar writer stored the values (field name, then 0x01 + each JSON path
// segment, with dots expanded when the JSON field says so), and the columns of that name are
// looked up in the columnar file. Immutable; shared by every search of the segment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex {

class FastFieldReaders {
public:
    FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, Schema schema)
        : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

    const columnar::ColumnarReader& columnar() const { return *columnar_; }
    const std::shared_ptr<const columnar::ColumnarReader>& columnar_shared() const { return columnar_; }

    // The column name of `full_path`; nothing when the path names no field or goes into a
    // non-JSON field. Error: InvalidArgument "Field <path> is not configured as fast field".
    WendexResult<std::optional<std::string>> resolve_column_name(std::string_view full_path) const;
    // The handle of that name and `type`, or nothing. Directory errors become IoError.
    WendexResult<std::optional<columnar::ColumnHandle>> find_column_handle(
        std::string_view full_path, columnar::ColumnType type) const;
    // The opened Str column of the path, or nothing.
    WendexResult<std::optional<columnar::DictionaryColumn>> open_typed_column(
        std::string_view full_path) const;

private:
    std::shared_ptr<const columnar::ColumnarReader> columnar_;
    Schema schema_;
};

}  // namespace wendex
