// The graph's writers over every KvEngine: a long scenario checked tree by tree against a
// reference model, atomic write sets under injected faults, the error rule (only not-found
// means "new"), edge rewrites that move an edge, node deletion closing versions, time travel,
// bulk batches with property-index entries and without duplicate edges, and the node redo.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "storage/graph_writes.hpp"
#include "storage/kv/kv_test_engines.hpp"
#include "storage/records/id_lists.hpp"

namespace vetchdb::storage {
namespace {

Uuid id_of(std::uint32_t n) {
    Uuid id;
    for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    id.bytes[0] = 0x40;
    return id;
}

Node make_node(std::uint32_t n, std::string label = "Person", std::int64_t value = 0) {
    return Node{id_of(n), std::move(label),
                {{"n", PropertyValue::integer(value ? value : n)}, {"group", PropertyValue::string(std::to_string(n % 7))}},
                NodeKind::Individual};
}

Edge make_edge(std::uint32_t n, std::uint32_t from, std::uint32_t to, std::string type = "knows") {
    return Edge{id_of(n), id_of(from), id_of(to), std::move(type), {}};
}

// The storage plus the in-memory state a Graph keeps, updated from each write's effects.
class Writers : public ::testing::TestWithParam<EngineFactory> {
protected:
    void SetUp() override {
        engine_ = GetParam().make();
        storage_ = Storage::open(engine_, StorageProfile::Default).value();
    }

    void apply(WriteEffects& effects) {
        apply_adjacency_changes(effects.adjacency, out_, in_);
        for (auto& [id, t] : effects.last_writes) last_writes_[id] = t;
        changes_ += effects.change_count;
        effects = {};
    }

    template <class F>
    DbResult<void> run(F&& body) {
        GraphWrite write(*storage_);
        TRY(body(write));
        TRY(commit_graph_write(write));
        apply(write.effects);
        return {};
    }

    DbResult<void> write_set(std::vector<std::pair<Uuid, Node>> deleted_nodes,
                             std::vector<std::pair<Uuid, Edge>> deleted_edges, std::vector<Node> nodes,
                             std::vector<Edge> edges, std::uint64_t t) {
        return run([&](GraphWrite& w) {
            return apply_write_set(w, {deleted_nodes, deleted_edges, nodes, edges}, t);
        });
    }

    // A direct node deletion, committing each batch; returns the number of batches.
    DbResult<int> delete_directly(const Uuid& id, std::uint64_t t) {
        int batches = 0;
        GraphWrite write(*storage_);
        TRY(delete_node(write, id, t, [&](GraphWrite& w) -> DbResult<void> {
            ++batches;
            TRY(commit_graph_write(w));
            apply(w.effects);
            return {};
        }));
        TRY(commit_graph_write(write));
        apply(write.effects);
        return batches;
    }

    std::map<Bytes, Bytes> tree(std::string_view name) {
        std::map<Bytes, Bytes> out;
        auto entries = collect(*engine_->open_tree(name).value()->iter()).value();
        for (auto& [k, v] : entries) out.emplace(k, v);
        return out;
    }

    // Every tree of the engine, for "nothing changed" checks.
    std::map<std::string, std::map<Bytes, Bytes>> all_trees() {
        std::map<std::string, std::map<Bytes, Bytes>> out;
        for (auto name : kTreeNames) out[std::string(name)] = tree(name);
        out["embeddings"] = tree("embeddings");
        return out;
    }

    KvEngineHandle engine_;
    std::shared_ptr<Storage> storage_;
    AdjacencyMap out_, in_;
    std::map<Uuid, std::uint64_t> last_writes_;
    std::uint64_t changes_ = 0;
};

// Non-empty adjacency lists as sorted sets, for comparing maps built in different orders.
std::map<Uuid, std::vector<Uuid>> normalized(const AdjacencyMap& map) {
    std::map<Uuid, std::vector<Uuid>> out;
    for (auto& [node, list] : map) {
        if (list.empty()) continue;
        auto sorted = list;
        std::sort(sorted.begin(), sorted.end());
        out[node] = sorted;
    }
    return out;
}

TEST_P(Writers, ScenarioMatchesTheReferenceModelTreeByTree) {
    std::mt19937 rng(20);
    std::map<Uuid, Node> nodes;
    std::map<Uuid, Edge> edges;
    std::map<Uuid, std::uint64_t> versions;  // node -> current version number
    std::uint64_t t = 1;
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n) + 1; };

    // 1,000 nodes in write sets of 100; 5,000 edges in write sets of 500.
    for (std::uint32_t batch = 0; batch < 10; ++batch) {
        std::vector<Node> set;
        for (std::uint32_t n = batch * 100 + 1; n <= batch * 100 + 100; ++n) set.push_back(make_node(n));
        ASSERT_TRUE(write_set({}, {}, set, {}, ++t).has_value());
        for (auto& n : set) nodes[n.id] = n, versions[n.id] = 1;
    }
    for (std::uint32_t batch = 0; batch < 10; ++batch) {
        std::vector<Edge> set;
        for (std::uint32_t e = 0; e < 500; ++e) {
            std::uint32_t id = 100'000 + batch * 500 + e;
            set.push_back(make_edge(id, pick(1000), pick(1000), e % 3 ? "knows" : "likes"));
        }
        ASSERT_TRUE(write_set({}, {}, {}, set, ++t).has_value());
        for (auto& e : set) edges[e.id] = e;
    }
    // 100 updates: new values, some a new label, some dropping a property.
    for (std::uint32_t u = 0; u < 100; ++u) {
        Node changed = nodes.at(id_of(pick(1000)));
        changed.properties["n"] = PropertyValue::integer(50'000 + u);
        if (u % 4 == 0) changed.label = "Robot";
        if (u % 5 == 0) changed.properties.erase("group");
        ASSERT_TRUE(write_set({}, {}, {changed}, {}, ++t).has_value());
        nodes[changed.id] = changed;
        ++versions[changed.id];
    }
    // 10 edge deletions, and 5 edges moved to another target and type.
    auto edge_at = [&](std::size_t i) { return std::next(edges.begin(), static_cast<long>(i))->second; };
    for (int d = 0; d < 10; ++d) {
        Edge gone = edge_at(rng() % edges.size());
        ASSERT_TRUE(write_set({}, {{gone.id, gone}}, {}, {}, ++t).has_value());
        edges.erase(gone.id);
    }
    for (int m = 0; m < 5; ++m) {
        Edge moved = edge_at(rng() % edges.size());
        moved.target = id_of(pick(1000));
        moved.edge_type = "moved";
        ASSERT_TRUE(write_set({}, {}, {}, {moved}, ++t).has_value());
        edges[moved.id] = moved;
    }
    // A hub with 7,000 edges of its own (both directions), bulk loaded, then deleted directly.
    Node hub = make_node(5000, "Hub");
    ASSERT_TRUE(write_set({}, {}, {hub}, {}, ++t).has_value());
    std::vector<Edge> spokes;
    for (std::uint32_t s = 0; s < 7000; ++s)
        spokes.push_back(s % 2 ? make_edge(200'000 + s, 5000, pick(1000), "spoke")
                               : make_edge(200'000 + s, pick(1000), 5000, "spoke"));
    for (std::size_t from = 0; from < spokes.size(); from += 2500) {
        std::span<const Edge> part(spokes.data() + from, std::min<std::size_t>(2500, spokes.size() - from));
        ASSERT_TRUE(run([&](GraphWrite& w) { return batch_insert_edges(w, part); }).has_value());
    }
    EXPECT_EQ(out_.at(hub.id).size() + in_.at(hub.id).size(), 7000u);
    auto batches = delete_directly(hub.id, ++t);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    EXPECT_EQ(*batches, 3) << "7,000 entries in batches of at most 3,333";

    // Records.
    auto entities = tree("entities");
    ASSERT_EQ(entities.size(), nodes.size());
    for (auto& [id, node] : nodes) EXPECT_EQ(Node::from_msgpack(entities.at(node_key(id))).value(), node);
    auto edge_records = tree("edges");
    ASSERT_EQ(edge_records.size(), edges.size());
    for (auto& [id, edge] : edges) EXPECT_EQ(Edge::from_msgpack(edge_records.at(edge_key(id))).value(), edge);

    // Adjacency tree and both maps against the model, and against a rebuild from the edges.
    std::set<Bytes> expected_keys;
    AdjacencyMap model_out, model_in;
    for (auto& [id, e] : edges) {
        auto type = storage_->edge_types().intern(storage_->catalog(), e.edge_type).value();
        expected_keys.insert(adjacency_key(Direction::Outgoing, e.source, type, e.target, e.id));
        expected_keys.insert(adjacency_key(Direction::Incoming, e.target, type, e.source, e.id));
        model_out[e.source].push_back(id);
        model_in[e.target].push_back(id);
    }
    std::set<Bytes> stored_keys;
    for (auto& [k, v] : tree("adjacency")) stored_keys.insert(k);
    EXPECT_EQ(stored_keys, expected_keys);
    EXPECT_EQ(normalized(out_), normalized(model_out));
    EXPECT_EQ(normalized(in_), normalized(model_in));
    for (auto& [id, _] : nodes) EXPECT_TRUE(out_.contains(id) && in_.contains(id));
    EXPECT_FALSE(out_.contains(hub.id) || in_.contains(hub.id));
    auto [rebuilt_out, rebuilt_in] = storage_->rebuild_adjacency_from_edges().value();
    EXPECT_EQ(normalized(rebuilt_out), normalized(out_));
    EXPECT_EQ(normalized(rebuilt_in), normalized(in_));

    // Property index: exactly the entries of the stored nodes.
    std::map<Bytes, std::set<Uuid>> expected_index;
    for (auto& [id, node] : nodes)
        for (auto& [name, value] : node.properties) expected_index[*prop_index_key(name, value)].insert(id);
    std::map<Bytes, std::set<Uuid>> stored_index;
    for (auto& [k, v] : tree("prop_idx_v2")) {
        auto ids = decode_uuid_list(v).value();
        stored_index[k] = std::set<Uuid>(ids.begin(), ids.end());
        EXPECT_EQ(ids.size(), stored_index[k].size()) << "an id listed twice";
    }
    EXPECT_EQ(stored_index, expected_index);

    // Versions: one per committed node write, current edges are the live ones, and the hub and
    // the deleted edges are closed.
    for (auto& [id, v] : versions) EXPECT_EQ(storage_->get_current_version(id).value(), v);
    std::set<Bytes> current_edges;
    for (auto& [k, v] : tree("versioned_edges_current")) current_edges.insert(k);
    std::set<Bytes> written_edges;  // live edges written through write sets (spokes have no versions)
    for (auto& [id, e] : edges) written_edges.insert(edge_key(id));
    EXPECT_EQ(current_edges, written_edges);
    auto hub_version = storage_->get_node_version(hub.id, 1).value();
    EXPECT_EQ(hub_version.valid_to, t);
}

TEST_P(Writers, AWriteSetLandsWholeOrNotAtAll) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1), make_node(2)}, {make_edge(10, 1, 2)}, 5).has_value());
    auto before = all_trees();
    auto memory = std::dynamic_pointer_cast<MemoryEngine>(engine_);
    if (!memory) GTEST_SKIP() << "faults are injected through the in-memory engine";
    memory->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "transaction") return DbError::storage({"injected", KvErrorKind::Io});
        return std::nullopt;
    });
    Node changed = make_node(1, "Person", 99);
    auto result = write_set({{id_of(2), make_node(2)}}, {}, {changed, make_node(3)}, {make_edge(11, 1, 3)}, 6);
    ASSERT_FALSE(result.has_value());
    memory->set_fault_hook(nullptr);
    EXPECT_EQ(all_trees(), before) << "a failed write set leaves no part of itself";
    EXPECT_EQ(storage_->record_counts().value(), (Storage::RecordCounts{2, 1})) << "counts untouched";
    EXPECT_EQ(out_.at(id_of(1)), std::vector<Uuid>{id_of(10)}) << "memory untouched";
    EXPECT_TRUE(in_.contains(id_of(2)));
    // The handle refuses further writes: the engine may show what it could not make durable.
    auto after = write_set({}, {}, {make_node(4)}, {}, 7);
    ASSERT_FALSE(after.has_value());
    EXPECT_NE(after.error().to_string().find("injected"), std::string::npos);
}

