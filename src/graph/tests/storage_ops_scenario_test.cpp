// A long scenario through Graph checked against a reference model kept here: 1,000 nodes and
// 5,000 edges committed in write sets, 100 node updates, 10 edge deletions, and a hub with
// 7,000 bulk-loaded edges deleted directly in three batches. Afterwards the stored records, the
// adjacency tree and the Graph's two adjacency maps equal the model, and equal a rebuild from
// the stored edges.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "graph/testing/test_graph.hpp"

namespace vetchdb {
namespace {

using namespace graph_testing;

// Makes adjacency lists comparable regardless of order. Empty lists are dropped, so a node with an
// empty list equals a node that is not in the map; the duplicate check comes first because a set
// would hide a repeated edge.
std::map<Uuid, std::set<Uuid>> as_sets(const storage::AdjacencyMap& map) {
    std::map<Uuid, std::set<Uuid>> out;
    for (const auto& [node, list] : map) {
        EXPECT_EQ(std::set<Uuid>(list.begin(), list.end()).size(), list.size()) << "an edge listed twice";
        if (!list.empty()) out[node] = std::set<Uuid>(list.begin(), list.end());
    }
    return out;
}

// Every change goes to the graph and to the maps `nodes` and `edges`, which serve as the model.
TEST(StorageOpsScenario, GraphMatchesTheReferenceModelAndARebuild) {
    ScratchDir dir;
    TestGraph tg = make_test_graph(dir);
    const Graph& g = *tg.graph;
    std::mt19937 rng(21);
    std::vector<Uuid> ids;
    std::map<Uuid, Node> nodes;
    std::map<Uuid, Edge> edges;
    // Each commit takes ++t, so every write set has a later timestamp than the one before.
    std::uint64_t t = 10;
    // `ids` is filled only by the first loop, so the hub is never drawn. The two ends of an edge
    // are drawn separately and may be the same node.
    auto any_node = [&] { return ids[rng() % ids.size()]; };
    auto commit = [&](WriteSet set) { ASSERT_TRUE(g.apply_write_set(set, ++t).has_value()); };

    for (int batch = 0; batch < 10; ++batch) {
        WriteSet set;
        for (int i = 0; i < 100; ++i) {
            Node n = make_node(i % 3 ? "Person" : "City");
            // Gives the values 0 to 999, each once. The index check at the end relies on no two
            // nodes sharing a value.
            n.properties["n"] = PropertyValue::integer(batch * 100 + i);
            set.written_nodes.push_back(n);
            nodes[n.id] = n;
            ids.push_back(n.id);
        }
        commit(set);
    }
    for (int batch = 0; batch < 10; ++batch) {
        WriteSet set;
        for (int i = 0; i < 500; ++i) {
            Edge e = make_edge(any_node(), any_node());
            set.written_edges.push_back(e);
            edges[e.id] = e;
        }
        commit(set);
    }
    for (int u = 0; u < 100; ++u) {
        Node n = nodes.at(any_node());
        // Starts above the first range, so values stay unique. A node drawn twice keeps its last
        // value, and every tenth update also changes the label.
        n.properties["n"] = PropertyValue::integer(100'000 + u);
        if (u % 10 == 0) n.label = "Moved";
        WriteSet set;
        set.written_nodes = {n};
        commit(set);
        nodes[n.id] = n;
    }
    for (int d = 0; d < 10; ++d) {
        auto it = std::next(edges.begin(), static_cast<long>(rng() % edges.size()));
        WriteSet set;
        set.deleted_edges = {{it->first, it->second}};
        commit(set);
        // Erased only after the commit, since the write set is filled through this iterator.
        edges.erase(it);
    }

    // The hub and its spokes never enter the model. The final comparisons thus prove that deleting
    // the hub left nothing of them behind.
    Node hub = make_node("Hub");
    WriteSet add_hub;
    add_hub.written_nodes = {hub};
    commit(add_hub);
    std::vector<Edge> spokes;
    // Odd spokes leave the hub and even ones enter it, 3,500 each way, so the deletion has to
    // clear both directions.
    for (int s = 0; s < 7000; ++s) spokes.push_back(s % 2 ? make_edge(hub.id, any_node()) : make_edge(any_node(), hub.id));
    for (std::size_t from = 0; from < spokes.size(); from += 3000)
        ASSERT_TRUE(g.batch_insert_edges(std::span(spokes).subspan(from, std::min<std::size_t>(3000, spokes.size() - from)))
                        .has_value());
    int transactions = 0;
    // Only counts the operations named transaction and lets each proceed.
    tg.engine->set_fault_hook([&](std::string_view op, std::string_view) -> std::optional<DbError> {
        transactions += op == "transaction";
        return std::nullopt;
    });
    ASSERT_TRUE(g.delete_node(hub.id, ++t).has_value());
    tg.engine->set_fault_hook(nullptr);
    // 7,000 entries split into 3,333 + 3,333 + 334, which makes three transactions, and the node
    // takes the fourth.
    EXPECT_EQ(transactions, 4) << "three batches of at most 3,333 entries, then the node";

    // Records.
    auto stored_nodes = g->storage->get_all_nodes().value();
    // With equal sizes checked first, finding each stored record in the model is enough; at()
    // throws for an id the model does not know.
    ASSERT_EQ(stored_nodes.size(), nodes.size());
    for (const Node& n : stored_nodes) EXPECT_EQ(n, nodes.at(n.id));
    auto stored_edges = g->storage->get_all_edges().value();
    ASSERT_EQ(stored_edges.size(), edges.size());
    for (const Edge& e : stored_edges) EXPECT_EQ(e, edges.at(e.id));

    // The adjacency tree, the Graph's maps and a rebuild all equal the model.
    std::set<storage::Bytes> want_keys;
    storage::AdjacencyMap model_out, model_in;
    // The expected keys all use this one type id, so an edge stored under another type would show
    // as a difference.
    auto type = g->storage->edge_types().intern(g->storage->catalog(), "KNOWS").value();
    for (const auto& [id, e] : edges) {
        // Two keys per edge, so 4,990 edges give 9,980. The direction keeps the two apart even for
        // a self-loop.
        want_keys.insert(storage::adjacency_key(storage::Direction::Outgoing, e.source, type, e.target, id));
        want_keys.insert(storage::adjacency_key(storage::Direction::Incoming, e.target, type, e.source, id));
        model_out[e.source].push_back(id);
        model_in[e.target].push_back(id);
    }
    std::set<storage::Bytes> keys;
    for (const auto& [k, _] : tg.engine->snapshot("adjacency")) keys.insert(k);
    EXPECT_EQ(keys, want_keys);
    storage::AdjacencyMap out, in;
    {
        // Both locks are held while copying, so the two maps show the same moment.
        std::shared_lock lo(g->out_adjacency.mutex), li(g->in_adjacency.mutex);
        out = g->out_adjacency.value;
        in = g->in_adjacency.value;
    }
    EXPECT_EQ(as_sets(out), as_sets(model_out));
    EXPECT_EQ(as_sets(in), as_sets(model_in));
    // Checked on the raw maps, because as_sets would hide an empty list left for the hub. For the
    // same reason the next line checks that nodes without edges still have an entry in both maps.
    EXPECT_FALSE(out.contains(hub.id) || in.contains(hub.id));
    for (const auto& [id, _] : nodes) EXPECT_TRUE(out.contains(id) && in.contains(id));
    auto [rebuilt_out, rebuilt_in] = g->storage->rebuild_adjacency_from_edges().value();
    EXPECT_EQ(as_sets(rebuilt_out), as_sets(out));
    EXPECT_EQ(as_sets(rebuilt_in), as_sets(in));

    // Every node property is indexed under exactly its current value.
    for (const auto& [id, n] : nodes) {
        // Exactly one id per value: a stale entry of an updated node would not appear here under
        // its new value, but a missing or doubled one would.
        auto listed = g->storage->lookup_property_index("n", n.properties.at("n")).value();
        EXPECT_EQ(listed, std::vector<Uuid>{id});
    }
}

}  // namespace
}  // namespace vetchdb
