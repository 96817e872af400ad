// Nodes and edges as Arrow record batches.
#include "arrow_export/batches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/log.hpp"
#include "storage/keys.hpp"
#include "types/text_format.hpp"

namespace vetchdb::arrow_export {

namespace {

// Turns nodes and edges into Arrow record batches: records are appended one by one to a builder,
// which is then finished. The summary builder has fixed columns, the node builder gives each
// property a column typed by the values it meets, and the edge builder stores every property as
// text. Property columns are found by name through column_of_, which holds indexes into
// properties_, so it must follow any reordering. After each append, every column that has begun
// storing rows is exactly rows_ long. conform and add_columns let several builders agree on their
// columns before finishing.
constexpr std::string_view kTarget = "vetchdb::arrow_export";

DbError conversion_error(const std::string& why) { return DbError::other(fmt::format("Arrow conversion error: {}", why)); }

// Null, bytes, objects and lists give no kind: they never decide a column's type and are carried
// only as text or as a null.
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
            // The typed cases turn a mismatched value into a null. append_value does not rely on
            // this, since it makes the column Mixed before it appends a value of another kind.
            return value->tag() == ValueTag::Int ? builder.append_int(value->as_int()) : builder.append_null();
        case ColumnKind::Float:
            return value->tag() == ValueTag::Float ? builder.append_float(value->as_float()) : builder.append_null();
        case ColumnKind::Boolean:
            return value->tag() == ValueTag::Bool ? builder.append_bool(value->as_bool()) : builder.append_null();
    }
}

// The 36-character hyphenated lowercase text of an id, without a heap allocation per row.
void append_id(ColumnBuilder& builder, const Uuid& id) {
    // The text is written directly into the 36 bytes the builder hands out; when it hands out
    // none, the write is skipped.
    if (char* slot = builder.append_text_slot(36)) storage::write_id_text(id, slot);
}

// Finishes every builder into `columns`; the first refusal is returned as its text.
base::Result<std::vector<Column>, std::string> finish_all(std::vector<ColumnBuilder>& builders) {
    std::vector<Column> columns;
    columns.reserve(builders.size());
    // TRY leaves at the first failure, so the builders after it are not finished.
    for (ColumnBuilder& builder : builders) columns.push_back(TRY(builder.finish()));
    return columns;
}

}  // namespace

// Lossy for the kinds without a column type: three bytes become "<bytes:3>", and every object or
// list becomes "<complex>" whatever it holds.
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

// All three columns take the same rows in the same order, which keeps a row's id, label and count
// lined up.
void SummaryBatchBuilder::append_rows_of(const SummaryBatchBuilder& other) {
    ids_.append_rows_of(other.ids_);
    labels_.append_rows_of(other.labels_);
    counts_.append_rows_of(other.counts_);
    rows_ += other.rows_;
}

// The totals cover only `others`, not rows already held here. Parts of 100 and 50 rows ask for 150
// rows and 150 * 36 = 5400 bytes of id text.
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
    // Copied for the log line, because finish_part sets rows_ back to 0.
    const std::size_t rows = rows_;
    auto batch = TRY(finish_part());
    VLOG_INFO(kTarget, "Converted {} nodes to Arrow RecordBatch", rows);
    return batch;
}

// Unlike finish(), this accepts zero rows and logs nothing, so it suits a part that may be empty.
// The columns must be finished in the order of the fields listed below, since the two are matched
// by position.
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

NodeBatchBuilder::NodeBatchBuilder(std::size_t capacity)
    : capacity_(capacity), ids_(ArrowType::Utf8, capacity), labels_(ArrowType::Utf8, capacity) {
    ids_.reserve_text(capacity * 36);  // every id is 36 characters
}