TEST_P(Writers, AWriteSetEdgeNeedsEachEndWrittenBesideItOrStored) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1), make_node(2)}, {}, 2).has_value());
    struct Case {
        const char* what;
        std::vector<std::pair<Uuid, Node>> deleted;
        std::vector<Node> nodes;
        std::uint32_t from, to;
        std::optional<std::uint32_t> missing;  // the end reported, none when the set lands
    };
    const std::vector<Case> cases = {
        {"both stored", {}, {}, 1, 2, std::nullopt},
        {"one written beside it, one stored", {}, {make_node(3)}, 3, 1, std::nullopt},
        {"target neither written nor stored", {}, {make_node(4)}, 4, 50, 50},
        {"source neither written nor stored", {}, {make_node(5)}, 51, 5, 51},
        {"an end deleted in the same set", {{id_of(2), make_node(2)}}, {make_node(6)}, 6, 2, 2},
        {"an end deleted and written again in the same set", {{id_of(1), make_node(1)}}, {make_node(1)}, 1, 2,
         std::nullopt},
    };
    std::uint64_t t = 3;
    std::uint32_t edge = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = all_trees();
        auto result = write_set(c.deleted, {}, c.nodes, {make_edge(edge++, c.from, c.to)}, t++);
        if (!c.missing) {
            EXPECT_TRUE(result.has_value()) << result.error().to_string();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), DbErrorKind::NodeNotFound);
        EXPECT_NE(result.error().to_string().find(id_of(*c.missing).to_string()), std::string::npos);
        EXPECT_EQ(all_trees(), before) << "nothing of a refused set lands";
    }
}

TEST_P(Writers, ManyBulkBatchesKeepEveryNodeAndAdjacencyEntry) {
    // Batches of growing maps: the maps make room for each batch's nodes as they come.
    constexpr std::uint32_t kBatches = 12, kPerBatch = 50;
    std::vector<Edge> edges;
    for (std::uint32_t b = 0; b < kBatches; ++b) {
        std::vector<Node> nodes;
        for (std::uint32_t i = 0; i < kPerBatch; ++i) nodes.push_back(make_node(1 + b * kPerBatch + i));
        ASSERT_TRUE(run([&](GraphWrite& w) { return batch_insert_nodes(w, nodes); }).has_value());
        std::vector<Edge> batch;
        for (std::uint32_t i = 0; i < kPerBatch; ++i) {
            const std::uint32_t from = 1 + (b * kPerBatch + i * 7) % ((b + 1) * kPerBatch);
            batch.push_back(make_edge(100'000 + b * kPerBatch + i, from, 1 + b * kPerBatch + i));
        }
        ASSERT_TRUE(run([&](GraphWrite& w) { return batch_insert_edges(w, batch); }).has_value());
        edges.insert(edges.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(out_.size(), kBatches * kPerBatch);
    EXPECT_EQ(in_.size(), kBatches * kPerBatch);
    std::map<Uuid, std::vector<Uuid>> want_out, want_in;
    for (const Edge& e : edges) {
        want_out[e.source].push_back(e.id);
        want_in[e.target].push_back(e.id);
    }
    for (auto* want : {&want_out, &want_in})
        for (auto& [_, list] : *want) std::sort(list.begin(), list.end());
    EXPECT_EQ(normalized(out_), want_out);
    EXPECT_EQ(normalized(in_), want_in);
}

TEST_P(Writers, WriteSetsAndRedoFailOnReadErrorsOtherThanNotFound) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1)}, {}, 2).has_value());
    auto memory = std::dynamic_pointer_cast<MemoryEngine>(engine_);
    if (!memory) GTEST_SKIP() << "faults are injected through the in-memory engine";
    auto before = all_trees();
    memory->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if (op == "get" && tree == "history") return DbError::storage({"history unreadable", KvErrorKind::Io});
        return std::nullopt;
    });
    EXPECT_EQ(write_set({}, {}, {make_node(1, "Person", 7)}, {}, 3).error().message(), "history unreadable");
    GraphWrite redo(*storage_);
    EXPECT_EQ(redo_node_operation(redo, make_node(1, "Person", 8), 4).error().message(), "history unreadable");
    memory->set_fault_hook(nullptr);
    EXPECT_EQ(all_trees(), before);
    // A pointer of the wrong length is an error too, not a new node.
    ASSERT_TRUE(storage_->history().insert(current_version_key(id_of(1)), Bytes{1, 0, 0, 0}).has_value());
    EXPECT_EQ(write_set({}, {}, {make_node(1, "Person", 9)}, {}, 5).error().to_string(), "Invalid version format");
    EXPECT_EQ(storage_->get_node_version(id_of(1), 1).value().node_data, make_node(1));
}

TEST_P(Writers, AnUnreadableStoredRecordIsAnErrorNotANewNode) {
    const std::uint8_t garbage[] = {0xC1};
    ASSERT_TRUE(storage_->entities().insert(node_key(id_of(5)), garbage).has_value());
    auto before = all_trees();
    for (bool skip_index : {false, true}) {
        auto result = run([&](GraphWrite& w) { return skip_index ? delete_node(w, id_of(5), 2, nullptr)
                                                                 : write_node(w, make_node(5), false, 2); });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), DbErrorKind::Serialization);
    }
    EXPECT_EQ(all_trees(), before);
}

TEST_P(Writers, RedoOfOneNodeAndTimestampAnswersTrueThenFalse) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1)}, {}, 2).has_value());
    Node logged = make_node(1, "Person", 42);
    for (bool expected : {true, false}) {
        GraphWrite write(*storage_);
        auto done = redo_node_operation(write, logged, 6);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        EXPECT_EQ(*done, expected);
        ASSERT_TRUE(commit_graph_write(write).has_value());
        apply(write.effects);
    }
    EXPECT_EQ(storage_->get_current_version(logged.id).value(), 2u);
    EXPECT_EQ(storage_->get_node(logged.id).value(), logged);
    EXPECT_EQ(storage_->lookup_property_index("n", PropertyValue::integer(42)).value(), std::vector<Uuid>{logged.id});
    EXPECT_TRUE(storage_->lookup_property_index("n", PropertyValue::integer(1)).value().empty());
    // An older record is skipped even when it differs.
    GraphWrite older(*storage_);
    EXPECT_FALSE(redo_node_operation(older, make_node(1, "Person", 77), 3).value());
    EXPECT_TRUE(older.unit.empty());
}

