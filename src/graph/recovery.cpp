// Recovery at open: adjacency load, clock restore, replay of committed records.
#include "graph/recovery.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>

#include "base/log.hpp"
#include "storage/graph_writes.hpp"
#include "storage/keys.hpp"
#include "storage/kv/kv.hpp"

namespace vetchdb::recovery {

namespace {

constexpr const char* kGraphTarget = "vetchdb::graph";
constexpr const char* kWalTarget = "vetchdb::wal";

std::uint64_t saturating_next(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// The two counted trees, read through the transaction's unit so that an operation sees the
// records the operations before it in the same transaction staged.
constexpr std::string_view kEntities = "entities";
constexpr std::string_view kEdges = "edges";

DbResult<bool> node_stored(storage::GraphWrite& write, const Uuid& id) {
    return write.unit.contains(kEntities, storage::node_key(id));
}
DbResult<bool> edge_stored(storage::GraphWrite& write, const Uuid& id) {
    return write.unit.contains(kEdges, storage::edge_key(id));
}

// Stages one logged operation at its transaction's commit timestamp into the transaction's
// write; true when it staged anything.
DbResult<bool> redo(storage::GraphWrite& write, const WalRecord& record, std::uint64_t commit_ts) {
    return std::visit(
        [&](const auto& r) -> DbResult<bool> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, wal::InsertNode>) {
                return storage::redo_node_operation(write, r.node, commit_ts);
            } else if constexpr (std::is_same_v<R, wal::UpdateNode>) {
                return storage::redo_node_operation(write, r.new_node, commit_ts);
            } else if constexpr (std::is_same_v<R, wal::DeleteNode>) {
                if (!TRY(node_stored(write, r.node_id))) return false;
                TRY(storage::delete_node(write, r.node_id, commit_ts, nullptr));
                return true;
            } else if constexpr (std::is_same_v<R, wal::InsertEdge>) {
                if (TRY(edge_stored(write, r.edge.id))) return false;
                if (!TRY(node_stored(write, r.edge.source)) || !TRY(node_stored(write, r.edge.target))) {
                    VLOG_DEBUG(kGraphTarget, "WAL replay: skipping edge {} — endpoint(s) removed by later non-WAL writes",
                               r.edge.id.to_string());
                    return false;
                }
                TRY(storage::write_edge(write, r.edge, commit_ts));
                return true;
            } else if constexpr (std::is_same_v<R, wal::DeleteEdge>) {
                if (!TRY(edge_stored(write, r.edge_id))) return false;
                TRY(storage::mark_edge_deleted(write, r.edge_id, commit_ts));
                return true;
            } else {
                return false;  // Begin, Commit, Abort and Checkpoint are never collected
            }
        },
        record.v);
}

// Stages the catalog counter `name` raised to `value` into the write.
DbResult<void> stage_raise(storage::GraphWrite& write, std::string_view name, std::uint64_t value) {
    storage::Bytes key = storage::meta_key(name);
    auto current = TRY(write.unit.get("catalog", key));
    write.unit.put("catalog", std::move(key), *storage::keep_max_u64(value)(current));
    return {};
}

bool is_operation(const WalRecord& record) {
    return std::holds_alternative<wal::InsertNode>(record.v) || std::holds_alternative<wal::UpdateNode>(record.v) ||
           std::holds_alternative<wal::DeleteNode>(record.v) || std::holds_alternative<wal::InsertEdge>(record.v) ||
           std::holds_alternative<wal::DeleteEdge>(record.v);
}

}  // namespace

DbResult<std::pair<storage::AdjacencyMap, storage::AdjacencyMap>> load_adjacency(storage::Storage& storage) {
    auto loaded = TRY(storage.load_adjacency());  // logs which of the two it did
    return std::pair{std::move(loaded.outgoing), std::move(loaded.incoming)};
}

