// The log records of a committed write set.
#include "graph/write_set.hpp"

#include <algorithm>

#include "base/side_thread.hpp"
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

// The frames of a write set in log order (see to_wal_records), in three stretches: the records
// before the written ones, each written record (nodes, then edges), and the Commit. Each hands
// `frame` one payload writer per record and stops at the first frame that fails.
template <class Frame>
DbResult<void> head_frames(const WriteSet& writes, Frame&& frame) {
    const std::uint64_t tx = writes.tx_id;
    auto record = [&](WalRecord r) { return frame([&](std::string& o) { return r.append_json(o); }); };
    TRY(record({wal::Begin{tx, writes.start_timestamp}}));
    // Deletions are few; their records are built whole.
    for (const auto& [id, node] : writes.deleted_nodes) TRY(record({wal::DeleteNode{tx, id, node}}));
    for (const auto& [id, edge] : writes.deleted_edges) TRY(record({wal::DeleteEdge{tx, id, edge}}));
    return {};
}

template <class Frame>
DbResult<void> written_frames(const WriteSet& writes, std::size_t begin, std::size_t end, Frame&& frame) {
    const std::uint64_t tx = writes.tx_id;
    const std::size_t nodes = writes.written_nodes.size();
    for (std::size_t i = begin; i < end; ++i) {
        if (i < nodes) {
            TRY(frame([&](std::string& o) { return wal::append_insert_node_json(o, tx, writes.written_nodes[i]); }));
        } else {
            TRY(frame([&](std::string& o) {
                return wal::append_insert_edge_json(o, tx, writes.written_edges[i - nodes]);
            }));
        }
    }
    return {};
}

template <class Frame>
DbResult<void> commit_frame(const WriteSet& writes, std::uint64_t commit_timestamp, Frame&& frame) {
    const WalRecord commit{wal::Commit{writes.tx_id, commit_timestamp}};
    return frame([&](std::string& o) { return commit.append_json(o); });
}

std::size_t written_records(const WriteSet& writes) { return writes.written_nodes.size() + writes.written_edges.size(); }

std::size_t record_count(const WriteSet& writes) {
    return 2 + writes.deleted_nodes.size() + writes.deleted_edges.size() + written_records(writes);
}

}  // namespace

base::Result<std::size_t, DbError> WriteSet::append_wal_frames(const WriteSet& writes, std::uint64_t commit_timestamp,
                                                               std::string& out) {
    const std::size_t start = out.size();
    auto frame = [&](auto&& write) { return wal::append_frame_in_place(out, write); };
    auto all = [&]() -> DbResult<void> {
        TRY(head_frames(writes, frame));
        TRY(written_frames(writes, 0, written_records(writes), frame));
        return commit_frame(writes, commit_timestamp, frame);
    };
    if (auto done = all(); !done) {
        out.resize(start);
        return base::fail(std::move(done.error()));
    }
    return record_count(writes);
}

namespace applier {

DbResult<std::size_t> append_wal_frame_pieces(const WriteSet& writes, std::uint64_t commit_timestamp,
                                              std::vector<std::string>& pieces, std::size_t slice_from) {
    // One stretch of frames: its pieces, and the error that stopped it. The written records'
    // pieces are reserved whole; the few records around them grow their own.
    struct Stretch {
        std::vector<std::string> pieces;
        DbResult<void> done;
        auto frame(bool many) {
            return [this, many](auto&& write) {
                if (pieces.empty() || pieces.back().size() >= kWalPieceBytes) {
                    pieces.emplace_back();
                    if (many) pieces.back().reserve(kWalPieceBytes + kWalPieceBytes / 16);
                }
                return wal::append_frame_in_place(pieces.back(), write);
            };
        }
    };
    // The written records in slices of at least `slice_from` built side by side: a frame
    // depends on its record alone, so the slices' pieces in order are one thread's frames.
    const std::size_t written = written_records(writes);
    const std::size_t slices = std::clamp<std::size_t>(written / std::max<std::size_t>(slice_from, 1), 1, kWalSlices);
    const std::size_t step = (written + slices - 1) / slices;
    std::vector<Stretch> stretches(slices + 2);  // head, slices, Commit
    stretches.front().done = head_frames(writes, stretches.front().frame(false));
    if (stretches.front().done) {
        base::in_slices(kFramesThreadName, slices, slices, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                Stretch& slice = stretches[k + 1];
                slice.done = written_frames(writes, std::min(written, k * step), std::min(written, (k + 1) * step),
                                            slice.frame(true));
            }
        });
        stretches.back().done = commit_frame(writes, commit_timestamp, stretches.back().frame(false));
    }
    for (Stretch& stretch : stretches)
        if (!stretch.done) return base::fail(std::move(stretch.done.error()));
    for (Stretch& stretch : stretches)
        for (std::string& piece : stretch.pieces) pieces.push_back(std::move(piece));
    return record_count(writes);
}

}  // namespace applier

}  // namespace vetchdb