TEST_P(Writers, TimeTravelSeesCreationUpdateAndDeletionOfANodeAndItsEdges) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1), make_node(2)}, {}, 1).has_value());
    ASSERT_TRUE(write_set({}, {}, {make_node(3)}, {make_edge(10, 3, 1), make_edge(11, 2, 3)}, 2).has_value());
    ASSERT_TRUE(write_set({}, {}, {make_node(3, "Person", 33)}, {}, 5).has_value());
    ASSERT_TRUE(write_set({{id_of(3), make_node(3, "Person", 33)}}, {}, {}, {}, 7).has_value());
    const Uuid node = id_of(3);
    EXPECT_EQ(storage_->get_node_version_at(node, 3).value().version, 1u);
    EXPECT_EQ(storage_->get_node_version_at(node, 6).value().version, 2u);
    EXPECT_EQ(storage_->get_node_version_at(node, 6).value().node_data.properties.at("n"), PropertyValue::integer(33));
    EXPECT_EQ(storage_->get_node_version_at(node, 8).error().to_string(),
              "No version of node " + node.to_string() + " valid at timestamp 8");
    EXPECT_EQ(storage_->get_node_version_at(node, 1).error().kind(), DbErrorKind::Other);
    for (std::uint32_t e : {10u, 11u}) {
        EXPECT_TRUE(storage_->get_edge_version_at(id_of(e), 3).value().has_value());
        EXPECT_TRUE(storage_->get_edge_version_at(id_of(e), 6).value().has_value());
        EXPECT_FALSE(storage_->get_edge_version_at(id_of(e), 8).value().has_value());
        EXPECT_EQ(storage_->get_edge(id_of(e)).error().kind(), DbErrorKind::EdgeNotFound);
    }
    EXPECT_FALSE(out_.contains(node));
    EXPECT_TRUE(out_.at(id_of(2)).empty());
    // Written again later, the node continues its history; the deletion stays visible.
    ASSERT_TRUE(write_set({}, {}, {make_node(3)}, {}, 9).has_value());
    EXPECT_EQ(storage_->get_current_version(node).value(), 3u);
    EXPECT_FALSE(storage_->get_node_version_at(node, 8).has_value());
    EXPECT_EQ(storage_->get_node_version_at(node, 9).value().version, 3u);
}

TEST_P(Writers, AWriteSetDeletingAnEdgeAndItsEndpointCommits) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1), make_node(2)}, {make_edge(10, 1, 2), make_edge(11, 2, 1)}, 1)
                    .has_value());
    auto done = write_set({{id_of(1), make_node(1)}}, {{id_of(10), make_edge(10, 1, 2)}}, {}, {}, 4);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    for (std::uint32_t e : {10u, 11u}) {
        EXPECT_EQ(storage_->get_edge(id_of(e)).error().kind(), DbErrorKind::EdgeNotFound);
        EXPECT_TRUE(storage_->get_edge_version_at(id_of(e), 3).value().has_value());
        EXPECT_FALSE(storage_->get_edge_version_at(id_of(e), 5).value().has_value());
    }
    EXPECT_FALSE(out_.contains(id_of(1)));
    EXPECT_TRUE(out_.at(id_of(2)).empty());
    EXPECT_TRUE(in_.at(id_of(2)).empty());
}

TEST_P(Writers, AnEdgeMovedToOtherEndsOrTypeLeavesNoOldKeysAndGetsTheNextVersion) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1), make_node(2), make_node(3)}, {make_edge(10, 1, 2)}, 2).has_value());
    ASSERT_TRUE(write_set({}, {}, {}, {make_edge(10, 3, 1, "likes")}, 4).has_value());
    auto keys = tree("adjacency");
    ASSERT_EQ(keys.size(), 2u);
    auto likes = storage_->edge_types().intern(storage_->catalog(), "likes").value();
    EXPECT_TRUE(keys.contains(adjacency_key(Direction::Outgoing, id_of(3), likes, id_of(1), id_of(10))));
    EXPECT_TRUE(keys.contains(adjacency_key(Direction::Incoming, id_of(1), likes, id_of(3), id_of(10))));
    EXPECT_TRUE(out_.at(id_of(1)).empty());
    EXPECT_TRUE(in_.at(id_of(2)).empty());
    EXPECT_EQ(out_.at(id_of(3)), std::vector<Uuid>{id_of(10)});
    auto versions = storage_->get_edge_versions(id_of(10)).value();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].valid_to, 4u);
    EXPECT_EQ(versions[1].version, 2u);
    EXPECT_EQ(versions[1].prev_version, 1u);
    EXPECT_EQ(versions[1].edge_data.source, id_of(3));
    EXPECT_EQ(storage_->get_edge_version_at(id_of(10), 3).value()->edge_data.target, id_of(2));
}

TEST_P(Writers, BulkBatchesIndexNodesAndNeverListAnEdgeTwice) {
    std::vector<Node> nodes = {make_node(1), make_node(2), make_node(1, "Person", 11)};
    ASSERT_TRUE(run([&](GraphWrite& w) { return batch_insert_nodes(w, nodes); }).has_value());
    EXPECT_EQ(storage_->lookup_property_index("n", PropertyValue::integer(11)).value(), std::vector<Uuid>{id_of(1)});
    EXPECT_TRUE(storage_->lookup_property_index("n", PropertyValue::integer(1)).value().empty())
        << "the later record of an id replaces the earlier one's entries";
    EXPECT_EQ(changes_, 1u);
    std::vector<Edge> edges = {make_edge(10, 1, 2), make_edge(10, 1, 2), make_edge(11, 2, 1)};
    ASSERT_TRUE(run([&](GraphWrite& w) { return batch_insert_edges(w, edges); }).has_value());
    ASSERT_TRUE(run([&](GraphWrite& w) { return batch_insert_edges(w, edges); }).has_value());
    EXPECT_EQ(out_.at(id_of(1)), std::vector<Uuid>{id_of(10)});
    EXPECT_EQ(in_.at(id_of(2)), std::vector<Uuid>{id_of(10)});
    EXPECT_EQ(tree("adjacency").size(), 4u);
    EXPECT_EQ(changes_, 3u);
    // An edge batch is stored without checking its end points.
    ASSERT_TRUE(run([&](GraphWrite& w) { return batch_insert_edges(w, std::vector{make_edge(12, 8, 9)}); }).has_value());
    EXPECT_EQ(out_.at(id_of(8)), std::vector<Uuid>{id_of(12)});
}

TEST_P(Writers, BulkBatchesOfNewIdsReadNoStoredRecordAndStoreTheSame) {
    auto memory = std::dynamic_pointer_cast<MemoryEngine>(engine_);
    if (!memory) GTEST_SKIP() << "reads are refused through the in-memory engine";
    std::vector<Node> nodes = {make_node(1), make_node(2, "Person", 11)};
    std::vector<Edge> edges = {make_edge(10, 1, 2), make_edge(11, 2, 1)};
    // Every read of a record tree fails: a batch that looks for stored records stops, one of
    // new ids never reads (not even to count its records) and lands.
    memory->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if ((op == "get" || op == "contains_key") && (tree == "entities" || tree == "edges"))
            return DbError::storage({"records unreadable", KvErrorKind::Io});
        return std::nullopt;
    });
    for (BatchIds ids : {BatchIds::MayExist, BatchIds::New}) {
        auto stored_nodes = run([&](GraphWrite& w) { return batch_insert_nodes(w, nodes, ids); });
        auto stored_edges = run([&](GraphWrite& w) { return batch_insert_edges(w, edges, ids); });
        EXPECT_EQ(stored_nodes.has_value(), ids == BatchIds::New);
        EXPECT_EQ(stored_edges.has_value(), ids == BatchIds::New);
    }
    memory->set_fault_hook(nullptr);
    EXPECT_EQ(tree("entities").size(), 2u);
    EXPECT_EQ(tree("edges").size(), 2u);
    EXPECT_EQ(tree("adjacency").size(), 4u);
    EXPECT_EQ(storage_->lookup_property_index("n", PropertyValue::integer(11)).value(), std::vector<Uuid>{id_of(2)});
    EXPECT_EQ(out_.at(id_of(1)), std::vector<Uuid>{id_of(10)});
    EXPECT_EQ(in_.at(id_of(1)), std::vector<Uuid>{id_of(11)});
    EXPECT_EQ(changes_, 2u);
    EXPECT_EQ(storage_->record_counts().value(), (Storage::RecordCounts{2, 2}));
}

