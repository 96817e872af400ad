// Nodes and edges as Arrow record batches.
#include "arrow_export/batches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/log.hpp"
#include "storage/keys.hpp"
#include "types/text_format.hpp"

namespace vetchdb::arrow_export {

namespace {

constexpr std::string_view kTarget = "vetchdb::arrow_export";

DbError conversion_error(const std::string& why) { return DbError::other(fmt::format("Arrow conversion error: {}", why)); }

std::optional<ColumnKind> kind_of(const PropertyValue& value) {
    switch (value.tag()) {
        case ValueTag::String: return ColumnKind::Text;
        case ValueTag::Int: return ColumnKind::Integer;
        case ValueTag::Float: return ColumnKind::Float;
        case ValueTag::Bool: return ColumnKind::Boolean;
        default: return std::nullopt;
    }
}

ArrowType arrow_type(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::Integer: return ArrowType::Int64;
        case ColumnKind::Float: return ArrowType::Float64;
        case ColumnKind::Boolean: return ArrowType::Boolean;
        case ColumnKind::Text:
        case ColumnKind::Mixed: return ArrowType::Utf8;
    }
    return ArrowType::Utf8;
}

// Appends a node's value (or its absence) to a property column of `kind`.
void append_cell(ColumnBuilder& builder, ColumnKind kind, const PropertyValue* value) {
    if (value == nullptr) return builder.append_null();
    switch (kind) {
        case ColumnKind::Text:
        case ColumnKind::Mixed:
            if (value->tag() == ValueTag::String) return builder.append_text(value->as_string());
            return builder.append_text(value_text(*value));
        case ColumnKind::Integer:
            return value->tag() == ValueTag::Int ? builder.append_int(value->as_int()) : builder.append_null();
        case ColumnKind::Float:
            return value->tag() == ValueTag::Float ? builder.append_float(value->as_float()) : builder.append_null();
        case ColumnKind::Boolean:
            return value->tag() == ValueTag::Bool ? builder.append_bool(value->as_bool()) : builder.append_null();
    }
}

// The 36-character hyphenated lowercase text of an id, without a heap allocation per row.
void append_id(ColumnBuilder& builder, const Uuid& id) {
    if (char* slot = builder.append_text_slot(36)) storage::write_id_text(id, slot);
}

const PropertyValue* find_property(const PropertyMap& properties, const std::string& name) {
    const auto it = properties.find(name);
    return it == properties.end() ? nullptr : &it->second;
}

// Finishes every builder into `columns`; the first refusal is returned as its text.
base::Result<std::vector<Column>, std::string> finish_all(std::vector<ColumnBuilder>& builders) {
    std::vector<Column> columns;
    columns.reserve(builders.size());
    for (ColumnBuilder& builder : builders) columns.push_back(TRY(builder.finish()));
    return columns;
}

}  // namespace

std::string value_text(const PropertyValue& value) {
    switch (value.tag()) {
        case ValueTag::Null: return "null";
        case ValueTag::Bool: return value.as_bool() ? "true" : "false";
        case ValueTag::Int: return fmt::format("{}", value.as_int());
        case ValueTag::Float: {
            std::string out;
            text::append_float_text(out, value.as_float());
            return out;
        }
        case ValueTag::String: return value.as_string();
        case ValueTag::Bytes: return fmt::format("<bytes:{}>", value.as_bytes().size());
        case ValueTag::Object:
        case ValueTag::List: return "<complex>";
    }
    return {};
}

SummaryBatchBuilder::SummaryBatchBuilder(std::size_t capacity)
    : ids_(ArrowType::Utf8, capacity), labels_(ArrowType::Utf8, capacity), counts_(ArrowType::Int64, capacity) {
    ids_.reserve_text(capacity * 36);  // every id is 36 characters
}

void SummaryBatchBuilder::append(const Uuid& id, std::string_view label, std::int64_t property_count) {
    append_id(ids_, id);
    labels_.append_text(label);
    counts_.append_int(property_count);
    ++rows_;
}

void SummaryBatchBuilder::append_rows_of(const SummaryBatchBuilder& other) {
    ids_.append_rows_of(other.ids_);
    labels_.append_rows_of(other.labels_);
    counts_.append_rows_of(other.counts_);
    rows_ += other.rows_;
}

void SummaryBatchBuilder::reserve_for(std::span<const SummaryBatchBuilder> others) {
    std::size_t rows = 0;
    std::size_t label_bytes = 0;
    for (const SummaryBatchBuilder& other : others) {
        rows += other.rows_;
        label_bytes += other.labels_.text_bytes();
    }
    ids_.reserve(rows, rows * 36);
    labels_.reserve(rows, label_bytes);
    counts_.reserve(rows, 0);
}

DbResult<RecordBatch> SummaryBatchBuilder::finish() {
    if (rows_ == 0) return base::fail(DbError::other("Cannot convert empty node list to Arrow"));
    const std::size_t rows = rows_;
    auto batch = TRY(finish_part());
    VLOG_INFO(kTarget, "Converted {} nodes to Arrow RecordBatch", rows);
    return batch;
}

