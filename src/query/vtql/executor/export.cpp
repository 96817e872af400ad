// The EXPORT clause: CSV and JSON documents, the Arrow and Parquet notices, the atomic file
// write.
#include "query/vtql/executor/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/file_target.hpp"
#include "types/text_format.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::ExportArrow;
using parser::ExportClause;
using parser::ExportCsv;
using parser::ExportJson;
using parser::ExportParquet;

// Turns a query result into export text and, for CSV or JSON with a path option, writes that text
// to a file. Rendering comes first, so a refused option leaves the file untouched, and the text is
// returned in the summary either way. CSV and JSON both walk the result's column list for each row
// and look cells up by name, so the column order comes from the result, not from the row. The
// writers append to one growing string, and CSV borrows the JSON writer for nested values.
void append_json_value(std::string& out, const PropertyValue& value);

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    out += json_escape(text);
    out += '"';
}

// Recurses one call deeper for each level of nesting. Bytes become a string that gives only their
// count, so three bytes read "<3 bytes>" and their content is not exported.
void append_json_value(std::string& out, const PropertyValue& value) {
    switch (value.tag()) {
        case ValueTag::Null: out += "null"; return;
        case ValueTag::Bool: out += value.as_bool() ? "true" : "false"; return;
        case ValueTag::Int: fmt::format_to(std::back_inserter(out), "{}", value.as_int()); return;
        case ValueTag::Float:
            // JSON has no notation for NaN or the infinities, so they become null and the document
            // still parses.
            if (std::isfinite(value.as_float())) {
                text::append_float_plain(out, value.as_float());
            } else {
                out += "null";
            }
            return;
        case ValueTag::String: append_json_string(out, value.as_string()); return;
        case ValueTag::Bytes: fmt::format_to(std::back_inserter(out), "\"<{} bytes>\"", value.as_bytes().size()); return;
        case ValueTag::Object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.as_object()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, name);
                out += ':';
                append_json_value(out, member);
            }
            out += '}';
            return;
        }
        case ValueTag::List: {
            out += '[';
            bool first = true;
            for (const PropertyValue& element : value.as_list()) {
                if (!first) out += ',';
                first = false;
                append_json_value(out, element);
            }
            out += ']';
            return;
        }
    }
}

// A field must be quoted when it holds the separator, a double quote, a line feed or a carriage
// return: a reader would otherwise split it or reject the row.
bool needs_quotes(std::string_view field, std::string_view separator) {
    // Separators may be longer than one character. The usual single character is tested together
    // with the other three in one pass; a longer one needs the substring search below.
    if (separator.size() == 1) {
        const char sep = separator[0];
        for (const char c : field) {
            if (c == sep || c == '"' || c == '\n' || c == '\r') return true;
        }
        return false;
    }
    return field.find(separator) != std::string_view::npos || field.find_first_of("\"\n\r") != std::string_view::npos;
}

// Quotes the field that starts at `start` in `out` if it needs it: wrapped in double quotes,
// inner ones doubled.
void quote_tail(std::string& out, std::size_t start, std::string_view separator) {
    // Works on the end of `out`, so everything from `start` on must belong to this one field. With
    // a comma as separator, a,b becomes "a,b" and 5" becomes "5""".
    if (!needs_quotes(std::string_view(out).substr(start), separator)) return;
    // The field is copied out first because the quoted form is written over the same bytes and is
    // longer than the original.
    const std::string field = out.substr(start);
    out.resize(start);
    out += '"';
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_csv_field(std::string& out, std::string_view field, std::string_view separator) {
    const std::size_t start = out.size();
    out += field;
    quote_tail(out, start, separator);
}

// Appends a present cell's CSV field, written in place and quoted when needed.
void append_csv_cell(std::string& out, const PropertyValue& value, std::string_view separator) {
    const std::size_t start = out.size();
    switch (value.tag()) {
        case ValueTag::Null: break;
        case ValueTag::Bool: out += value.as_bool() ? "true" : "false"; break;
        case ValueTag::Int: fmt::format_to(std::back_inserter(out), "{}", value.as_int()); break;
        case ValueTag::Float: text::append_float_text(out, value.as_float()); break;
        case ValueTag::String: out += value.as_string(); break;
        case ValueTag::Bytes: fmt::format_to(std::back_inserter(out), "<{} bytes>", value.as_bytes().size()); break;
        // The JSON text is then quoted like any other field: {"a":1} contains double quotes and
        // ends up as "{""a"":1}".
        case ValueTag::Object:
        case ValueTag::List: append_json_value(out, value); break;
    }
    quote_tail(out, start, separator);
}

const PropertyValue* find_cell(const Row& row, const std::string& column) {
    const auto it = row.find(column);
    return it == row.end() ? nullptr : &it->second;
}

base::Result<std::string, DbError> render_csv(const QueryResult& result, const PropertyMap& options) {
    const std::string separator = option_text(options, "separator").value_or(",");
    // An empty separator would run the fields together, and needs_quotes would find it in every
    // field.
    if (separator.empty()) {
        return base::fail(DbError::query_execution("EXPORT csv: the separator must not be empty"));
    }
    // For 100 rows of 5 columns the reservation below is 100 * (5 * 8 + 1) = 4100 bytes: eight for
    // each cell with its separator, and one for the line feed. Longer content still grows the
    // string.
    std::string out;
    // A rough guess of the document's size saves most regrowth copies of a large export.
    out.reserve(result.rows.size() * (result.columns.size() * 8 + 1));
    if (option_flag(options, "header", true)) {
        for (std::size_t i = 0; i < result.columns.size(); ++i) {
            if (i > 0) out += separator;
            append_csv_field(out, result.columns[i], separator);
        }
        out += '\n';
    }
    for (const Row& row : result.rows) {
        for (std::size_t i = 0; i < result.columns.size(); ++i) {
            if (i > 0) out += separator;
            // A row without this column leaves the field empty, as a Null cell does. The separator
            // is already written, so each line keeps the same number of fields.
            if (const PropertyValue* cell = find_cell(row, result.columns[i])) append_csv_cell(out, *cell, separator);
        }
        out += '\n';
    }
    return out;
}

std::string json_row(const QueryResult& result, const Row& row) {
    std::string out = "{";
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, result.columns[i]);
        out += ':';
        const PropertyValue* cell = find_cell(row, result.columns[i]);
        // A missing cell is written as null, not left out, so each row object carries the full set
        // of column names.
        if (cell == nullptr) {
            out += "null";
        } else {
            append_json_value(out, *cell);
        }
    }
    out += '}';
    return out;
}