// A write set whose ids were all drawn just now reads none of the trees that could hold them,
// and stores what the same write set stores when it looks (tree by tree, effects included).
TEST_P(Writers, AWriteSetOfNewIdsReadsNothingStoredAndStoresTheSame) {
    std::vector<Node> nodes = {make_node(1), make_node(2, "Robot"), make_node(3)};
    std::vector<Edge> edges = {make_edge(10, 1, 2), make_edge(11, 2, 3), make_edge(12, 3, 3)};
    auto memory = std::dynamic_pointer_cast<MemoryEngine>(engine_);
    if (!memory) GTEST_SKIP() << "reads are refused through the in-memory engine";
    // A first write has the record counts loaded (a fresh database counts by scanning).
    ASSERT_TRUE(write_set({}, {}, {make_node(9)}, {}, 4).has_value());
    memory->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        static const std::set<std::string_view> records = {"entities", "edges", "history", "versioned_edges",
                                                           "versioned_edges_current"};
        if ((op == "get" || op == "contains_key" || op == "iter_next") && records.contains(tree))
            return DbError::storage({"records unreadable", KvErrorKind::Io});
        return std::nullopt;
    });
    GraphWrite fresh(*storage_);
    auto staged = apply_write_set(fresh, {{}, {}, nodes, edges, nodes.size(), edges.size()}, 5);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    ASSERT_TRUE(commit_graph_write(fresh).has_value());
    memory->set_fault_hook(nullptr);

    auto looked_engine = GetParam().make();
    auto looked_storage = Storage::open(looked_engine, StorageProfile::Default).value();
    GraphWrite first(*looked_storage);
    ASSERT_TRUE(apply_write_set(first, {{}, {}, std::vector{make_node(9)}, {}}, 4).has_value());
    ASSERT_TRUE(commit_graph_write(first).has_value());
    GraphWrite looked(*looked_storage);
    ASSERT_TRUE(apply_write_set(looked, {{}, {}, nodes, edges}, 5).has_value());
    ASSERT_TRUE(commit_graph_write(looked).has_value());

    for (auto name : kTreeNames) {
        auto other = collect(*looked_engine->open_tree(name).value()->iter()).value();
        EXPECT_EQ(tree(name), (std::map<Bytes, Bytes>(other.begin(), other.end()))) << name;
    }
    EXPECT_EQ(fresh.effects.change_count, looked.effects.change_count);
    EXPECT_EQ(fresh.effects.last_writes, looked.effects.last_writes);
    AdjacencyMap fresh_out, fresh_in, looked_out, looked_in;
    apply_adjacency_changes(fresh.effects.adjacency, fresh_out, fresh_in);
    apply_adjacency_changes(looked.effects.adjacency, looked_out, looked_in);
    EXPECT_EQ(fresh_out, looked_out);
    EXPECT_EQ(fresh_in, looked_in);
    EXPECT_EQ(storage_->record_counts().value(), (Storage::RecordCounts{4, 3}));
}

// A long list of adjacency changes applied at once (the outgoing map on a thread of its own)
// leaves the maps that applying it one change at a time leaves: every list in the same order,
// empty entries kept, erased nodes gone.
TEST(AdjacencyChanges, ALongListAppliedAtOnceEqualsOneChangeAtATime) {
    using Kind = AdjacencyChange::Kind;
    static constexpr Kind kKinds[] = {Kind::EnsureNode,     Kind::AddOutgoing,    Kind::AddIncoming, Kind::AddOutgoing,
                                      Kind::AddIncoming,    Kind::RemoveOutgoing, Kind::RemoveIncoming,
                                      Kind::EraseNode};
    std::mt19937 rng(11);
    std::vector<AdjacencyChange> changes;
    for (int i = 0; i < 20000; ++i)
        changes.push_back({kKinds[rng() % std::size(kKinds)], id_of(rng() % 300), id_of(1000 + rng() % 600)});
    AdjacencyMap at_once_out, at_once_in, one_out, one_in;
    for (auto* map : {&at_once_out, &one_out}) (*map)[id_of(1)] = {id_of(2000), id_of(2001)};
    for (auto* map : {&at_once_in, &one_in}) (*map)[id_of(2)] = {id_of(2002)};
    apply_adjacency_changes(changes, at_once_out, at_once_in, 1);
    for (const auto& change : changes) apply_adjacency_changes(std::span(&change, 1), one_out, one_in, SIZE_MAX);
    EXPECT_EQ(at_once_out, one_out);
    EXPECT_EQ(at_once_in, one_in);
    const auto listed = [](const AdjacencyMap& map) {
        return std::count_if(map.begin(), map.end(), [](const auto& entry) { return entry.second.size() > 1; });
    };
    EXPECT_GT(listed(one_out), 10) << "the run builds lists of several edges";
    EXPECT_LT(one_out.size(), 300U) << "the run erases nodes";
}

// Batches in which a few nodes take many adds and removes (their lists are indexed for the
// batch) leave the maps that the changes one at a time leave, on one thread and on two: the
// same lists in the same order, an edge removed and added again moved to the end, a list that
// already holds an edge twice kept exact, erased nodes gone and refilled, and the busy lists
// whole when nodes met once in between make the maps grow (which moves every entry).
TEST(AdjacencyChanges, BusyNodesEndAsTheChangesOneAtATimeLeaveThem) {
    using Kind = AdjacencyChange::Kind;
    struct Case {
        const char* what;
        std::uint32_t nodes;
        std::uint32_t edges;
        std::vector<Kind> kinds;  // drawn at random, one per change
        bool among_new_nodes = false;  // every other change is of a node met only there
    };
    const std::vector<Case> cases = {
        {"adds only", 3, 5000, {Kind::AddOutgoing, Kind::AddIncoming}},
        {"adds and removes", 4, 300,
         {Kind::AddOutgoing, Kind::AddIncoming, Kind::AddOutgoing, Kind::AddIncoming, Kind::RemoveOutgoing,
          Kind::RemoveIncoming}},
        {"with erasures", 4, 300,
         {Kind::EnsureNode, Kind::AddOutgoing, Kind::AddIncoming, Kind::AddOutgoing, Kind::AddIncoming,
          Kind::RemoveOutgoing, Kind::RemoveIncoming, Kind::EraseNode}},
        {"among nodes met once", 4, 300,
         {Kind::AddOutgoing, Kind::AddIncoming, Kind::AddOutgoing, Kind::AddIncoming, Kind::RemoveOutgoing,
          Kind::RemoveIncoming},
         true},
        // About half of the nodes reach the mark; and nodes of half as many changes, some of
        // which share a rough counter that reaches it.
        {"many nodes near the mark", 95, 300,
         {Kind::AddOutgoing, Kind::AddIncoming, Kind::RemoveOutgoing, Kind::RemoveIncoming}},
        {"many nodes below the mark", 190, 300,
         {Kind::AddOutgoing, Kind::AddIncoming, Kind::RemoveOutgoing, Kind::RemoveIncoming}},
    };
    for (const auto& c : cases) {
        std::mt19937 rng(7);
        std::vector<AdjacencyChange> changes;
        for (std::uint32_t i = 0; i < 6000; ++i) {
            const std::uint32_t node = c.among_new_nodes && i % 2 == 1 ? 100000 + i : rng() % c.nodes;
            changes.push_back({c.kinds[rng() % c.kinds.size()], id_of(node), id_of(1000 + rng() % c.edges)});
        }
        AdjacencyMap one_out, one_in;
        one_out[id_of(0)] = {id_of(1000), id_of(1001), id_of(1002)};
        one_out[id_of(1)] = {id_of(1003), id_of(1004), id_of(1003)};  // a duplicate: kept exact
        one_in[id_of(2)] = {id_of(1005), id_of(1006)};
        const AdjacencyMap start_out = one_out, start_in = one_in;
        for (const auto& change : changes) apply_adjacency_changes(std::span(&change, 1), one_out, one_in, SIZE_MAX);
        for (std::size_t beside_from : {std::size_t{1}, SIZE_MAX}) {
            AdjacencyMap out = start_out, in = start_in;
            apply_adjacency_changes(changes, out, in, beside_from);
            EXPECT_EQ(out, one_out) << c.what << ", beside from " << beside_from;
            EXPECT_EQ(in, one_in) << c.what << ", beside from " << beside_from;
        }
    }
}

// A batch that gives one node 100,000 edges (each listed twice, one of every ten removed and
// added again) costs work linear in the batch: it used to scan the growing list per add, about
// 5 * 10^9 id comparisons. The list holds each edge once, in the order of its last add.
TEST(AdjacencyChanges, AHubTakesManyEdgesInLinearWork) {
    using Kind = AdjacencyChange::Kind;
    constexpr std::uint32_t kEdges = 100000;
    const Uuid hub = id_of(7);
    std::vector<AdjacencyChange> changes;
    std::vector<Uuid> expected, moved;
    for (std::uint32_t e = 0; e < kEdges; ++e) {
        changes.push_back({Kind::AddIncoming, hub, id_of(1000 + e)});
        changes.push_back({Kind::AddIncoming, hub, id_of(1000 + e)});
        if (e % 10 == 0) {
            changes.push_back({Kind::RemoveIncoming, hub, id_of(1000 + e / 2)});
            changes.push_back({Kind::AddIncoming, hub, id_of(1000 + e / 2)});
        }
    }
    // Each edge sits where its last add put it: edge e at step e, and edge e / 2 (e a multiple
    // of ten) again at step e, just after edge e.
    std::vector<std::uint64_t> last_add(kEdges);
    for (std::uint32_t e = 0; e < kEdges; ++e) last_add[e] = 2ULL * e;
    for (std::uint32_t e = 0; e < kEdges; e += 10) last_add[e / 2] = std::max<std::uint64_t>(last_add[e / 2], 2ULL * e + 1);
    std::vector<std::uint32_t> order(kEdges);
    for (std::uint32_t e = 0; e < kEdges; ++e) order[e] = e;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return last_add[a] < last_add[b]; });
    for (auto e : order) expected.push_back(id_of(1000 + e));

    AdjacencyMap out, in;
    const std::uint64_t read_before = adjacency_entries_read_on_this_thread();
    apply_adjacency_changes(changes, out, in, SIZE_MAX);  // all on this thread
    const std::uint64_t read = adjacency_entries_read_on_this_thread() - read_before;
    EXPECT_LE(read, 4 * changes.size()) << read << " list entries read for " << changes.size() << " changes";
    EXPECT_EQ(in[hub], expected);
    EXPECT_TRUE(out.empty());
}