DbResult<RecordBatch> SummaryBatchBuilder::finish_part() {
    std::vector<Column> columns;
    for (ColumnBuilder* builder : {&ids_, &labels_, &counts_}) {
        auto column = builder->finish();
        if (!column) return base::fail(conversion_error(column.error()));
        columns.push_back(std::move(*column));
    }
    auto batch = make_record_batch({{"id", ArrowType::Utf8, false},
                                    {"label", ArrowType::Utf8, false},
                                    {"property_count", ArrowType::Int64, false}},
                                   std::move(columns));
    if (!batch) return base::fail(conversion_error(batch.error()));
    rows_ = 0;
    return std::move(*batch);
}

DbResult<RecordBatch> nodes_to_summary_batch(std::span<const Node> nodes) {
    SummaryBatchBuilder builder(nodes.size());
    for (const Node& node : nodes) builder.append(node.id, node.label, static_cast<std::int64_t>(node.properties.size()));
    return builder.finish();
}

DbResult<RecordBatch> nodes_to_record_batch(std::span<const Node> nodes, const std::optional<std::string>& label) {
    if (nodes.empty()) return base::fail(DbError::other("No nodes to export"));
    std::vector<const Node*> selected;
    selected.reserve(nodes.size());
    for (const Node& node : nodes) {
        if (!label || node.label == *label) selected.push_back(&node);
    }
    if (selected.empty()) return base::fail(DbError::other(fmt::format("No nodes found with label '{}'", *label)));

    // Keys view the names held by the nodes, which outlive the call.
    std::unordered_map<std::string_view, ColumnKind> kind_table;
    for (const Node* node : selected) {
        for (const auto& [name, value] : node->properties) {
            const auto kind = kind_of(value);
            if (!kind) continue;
            const auto [it, inserted] = kind_table.try_emplace(name, *kind);
            if (!inserted && it->second != *kind) it->second = ColumnKind::Mixed;
        }
    }
    // Byte order of the names gives the column order.
    std::vector<std::pair<std::string_view, ColumnKind>> kinds(kind_table.begin(), kind_table.end());
    std::sort(kinds.begin(), kinds.end());

    std::vector<Field> fields{{"id", ArrowType::Utf8, false}, {"label", ArrowType::Utf8, false}};
    std::vector<ColumnBuilder> builders;
    builders.emplace_back(ArrowType::Utf8, selected.size());
    builders.emplace_back(ArrowType::Utf8, selected.size());
    std::vector<std::pair<std::string, ColumnKind>> columns_of;
    for (const auto& [name, kind] : kinds) {
        fields.push_back({std::string(name), arrow_type(kind), true});
        builders.emplace_back(arrow_type(kind), selected.size());
        columns_of.emplace_back(std::string(name), kind);
    }
    for (const Node* node : selected) {
        append_id(builders[0], node->id);
        builders[1].append_text(node->label);
        for (std::size_t i = 0; i < columns_of.size(); ++i) {
            append_cell(builders[i + 2], columns_of[i].second, find_property(node->properties, columns_of[i].first));
        }
    }
    auto columns = finish_all(builders);
    if (!columns) return base::fail(conversion_error(columns.error()));
    auto batch = make_record_batch(std::move(fields), std::move(*columns));
    if (!batch) return base::fail(DbError::other(fmt::format("Failed to create RecordBatch: {}", batch.error())));
    return std::move(*batch);
}

RecordBatch empty_edge_batch() {
    std::vector<Field> fields;
    std::vector<Column> columns;
    for (const char* name : {"id", "source", "target", "edge_type"}) {
        fields.push_back({name, ArrowType::Utf8, false});
        columns.push_back(*ColumnBuilder(ArrowType::Utf8).finish());
    }
    return RecordBatch{std::move(fields), std::move(columns), 0};
}

DbResult<RecordBatch> edges_to_record_batch(std::span<const Edge> edges) {
    if (edges.empty()) return base::fail(DbError::other("Cannot convert empty edge list to Arrow"));
    std::set<std::string> names;
    for (const Edge& edge : edges) {
        for (const auto& entry : edge.properties) names.insert(entry.first);
    }
    std::vector<Field> fields;
    std::vector<ColumnBuilder> builders;
    for (const char* name : {"id", "source", "target", "edge_type"}) {
        fields.push_back({name, ArrowType::Utf8, false});
        builders.emplace_back(ArrowType::Utf8, edges.size());
    }
    for (const std::string& name : names) {
        fields.push_back({name, ArrowType::Utf8, true});
        builders.emplace_back(ArrowType::Utf8, edges.size());
    }
    for (const Edge& edge : edges) {
        append_id(builders[0], edge.id);
        append_id(builders[1], edge.source);
        append_id(builders[2], edge.target);
        builders[3].append_text(edge.edge_type);
        std::size_t i = 4;
        for (const std::string& name : names) {
            const PropertyValue* value = find_property(edge.properties, name);
            if (value == nullptr) {
                builders[i].append_null();
            } else if (value->tag() == ValueTag::String) {
                builders[i].append_text(value->as_string());
            } else {
                builders[i].append_text(value_text(*value));
            }
            ++i;
        }
    }
    auto columns = finish_all(builders);
    if (!columns) return base::fail(conversion_error(columns.error()));
    auto batch = make_record_batch(std::move(fields), std::move(*columns));
    if (!batch) return base::fail(conversion_error(batch.error()));
    VLOG_INFO(kTarget, "Converted {} edges to Arrow RecordBatch with {} property columns", edges.size(), names.size());
    return std::move(*batch);
}

}  // namespace vetchdb::arrow_export
