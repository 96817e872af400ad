// The densely numbered graph every computation of this library works on, and the builder that
// numbers one from node ids and edge ends as a reader meets them.
//
// The entries over node and edge lists (pagerank::compute, community::compute, ...) build it
// themselves. A caller that reads the graph straight from storage feeds the builder instead, one
// id and one pair of ends at a time, and hands the result to the entries that take a DenseGraph:
// no list of edge ends is held twice, and a run of edges from one source (the order an adjacency
// tree keeps them in) looks its source up once.
//
// Numbering (what index_graph gives for the same lists): the node list's distinct ids first, in
// list order or, after number_ascending(), in ascending 16-byte unsigned order; then the end
// points that are not nodes, in order of first appearance in the edge list (a source before its
// target). Edges keep their order.
//
// Not thread-safe: one builder belongs to one reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/types.hpp"

namespace vetchdb::algorithms {

namespace internal {
class IdIndex;
}

// A graph with dense indices: ids[0, node_count) are the node list's distinct ids; end points
// that are not in the node list follow.
struct DenseGraph {
    std::vector<Uuid> ids;
    std::uint32_t node_count = 0;
    std::vector<std::uint32_t> sources;  // per edge, in edge-list order
    std::vector<std::uint32_t> targets;
    // True when ids[0, node_count) ascend: the numbering the community detections need.
    bool ascending = true;

    std::size_t id_count() const { return ids.size(); }
    bool listed(std::uint32_t index) const { return index < node_count; }
};

// A stretch of the edge list numbered against a builder's node list, possibly on another thread
// than the builder's (the node table is only read meanwhile): each end takes its node's number;
// an end that is not a node is kept aside, in edge order, for the builder to number when the
// part is appended (so the numbering is the one a single pass gives). A run of edges from one
// source looks it up once; the ends of a batch of edges are looked up together.
class EdgePart {
public:
    void add_edge(const Uuid& source, const Uuid& target);

private:
    friend class DenseGraphBuilder;
    EdgePart(const internal::IdIndex& nodes, std::size_t expected_edges);
    void resolve_pending();

    struct Pending {
        Uuid source;
        Uuid target;
    };
    const internal::IdIndex* nodes_;
    std::vector<std::uint32_t> sources_;  // a node's number, or none (internal::kNoIndex)
    std::vector<std::uint32_t> targets_;
    std::vector<Uuid> outside_;    // the ends without a number, in edge order, source first
    std::vector<Pending> pending_;  // edges whose ends are looked up together
    bool have_source_ = false;      // the last source looked up and its number
    Uuid last_source_;
    std::uint32_t last_source_number_ = 0;
};

class DenseGraphBuilder {
public:
    // The sizes are hints for the first allocations only.
    explicit DenseGraphBuilder(std::size_t expected_nodes = 0, std::size_t expected_edges = 0);
    ~DenseGraphBuilder();
    DenseGraphBuilder(DenseGraphBuilder&&) noexcept;
    DenseGraphBuilder& operator=(DenseGraphBuilder&&) noexcept;

    // The next id of the node list; a repeated id is ignored. Only before the first edge.
    void add_node(const Uuid& id);
    // add_node for each id in order, their table slots fetched ahead in batches.
    void add_nodes(std::span<const Uuid> ids);
    // Renumbers the nodes in ascending id order (nothing to do when they came so). Only between
    // the last node and the first edge.
    void number_ascending();

    // The next edge of the edge list.
    void add_edge(const Uuid& source, const Uuid& target);
    // A part to fill elsewhere (after the last node and number_ascending). It reads this
    // builder's node table: the builder must outlive it and stay unchanged while any part is
    // being filled (append the parts once all are filled).
    EdgePart edge_part(std::size_t expected_edges = 0) const;
    // Appends a part's edges to the edge list (after those added or appended before).
    void append(EdgePart part);

    // The graph; the builder is left empty.
    DenseGraph finish();

private:
    std::uint32_t number_of(const Uuid& id);

    std::unique_ptr<internal::IdIndex> index_;
    DenseGraph graph_;
    std::unique_ptr<EdgePart> own_;  // the edges of add_edge not appended yet
};

}  // namespace vetchdb::algorithms