// A large write set staged in parts (three threads) against the same set staged on one thread,
// over the same stored graph: the same trees, counts, effects and timestamp, or the same error
// when some step fails (the first failing step of the one-thread order wins).
TEST_P(Writers, AWriteSetStagedInPartsStagesWhatOneThreadStages) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> missing_end_at;   // an edge (index) whose target is nowhere
        bool bad_node_pointer = false;                 // a written stored node has a malformed version pointer
        // Rewritten stored edges (their index in the set: the rewrites follow the 200 new edges)
        // whose stored record, or stored current version, is unreadable.
        std::optional<std::uint32_t> bad_record_at;
        std::optional<std::uint32_t> bad_version_at;
        bool bad_index = false;  // a property-index list the set's nodes join is unreadable
        bool only_new_nodes = false;  // no stored node is written again (first versions only)
        bool only_new_edges = false;  // no stored edge is written again
        // The new nodes and edges come in an order other than that of their ids (a
        // transaction's ids are drawn at random).
        bool shuffled = false;
        std::optional<std::uint32_t> bad_type_at = std::nullopt;  // a new edge whose type cannot be interned
    };
    const std::vector<Case> cases = {
        {"everything lands", {}, false, {}, {}},
        {"an end point missing", 150, false, {}, {}},
        {"a node fails before a missing end", 3, true, {}, {}},
        {"an edge record fails before a later missing end", 220, false, 210, {}},
        {"a missing end before a later edge record", 150, false, 210, {}},
        {"a version fails before a later record", {}, false, 220, 215},
        {"a record fails before the same edge's version", {}, false, 215, 215},
        {"the property index fails", {}, false, {}, {}, true},
        {"a missing end before the property index fails", 150, false, {}, {}, true},
        {"a node fails before the property index", {}, true, {}, {}, true},
        {"only new nodes", {}, false, {}, {}, false, true},
        {"only new nodes, an end point missing", 150, false, {}, {}, false, true},
        {"only new nodes, an edge record fails", {}, false, 215, {}, false, true},
        {"only new records, shuffled", {}, false, {}, {}, false, true, true, true},
        {"only new records, shuffled, an end point missing", 150, false, {}, {}, false, true, true, true},
        {"only new records, shuffled, an edge type fails", {}, false, {}, {}, false, true, true, true, 120},
        {"only new records, shuffled, an end point missing before a type fails", 20, false, {}, {}, false, true, true,
         true, 120},
        {"only new records, shuffled, a type fails before a missing end point", 150, false, {}, {}, false, true, true,
         true, 120},
    };
    const std::uint8_t garbage[] = {0xC1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Stored: nodes 1..41 and edges 100..140, each edge's current version one; node 41 and
        // its edge 140 are deleted by the set.
        std::vector<Node> stored_nodes;
        std::vector<Edge> stored_edges;
        for (std::uint32_t n = 1; n <= 41; ++n) stored_nodes.push_back(make_node(n));
        for (std::uint32_t e = 0; e < 40; ++e) stored_edges.push_back(make_edge(100 + e, 1 + e, 1 + (e * 3) % 40));
        stored_edges.push_back(make_edge(140, 41, 1));
        // The set: new nodes 1000.. first, then changed stored ones (a label change among
        // them); new edges, then rewrites of stored edges (moved, or the same again); a
        // deleted node and a deleted edge.
        // Shuffled: position p holds the record of (p * 37) mod the count (37 is prime to both).
        auto place = [&](std::uint32_t p, std::uint32_t count) { return k.shuffled ? p * 37 % count : p; };
        std::vector<Node> nodes;
        for (std::uint32_t n = 0; n < 60; ++n) {
            const std::uint32_t at = place(n, 60);
            nodes.push_back(make_node(1000 + at, at % 2 ? "Person" : "Robot"));
        }
        const std::size_t new_nodes = nodes.size();
        if (!k.only_new_nodes) {
            nodes.push_back(make_node(4, "Person", 99));
            nodes.push_back(make_node(5, "Robot"));
        }
        std::vector<Edge> edges;
        for (std::uint32_t p = 0; p < 200; ++p) {
            const std::uint32_t e = place(p, 200);
            edges.push_back(make_edge(5000 + e, e % 3 ? 1000 + e % 60 : 1 + e % 40, 1000 + (e * 7) % 60,
                                      e % 5 ? "knows" : "likes"));
        }
        // A type met for the first time, while the catalog refuses writes.
        if (k.bad_type_at) edges[*k.bad_type_at].edge_type = "refused";
        const std::size_t new_edges = edges.size();
        for (std::uint32_t e = 10; e < 40 && !k.only_new_edges; ++e) {
            Edge again = stored_edges[e];
            if (e % 2) again.target = id_of(1000 + e);
            edges.push_back(again);
        }
        if (k.missing_end_at) edges[*k.missing_end_at].target = id_of(999'999);
        std::vector<std::pair<Uuid, Node>> deleted_nodes = {{id_of(41), make_node(41)}};
        std::vector<std::pair<Uuid, Edge>> deleted_edges = {{id_of(100 + 9), stored_edges[9]}};

        struct Outcome {
            std::optional<std::string> error;
            std::map<std::string, std::map<Bytes, Bytes>> trees;
            std::vector<std::tuple<int, Uuid, Uuid>> adjacency;
            std::vector<std::pair<Uuid, std::uint64_t>> last_writes;
            std::uint64_t changes = 0;
            std::vector<std::string> secondary;
            std::optional<std::uint64_t> max_timestamp;
            Storage::RecordCounts counts{};
        };
        auto stage = [&](std::size_t in_parts_from) {
            auto engine = GetParam().make();
            auto storage = Storage::open(engine, StorageProfile::Default).value();
            GraphWrite first(*storage);
            EXPECT_TRUE(apply_write_set(first, {{}, {}, stored_nodes, stored_edges}, 2).has_value());
            EXPECT_TRUE(commit_graph_write(first).has_value());
            if (k.bad_node_pointer) {
                EXPECT_TRUE(storage->history().insert(current_version_key(id_of(4)), Bytes{1, 0}).has_value());
            }
            if (k.bad_record_at) {
                EXPECT_TRUE(storage->edges().insert(edge_key(edges[*k.bad_record_at].id), garbage).has_value());
            }
            if (k.bad_version_at) {
                EXPECT_TRUE(storage->versioned_edges_current()
                                .insert(edge_key(edges[*k.bad_version_at].id), garbage)
                                .has_value());
            }
            if (k.bad_index) {
                auto key = prop_index_key("n", PropertyValue::integer(1000)).value();
                EXPECT_TRUE(storage->prop_idx_v2().insert(key, garbage).has_value());
            }
            Outcome out;
            // The set's other types are known before the catalog refuses the new one.
            EXPECT_TRUE(storage->edge_types().intern(storage->catalog(), "likes").has_value());
            auto memory = std::dynamic_pointer_cast<MemoryEngine>(engine);
            if (k.bad_type_at && memory) {
                memory->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
                    if (tree == "catalog" && op != "get" && op != "iter_next")
                        return DbError::storage({"catalog full", KvErrorKind::Io});
                    return std::nullopt;
                });
            }
            GraphWrite write(*storage);
            auto done = apply_write_set(write, {deleted_nodes, deleted_edges, nodes, edges, new_nodes, new_edges}, 3,
                                        in_parts_from);
            if (memory) memory->set_fault_hook(nullptr);
            if (done) done = commit_graph_write(write);
            if (!done) {
                out.error = done.error().to_string();
                return out;
            }
            for (auto name : kTreeNames) {
                auto entries = collect(*engine->open_tree(name).value()->iter()).value();
                out.trees[std::string(name)] = std::map<Bytes, Bytes>(entries.begin(), entries.end());
            }
            for (const auto& a : write.effects.adjacency) out.adjacency.emplace_back(static_cast<int>(a.kind), a.node, a.edge);
            out.last_writes = write.effects.last_writes;
            out.changes = write.effects.change_count;
            for (const auto& s : write.effects.secondary)
                out.secondary.push_back(fmt::format("{} {} {} {} {}", s.insert, s.label, s.property,
                                                    s.value.to_debug_text(), s.node.to_string()));
            out.max_timestamp = write.max_timestamp();
            out.counts = storage->record_counts().value();
            return out;
        };
        const Outcome one = stage(SIZE_MAX);
        const Outcome parts = stage(1);
        EXPECT_EQ(one.error.has_value(), k.missing_end_at || k.bad_node_pointer || k.bad_record_at ||
                                             k.bad_version_at || k.bad_index ||
                                             (k.bad_type_at && std::dynamic_pointer_cast<MemoryEngine>(engine_)))
            << one.error.value_or("");
        EXPECT_EQ(parts.error, one.error);
        EXPECT_EQ(parts.trees, one.trees);
        EXPECT_EQ(parts.adjacency, one.adjacency);
        EXPECT_EQ(parts.last_writes, one.last_writes);
        EXPECT_EQ(parts.changes, one.changes);
        EXPECT_EQ(parts.secondary, one.secondary);
        EXPECT_EQ(parts.max_timestamp, one.max_timestamp);
        EXPECT_EQ(parts.counts, one.counts);
        if (!one.error) {
            EXPECT_EQ(one.counts, (Storage::RecordCounts{40 + 60, 39 + 200}));
        }
    }
}

