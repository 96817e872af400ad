// Test support: a Graph assembled over the in-memory key-value engine and a log file in a
// scratch directory (the log tests' ScratchDir), a stand-in StorageWriter that records and fails on demand, and a gate
// that holds the applier thread before it waits for work.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/applier/write_applier.hpp"
#include "graph/graph.hpp"
#include "storage/keys.hpp"
#include "storage/records/versioned.hpp"
#include "storage/kv/memory_engine.hpp"
#include "wal/tests/wal_test_support.hpp"

namespace vetchdb::graph_testing {

using wal_testing::ScratchDir;

// Stands in for the storage layer: records what the applier hands it and fails on demand.
// A write set's nodes are stored as new versions (Storage::commit_node_version; a deleted
// node's current version is closed and its record removed) and their commit timestamps noted,
// so endpoint checks, time-travel reads and validation see applied commits.
class RecordingWriter final : public StorageWriter {
public:
    struct Applied {
        std::uint64_t tx_id;
        std::uint64_t commit_timestamp;
        // The ids the write set marks as drawn at random (its first new_nodes nodes and first
        // new_edges edges).
        std::set<Uuid> new_ids;
    };

    DbResult<void> apply_write_set(const Graph& graph, const WriteSet& writes, std::uint64_t ts) override {
        {
            std::lock_guard lock(mutex_);
            if (throw_on_apply) throw std::runtime_error("stand-in writer gave up");
            if (failing_tx.contains(writes.tx_id)) return base::fail(DbError::other("apply failed on purpose"));
            std::set<Uuid> new_ids;
            for (std::size_t i = 0; i < writes.new_nodes; ++i) new_ids.insert(writes.written_nodes[i].id);
            for (std::size_t i = 0; i < writes.new_edges; ++i) new_ids.insert(writes.written_edges[i].id);
            applied_.push_back({writes.tx_id, ts, std::move(new_ids)});
        }
        storage::Storage& store = *graph->storage;
        // The property index follows the records, as the real writer keeps it: entries a write
        // keeps are never taken out, so a lookup beside it still finds the node.
        std::lock_guard index_lock(index_mutex_);
        const auto unindex = [&store](const Uuid& id, const PropertyMap* kept) -> DbResult<void> {
            auto stored = store.get_node(id);
            if (!stored) return {};
            for (const auto& [name, value] : stored->properties) {
                auto it = kept ? kept->find(name) : PropertyMap::const_iterator{};
                if (kept && it != kept->end() && it->second == value) continue;
                TRY(store.remove_from_property_index(name, value, id));
            }
            return {};
        };
        for (const auto& [id, node] : writes.deleted_nodes) {
            TRY(unindex(id, nullptr));
            if (auto current = store.get_current_version(id)) {
                VersionedNode closed = TRY(store.get_node_version(id, *current));
                closed.valid_to = ts;
                TRY(store.history().insert(storage::version_key(id, closed.version), TRY(closed.to_msgpack())));
            }
            TRY(store.entities().remove(storage::node_key(id)));
            note_commit(graph, id, ts);
        }
        for (const Node& node : writes.written_nodes) {
            std::optional<VersionedNode> previous;
            if (auto current = store.get_current_version(node.id)) {
                previous = TRY(store.get_node_version(node.id, *current));
                previous->valid_to = ts;
            }
            VersionedNode next{node.id,
                               previous ? previous->version + 1 : 1,
                               ts,
                               node,
                               previous ? std::optional(previous->version) : std::nullopt,
                               ts,
                               std::nullopt};
            TRY(unindex(node.id, &node.properties));
            TRY(graph->storage->commit_node_version(node, next, previous));
            for (const auto& [name, value] : node.properties) TRY(store.add_to_property_index(name, value, node.id));
            note_commit(graph, node.id, ts);
        }
        return {};
    }

    DbResult<void> apply_op(const Graph& graph, plan::Op op) override {
        std::lock_guard lock(mutex_);
        if (fail_ops) return base::fail(DbError::other("direct write failed on purpose"));
        ops_.push_back(op.index());
        if (auto* del = std::get_if<plan::DeleteNode>(&op)) {
            std::lock_guard index_lock(index_mutex_);
            if (auto stored = graph->storage->get_node(del->id)) {
                for (const auto& [name, value] : stored->properties)
                    TRY(graph->storage->remove_from_property_index(name, value, del->id));
            }
            TRY(graph->storage->entities().remove(storage::node_key(del->id)));
        }
        return {};
    }