// While the values are appended, rows_ is still the index of this node's row; it is raised only
// afterwards. append_value depends on that for the row numbers it sets aside and for the nulls it
// fills in before a first typed value.
void NodeBatchBuilder::append(const Node& node) {
    append_id(ids_, node.id);
    labels_.append_text(node.label);
    for (const auto& [name, value] : node.properties) {
        auto it = column_of_.find(name);
        if (it == column_of_.end()) {
            it = column_of_.emplace(std::string(name), properties_.size()).first;
            // The new column has no kind yet, and its builder is a placeholder that is replaced
            // once a kind is known. Until then it stores no rows, only texts set aside.
            properties_.push_back({name, std::nullopt, ColumnBuilder(ArrowType::Utf8), {}});
        }
        append_value(properties_[it->second], value);
    }
    ++rows_;
    // A name appears at most once per node, so a typed column this node did not fill is one row
    // short.
    for (PropertyColumn& column : properties_) {
        if (column.kind && static_cast<std::size_t>(column.builder.length()) < rows_) column.builder.append_null();
    }
}

// Settles the column's kind as values arrive. Take null, 5 and "x" in rows 0 to 2: the null is set
// aside as (0, "null"); the 5 makes the column Integer, with a null in row 0; the "x" makes it
// Mixed, rebuilt as "null", "5", and then "x" is appended.
void NodeBatchBuilder::append_value(PropertyColumn& column, const PropertyValue& value) {
    const std::optional<ColumnKind> kind = kind_of(value);
    if (!kind) {
        const bool text_column = column.kind == ColumnKind::Text || column.kind == ColumnKind::Mixed;
        if (text_column) return column.builder.append_text(value_text(value));
        // A typed column cannot hold this text, so it is kept with its row number in case the
        // column later turns into text. If that never happens, the cell stays null.
        column.untyped.emplace_back(rows_, value_text(value));
        if (column.kind) column.builder.append_null();
        return;
    }
    if (!column.kind) {
        // The first typed value: the rows before it are nulls, or the texts of untyped values
        // in a text column.
        column.kind = *kind;
        column.builder = ColumnBuilder(arrow_type(*kind), capacity_);
        auto aside = column.untyped.begin();
        for (std::size_t row = 0; row < rows_; ++row) {
            if (*kind == ColumnKind::Text && aside != column.untyped.end() && aside->first == row) {
                column.builder.append_text((aside++)->second);
            } else {
                column.builder.append_null();
            }
        }
        // The texts are now in the builder. For the other kinds they must stay aside, because
        // make_mixed may still need them.
        if (*kind == ColumnKind::Text) column.untyped = {};
    } else if (*column.kind != *kind && *column.kind != ColumnKind::Mixed) {
        make_mixed(column);
    }
    // The kind is settled by now, so the value either matches the column's type or goes into a
    // Mixed column as text.
    append_cell(column.builder, *column.kind, &value);
}

// Rewrites a typed column as text, keeping row positions. The builder must hold exactly rows_ rows
// on entry, which is why append_value calls this before it adds the current value.
void NodeBatchBuilder::make_mixed(PropertyColumn& column) {
    const ColumnKind was = *column.kind;
    column.kind = ColumnKind::Mixed;
    if (was == ColumnKind::Text) return;  // already the texts of every value held
    const Column& typed = column.builder.peek();
    // Bits are packed with the lowest first: row 10 is bit 2 of byte 1.
    const auto bit = [](const std::vector<std::uint8_t>& bits, std::size_t row) { return (bits[row / 8] >> (row % 8)) & 1; };
    // Built separately, because the loop still reads the old builder's buffers; it replaces that
    // builder only at the end.
    ColumnBuilder text(ArrowType::Utf8, capacity_);
    std::string scratch;
    auto aside = column.untyped.begin();
    for (std::size_t row = 0; row < rows_; ++row) {
        // Without nulls the validity bits are not read at all. A row that is null here was either
        // absent or an untyped value, and the texts set aside tell the two apart. They were added
        // in row order, so one iterator moving forward is enough.
        if (typed.null_count == 0 || bit(typed.validity, row)) {
            std::int64_t word = 0;
            // Integers and floats take 8 bytes per row, so row 3 starts at byte 24. The raw bits
            // are copied out and, for floats, reinterpreted as a double. Booleans are packed as
            // bits and read through `bit` instead.
            if (was != ColumnKind::Boolean) std::memcpy(&word, typed.values.data() + row * 8, 8);
            switch (was) {
                case ColumnKind::Integer: text.append_text(value_text(PropertyValue::integer(word))); break;
                case ColumnKind::Float: text.append_text(value_text(PropertyValue::floating(std::bit_cast<double>(word)))); break;
                default: text.append_text(bit(typed.values, row) ? "true" : "false"); break;
            }
        } else if (aside != column.untyped.end() && aside->first == row) {
            text.append_text((aside++)->second);
        } else {
            text.append_null();
        }
    }
    column.builder = std::move(text);
    column.untyped = {};
}