// Bulk batches of new ids staged in parts against the same batches staged on one thread, over
// the same stored graph: the same trees, counts, effects and error (a property-index list the
// nodes join is unreadable; an edge type cannot be recorded).
TEST_P(Writers, BulkBatchesStagedInPartsStageWhatOneThreadStages) {
    struct Case {
        const char* what;
        bool bad_index = false;
        bool types_refused = false;
    };
    const Case cases[] = {{"everything lands"}, {"the property index fails", true}, {"a new edge type fails", false, true}};
    const std::uint8_t garbage[] = {0xC1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<Node> stored = {make_node(1), make_node(2, "Robot", 1000)};
        std::vector<Node> nodes;
        for (std::uint32_t n = 0; n < 300; ++n) nodes.push_back(make_node(1000 + n, n % 3 ? "Person" : "Robot"));
        std::vector<Edge> edges;
        for (std::uint32_t e = 0; e < 400; ++e)
            edges.push_back(make_edge(5000 + e, 1000 + e % 300, e % 4 ? 1000 + (e * 7) % 300 : 1, e < 200 ? "knows" : "likes"));
        edges.push_back(edges[17]);  // listed twice

        struct Outcome {
            std::optional<std::string> nodes_error, edges_error;
            std::map<std::string, std::map<Bytes, Bytes>> trees;
            std::vector<std::tuple<int, Uuid, Uuid>> adjacency;
            std::uint64_t changes = 0;
            std::vector<std::string> secondary;
            Storage::RecordCounts counts{};
        };
        auto stage = [&](std::size_t in_parts_from) {
            auto engine = GetParam().make();
            auto storage = Storage::open(engine, StorageProfile::Default).value();
            GraphWrite first(*storage);
            EXPECT_TRUE(batch_insert_nodes(first, stored).has_value());
            EXPECT_TRUE(commit_graph_write(first).has_value());
            if (k.bad_index) {
                auto key = prop_index_key("n", PropertyValue::integer(1000)).value();
                EXPECT_TRUE(storage->prop_idx_v2().insert(key, garbage).has_value());
            }
            auto memory = std::dynamic_pointer_cast<MemoryEngine>(engine);
            Outcome out;
            for (int batch = 0; batch < 2; ++batch) {
                if (batch == 1 && k.types_refused && memory) {
                    memory->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
                        if (tree == "catalog" && op != "get" && op != "iter_next")
                            return DbError::storage({"catalog full", KvErrorKind::Io});
                        return std::nullopt;
                    });
                }
                GraphWrite write(*storage);
                auto done = batch == 0 ? batch_insert_nodes(write, nodes, BatchIds::New, in_parts_from)
                                       : batch_insert_edges(write, edges, BatchIds::New, in_parts_from);
                if (done) done = commit_graph_write(write);
                (batch == 0 ? out.nodes_error : out.edges_error) =
                    done ? std::nullopt : std::optional<std::string>(done.error().to_string());
                if (!done) continue;
                for (const auto& a : write.effects.adjacency)
                    out.adjacency.emplace_back(static_cast<int>(a.kind), a.node, a.edge);
                out.changes += write.effects.change_count;
                for (const auto& s : write.effects.secondary)
                    out.secondary.push_back(fmt::format("{} {} {} {} {}", s.insert, s.label, s.property,
                                                        s.value.to_debug_text(), s.node.to_string()));
            }
            if (memory) memory->set_fault_hook(nullptr);
            for (auto name : kTreeNames) {
                auto entries = collect(*engine->open_tree(name).value()->iter()).value();
                out.trees[std::string(name)] = std::map<Bytes, Bytes>(entries.begin(), entries.end());
            }
            out.counts = storage->record_counts().value();
            return out;
        };
        const Outcome one = stage(SIZE_MAX);
        const Outcome parts = stage(1);
        EXPECT_EQ(one.nodes_error.has_value(), k.bad_index) << one.nodes_error.value_or("");
        if (!std::dynamic_pointer_cast<MemoryEngine>(engine_) && k.types_refused) {
            EXPECT_FALSE(one.edges_error.has_value());
        } else {
            EXPECT_EQ(one.edges_error.has_value(), k.types_refused) << one.edges_error.value_or("");
        }
        EXPECT_EQ(parts.nodes_error, one.nodes_error);
        EXPECT_EQ(parts.edges_error, one.edges_error);
        EXPECT_EQ(parts.trees, one.trees);
        EXPECT_EQ(parts.adjacency, one.adjacency);
        EXPECT_EQ(parts.changes, one.changes);
        EXPECT_EQ(parts.secondary, one.secondary);
        EXPECT_EQ(parts.counts, one.counts);
        if (!k.bad_index && !k.types_refused) {
            EXPECT_EQ(one.counts, (Storage::RecordCounts{302, 400}));
        }
    }
}

