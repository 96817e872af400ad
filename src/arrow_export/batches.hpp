// The Arrow record batches of nodes and edges: the three-column node summary, the node table
// with one typed column per property, the edge table with one text column per property, and
// the text form of a property value in text columns.
//
// Every error is DbError Other with the bare message. Inputs are only read; pure functions
// (they log under "vetchdb::arrow_export"), safe from any thread.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "arrow_export/record_batch.hpp"
#include "base/table_growth.hpp"
#include "storage/records/node_edge.hpp"
#include "types/db_error.hpp"

namespace vetchdb::arrow_export {

template <class T>
using DbResult = base::Result<T, DbError>;

// The kind of a node property column, from the kinds of the values the selected nodes hold.
enum class ColumnKind : std::uint8_t { Text, Integer, Float, Boolean, Mixed };

// id (Utf8), label (Utf8), property_count (Int64), none nullable; one row per node in input
// order. Empty input: "Cannot convert empty node list to Arrow".
DbResult<RecordBatch> nodes_to_summary_batch(std::span<const Node> nodes);

// The summary table built one row at a time, for callers that read stored node records without
// building Nodes. Not thread-safe.
class SummaryBatchBuilder {
public:
    explicit SummaryBatchBuilder(std::size_t capacity = 0);
    void append(const Uuid& id, std::string_view label, std::int64_t property_count);
    // Appends every row of `other` after the rows here (builders filled apart, joined in order).
    void append_rows_of(const SummaryBatchBuilder& other);
    // Reserves room for the rows of `others` (before joining them).
    void reserve_for(std::span<const SummaryBatchBuilder> others);
    // The batch of the rows appended; none: "Cannot convert empty node list to Arrow".
    DbResult<RecordBatch> finish();
    // The rows appended as one part of a batch read in parts (see StreamLayout): no rows is
    // fine, nothing is logged. Errors: "Arrow conversion error: {}" (text past the bound).
    DbResult<RecordBatch> finish_part();
    std::size_t rows() const { return rows_; }
    // Text bytes of the id and label columns.
    std::pair<std::size_t, std::size_t> text_bytes() const { return {ids_.text_bytes(), labels_.text_bytes()}; }

private:
    ColumnBuilder ids_;
    ColumnBuilder labels_;
    ColumnBuilder counts_;
    std::size_t rows_ = 0;
};

// id, label, then one nullable column per property that a selected node holds as a String,
// Int, Float or Bool, in byte order of the property names: Int64, Float64 or Boolean when every
// such value has that kind, Utf8 for String or for values of several kinds (Mixed). With a
// label only the nodes of exactly that label are selected. A typed column holds null where the
// node lacks the property or holds another kind; a text column holds value_text (so a stored
// Null reads "null") or null where the property is absent.
// Errors: "No nodes to export" (empty input, whatever the label), "No nodes found with label
// '{}'", "Failed to create RecordBatch: {}", "Arrow conversion error: {}" (a Utf8 column past
// 2,147,483,647 bytes).
DbResult<RecordBatch> nodes_to_record_batch(std::span<const Node> nodes, const std::optional<std::string>& label);

// The table of nodes_to_record_batch built one selected node at a time, for callers that read
// stored node records one after another into one reused Node: a column's kind follows the
// values met so far, and a column whose values turn out to be of several kinds is rewritten as
// text once, from the values it holds and the texts of the untyped values it kept aside. The
// table is the one nodes_to_record_batch gives for the same selected nodes in the same order.
// Not thread-safe.
class NodeBatchBuilder {
public:
    // `capacity`: the rows to reserve in every column (a count that is off only costs regrowth).
    explicit NodeBatchBuilder(std::size_t capacity = 0);
    // Appends one selected node (the caller selects by label).
    void append(const Node& node);
    std::size_t rows() const { return rows_; }
    // The batch of the nodes appended (at least one). Errors: "Failed to create RecordBatch: {}",
    // "Arrow conversion error: {}".
    DbResult<RecordBatch> finish();

