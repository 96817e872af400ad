// The EXPORT clause of FIND: the query's rows as one CSV or JSON document (optionally written
// to a file), or the notice texts of the Arrow and Parquet formats.
//
// render_export only reads and builds text; it never touches a file, so EXPLAIN of a query with
// EXPORT can use it (or skip it) without side effects. apply_export renders and then writes the
// file the "path" option names, atomically: the document goes to a temporary file in the same
// directory, is synced and renamed over the target; a failed write removes the temporary file
// and leaves an existing target as it was.
//
// Pure functions apart from the file write; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"
#include "types/db_error.hpp"

namespace vetchdb::query::vtql::executor {

// "Arrow", "CSV", "JSON", "Parquet".
std::string_view export_format_name(const parser::ExportFormat& format);

// The option's text when it is a String; any other kind counts as absent.
std::optional<std::string> option_text(const PropertyMap& options, std::string_view name);
// A Bool gives itself; a String gives false only when it is exactly "false"; anything else (or
// no option) gives `fallback`.
bool option_flag(const PropertyMap& options, std::string_view name, bool fallback);

// The JSON string body of `text` (no surrounding quotes): backslash, double quote, LF, CR and
// tab as two-character escapes, other characters below U+0020 as \u00xx, the rest unchanged.
std::string json_escape(std::string_view text);
// A value as JSON: null, true/false, integers, finite floats in the float text (null for NaN
// and the infinities), escaped strings, "<N bytes>" for bytes, objects and lists recursively.
std::string json_value_text(const PropertyValue& value);

// A rendered export: the summary, and the file the document should go to (CSV and JSON with a
// "path" option only).
struct RenderedExport {
    ExportSummary summary;
    std::optional<std::string> path;
};

// Renders `result` as the clause asks. Fails only on an empty CSV separator (QueryExecution
// "EXPORT csv: the separator must not be empty"), which would make the rows unparseable.
base::Result<RenderedExport, DbError> render_export(const QueryResult& result, const parser::ExportClause& clause);

// Writes `document` to `path` atomically (see above). Errors: QueryExecution "Failed to write
// {format} export to '{path}': {OS error text}".
base::Result<void, DbError> write_export_file(const std::string& path, std::string_view document,
                                              std::string_view format_name);

// render_export, then write_export_file when the clause names a file: the statement's result,
// of kind "export".
base::Result<VtqlResult, DbError> apply_export(const QueryResult& result, const parser::ExportClause& clause);

}  // namespace vetchdb::query::vtql::executor
