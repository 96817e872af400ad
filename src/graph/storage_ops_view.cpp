// The graph view of the algorithms.
#include "graph/view/graph_view.hpp"

namespace vetchdb {

// Only the ids are kept, so later calls read the records as stored at that time.
GraphView::GraphView(Graph graph, std::span<const Node> nodes) : graph_(std::move(graph)) {
    ids_.reserve(nodes.size());
    for (const Node& node : nodes) ids_.insert(node.id);
}

DbResult<std::vector<Node>> GraphView::nodes() const {
    std::vector<Node> out;
    out.reserve(ids_.size());
    for (const Uuid& id : ids_) {
        auto node = graph_->storage->get_node(id);
        // An id whose record is gone is skipped, while any other storage error fails the whole
        // call.
        if (node) out.push_back(std::move(*node));
        else if (node.error().kind() != DbErrorKind::NodeNotFound) return base::fail(std::move(node.error()));
    }
    return out;
}

DbResult<std::vector<Edge>> GraphView::edges() const {
    std::vector<Edge> out;
    for (const Uuid& id : ids_) {
        // Reading only outgoing edges finds an edge through its source alone, not again from its
        // target; edges leading out of the view are dropped.
        auto outgoing = TRY(graph_.get_outgoing_edges(id));
        for (auto& edge : outgoing)
            if (ids_.contains(edge.target)) out.push_back(std::move(edge));
    }
    return out;
}

}  // namespace vetchdb
