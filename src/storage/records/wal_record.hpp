// WalRecord: the write-ahead log's record, and its JSON text (one compact JSON object per
// record, behind the log's own length prefix; layout in FORMAT.md).
//
// to_json writes members in a fixed order with no whitespace; from_json accepts whitespace,
// members in any order, the array shape of a variant's fields and unknown members, and reports
// the first fault as "<message> at line L column C". Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/records/node_edge.hpp"

namespace vetchdb {

namespace wal {
struct Begin {
    std::uint64_t tx_id = 0;
    std::uint64_t timestamp = 0;
    friend bool operator==(const Begin&, const Begin&) = default;
};
struct InsertNode {
    std::uint64_t tx_id = 0;
    Node node;
    friend bool operator==(const InsertNode&, const InsertNode&) = default;
};
struct UpdateNode {
    std::uint64_t tx_id = 0;
    Uuid node_id;
    Node old_node;
    Node new_node;
    friend bool operator==(const UpdateNode&, const UpdateNode&) = default;
};
struct DeleteNode {
    std::uint64_t tx_id = 0;
    Uuid node_id;
    Node node;
    friend bool operator==(const DeleteNode&, const DeleteNode&) = default;
};
struct InsertEdge {
    std::uint64_t tx_id = 0;
    Edge edge;
    friend bool operator==(const InsertEdge&, const InsertEdge&) = default;
};
struct DeleteEdge {
    std::uint64_t tx_id = 0;
    Uuid edge_id;
    Edge edge;
    friend bool operator==(const DeleteEdge&, const DeleteEdge&) = default;
};
struct Commit {
    std::uint64_t tx_id = 0;
    std::uint64_t timestamp = 0;
    friend bool operator==(const Commit&, const Commit&) = default;
};
struct Abort {
    std::uint64_t tx_id = 0;
    friend bool operator==(const Abort&, const Abort&) = default;
};
struct Checkpoint {
    std::uint64_t timestamp = 0;
    std::vector<std::uint64_t> active_transactions;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
}  // namespace wal

struct WalRecord {
    using Variant = std::variant<wal::Begin, wal::InsertNode, wal::UpdateNode, wal::DeleteNode, wal::InsertEdge,
                                 wal::DeleteEdge, wal::Commit, wal::Abort, wal::Checkpoint>;
    Variant v;

    friend bool operator==(const WalRecord&, const WalRecord&) = default;

    // The record's JSON text, e.g. {"Commit":{"tx_id":3,"timestamp":9}}. Fails (Serialization,
    // "JSON serialize error: {}") only for what could be written but never read back: a
    // property value nested deeper than the reader accepts ("recursion limit exceeded") or a
    // text that is not valid UTF-8.
    base::Result<std::string, DbError> to_json() const;
    // The same text appended to `out`; on failure `out` may end in a partial record.
    base::Result<void, DbError> append_json(std::string& out) const;
    // Reads one whole payload. The error is the reader's text with its position.
    static base::Result<WalRecord, std::string> from_json(std::string_view payload);
};

namespace wal {
// The JSON of an InsertNode / InsertEdge record of a node or edge held elsewhere, appended to
// `out` without copying the record into a WalRecord: the text of
// WalRecord{wal::InsertNode{tx_id, node}}.to_json(). Failures as for to_json; on failure `out`
// may end in a partial record.
base::Result<void, DbError> append_insert_node_json(std::string& out, std::uint64_t tx_id, const Node& node);
base::Result<void, DbError> append_insert_edge_json(std::string& out, std::uint64_t tx_id, const Edge& edge);
}  // namespace wal

// The variant names in order: "Begin", "InsertNode", ..., "Checkpoint".
std::string_view wal_variant_name(const WalRecord& r);

}  // namespace vetchdb
