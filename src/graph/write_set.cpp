// The log records of a committed write set.
#include "graph/write_set.hpp"

namespace vetchdb {

std::vector<WalRecord> WriteSet::to_wal_records(const WriteSet& writes, std::uint64_t commit_timestamp) {
    std::vector<WalRecord> out;
    out.reserve(2 + writes.deleted_nodes.size() + writes.deleted_edges.size() + writes.written_nodes.size() +
                writes.written_edges.size());
    const std::uint64_t tx = writes.tx_id;
    out.push_back({wal::Begin{tx, writes.start_timestamp}});
    for (const auto& [id, node] : writes.deleted_nodes) out.push_back({wal::DeleteNode{tx, id, node}});
    for (const auto& [id, edge] : writes.deleted_edges) out.push_back({wal::DeleteEdge{tx, id, edge}});
    for (const Node& node : writes.written_nodes) out.push_back({wal::InsertNode{tx, node}});
    for (const Edge& edge : writes.written_edges) out.push_back({wal::InsertEdge{tx, edge}});
    out.push_back({wal::Commit{tx, commit_timestamp}});
    return out;
}

}  // namespace vetchdb
