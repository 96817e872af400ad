// GraphView: the read view the graph algorithms work on: a fixed set of nodes of one open Graph,
// handing out those nodes and the stored edges between them. It stores only ids; records are
// read each time they are asked for, so writes made meanwhile may or may not be seen.
//
// Errors: a node or edge no longer stored is left out; every other read error (engine,
// decoding) is returned. The view holds a Graph handle (keeping the database open) and no lock;
// it may be used from any thread, as the Graph's reads may.
#pragma once

#include <span>
#include <unordered_set>
#include <vector>

#include "graph/graph.hpp"

namespace vetchdb {

class GraphView {
public:
    GraphView(Graph graph, std::span<const Node> nodes);

    // The view's nodes as stored now, in the set's iteration order.
    DbResult<std::vector<Node>> nodes() const;
    // Every stored edge whose source and target are both in the view, once (through its
    // source), grouped by source in the set's order.
    DbResult<std::vector<Edge>> edges() const;

    std::size_t size() const { return ids_.size(); }

private:
    Graph graph_;
    std::unordered_set<Uuid> ids_;
};

}  // namespace vetchdb