void NodeBatchBuilder::order_columns() {
    // A property that only ever held untyped values has no kind and is dropped, so it does not
    // appear in the batch unless conform has given it one.
    std::erase_if(properties_, [](const PropertyColumn& column) { return !column.kind; });
    // Byte order of the names gives the column order.
    std::sort(properties_.begin(), properties_.end(),
              [](const PropertyColumn& a, const PropertyColumn& b) { return a.name < b.name; });
    // Erasing and sorting both move columns, so every stored index is stale and the map is rebuilt
    // from scratch.
    column_of_.clear();
    for (std::size_t i = 0; i < properties_.size(); ++i) column_of_.emplace(std::string(properties_[i].name), i);
}

// A column without a kind has met only untyped values so far. It is still listed, so the caller
// can see the name and choose a kind for conform.
std::vector<std::pair<std::string, std::optional<ColumnKind>>> NodeBatchBuilder::column_kinds() const {
    std::vector<std::pair<std::string, std::optional<ColumnKind>>> kinds;
    kinds.reserve(properties_.size());
    for (const PropertyColumn& column : properties_) kinds.emplace_back(column.name, column.kind);
    return kinds;
}

// Brings this builder to the given kinds; columns not named are left alone. Where a column already
// has a kind, the given one must equal it or be Mixed, because turning to Mixed is the only
// conversion. If one builder has Integer and another Text, both are given Mixed.
void NodeBatchBuilder::conform(std::span<const std::pair<std::string, ColumnKind>> kinds) {
    for (const auto& [name, kind] : kinds) {
        auto it = column_of_.find(name);
        if (it == column_of_.end()) {
            it = column_of_.emplace(std::string(name), properties_.size()).first;
            // Added without a kind, so the branch below fills it with rows_ nulls.
            properties_.push_back({name, std::nullopt, ColumnBuilder(ArrowType::Utf8), {}});
        }
        PropertyColumn& column = properties_[it->second];
        if (!column.kind) {
            // Only untyped values here (or none): their texts in a text column, else nulls, as
            // the rows before a column's first typed value.
            const bool text = kind == ColumnKind::Text || kind == ColumnKind::Mixed;
            column.kind = kind;
            column.builder = ColumnBuilder(arrow_type(kind), rows_);
            auto aside = column.untyped.begin();
            for (std::size_t row = 0; row < rows_; ++row) {
                if (text && aside != column.untyped.end() && aside->first == row) {
                    column.builder.append_text((aside++)->second);
                } else {
                    column.builder.append_null();
                }
            }
            if (text) column.untyped = {};
        } else if (*column.kind != kind) {
            make_mixed(column);  // the kinds differ, so the whole column's is Mixed
        }
    }
}

// Sorts first, so the sizes come out in the column order finish() uses: id, label, then the
// properties by name. Columns without a kind are dropped here too, so conform has to come before
// this call.
std::vector<std::size_t> NodeBatchBuilder::column_text_bytes() {
    order_columns();
    std::vector<std::size_t> bytes{ids_.text_bytes(), labels_.text_bytes()};
    for (const PropertyColumn& column : properties_) bytes.push_back(column.builder.text_bytes());
    return bytes;
}