// The secondary-index changes a write notes grow with it, whatever road stages its nodes: a
// bulk batch and a write set of 20,000 nodes staged one node at a time used to reserve room for
// one more node's changes at each node, moving every change noted so far each time (about 20 s).
TEST_P(Writers, SecondaryIndexChangesOfManyNodesStagedOneByOneTakeLinearWork) {
    std::vector<Node> nodes;
    for (std::uint32_t n = 0; n < 20000; ++n) nodes.push_back(make_node(100000 + n));
    struct Case {
        const char* what;
        std::function<DbResult<void>(GraphWrite&)> stage;
    };
    const Case cases[] = {
        {"bulk batch", [&](GraphWrite& w) { return batch_insert_nodes(w, nodes, BatchIds::New, SIZE_MAX); }},
        {"write set", [&](GraphWrite& w) { return apply_write_set(w, {{}, {}, nodes, {}, nodes.size(), 0}, 5, SIZE_MAX); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        GraphWrite write(*storage_);  // notes secondary-index changes
        const std::uint64_t moved_before = secondary_changes_moved_on_this_thread();
        ASSERT_TRUE(k.stage(write).has_value());
        const std::uint64_t moved = secondary_changes_moved_on_this_thread() - moved_before;
        ASSERT_EQ(write.effects.secondary.size(), 2 * nodes.size());
        EXPECT_LE(moved, 2 * write.effects.secondary.size()) << moved << " changes moved";
        EXPECT_EQ(write.effects.secondary.back().node, nodes.back().id);
    }
}

// Edges whose types alternate get each its own type's id in its adjacency keys, on every road
// that stages edge records (types are looked up once per stretch of one type).
TEST_P(Writers, EdgesOfAlternatingTypesKeyTheirAdjacencyByTheirOwnType) {
    const char* const kTypes[] = {"knows", "likes", "knows", "rates", "rates", "likes"};
    std::vector<Node> nodes;
    for (std::uint32_t n = 1; n <= 4; ++n) nodes.push_back(make_node(n));
    std::vector<Edge> edges;
    for (std::uint32_t e = 0; e < 60; ++e) edges.push_back(make_edge(100 + e, 1 + e % 4, 1 + (e + 1) % 4, kTypes[e % 6]));
    struct Case {
        const char* what;
        std::function<DbResult<void>(GraphWrite&)> stage;
    };
    const Case cases[] = {
        {"write set, one thread", [&](GraphWrite& w) { return apply_write_set(w, {{}, {}, nodes, edges}, 5, SIZE_MAX); }},
        {"write set, in parts", [&](GraphWrite& w) { return apply_write_set(w, {{}, {}, nodes, edges, 0, 60}, 5, 1); }},
        {"bulk batch", [&](GraphWrite& w) { return batch_insert_edges(w, edges); }},
        {"bulk batch of new ids in parts", [&](GraphWrite& w) { return batch_insert_edges(w, edges, BatchIds::New, 1); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto engine = GetParam().make();
        auto storage = Storage::open(engine, StorageProfile::Default).value();
        GraphWrite write(*storage);
        ASSERT_TRUE(k.stage(write).has_value());
        ASSERT_TRUE(commit_graph_write(write).has_value());
        std::map<Uuid, std::string> type_of;
        for (const Edge& e : edges) type_of[e.id] = e.edge_type;
        auto adjacency = collect(*engine->open_tree("adjacency").value()->iter()).value();
        ASSERT_EQ(adjacency.size(), 2 * edges.size());
        for (const auto& [key, _] : adjacency) {
            Uuid edge;
            std::copy(key.begin() + 37, key.begin() + 53, edge.bytes.begin());
            EXPECT_EQ(read_be(key.data() + 17, 4), storage->edge_types().find(type_of.at(edge)).value());
        }
    }
}

// Two bulk batches staged into one write, the first in parts (its property-index lists pending
// in the unit when the second reads them): the second extends those lists, also when it reads
// them in halves, and a node written again drops its earlier entries. What lands is what one
// batch of all the nodes stores.
TEST_P(Writers, PropertyIndexListsStagedTwiceInOneWriteLandOnce) {
    std::vector<Node> first, second;
    for (std::uint32_t n = 1; n <= 40; ++n) first.push_back(make_node(n));
    for (std::uint32_t n = 41; n <= 80; ++n) second.push_back(make_node(n));
    std::vector<Node> again = second;
    again.push_back(make_node(3, "Person", 333));  // node 3 again, its "n" changed

    auto landed = [&](auto&& stage) {
        auto engine = GetParam().make();
        auto storage = Storage::open(engine, StorageProfile::Default).value();
        GraphWrite write(*storage);
        EXPECT_TRUE(stage(write).has_value());
        EXPECT_TRUE(commit_graph_write(write).has_value());
        auto entries = collect(*engine->open_tree("prop_idx_v2").value()->iter()).value();
        return std::map<Bytes, Bytes>(entries.begin(), entries.end());
    };
    struct Case {
        const char* what;
        const std::vector<Node>& second;
        BatchIds ids;
        std::size_t in_parts_from;
    };
    const Case cases[] = {{"second batch in parts, read in halves", second, BatchIds::New, 2},
                          {"second batch on one thread, a node again", again, BatchIds::MayExist, SIZE_MAX}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<Node> all = first;
        all.insert(all.end(), k.second.begin(), k.second.end());
        const auto reference = landed([&](GraphWrite& w) { return batch_insert_nodes(w, all); });
        const auto twice = landed([&](GraphWrite& w) -> DbResult<void> {
            TRY(batch_insert_nodes(w, first, BatchIds::New, 2));
            return batch_insert_nodes(w, k.second, k.ids, k.in_parts_from);
        });
        EXPECT_EQ(twice, reference);
        EXPECT_EQ(twice.size(), 7u + all.size() - (k.ids == BatchIds::MayExist ? 1 : 0));
    }
    ASSERT_TRUE(run([&](GraphWrite& w) -> DbResult<void> {
                    TRY(batch_insert_nodes(w, first, BatchIds::New, 2));
                    return batch_insert_nodes(w, again, BatchIds::MayExist);
                }).has_value());
    EXPECT_EQ(storage_->lookup_property_index("group", PropertyValue::string("3")).value().size(), 12u);
    EXPECT_EQ(storage_->lookup_property_index("n", PropertyValue::integer(333)).value(), std::vector<Uuid>{id_of(3)});
    EXPECT_TRUE(storage_->lookup_property_index("n", PropertyValue::integer(3)).value().empty());
}

// An edge written again after its deletion continues its versions, whether the deletion is
// stored (an earlier write) or pending in the same write; a replayed older write reopens the
// closed version instead of adding one.
TEST_P(Writers, ADeletedEdgeWrittenAgainContinuesItsVersions) {
    struct Case {
        const char* name;
        bool same_write;
        std::uint64_t rewrite_at;
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> versions;  // (valid_from, valid_to)
    };
    const Case cases[] = {
        {"deleted earlier", false, 6, {{2, 4}, {6, std::nullopt}}},
        {"deleted in the same write", true, 6, {{2, 6}, {6, std::nullopt}}},
        {"replayed older write", false, 2, {{2, std::nullopt}}},
    };
    std::uint32_t next = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Edge edge = make_edge(next++, 1, 2);
        ASSERT_TRUE(write_set({}, {}, {make_node(1), make_node(2)}, {edge}, 2).has_value());
        if (c.same_write) {
            ASSERT_TRUE(write_set({}, {{edge.id, edge}}, {}, {edge}, c.rewrite_at).has_value());
        } else {
            ASSERT_TRUE(write_set({}, {{edge.id, edge}}, {}, {}, 4).has_value());
            ASSERT_TRUE(run([&](GraphWrite& w) { return write_edge(w, edge, c.rewrite_at); }).has_value());
        }
        auto versions = storage_->get_edge_versions(edge.id).value();
        ASSERT_EQ(versions.size(), c.versions.size());
        for (std::size_t v = 0; v < versions.size(); ++v) {
            EXPECT_EQ(versions[v].version, v + 1);
            EXPECT_EQ(versions[v].valid_from, c.versions[v].first);
            EXPECT_EQ(versions[v].valid_to, c.versions[v].second);
        }
        EXPECT_EQ(storage_->get_edge(edge.id).value(), edge);
    }
}

TEST_P(Writers, NodeDeletionRemovesSelfLoopsEmbeddingsAndRefusesMalformedKeys) {
    ASSERT_TRUE(write_set({}, {}, {make_node(1), make_node(2)}, {make_edge(10, 1, 1), make_edge(11, 1, 2)}, 2).has_value());
    ASSERT_TRUE(storage_->put_node_embedding(Embedding{id_of(1), {1.0f}, "m1", 1}).has_value());
    ASSERT_TRUE(storage_->put_node_embedding(Embedding{id_of(1), {2.0f}, "m2", 1}).has_value());
    GraphWrite write(*storage_);
    ASSERT_TRUE(delete_node(write, id_of(1), 3, nullptr).has_value());
    EXPECT_TRUE(write.effects.clear_vector_indexes);
    ASSERT_TRUE(commit_graph_write(write).has_value());
    apply(write.effects);
    EXPECT_TRUE(tree("adjacency").empty());
    EXPECT_TRUE(tree("embeddings").empty());
    EXPECT_EQ(tree("edges").size(), 0u);
    EXPECT_TRUE(in_.at(id_of(2)).empty());
    EXPECT_EQ(storage_->lookup_property_index("n", PropertyValue::integer(1)).value(), std::vector<Uuid>{});

    Bytes bad = adjacency_prefix(Direction::Outgoing, id_of(2));
    bad.resize(52, 0);
    ASSERT_TRUE(storage_->adjacency().insert(bad, Bytes{}).has_value());
    auto before = all_trees();
    GraphWrite refused(*storage_);
    auto result = delete_node(refused, id_of(2), 4, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "Storage error: " + malformed_key("adjacency", bad).message());
    EXPECT_EQ(all_trees(), before);
}

// The maps an open loads are those the writes kept in memory, whatever the lists' lengths; a
// malformed key fails the load with that key wherever it lies (below the incoming keys, between
// the two directions, after the outgoing ones), and of two the first in key order is reported.
TEST_P(Writers, LoadedAdjacencyMatchesTheWritesAndAMalformedKeyFailsItWhereverItLies) {
    // Node ids whose first byte runs over the whole range, as random ids do.
    auto spread = [](std::uint32_t n) {
        Uuid id = id_of(n);
        id.bytes[0] = static_cast<std::uint8_t>(n * 37);
        return id;
    };
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    for (std::uint32_t n = 1; n <= 40; ++n) {
        nodes.push_back(make_node(n));
        nodes.back().id = spread(n);
    }
    std::uint32_t next = 1000;
    for (std::uint32_t from = 1; from <= 40; ++from)
        for (std::uint32_t k = 0; k < from % 5; ++k)
            edges.push_back(Edge{id_of(next++), spread(from), spread((from * 7 + k) % 40 + 1), "knows", {}});
    ASSERT_TRUE(write_set({}, {}, nodes, edges, 2).has_value());
    auto loaded = storage_->load_adjacency().value();
    EXPECT_FALSE(loaded.rebuilt);
    auto sorted = [](const AdjacencyMap& map) {
        std::map<Uuid, std::vector<Uuid>> out;
        for (const auto& [node, list] : map) {
            if (list.empty()) continue;
            out[node] = list;
            std::sort(out[node].begin(), out[node].end());
        }
        return out;
    };
    EXPECT_EQ(sorted(loaded.outgoing), sorted(out_));
    EXPECT_EQ(sorted(loaded.incoming), sorted(in_));

    Bytes first{'A'};
    Bytes between = adjacency_prefix(Direction::Incoming, id_of(3));
    between.resize(52, 0);
    Bytes last{'Z', 1, 2};
    Bytes late_incoming{'I', 0xC5, 1};
    Bytes early_outgoing{'O', 0x10};
    Bytes between_directions(kAdjacencyKeyLen, 'J');
    struct Case {
        const char* name;
        std::vector<Bytes> bad;
        Bytes reported;
    };
    const Case cases[] = {
        {"below the incoming keys", {first}, first},
        {"among the incoming keys", {between}, between},
        {"after the outgoing keys", {last}, last},
        {"two, the first in key order", {last, between}, between},
        {"the empty key", {Bytes{}, last}, Bytes{}},
        {"between the directions", {between_directions}, between_directions},
        {"in two ranges of the outgoing keys", {last, early_outgoing}, early_outgoing},
        {"in the last incoming range and an outgoing one", {early_outgoing, late_incoming}, late_incoming},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& key : c.bad) ASSERT_TRUE(storage_->adjacency().insert(key, Bytes{}).has_value());
        auto failed = storage_->load_adjacency();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), "Storage error: " + malformed_key("adjacency", c.reported).message());
        for (const Bytes& key : c.bad) ASSERT_TRUE(storage_->adjacency().remove(key).has_value());
    }
    EXPECT_EQ(sorted(storage_->load_adjacency().value().outgoing), sorted(out_));
}

