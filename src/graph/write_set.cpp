// The log records of a committed write set.
#include "graph/write_set.hpp"

#include "graph/applier/write_applier.hpp"

#include "wal/wal_format.hpp"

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

namespace {

// Hands `frame` one payload writer per record of the write set, in log order (see
// to_wal_records), and returns how many records; stops at the first frame that fails.
template <class Frame>
base::Result<std::size_t, DbError> for_each_frame(const WriteSet& writes, std::uint64_t commit_timestamp,
                                                  Frame&& frame) {
    const std::uint64_t tx = writes.tx_id;
    auto record = [&](WalRecord r) { return frame([&](std::string& o) { return r.append_json(o); }); };
    TRY(record({wal::Begin{tx, writes.start_timestamp}}));
    // Deletions are few; their records are built whole.
    for (const auto& [id, node] : writes.deleted_nodes) TRY(record({wal::DeleteNode{tx, id, node}}));
    for (const auto& [id, edge] : writes.deleted_edges) TRY(record({wal::DeleteEdge{tx, id, edge}}));
    for (const Node& node : writes.written_nodes)
        TRY(frame([&](std::string& o) { return wal::append_insert_node_json(o, tx, node); }));
    for (const Edge& edge : writes.written_edges)
        TRY(frame([&](std::string& o) { return wal::append_insert_edge_json(o, tx, edge); }));
    TRY(record({wal::Commit{tx, commit_timestamp}}));
    return 2 + writes.deleted_nodes.size() + writes.deleted_edges.size() + writes.written_nodes.size() +
           writes.written_edges.size();
}

}  // namespace

base::Result<std::size_t, DbError> WriteSet::append_wal_frames(const WriteSet& writes, std::uint64_t commit_timestamp,
                                                               std::string& out) {
    const std::size_t start = out.size();
    auto count = for_each_frame(writes, commit_timestamp,
                                [&](auto&& write) { return wal::append_frame_in_place(out, write); });
    if (!count) out.resize(start);
    return count;
}

namespace applier {

DbResult<std::size_t> append_wal_frame_pieces(const WriteSet& writes, std::uint64_t commit_timestamp,
                                              std::vector<std::string>& pieces) {
    const std::size_t start = pieces.size();
    auto count = for_each_frame(writes, commit_timestamp, [&](auto&& write) {
        if (pieces.size() == start || pieces.back().size() >= applier::kWalPieceBytes) {
            pieces.emplace_back().reserve(applier::kWalPieceBytes + applier::kWalPieceBytes / 16);
        }
        return wal::append_frame_in_place(pieces.back(), write);
    });
    if (!count) pieces.resize(start);
    return count;
}

}  // namespace applier

}  // namespace vetchdb
