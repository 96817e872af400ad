// Kind texts and the one-line JSON form of results.
#include "query/vtql/executor/result.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "types/text_format.hpp"
#include "types/value_codec.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

constexpr std::string_view kKindTexts[] = {"query", "write", "index", "explain", "profile", "export", "message"};

void append_value(std::string& out, const PropertyValue& value) {
    std::string encoded;
    if (value_to_json(encoded, value, 0)) {
        out += encoded;
    } else {
        text::append_json_string(out, value.to_debug_text());
    }
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        text::append_json_string(out, items[i]);
    }
    out += ']';
}

void append_kind(std::string& out, VtqlResultKind kind) {
    out += "{\"kind\":";
    text::append_json_string(out, result_kind_text(kind));
}

}  // namespace

std::string_view result_kind_text(VtqlResultKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::string to_json_line(const VtqlResult& result) {
    std::string out;
    append_kind(out, result.kind());
    std::visit(
        [&out](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, QueryResult>) {
                out += ",\"columns\":";
                append_strings(out, payload.columns);
                out += ",\"rows\":[";
                for (std::size_t r = 0; r < payload.rows.size(); ++r) {
                    if (r > 0) out += ',';
                    out += '{';
                    bool first = true;
                    const Row& row = payload.rows[r];
                    std::vector<const std::string*> written;  // each key once per object
                    auto put = [&out, &first, &written](const std::string& key, const PropertyValue& value) {
                        for (const std::string* done : written) {
                            if (*done == key) return;
                        }
                        written.push_back(&key);
                        if (!first) out += ',';
                        first = false;
                        text::append_json_string(out, key);
                        out += ':';
                        append_value(out, value);
                    };
                    for (const std::string& column : payload.columns) {
                        const auto it = row.find(column);
                        if (it != row.end()) {
                            put(column, it->second);
                        } else if (column == "*" || column.ends_with(".*")) {
                            // A wildcard column stands for the whole node-binding row, "v.*" for
                            // the keys of v.
                            const std::string_view prefix =
                                std::string_view(column).substr(0, column.size() - 1);  // "" or "v."
                            std::vector<const std::string*> keys;
                            for (const auto& entry : row) {
                                if (entry.first.starts_with(prefix)) keys.push_back(&entry.first);
                            }
                            std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
                            for (const std::string* key : keys) put(*key, row.at(*key));
                        }
                    }
                    out += '}';
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, WriteSummary>) {
                out += fmt::format(
                    ",\"nodes_created\":{},\"edges_created\":{},\"nodes_deleted\":{},\"edges_deleted\":{},"
                    "\"nodes_updated\":{},\"edges_updated\":{},\"properties_changed\":{},\"created_ids\":",
                    payload.nodes_created, payload.edges_created, payload.nodes_deleted, payload.edges_deleted,
                    payload.nodes_updated, payload.edges_updated, payload.properties_changed);
                append_strings(out, payload.created_ids);
            } else if constexpr (std::is_same_v<T, ProfileResult>) {
                out += ",\"plan\":";
                text::append_json_string(out, payload.plan);
                out += ",\"statement_type\":";
                text::append_json_string(out, payload.statement_type);
                out += ",\"execution_ms\":";
                text::append_float_json(out, payload.execution_ms);
                out += fmt::format(",\"rows_returned\":{},\"columns\":", payload.rows_returned);
                append_strings(out, payload.columns);
                out += fmt::format(",\"path_query\":{},\"path_metrics\":", payload.path_query);
                if (payload.path_metrics) {
                    append_value(out, *payload.path_metrics);
                } else {
                    out += "null";
                }
            } else if constexpr (std::is_same_v<T, ExportSummary>) {
                out += ",\"format_name\":";
                text::append_json_string(out, payload.format_name);
                out += ",\"output\":";
                text::append_json_string(out, payload.output);
                out += fmt::format(",\"rows_exported\":{}", payload.rows_exported);
            } else {
                out += ",\"text\":";
                text::append_json_string(out, payload.text);
            }
        },
        result.value);
    out += '}';
    return out;
}

}  // namespace vetchdb::query::vtql::executor
