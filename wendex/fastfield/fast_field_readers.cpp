// Fast-field lookup by field name and JSON path.
#include "wendex/fastfield/fast_field_readers.hpp"

#include <fmt/format.h>

#include "wendex/common/json_path.hpp"

namespace wendex {

// Turns a field path into an opened column in three steps that build on each other:
// open_typed_column asks find_column_handle, which asks resolve_column_name. An empty optional
// means that the path has no such column, an error that the field is not fast or that reading the
// column failed. The names built here must equal those FastFieldsWriter records, or the lookup
// finds nothing.
WendexResult<std::optional<std::string>> FastFieldReaders::resolve_column_name(
    std::string_view full_path) const {
    const auto found = schema_.field_by_path(full_path);
    if (!found) return std::optional<std::string>();
    const auto& [field, rest] = *found;
    const FieldEntry& entry = schema_.field_entry(field);
    const FieldType& type = entry.field_type;
    const bool is_json = type.kind() == FieldType::Kind::JsonObject;
    if (!is_json && !rest.empty()) return std::optional<std::string>();
    // Facets pass without the fast check, because FastFieldsWriter::from_schema declares a column
    // for each facet field without asking for an option.
    if (type.kind() != FieldType::Kind::Facet && !type.is_fast()) {
        return base::fail(WendexError::invalid_argument(
            fmt::format("Field {} is not configured as fast field", full_path)));
    }
    if (is_json && !rest.empty()) {
        JsonPathWriter writer;
        // Pushed before dot expansion is set, in the same order as in FastFieldsWriter::add_value,
        // so the setting acts on the path segments and not on the field name.
        writer.push(entry.name);
        writer.set_expand_dots(type.json_object_options()->expand_dots_enabled);
        for (const std::string& segment : json_path::split_json_path(rest)) writer.push(segment);
        return std::optional<std::string>(writer.as_str());
    }
    return std::optional<std::string>(entry.name);
}

WendexResult<std::optional<columnar::ColumnHandle>> FastFieldReaders::find_column_handle(
    std::string_view full_path, columnar::ColumnType type) const {
    const auto name = TRY(resolve_column_name(full_path));
    if (!name) return std::optional<columnar::ColumnHandle>();
    auto handles = columnar_->read_columns(*name);
    if (!handles) return base::fail(WendexError(std::move(handles.error())));
    // One name can carry several columns, as when a JSON path holds text in one document and
    // numbers in another, so the type decides.
    for (auto& h : *handles) {
        if (h.column_type() == type) return std::optional<columnar::ColumnHandle>(std::move(h));
    }
    return std::optional<columnar::ColumnHandle>();
}

WendexResult<std::optional<columnar::DictionaryColumn>> FastFieldReaders::open_typed_column(
    std::string_view full_path) const {
    const auto handle = TRY(find_column_handle(full_path, columnar::ColumnType::Str));
    if (!handle) return std::optional<columnar::DictionaryColumn>();
    auto column = handle->open();
    if (!column) return base::fail(WendexError(std::move(column.error())));
    // The kStr alternative is the right one because the handle was selected with ColumnType::Str.
    return std::optional<columnar::DictionaryColumn>(
        std::get<columnar::TypedColumn::kStr>(std::move(*column).repr()));
}

}  // namespace wendex
