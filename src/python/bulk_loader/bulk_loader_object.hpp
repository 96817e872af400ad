// The Python class BulkLoader: buffers nodes and edges and writes each full buffer to storage
// as one batch (Graph::batch_insert_nodes / batch_insert_edges), with no transaction, no node
// lock and no log record. Handed out by Graph.bulk_loader(batch_size).
//
// The object holds an optional BulkLoadState; finish() and __exit__ take it out at their start
// (the loader is finished whatever follows) and write what is pending. Destroying an active
// loader drops its pending entries unwritten (with a warning in the log); batches written
// earlier stay. A batch that fails is lost whole (the entry of the failing call included), the
// counters exclude it and the loader stays active. Once the database is marked read-only every
// batch is refused.
//
// add_node and add_edge append with the interpreter lock held and release it only when a batch
// is due; finish releases it for the final writes. Each call takes the object for exclusive
// use ("Already borrowed" for a second call from another thread meanwhile).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "graph/graph.hpp"
#include "python/binding/binding.hpp"

namespace vetchdb::python::bulk_loader {

struct BulkLoadState {
    std::vector<Node> pending_nodes;
    std::vector<Edge> pending_edges;
    // Monotonic instant the loader was made: the load's duration counts from here.
    std::chrono::steady_clock::time_point start;
    // Keeps the database's members alive while the loader lives.
    vetchdb::Graph graph;
    std::uint64_t batch_size = 0;
    // Entries written by successful batches.
    std::uint64_t nodes_loaded = 0;
    std::uint64_t edges_loaded = 0;

    BulkLoadState(vetchdb::Graph graph, std::uint64_t batch_size);
    BulkLoadState(BulkLoadState&&) = default;
    BulkLoadState& operator=(BulkLoadState&&) = default;
    BulkLoadState(const BulkLoadState&) = delete;
    BulkLoadState& operator=(const BulkLoadState&) = delete;
};

// Room reserved up front in each pending list: batch_size entries, at most this many (a larger
// batch grows as entries arrive).
inline constexpr std::uint64_t kMaxInitialReserve = 65'536;

LazyType& bulk_loader_type();

// A new BulkLoader object owning `state`.
PyRef create_bulk_loader_object(BulkLoadState state);

}  // namespace vetchdb::python::bulk_loader
