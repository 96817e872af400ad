// The results of one VTQL statement: VtqlResult (a tagged union over the seven result kinds),
// QueryResult with its rows, WriteSummary, ProfileResult and ExportSummary, and the one-line JSON
// form the test tool prints.
//
// Plain values: copying copies everything; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "types/property_value.hpp"

namespace vetchdb::query::vtql::executor {

// Column name to value. A row has no order of its own (the result's columns give it) and may
// hold keys that are not among the columns.
using Row = std::unordered_map<std::string, PropertyValue>;

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

// Counters of a write statement; a statement leaves the counters it does not fill at 0.
struct WriteSummary {
    std::uint64_t nodes_created = 0;
    std::uint64_t edges_created = 0;
    std::uint64_t nodes_deleted = 0;
    std::uint64_t edges_deleted = 0;
    std::uint64_t nodes_updated = 0;
    std::uint64_t edges_updated = 0;
    std::uint64_t properties_changed = 0;
    // Ids of the nodes ADD created, lowercase hyphenated, in creation order (no edge ids).
    std::vector<std::string> created_ids;
};

struct ProfileResult {
    std::string plan;
    std::string statement_type = "query";
    double execution_ms = 0;
    std::uint64_t rows_returned = 0;
    std::vector<std::string> columns;
    bool path_query = false;
    // An Object of five Ints when the query was a path query.
    std::optional<PropertyValue> path_metrics;
};

struct ExportSummary {
    std::string format_name;
    std::string output;
    std::uint64_t rows_exported = 0;
};

// The variants in kind order; each kind's text is kKindTexts at the variant's index.
enum class VtqlResultKind : std::uint8_t { Query, Write, Index, Explain, Profile, Export, Message };

struct IndexMessage {
    std::string text;
};
struct ExplainText {
    std::string text;
};
struct MessageText {
    std::string text;
};

struct VtqlResult {
    std::variant<QueryResult, WriteSummary, IndexMessage, ExplainText, ProfileResult, ExportSummary, MessageText>
        value;

    VtqlResultKind kind() const { return static_cast<VtqlResultKind>(value.index()); }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
};

// "query", "write", "index", "explain", "profile", "export", "message".
std::string_view result_kind_text(VtqlResultKind kind);

// One line of JSON (no newline). A query: {"kind":"query","columns":[...],"rows":[{...}, ...]}
// where each row is an object of its values under the result's columns, in column order, a
// column the row lacks being left out (so missing stays distinct from null); a "*" column that
// the row lacks stands for all of the row's keys and a "v.*" column for its keys starting with
// "v.", in byte order. A write:
// {"kind":"write", the seven counters, "created_ids":[...]}. Index, explain and message:
// {"kind":K,"text":T}; profile and export with their fields. Values use the compact JSON encoding
// of property values, whose floats keep a fractional part (30.0), so Int 30 and Float 30.0
// differ; a value that encoding refuses (a non-finite float, bytes) is written as its debug text
// in a string.
std::string to_json_line(const VtqlResult& result);

}  // namespace vetchdb::query::vtql::executor