DbResult<std::pair<storage::AdjacencyMap, storage::AdjacencyMap>> reconcile_adjacency(storage::Storage& storage) {
    using Key = std::array<std::uint8_t, storage::kAdjacencyKeyLen>;
    auto to_key = [](const storage::Bytes& bytes) {
        Key key;
        std::copy(bytes.begin(), bytes.end(), key.begin());
        return key;
    };
    storage::AdjacencyMap outgoing, incoming;
    std::vector<Key> wanted;
    auto edges = storage.edges().iter();
    while (auto item = edges->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        Edge edge = TRY(Edge::from_msgpack((*item)->second));
        std::uint32_t type_id = TRY(storage.edge_types().intern(storage.catalog(), edge.edge_type));
        wanted.push_back(to_key(storage::adjacency_key(storage::Direction::Outgoing, edge.source, type_id, edge.target, edge.id)));
        wanted.push_back(to_key(storage::adjacency_key(storage::Direction::Incoming, edge.target, type_id, edge.source, edge.id)));
        outgoing[edge.source].push_back(edge.id);
        incoming[edge.target].push_back(edge.id);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    // Both sides in key order: a stored key not wanted goes, a wanted key not stored comes.
    std::vector<storage::KvWrite> pending;
    auto flush_pending = [&]() -> DbResult<void> {
        if (pending.empty()) return {};
        return storage.adjacency().apply_batch(std::exchange(pending, {}));
    };
    auto next_wanted = wanted.begin();
    auto add_missing_below = [&](const storage::Bytes* stored) -> DbResult<void> {
        while (next_wanted != wanted.end() &&
               (!stored || std::lexicographical_compare(next_wanted->begin(), next_wanted->end(), stored->begin(), stored->end()))) {
            pending.push_back({storage::Bytes(next_wanted->begin(), next_wanted->end()), storage::Bytes{}});
            ++next_wanted;
            if (pending.size() >= storage::Storage::kAdjacencyBatchWrites) TRY(flush_pending());
        }
        return {};
    };
    auto stored_keys = storage.adjacency().iter();
    while (auto item = stored_keys->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        const storage::Bytes& stored = (*item)->first;
        TRY(add_missing_below(&stored));
        bool kept = next_wanted != wanted.end() && std::equal(next_wanted->begin(), next_wanted->end(), stored.begin(), stored.end());
        if (kept) ++next_wanted;
        else pending.push_back({stored, std::nullopt});
        if (pending.size() >= storage::Storage::kAdjacencyBatchWrites) TRY(flush_pending());
    }
    TRY(add_missing_below(nullptr));
    TRY(flush_pending());
    return std::pair{std::move(outgoing), std::move(incoming)};
}

DbResult<Clocks> restore_clocks(storage::Storage& storage, const RecoveryInfo& info) {
    Clocks clocks;
    auto stored_ts = TRY(storage::Storage::get_meta_u64(storage.catalog(), "next_timestamp"));
    std::uint64_t base = stored_ts ? *stored_ts : saturating_next(TRY(storage.max_indexed_timestamp()));
    clocks.next_timestamp = std::max(base, saturating_next(info.max_timestamp));
    auto stored_tx = TRY(storage::Storage::get_meta_u64(storage.catalog(), "next_tx_id"));
    clocks.next_tx_id = std::max(stored_tx.value_or(0), saturating_next(info.max_tx_id));
    VLOG_INFO(kGraphTarget, "Logical clocks restored: next_timestamp={}, next_tx_id={}", clocks.next_timestamp,
              clocks.next_tx_id);
    return clocks;
}

DbResult<ReplayOutcome> replay_committed(const Graph& graph, std::span<const WalRecord> records,
                                         const RecoveryInfo& info) {
    VLOG_INFO(kGraphTarget, "Replaying committed operations from WAL...");
    std::unordered_map<std::uint64_t, std::uint64_t> commit_ts;
    for (const WalRecord& record : records) {
        if (auto* c = std::get_if<wal::Commit>(&record.v)) commit_ts[c->tx_id] = c->timestamp;
        else if (auto* a = std::get_if<wal::Abort>(&record.v)) commit_ts.erase(a->tx_id);
    }
    std::vector<std::pair<const WalRecord*, std::uint64_t>> pending;
    for (const WalRecord& record : records) {
        if (!is_operation(record)) continue;
        auto it = commit_ts.find(record_tx_id(record));
        if (it != commit_ts.end()) pending.emplace_back(&record, it->second);
    }
    VLOG_INFO(kWalTarget, "Found {} operations to replay", pending.size());

    storage::Storage& storage = *graph->storage;
    const std::uint64_t marker = TRY(storage::Storage::get_meta_u64(storage.catalog(), "wal_applied_upto")).value_or(0);
    // The marker advances after each replayed transaction, not only at the end: the checks of
    // `redo` recognise a node write already applied, but not an edge insert whose edge a later
    // transaction deleted, so a replay that stops part-way must not start again below a
    // transaction it finished. This relies on commit timestamps growing in log order (they are
    // drawn under commit_mutex at append time); a log where they do not is only marked at the end.
    bool monotone = std::is_sorted(pending.begin(), pending.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    auto mark_applied = [&](std::uint64_t ts) {
        return storage.catalog().update(storage::meta_key("wal_applied_upto"), storage::keep_max_u64(ts));
    };
    // The operations of one transaction finish their index entries together, as its commit did.
    struct HeldIndexEntries {
        const Graph& graph;
        explicit HeldIndexEntries(const Graph& g) : graph(g) { graph->hold_index_finish.store(true); }
        ~HeldIndexEntries() {
            graph->hold_index_finish.store(false);
            graph.finish_index_entries();
        }
    } held(graph);
    ReplayOutcome outcome;
    for (std::size_t first = 0; first < pending.size();) {
        const std::uint64_t ts = pending[first].second;
        std::size_t end = first + 1;
        while (end < pending.size() && pending[end].second == ts) ++end;
        outcome.highest_commit = std::max(outcome.highest_commit, ts);
        if (ts > marker) {
            // One transaction's operations land as one unit, as its commit did, with its
            // marker and the stored clock raised past it: a replay that stops part-way leaves
            // whole transactions, and the engine log it writes is about what the commit wrote,
            // not a unit per operation. (The clock goes in the unit because the raise a commit
            // makes after its unit lands may fail, and then nothing would replay it.) A
            // transaction that finds all its work done stages nothing, not even the marker:
            // the next one that writes raises it past both, and a replay begun again at it
            // meets the same stored state and decides the same.
            std::uint64_t written = 0;
            TRY(graph.redo_transaction([&](storage::GraphWrite& write) -> DbResult<void> {
                written = 0;
                for (std::size_t i = first; i < end; ++i)
                    if (TRY(redo(write, *pending[i].first, ts))) ++written;
                if (written > 0) TRY(stage_raise(write, "next_timestamp", saturating_next(ts)));
                if (monotone && written > 0) TRY(stage_raise(write, "wal_applied_upto", ts));
                return {};
            }));
            outcome.replayed += written;
            graph.finish_index_entries();
        }
        first = end;
    }
    if (outcome.highest_commit > marker) TRY(mark_applied(outcome.highest_commit));
    VLOG_INFO(kGraphTarget, "Replayed {} operations from WAL", outcome.replayed);

    if (!info.committed.empty()) {
        VLOG_INFO(kGraphTarget, "Crash recovery detected: rebuilding adjacency from edges...");
        std::lock_guard commit(graph->commit_mutex);
        auto [outgoing, incoming] = TRY(reconcile_adjacency(storage));
        std::unique_lock out(graph->out_adjacency.mutex);
        graph->out_adjacency.value = std::move(outgoing);
        std::unique_lock in(graph->in_adjacency.mutex);
        graph->in_adjacency.value = std::move(incoming);
        graph->graph_version.fetch_add(1);
    }
    return outcome;
}

}  // namespace vetchdb::recovery
