// Recovery at open: the in-memory adjacency, the logical clocks, and the replay of committed
// log records that storage has not received.
//
// The log is only read here, never truncated or rewritten: every open analyses the whole log,
// and the catalog meta "wal_applied_upto" (the largest commit timestamp known to be applied)
// tells replay which records are already in storage. Replay is idempotent: a record whose
// effect is stored is recognised and skipped, so an open that fails part-way is simply
// repeated by the next one.
//
// The adjacency and clock steps run before the Graph exists; replay runs on the assembled
// graph while its write applier runs, before the graph is handed to anyone.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "graph/graph.hpp"
#include "wal/recovery_analysis.hpp"

namespace vetchdb::recovery {

// Reads the adjacency keys into the two maps, or rebuilds them from the stored edges when the
// tree is empty or an earlier rebuild was cut short. Errors: the malformed-key error for a key
// that is not 53 bytes beginning with 'O' or 'I', storage errors.
DbResult<std::pair<storage::AdjacencyMap, storage::AdjacencyMap>> load_adjacency(storage::Storage& storage);

// The adjacency the stored edges need, as the outgoing and incoming maps, with the tree brought
// to exactly those keys by removing the stale ones and adding the missing ones (in batches).
// Same result as Storage::rebuild_adjacency_from_edges, but an adjacency that is already right
// costs two scans and no write. Interrupted, it leaves only keys of stored or stale edges, which
// the next run removes or keeps. Errors: storage and decoding errors.
DbResult<std::pair<storage::AdjacencyMap, storage::AdjacencyMap>> reconcile_adjacency(storage::Storage& storage);

struct Clocks {
    std::uint64_t next_timestamp = 1;
    std::uint64_t next_tx_id = 1;
};

// The stored clocks raised above everything the log has seen. An absent "next_timestamp" is
// replaced by the largest timestamp stored data carry, plus one.
DbResult<Clocks> restore_clocks(storage::Storage& storage, const RecoveryInfo& info);

struct ReplayOutcome {
    std::uint64_t replayed = 0;        // operations written
    std::uint64_t highest_commit = 0;  // largest commit timestamp among the committed records
};

// Applies, in log order, the operations of committed transactions whose commit timestamp is
// above "wal_applied_upto", each transaction's as one engine transaction that also raises the
// marker (when commit timestamps grow in log order) and "next_timestamp" past it, so a replay
// cut short leaves whole transactions; raises the marker to the largest commit timestamp seen, and, when
// the log holds a committed transaction, brings the adjacency (tree and maps) in line with the
// stored edges under commit_mutex. `records` is the whole log as analysed. Any error stops the replay; what was
// done stays done.
DbResult<ReplayOutcome> replay_committed(const Graph& graph, std::span<const WalRecord> records,
                                         const RecoveryInfo& info);

}  // namespace vetchdb::recovery