// Random work through every writer, each step checked against the trees; then a fresh handle
// reads the stored counts, and a database without them is counted once and stored again.
TEST_P(Writers, StoredCountsFollowEveryWriterAndSurviveAReopen) {
    std::mt19937 rng(41);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n) + 1; };
    auto scanned = [&] { return Storage::RecordCounts{tree("entities").size(), tree("edges").size()}; };
    std::uint64_t t = 1;
    std::uint32_t next_edge = 1000;
    for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE(step);
        const std::uint32_t a = pick(60), b = pick(60);
        DbResult<void> done;
        switch (step % 8) {
            case 0:  // new and rewritten nodes, and an edge, in one write set
                done = write_set({}, {}, {make_node(a), make_node(b, "Robot")}, {make_edge(next_edge++, a, b)}, ++t);
                break;
            case 1: {  // a bulk batch repeating an id and an id that may be stored
                std::vector<Node> nodes{make_node(a), make_node(pick(60) + 60), make_node(a, "Person", 5)};
                done = run([&](GraphWrite& w) { return batch_insert_nodes(w, nodes); });
                break;
            }
            case 2: {  // an edge batch repeating an id and rewriting a stored one
                std::vector<Edge> edges{make_edge(next_edge, a, b), make_edge(next_edge, a, b),
                                        make_edge(1000 + pick(next_edge - 1000), b, a)};
                ++next_edge;
                done = run([&](GraphWrite& w) { return batch_insert_edges(w, edges); });
                break;
            }
            case 3:  // a node deleted with its edges inside a write set (may be absent: refused)
                done = write_set({{id_of(a), make_node(a)}}, {}, {}, {}, ++t);
                break;
            case 4:  // an edge deleted (may be absent: refused)
                done = run([&](GraphWrite& w) { return mark_edge_deleted(w, id_of(1000 + pick(next_edge - 1000)), ++t); });
                break;
            case 5:  // a direct deletion in batches
                (void)delete_directly(id_of(b), ++t);
                break;
            case 6:  // the single writers and the redo
                done = run([&](GraphWrite& w) -> DbResult<void> {
                    TRY(write_node(w, make_node(a), false, ++t));
                    TRY(redo_node_operation(w, make_node(b), ++t));
                    return write_edge(w, make_edge(next_edge++, a, b), t);
                });
                break;
            default:  // written and removed again inside one unit
                done = run([&](GraphWrite& w) -> DbResult<void> {
                    TRY(write_node(w, make_node(200 + a), false, ++t));
                    TRY(delete_node(w, id_of(200 + a), ++t, nullptr));
                    return {};
                });
                break;
        }
        (void)done;  // refusals (an absent record) are part of the mix; the counts must hold either way
        ASSERT_EQ(storage_->record_counts().value(), scanned());
    }
    const auto counts = scanned();
    ASSERT_GT(counts.nodes, 0u);
    ASSERT_GT(counts.edges, 0u);
    EXPECT_EQ(Storage::open(engine_, StorageProfile::Default).value()->record_counts().value(), counts);

    // A database from before the stored counts: counted on first use, stored by the next write.
    for (auto name : {kNodeCountMeta, kEdgeCountMeta}) ASSERT_TRUE(storage_->catalog().remove(meta_key(name)).has_value());
    storage_ = Storage::open(engine_, StorageProfile::Default).value();
    EXPECT_EQ(storage_->record_counts().value(), counts);
    ASSERT_TRUE(write_set({}, {}, {make_node(500)}, {}, ++t).has_value());
    EXPECT_EQ(Storage::get_meta_u64(storage_->catalog(), kNodeCountMeta).value(), counts.nodes + 1);
    EXPECT_EQ(Storage::get_meta_u64(storage_->catalog(), kEdgeCountMeta).value(), counts.edges);
}

// The same nodes and edges bulk loaded in batches of 1, 7 and 1,000 and as one batch (staged
// whole and in parts) leave every stored key and value the same, the property index's id lists
// in load order included, and hand the same secondary-index changes (what a full-text index
// present during the load is given) and adjacency lists, in the same order. Ids are drawn at
// random, so a batch's keys land all over each tree, as a load's do.
TEST_P(Writers, BulkBatchesOfAnySizeStoreTheSameBytes) {
    std::mt19937_64 rng(87);
    auto random_id = [&] {
        Uuid id;
        for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
        return id;
    };
    constexpr std::uint32_t kNodes = 2500, kEdges = 5000;
    std::vector<Node> nodes;
    for (std::uint32_t n = 0; n < kNodes; ++n)
        nodes.push_back(Node{random_id(), n % 5 ? "Doc" : "Tag",
                             {{"n", PropertyValue::integer(n % 40)}, {"text", PropertyValue::string(fmt::format("w{} w{}", n % 13, n % 7))}},
                             NodeKind::Individual});
    std::vector<Edge> edges;
    for (std::uint32_t e = 0; e < kEdges; ++e) {
        // A few edges leave and enter the same nodes, so adjacency lists hold several ids.
        const std::uint32_t from = static_cast<std::uint32_t>(rng() % (e % 3 ? kNodes : 50));
        const std::uint32_t to = static_cast<std::uint32_t>(rng() % kNodes);
        edges.push_back(Edge{random_id(), nodes[from].id, nodes[to].id, e % 4 ? "cites" : "tags", {}});
    }
    struct Loaded {
        std::map<std::string, std::map<Bytes, Bytes>> trees;
        std::vector<std::string> secondary;
        std::map<Uuid, std::vector<Uuid>> out, in;
        std::uint64_t changes = 0;
    };
    auto load = [&](std::size_t batch, std::size_t in_parts_from) {
        auto engine = GetParam().make();
        auto storage = Storage::open(engine, StorageProfile::Default).value();
        Loaded got;
        AdjacencyMap out, in;
        auto write_all = [&](const auto& records) {
            for (std::size_t from = 0; from < records.size(); from += batch) {
                const std::span part(records.data() + from, std::min(batch, records.size() - from));
                GraphWrite write(*storage);
                DbResult<void> done;
                if constexpr (std::is_same_v<std::decay_t<decltype(records[0])>, Node>)
                    done = batch_insert_nodes(write, part, BatchIds::New, in_parts_from);
                else
                    done = batch_insert_edges(write, part, BatchIds::New, in_parts_from);
                if (done) done = commit_graph_write(write);
                ASSERT_TRUE(done.has_value()) << done.error().to_string();
                apply_adjacency_changes(write.effects.adjacency, out, in);
                got.changes += write.effects.change_count;
                for (const auto& s : write.effects.secondary)
                    got.secondary.push_back(fmt::format("{} {} {} {} {}", s.insert, s.label, s.property,
                                                        s.value.to_debug_text(), s.node.to_string()));
            }
        };
        write_all(nodes);
        write_all(edges);
        for (auto name : kTreeNames) {
            auto entries = collect(*engine->open_tree(name).value()->iter()).value();
            got.trees[std::string(name)] = std::map<Bytes, Bytes>(entries.begin(), entries.end());
        }
        for (auto& [node, list] : out) got.out[node] = list;
        for (auto& [node, list] : in) got.in[node] = list;
        return got;
    };
    const Loaded one_by_one = load(1, kStageInPartsFrom);
    ASSERT_EQ(one_by_one.trees.at("entities").size(), kNodes);
    ASSERT_EQ(one_by_one.trees.at("edges").size(), kEdges);
    ASSERT_EQ(one_by_one.trees.at("adjacency").size(), 2 * kEdges);
    ASSERT_FALSE(one_by_one.trees.at("prop_idx_v2").empty());
    ASSERT_FALSE(one_by_one.secondary.empty());
    ASSERT_EQ(one_by_one.out.size(), kNodes);
    const std::pair<std::size_t, std::size_t> cases[] = {
        {7, kStageInPartsFrom}, {1000, kStageInPartsFrom}, {kNodes + kEdges, kStageInPartsFrom}, {kNodes + kEdges, 1}};
    for (const auto& [batch, in_parts_from] : cases) {
        SCOPED_TRACE(fmt::format("batches of {}, in parts from {}", batch, in_parts_from));
        const Loaded other = load(batch, in_parts_from);
        for (const auto& [name, entries] : one_by_one.trees) EXPECT_TRUE(other.trees.at(name) == entries) << name;
        EXPECT_EQ(other.secondary, one_by_one.secondary);
        EXPECT_EQ(other.out, one_by_one.out);
        EXPECT_EQ(other.in, one_by_one.in);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Writers, ::testing::ValuesIn(all_engine_factories()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vetchdb::storage