    DbResult<void> persist_clocks(const Graph&) override {
        std::lock_guard lock(mutex_);
        ++persists_;
        if (fail_persist) return base::fail(DbError::other("clocks not persisted on purpose"));
        return {};
    }

    std::vector<Applied> applied() const {
        std::lock_guard lock(mutex_);
        return applied_;
    }
    std::vector<std::size_t> ops() const {
        std::lock_guard lock(mutex_);
        return ops_;
    }
    int persists() const {
        std::lock_guard lock(mutex_);
        return persists_;
    }

    // Set before the work is queued.
    std::set<std::uint64_t> failing_tx;
    bool fail_ops = false;
    bool fail_persist = false;
    bool throw_on_apply = false;

private:
    static void note_commit(const Graph& graph, const Uuid& id, std::uint64_t ts) { graph.record_write(id, ts); }

    mutable std::mutex mutex_;
    std::mutex index_mutex_;  // the property index's lists are read, changed and written back
    std::vector<Applied> applied_;
    std::vector<std::size_t> ops_;
    int persists_ = 0;
};

// Holds the applier thread before its first wait for work until released, so that work can
// be queued while it sleeps; and counts its rounds, so a test can wait until a group is done
// (the applier answers producers before it records progress and persists the clocks).
class ApplierGate {
public:
    explicit ApplierGate(bool open = false) { state_->open = open; }

    ApplierHooks hooks() {
        auto state = state_;
        return ApplierHooks{[state] {
            std::unique_lock lock(state->mutex);
            ++state->rounds;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->open; });
        }};
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    // Waits until the applier has finished `groups` groups since it started (the two minutes
    // only stop a hang).
    void wait_groups(int groups) {
        std::unique_lock lock(state_->mutex);
        const bool done = state_->changed.wait_for(lock, std::chrono::minutes(2),
                                                   [&] { return state_->rounds >= groups + 1; });
        ASSERT_TRUE(done) << "the applier did not finish " << groups << " group(s)";
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int rounds = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct TestGraphOptions {
    std::uint64_t next_timestamp = 1;
    std::uint64_t next_tx_id = 1;
    bool start_applier = true;
    ApplierHooks hooks;
    // Null: the real storage layer.
    std::shared_ptr<StorageWriter> writer;
};

struct TestGraph {
    std::shared_ptr<storage::MemoryEngine> engine;
    std::filesystem::path wal_path;
    std::optional<Graph> graph;
};

inline TestGraph make_test_graph(const ScratchDir& dir, TestGraphOptions options = {}) {
    TestGraph out;
    out.engine = storage::MemoryEngine::create();
    out.wal_path = dir.path() / "vetch.wal";
    GraphParts parts;
    parts.storage = storage::Storage::open(out.engine, storage::StorageProfile::Default).value();
    parts.wal = Wal::open(out.wal_path).value();
    parts.next_timestamp = options.next_timestamp;
    parts.next_tx_id = options.next_tx_id;
    parts.storage_writer = std::move(options.writer);
    parts.start_applier = options.start_applier;
    parts.applier_hooks = std::move(options.hooks);
    out.graph = Graph::assemble(std::move(parts)).value();
    return out;
}

inline Node make_node(std::string label = "Person") {
    Node n;
    n.id = Uuid::new_v4();
    n.label = std::move(label);
    return n;
}

inline Edge make_edge(const Uuid& source, const Uuid& target) {
    Edge e;
    e.id = Uuid::new_v4();
    e.source = source;
    e.target = target;
    e.edge_type = "KNOWS";
    return e;
}

// Stores a node record directly (as if committed earlier).
inline void store_node(const Graph& graph, const Node& node) {
    ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(node.id), node.to_msgpack().value()).has_value());
}

// Threads of this process named as the write applier.
inline int applier_threads() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == applier::kThreadName;
    }
    return count;
}

inline std::optional<std::uint64_t> stored_meta(const Graph& graph, std::string_view name) {
    return storage::Storage::get_meta_u64(graph->storage->catalog(), name).value();
}

}  // namespace vetchdb::graph_testing