std::string render_json(const QueryResult& result, const PropertyMap& options) {
    const bool pretty = option_flag(options, "pretty", false);
    const bool jsonl = option_flag(options, "jsonl", false);
    std::string out;
    // jsonl is tested first and wins when both flags are set. With no rows it gives an empty
    // document, while the two array forms still give a pair of brackets.
    if (jsonl) {
        for (std::size_t i = 0; i < result.rows.size(); ++i) {
            // Line feeds go between the rows only, so the document does not end with one.
            if (i > 0) out += '\n';
            out += json_row(result, result.rows[i]);
        }
    } else if (pretty) {
        out = "[\n";
        for (std::size_t i = 0; i < result.rows.size(); ++i) {
            out += "  ";
            out += json_row(result, result.rows[i]);
            if (i + 1 < result.rows.size()) out += ',';
            out += '\n';
        }
        out += ']';
    } else {
        out = "[";
        for (std::size_t i = 0; i < result.rows.size(); ++i) {
            if (i > 0) out += ',';
            out += json_row(result, result.rows[i]);
        }
        out += ']';
    }
    return out;
}

}  // namespace

std::string_view export_format_name(const parser::ExportFormat& format) {
    // These indexes follow the order of the alternatives in parser::ExportFormat, so reordering
    // that variant means changing the cases here. render_export tests by type and does not depend
    // on the order.
    switch (format.index()) {
        case 0: return "Arrow";
        case 1: return "CSV";
        case 2: return "JSON";
        default: return "Parquet";
    }
}

std::optional<std::string> option_text(const PropertyMap& options, std::string_view name) {
    const auto it = options.find(std::string(name));
    // A value of another type counts as absent, so a numeric separator falls back to the comma and
    // a path that is not a string writes no file.
    if (it == options.end() || it->second.tag() != ValueTag::String) return std::nullopt;
    return it->second.as_string();
}

bool option_flag(const PropertyMap& options, std::string_view name, bool fallback) {
    const auto it = options.find(std::string(name));
    if (it == options.end()) return fallback;
    if (it->second.tag() == ValueTag::Bool) return it->second.as_bool();
    // Only the exact text "false" turns a flag off; other strings, such as "no" or "FALSE", turn
    // it on. Values that are neither Bool nor String give the fallback.
    if (it->second.tag() == ValueTag::String) return it->second.as_string() != "false";
    return fallback;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string json_value_text(const PropertyValue& value) {
    std::string out;
    append_json_value(out, value);
    return out;
}

base::Result<RenderedExport, DbError> render_export(const QueryResult& result, const ExportClause& clause) {
    RenderedExport rendered;
    ExportSummary& summary = rendered.summary;
    summary.format_name = std::string(export_format_name(clause.format));
    summary.rows_exported = result.rows.size();
    // Only the CSV and JSON branches set `rendered.path`, which is what makes apply_export write a
    // file. The Arrow and Parquet branches produce a notice, and the Parquet path appears only in
    // its text.
    if (std::holds_alternative<ExportCsv>(clause.format)) {
        summary.output = TRY(render_csv(result, clause.options));
        rendered.path = option_text(clause.options, "path");
    } else if (std::holds_alternative<ExportJson>(clause.format)) {
        summary.output = render_json(result, clause.options);
        rendered.path = option_text(clause.options, "path");
    } else if (std::holds_alternative<ExportArrow>(clause.format)) {
        summary.output =
            fmt::format("Arrow RecordBatch: {} columns x {} rows. Use graph.arrow_export for binary serialization.",
                        result.columns.size(), result.rows.size());
    } else {
        summary.output = fmt::format("Parquet export to '{}' ({} rows) — use arrow_export::write_parquet for file I/O",
                                     std::get<ExportParquet>(clause.format).path, result.rows.size());
    }
    return rendered;
}

base::Result<void, DbError> write_export_file(const std::string& path, std::string_view document,
                                              std::string_view format_name) {
    // The error carries an errno value, which is turned into readable text here and reported with
    // the format and the path.
    if (auto written = base::write_file_whole(path, document, "vetch-export"); !written) {
        return base::fail(DbError::query_execution(fmt::format("Failed to write {} export to '{}': {}", format_name,
                                                               path, IoError::from_errno(written.error()).to_string())));
    }
    return {};
}

base::Result<VtqlResult, DbError> apply_export(const QueryResult& result, const ExportClause& clause) {
    RenderedExport rendered = TRY(render_export(result, clause));
    // A failed write ends the export with its error, so the caller gets no summary even though the
    // document was rendered.
    if (rendered.path) TRY(write_export_file(*rendered.path, rendered.summary.output, rendered.summary.format_name));
    return VtqlResult{std::move(rendered.summary)};
}

}  // namespace vetchdb::query::vtql::executor
