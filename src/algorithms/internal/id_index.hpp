// Dense numbering of node ids for the computations: an open-addressing map from Uuid to a
// 32-bit index, and the indexed copy of a graph that every algorithm builds first.
//
// The hash is keyed with a per-process random seed (from OS entropy), so no input can be shaped
// to collide on purpose; nothing computed depends on the seed, because every algorithm walks
// nodes by dense index or in an explicitly sorted order, never in hash order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/dense_graph.hpp"
#include "algorithms/types.hpp"

namespace vetchdb::algorithms::internal {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// The per-process hash seed (fixed on first use).
std::uint64_t hash_seed();

// Uuid -> dense index. Not thread-safe; owned by one computation.
class IdIndex {
public:
    explicit IdIndex(std::size_t expected = 0);

    // Index of `id`, or kNoIndex when absent.
    std::uint32_t find(const Uuid& id) const;
    // Index of `id`, inserting `next` for it when absent; `inserted` tells which happened.
    std::uint32_t find_or_insert(const Uuid& id, std::uint32_t next, bool& inserted);
    std::size_t size() const { return size_; }
    // Hints the cache to load the slot where a lookup of `id` starts. A lookup is a cache miss
    // on any table larger than the cache; issuing the hints for a batch of ids before looking
    // them up lets the misses overlap.
    void prefetch(const Uuid& id) const;

private:
    struct Slot {
        std::uint64_t hi = 0;
        std::uint64_t lo = 0;
        std::uint32_t value = kNoIndex;  // kNoIndex marks an empty slot
    };
    std::size_t slot_of(std::uint64_t hi, std::uint64_t lo) const;
    void grow();

    std::uint64_t seed_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// How the node list's ids are numbered.
enum class NodeNumbering {
    ListOrder,  // index = position of the id's first occurrence in the node list
    Ascending,  // index = rank of the id in ascending 16-byte unsigned order
};

// The graph the computations build first (dense_graph.hpp).
using IndexedGraph = DenseGraph;

// The dense numbering of a node list and an edge list (DenseGraphBuilder over them).
IndexedGraph index_graph(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges,
                         NodeNumbering numbering);

// Compressed adjacency lists: neighbours of node i are targets[offsets[i], offsets[i + 1]).
struct Csr {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> targets;

    std::span<const std::uint32_t> of(std::uint32_t node) const {
        return {targets.data() + offsets[node], targets.data() + offsets[node + 1]};
    }
    std::uint32_t degree(std::uint32_t node) const { return offsets[node + 1] - offsets[node]; }
};

// Undirected adjacency in edge-list order: each edge appends its target to its source's list and
// then its source to its target's list; parallel edges repeat, a self-loop appears twice unless
// `skip_self_loops`.
Csr undirected_multi_adjacency(const IndexedGraph& graph, bool skip_self_loops);

// Undirected simple adjacency: each list sorted ascending without repeats; a self-loop leaves the
// node once in its own list.
Csr undirected_simple_adjacency(const IndexedGraph& graph);

}  // namespace vetchdb::algorithms::internal