DbResult<RecordBatch> NodeBatchBuilder::finish() {
    order_columns();
    std::vector<Field> fields{{"id", ArrowType::Utf8, false}, {"label", ArrowType::Utf8, false}};
    std::vector<ColumnBuilder> builders;
    builders.reserve(properties_.size() + 2);
    // The column builders are moved out, so this object is spent once finish() has run.
    builders.push_back(std::move(ids_));
    builders.push_back(std::move(labels_));
    for (PropertyColumn& column : properties_) {
        // Dereferencing the kind is valid because order_columns removed the columns that have
        // none. These fields are nullable, since a node may lack the property.
        fields.push_back({column.name, arrow_type(*column.kind), true});
        builders.push_back(std::move(column.builder));
    }
    properties_.clear();
    column_of_.clear();
    rows_ = 0;
    auto columns = finish_all(builders);
    if (!columns) return base::fail(conversion_error(columns.error()));
    auto batch = make_record_batch(std::move(fields), std::move(*columns));
    if (!batch) return base::fail(DbError::other(fmt::format("Failed to create RecordBatch: {}", batch.error())));
    return std::move(*batch);
}

DbResult<RecordBatch> nodes_to_record_batch(std::span<const Node> nodes, const std::optional<std::string>& label) {
    if (nodes.empty()) return base::fail(DbError::other("No nodes to export"));
    // Counts the matching nodes first, so that capacity is reserved for the selected rows rather
    // than for the whole input.
    const auto selected = label ? static_cast<std::size_t>(std::ranges::count(nodes, *label, &Node::label)) : nodes.size();
    NodeBatchBuilder builder(selected);
    for (const Node& node : nodes) {
        if (!label || node.label == *label) builder.append(node);
    }
    // An empty input was refused above, so zero rows can only mean that a label was given and
    // matched nothing; *label therefore has a value.
    if (builder.rows() == 0) return base::fail(DbError::other(fmt::format("No nodes found with label '{}'", *label)));
    return builder.finish();
}

// Holds just the four required columns with no rows, for callers that want a valid schema where
// EdgeBatchBuilder::finish() would return an error.
RecordBatch empty_edge_batch() {
    std::vector<Field> fields;
    std::vector<Column> columns;
    for (const char* name : {"id", "source", "target", "edge_type"}) {
        fields.push_back({name, ArrowType::Utf8, false});
        columns.push_back(*ColumnBuilder(ArrowType::Utf8).finish());
    }
    return RecordBatch{std::move(fields), std::move(columns), 0};
}

EdgeBatchBuilder::EdgeBatchBuilder(std::size_t capacity) : capacity_(capacity) {
    // The positions are fixed: id, source, target, edge type. append writes by these indexes, and
    // finish_part names the columns in the same order.
    fixed_.reserve(4);
    for (int i = 0; i < 4; ++i) fixed_.emplace_back(ArrowType::Utf8, capacity);
    for (int i = 0; i < 3; ++i) fixed_[i].reserve_text(capacity * 36);  // every id is 36 characters
}

void EdgeBatchBuilder::append(const Edge& edge) {
    append_id(fixed_[0], edge.id);
    append_id(fixed_[1], edge.source);
    append_id(fixed_[2], edge.target);
    fixed_[3].append_text(edge.edge_type);
    for (const auto& [name, value] : edge.properties) {
        auto it = column_of_.find(name);
        if (it == column_of_.end()) {
            it = column_of_.emplace(std::string(name), properties_.size()).first;
            properties_.push_back({name, ColumnBuilder(ArrowType::Utf8, capacity_)});
            // Catches the new column up with the rows before this edge: a property first seen in
            // row 3 gets nulls for rows 0 to 2, and its value then lands in row 3.
            for (std::size_t row = 0; row < rows_; ++row) properties_.back().builder.append_null();
        }
        ColumnBuilder& builder = properties_[it->second].builder;
        // Strings are appended directly, since value_text would first make a copy of them.
        if (value.tag() == ValueTag::String) {
            builder.append_text(value.as_string());
        } else {
            builder.append_text(value_text(value));
        }
    }
    ++rows_;
    // A name appears at most once per edge, so a column this edge did not fill is one row short.
    for (PropertyColumn& column : properties_) {
        if (static_cast<std::size_t>(column.builder.length()) < rows_) column.builder.append_null();
    }
}