    // For a table read in parts (see StreamLayout): the kind of each property column met here
    // (none while it has held no String, Int, Float or Bool value), and the columns brought to
    // the kinds of the whole table (`kinds`: every column with a kind in any part, with the
    // kind the parts' kinds join into; see joined_kind) so that every part finishes into the
    // same fields, and into the rows the one builder of all parts would hold.
    std::vector<std::pair<std::string, std::optional<ColumnKind>>> column_kinds() const;
    void conform(std::span<const std::pair<std::string, ColumnKind>> kinds);
    // Text bytes of each column in the order `finish` gives them (typed columns: 0).
    std::vector<std::size_t> column_text_bytes();

private:
    struct PropertyColumn {
        std::string name;
        std::optional<ColumnKind> kind;  // none until a String, Int, Float or Bool value arrives
        ColumnBuilder builder{ArrowType::Utf8};  // rows_ long once `kind` is set
        // Rows holding a Null, Bytes, Object or List value and its text, while the column is
        // not a text column (kept for a turn to Mixed).
        std::vector<std::pair<std::size_t, std::string>> untyped;
    };
    void append_value(PropertyColumn& column, const PropertyValue& value);
    // The column rewritten as Mixed (Utf8) from its rows so far.
    void make_mixed(PropertyColumn& column);
    // Drops the columns without a kind and puts the others in byte order of their names.
    void order_columns();

    std::size_t capacity_;
    std::size_t rows_ = 0;
    ColumnBuilder ids_;
    ColumnBuilder labels_;
    std::vector<PropertyColumn> properties_;  // in order of first appearance
    base::GrowthSafe<absl::flat_hash_map<std::string, std::size_t>> column_of_;  // name -> index in properties_
};

// The kind of a column whose values are of kind `a` in some rows and `b` in others.
inline ColumnKind joined_kind(ColumnKind a, ColumnKind b) { return a == b ? a : ColumnKind::Mixed; }

// id, source, target, edge_type (Utf8, not nullable), then one nullable Utf8 column per
// property name of any edge, in byte order, holding value_text or null where the edge lacks it.
// Errors: "Cannot convert empty edge list to Arrow", "Arrow conversion error: {}".
DbResult<RecordBatch> edges_to_record_batch(std::span<const Edge> edges);

// The edge table of edges_to_record_batch built one edge at a time, for callers that read stored
// edge records one after another into one reused Edge: a property column enters when its name
// first appears (null in the rows before) and the columns are put in byte order of their names
// when the batch is finished, so the table is the one edges_to_record_batch gives for the same
// edges in the same order. Not thread-safe.
class EdgeBatchBuilder {
public:
    // `capacity`: the rows to reserve in every column (a count that is off only costs regrowth).
    explicit EdgeBatchBuilder(std::size_t capacity = 0);
    void append(const Edge& edge);
    std::size_t rows() const { return rows_; }
    // The batch of the edges appended. Errors: "Cannot convert empty edge list to Arrow" (none
    // appended), "Arrow conversion error: {}". Logs "Converted {} edges to Arrow RecordBatch
    // with {} property columns".
    DbResult<RecordBatch> finish();

    // For a table read in parts (see StreamLayout): the property names met so far, and columns
    // added for `names` not met here (null in every row so far), so that every part can be
    // given the same columns before it is finished.
    std::vector<std::string> property_names() const;
    void add_columns(std::span<const std::string> names);
    // The rows appended as one part: no rows is fine, nothing is logged. The columns are those
    // of `finish`. Errors: "Arrow conversion error: {}".
    DbResult<RecordBatch> finish_part();
    // Text bytes of each column in the order `finish_part` gives them.
    std::vector<std::size_t> column_text_bytes();

private:
    struct PropertyColumn {
        std::string name;
        ColumnBuilder builder;
    };
    void sort_columns();
    std::size_t capacity_;
    std::size_t rows_ = 0;
    std::vector<ColumnBuilder> fixed_;  // id, source, target, edge_type
    std::vector<PropertyColumn> properties_;  // in order of first appearance
    base::GrowthSafe<absl::flat_hash_map<std::string, std::size_t>> column_of_;  // name -> index in properties_
};

// The zero-row edge batch of id, source, target, edge_type (Utf8, not nullable).
RecordBatch empty_edge_batch();

// null, true/false, decimal integers, the float text (shortest round trip, positional, "NaN",
// "inf", "-inf"), the text itself, "<bytes:N>", "<complex>" for objects and lists.
std::string value_text(const PropertyValue& value);

}  // namespace vetchdb::arrow_export
