// The units of work that reach storage: a committed transaction's WriteSet and the single
// non-transactional write operation plan::Op.
//
// Both are plain values owning their records. A WriteSet carries no commit timestamp: whoever
// applies it (the write applier, or a commit's own path when the applier has ended) draws one
// and hands it to `to_wal_records` (or `append_wal_frames`) and to the storage layer together.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "storage/records/node_edge.hpp"
#include "storage/records/wal_record.hpp"
#include "types/property_value.hpp"

namespace vetchdb {

using base::Uuid;

namespace plan {

// One storage write outside any transaction (statement UPDATE, deletion by key, the Turtle
// importer, the redo at open). The operation owns its records; applying it consumes it.
struct PutNode {
    Node node;
    // True only when the caller maintains the property index itself.
    bool skip_index = false;
};
struct PutEdge {
    Edge edge;
    // Logical time of the write: the edge's first valid_from and its endpoints' last write.
    std::uint64_t timestamp = 0;
};
struct DeleteNode {
    Uuid id;
    // Logical time of the deletion: the node's and its edges' versions close there. 0: a fresh
    // timestamp is drawn from the graph's clock when the operation is applied.
    std::uint64_t timestamp = 0;
};
struct DeleteEdge {
    Uuid id;
    // Becomes the valid_to of the edge's closed version.
    std::uint64_t timestamp = 0;
};
struct IndexProperty {
    std::string property;
    PropertyValue value;
    Uuid node_id;
};
struct UnindexProperty {
    std::string property;
    PropertyValue value;
    Uuid node_id;
};

using Op = std::variant<PutNode, PutEdge, DeleteNode, DeleteEdge, IndexProperty, UnindexProperty>;

}  // namespace plan

// A committed transaction's writes, built by the commit from the transaction's buffers. The
// order inside each list is the iteration order of the buffer it comes from and carries no
// meaning.
struct WriteSet {
    // Every node the transaction deletes, with its record as stored at commit time (the old
    // value its DeleteNode log record carries).
    std::vector<std::pair<Uuid, Node>> deleted_nodes;
    std::vector<std::pair<Uuid, Edge>> deleted_edges;
    // Every pending node write: new nodes and new versions of existing ones.
    std::vector<Node> written_nodes;
    std::vector<Edge> written_edges;
    // The first `new_nodes` of written_nodes and the first `new_edges` of written_edges have ids
    // the transaction's caller drew at random (nothing stored under them: applying them looks
    // for no stored record, version or index entry). Not logged: the redo looks as usual.
    std::size_t new_nodes = 0;
    std::size_t new_edges = 0;
    std::uint64_t tx_id = 0;
    std::uint64_t start_timestamp = 0;

    // Begin, one DeleteNode per deleted node, one DeleteEdge per deleted edge, one InsertNode
    // per written node, one InsertEdge per written edge, Commit at `commit_timestamp`; 2 plus
    // the lengths of the four lists records, each list in its own order.
    static std::vector<WalRecord> to_wal_records(const WriteSet& writes, std::uint64_t commit_timestamp);
    // The log frames of the same records (the bytes Wal::append_batch writes for
    // to_wal_records), appended to `out` straight from the write set's own records; returns
    // how many. On failure (a record the log could not read back) `out` is as it was.
    static base::Result<std::size_t, DbError> append_wal_frames(const WriteSet& writes, std::uint64_t commit_timestamp,
                                                                std::string& out);
};

}  // namespace vetchdb