std::vector<std::string> EdgeBatchBuilder::property_names() const {
    std::vector<std::string> names;
    names.reserve(properties_.size());
    for (const PropertyColumn& column : properties_) names.push_back(column.name);
    return names;
}

// Names already present are skipped, so repeats do no harm. A new column is filled with rows_
// nulls and so is level with the others at once.
void EdgeBatchBuilder::add_columns(std::span<const std::string> names) {
    for (const std::string& name : names) {
        if (column_of_.contains(name)) continue;
        column_of_.emplace(std::string(name), properties_.size());
        properties_.push_back({name, ColumnBuilder(ArrowType::Utf8, rows_)});
        for (std::size_t row = 0; row < rows_; ++row) properties_.back().builder.append_null();
    }
}

void EdgeBatchBuilder::sort_columns() {
    // Byte order of the names gives the column order.
    std::sort(properties_.begin(), properties_.end(),
              [](const PropertyColumn& a, const PropertyColumn& b) { return a.name < b.name; });
    // No column is removed here, so every name is already in the map and only its index is
    // overwritten; unlike in order_columns, nothing has to be cleared.
    for (std::size_t i = 0; i < properties_.size(); ++i) column_of_.find_or_emplace(absl::string_view(properties_[i].name)).first->second = i;
}

std::vector<std::size_t> EdgeBatchBuilder::column_text_bytes() {
    sort_columns();
    std::vector<std::size_t> bytes;
    for (const ColumnBuilder& builder : fixed_) bytes.push_back(builder.text_bytes());
    for (const PropertyColumn& column : properties_) bytes.push_back(column.builder.text_bytes());
    return bytes;
}

// Does the work of finish() without refusing an empty builder and without logging.
DbResult<RecordBatch> EdgeBatchBuilder::finish_part() {
    sort_columns();
    std::vector<Field> fields;
    for (const char* name : {"id", "source", "target", "edge_type"}) fields.push_back({name, ArrowType::Utf8, false});
    for (PropertyColumn& column : properties_) {
        fields.push_back({column.name, ArrowType::Utf8, true});
        // The property builders go behind the four fixed ones in the same order as their fields,
        // because fields and columns are paired by position.
        fixed_.push_back(std::move(column.builder));
    }
    properties_.clear();
    column_of_.clear();
    auto columns = finish_all(fixed_);
    if (!columns) return base::fail(conversion_error(columns.error()));
    auto batch = make_record_batch(std::move(fields), std::move(*columns));
    if (!batch) return base::fail(conversion_error(batch.error()));
    rows_ = 0;
    return std::move(*batch);
}

DbResult<RecordBatch> EdgeBatchBuilder::finish() {
    if (rows_ == 0) return base::fail(DbError::other("Cannot convert empty edge list to Arrow"));
    const std::size_t rows = rows_;
    // Both counts are read before finish_part, which empties properties_ and resets rows_.
    const std::size_t property_columns = properties_.size();
    auto batch = TRY(finish_part());
    VLOG_INFO(kTarget, "Converted {} edges to Arrow RecordBatch with {} property columns", rows, property_columns);
    return batch;
}

// An empty span is not checked here; it comes back as the error from finish().
DbResult<RecordBatch> edges_to_record_batch(std::span<const Edge> edges) {
    EdgeBatchBuilder builder(edges.size());
    for (const Edge& edge : edges) builder.append(edge);
    return builder.finish();
}

}  // namespace vetchdb::arrow_export
