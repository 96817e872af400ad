// The whole-graph read view: every stored node and every stored edge, read through a store's
// `get_all_nodes()` and `get_all_edges()` (the database's Storage). PageRank, degree, Louvain
// and Leiden read the graph through it; shortest path reads only its edges.
//
// The view holds a reference: the store must outlive it. Reads are whatever the store's are
// (the database's Storage is safe to read from any thread).
#pragma once

namespace vetchdb::algorithms {

template <class Store>
class WholeGraphView {
public:
    explicit WholeGraphView(const Store& store) : store_(&store) {}

    auto nodes() const { return store_->get_all_nodes(); }
    auto edges() const { return store_->get_all_edges(); }

private:
    const Store* store_;
};

}  // namespace vetchdb::algorithms
