// UPDATE and DELETE through the index: each statement run on two graphs holding the same records,
// one with a hash index on the WHERE's key and one without, changes the same nodes, reports the
// same counts and leaves the same records (the equality alone or in an AND chain, LIMIT and
// OFFSET picking the same nodes, an UPDATE of the key itself, DELETE with edges); and the node
// records one statement by a unique key reads do not grow with the label.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "graph/open.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "storage/kv/memory_engine.hpp"
#include "storage/storage.hpp"
#include "wal/tests/wal_test_support.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::memory_graph;
using testing::run;
using testing::summary_of;

std::string summary_text(const WriteSummary& s) {
    return fmt::format("deleted {}/{} updated {}/{} changed {}", s.nodes_deleted, s.edges_deleted, s.nodes_updated,
                       s.edges_updated, s.properties_changed);
}

// Every stored node (id, label, properties) and edge (id, ends, type), in id order.
std::vector<std::string> stored_records(const Graph& graph) {
    std::vector<std::string> out;
    auto nodes = graph->storage->get_all_nodes();
    EXPECT_TRUE(nodes.has_value());
    for (const Node& node : nodes ? *nodes : std::vector<Node>{}) {
        std::map<std::string, std::string> properties;
        for (const auto& [name, value] : node.properties) properties[name] = value.to_debug_text();
        std::string line = node.id.to_string() + " " + node.label;
        for (const auto& [name, value] : properties) line += " " + name + "=" + value;
        out.push_back(std::move(line));
        auto edges = graph.get_outgoing_edges(node.id);
        EXPECT_TRUE(edges.has_value());
        for (const Edge& edge : edges ? *edges : std::vector<Edge>{}) {
            out.push_back(fmt::format("  {} {}->{} {}", edge.id.to_string(), edge.source.to_string(),
                                      edge.target.to_string(), edge.edge_type));
        }
    }
    return out;
}

void fill(const Graph& graph, const std::vector<Node>& nodes, const std::vector<Edge>& edges) {
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    ASSERT_TRUE(graph.batch_insert_edges(edges));
}

struct Fixture {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

// 40 N nodes with k = i % 8 (five nodes a value), c = i and t = "w<i % 4>", two M nodes with k 3, and edges among
// them: a self loop on a k-3 node, an edge between two k-3 nodes, one from a k-3 node to an M node
// and one into a k-3 node. Both graphs get the same records, ids included.
Fixture make_fixture() {
    Fixture f;
    std::vector<Uuid> with_k3;
    std::vector<Uuid> others;
    for (int i = 0; i < 40; ++i) {
        Node node{Uuid::new_v4(), "N", {}, NodeKind::Individual};
        node.properties["k"] = PropertyValue::integer(i % 8);
        node.properties["c"] = PropertyValue::integer(i);
        node.properties["t"] = PropertyValue::string(fmt::format("w{}", i % 4));
        (i % 8 == 3 ? with_k3 : others).push_back(node.id);
        f.nodes.push_back(std::move(node));
    }
    std::vector<Uuid> m;
    for (int i = 0; i < 2; ++i) {
        Node node{Uuid::new_v4(), "M", {}, NodeKind::Individual};
        node.properties["k"] = PropertyValue::integer(3);
        m.push_back(node.id);
        f.nodes.push_back(std::move(node));
    }
    const auto edge = [&](const Uuid& a, const Uuid& b) {
        f.edges.push_back(Edge{Uuid::new_v4(), a, b, "E", {}});
    };
    edge(with_k3[0], with_k3[0]);
    edge(with_k3[0], with_k3[1]);
    edge(with_k3[1], m[0]);
    edge(others[0], with_k3[2]);
    edge(others[1], others[2]);
    return f;
}

struct Case {
    std::string statement;
    bool index_road;  // whether the indexed graph takes its candidates from the index
};

TEST(WriteIndexRoad, EachStatementChangesWhatTheScanChanges) {
    const Fixture fixture = make_fixture();
    const Graph plain = memory_graph();
    const Graph indexed = memory_graph();
    fill(plain, fixture.nodes, fixture.edges);
    fill(indexed, fixture.nodes, fixture.edges);
    run(indexed, "CREATE INDEX ON N(k) TYPE hash");
    ASSERT_EQ(stored_records(plain), stored_records(indexed));

    // Run in order on both graphs; each sees what the ones before it left.
    const std::vector<Case> cases = {
        {"UPDATE (n:N) SET n.c = 100 WHERE n.k = 3 LIMIT 2", true},
        {"UPDATE (n:N) SET n.c = 101 WHERE n.k = 3 LIMIT 2 OFFSET 1", true},
        {"UPDATE (n:N) SET n.c = 102 WHERE n.k = 3 LIMIT 1 OFFSET 7", true},
        {"UPDATE (n:N {c: 100}) SET n.d = 'map' WHERE n.k = 3", true},
        {"UPDATE (n:N) SET n.e = 1 WHERE n.k = 3 AND n.c > 20", true},
        {"UPDATE (n:N) SET n.e = 2 WHERE n.c > 20 AND n.k = 3 AND n.c < 36", true},
        {"UPDATE (n:N) SET n.e = 3 WHERE n.k = 4 AND NOT (has_embedding(n, 'm')) LIMIT 3", true},
        // A call before the equality is evaluated on every node the scan meets: the scan road.
        {"UPDATE (n:N) SET n.e = 4 WHERE NOT (has_embedding(n, 'm')) AND n.k = 4 LIMIT 3", false},
        {"UPDATE (n:N) SET n.e = 5 WHERE n.k = 3 OR n.k = 4", false},
        {"UPDATE (n:N) SET n.e = 6 WHERE n.c > 20", false},
        {"UPDATE (n:N) SET n.c = n.c + 1, n.f = n.k WHERE n.k = 5", true},
        {"UPDATE (n:N) SET n.c = 0 WHERE n.k = 3.0", false},  // Float 3.0 is no Int 3: nothing, then the scan
        {"UPDATE (n:N) SET n.c = 0 WHERE n.k = 99", false},
        // The key itself: the nodes selected before the first write, each moved once.
        {"UPDATE (n:N) SET n.k = n.k + 1 WHERE n.k = 6", true},
        {"UPDATE (n:N) SET n.k = 6 WHERE n.k = 7 LIMIT 3", true},
        {"UPDATE (m:N) SET m.k = 7 WHERE m.k = 6 LIMIT 2 OFFSET 1", true},
        {"UPDATE (n:M) SET n.c = 5 WHERE n.k = 3", false},  // no index on M(k)
        {"DELETE (n:N) WHERE n.k = 3 LIMIT 1 OFFSET 2", true},
        {"DELETE (n:N) WHERE n.k = 3 AND n.c = 100", true},
        {"DELETE (n:N) WHERE n.k = 3", true},
        {"DELETE (n:N) WHERE n.k = 0 LIMIT 0", true},
        {"DELETE (n:N) WHERE n.k = 7", true},
        {"DELETE (n:N) WHERE n.k = 'x'", false},
    };
    for (const Case& c : cases) {
        const std::string want = summary_text(summary_of(plain, c.statement));
        base::log::CaptureSink logs(base::log::Level::Debug);
        const std::string got = summary_text(summary_of(indexed, c.statement));
        EXPECT_EQ(got, want) << c.statement;
        EXPECT_EQ(logs.contains("Index returned") && !logs.contains("Index returned 0"), c.index_road) << c.statement;
        EXPECT_EQ(stored_records(indexed), stored_records(plain)) << c.statement;
    }
    // The index followed the updates of the key.
    for (int k = 0; k < 9; ++k) {
        const std::string find = fmt::format("FIND n.c FROM (n:N) WHERE n.k = {} ORDER BY n.c", k);
        EXPECT_EQ(testing::query(indexed, find).rows, testing::query(plain, find).rows) << find;
    }
}

// An index that does not answer equality fails the lookup: the statement falls back to the scan.
TEST(WriteIndexRoad, AnIndexThatCannotAnswerEqualityFallsBackToTheScan) {
    for (const char* type : {"fulltext", "taxonomy"}) {
        const Fixture fixture = make_fixture();
        const Graph plain = memory_graph();
        const Graph indexed = memory_graph();
        fill(plain, fixture.nodes, fixture.edges);
        fill(indexed, fixture.nodes, fixture.edges);
        run(indexed, fmt::format("CREATE INDEX ON N(t) TYPE {}", type));
        for (const char* statement : {"UPDATE (n:N) SET n.x = 1 WHERE n.t = 'w2'", "DELETE (n:N) WHERE n.t = 'w3' LIMIT 2"}) {
            const std::string want = summary_text(summary_of(plain, statement));
            base::log::CaptureSink logs(base::log::Level::Warn);
            EXPECT_EQ(summary_text(summary_of(indexed, statement)), want) << type << ": " << statement;
            EXPECT_TRUE(logs.contains(base::log::Level::Warn, "❌ Index lookup failed: ")) << type << ": " << statement;
            EXPECT_EQ(stored_records(indexed), stored_records(plain)) << type << ": " << statement;
        }
    }
}

// ---- reads by a unique key do not grow with the label ----

// Counts the entries read from the trees of an engine: gets and the entries scans yield; those of
// the tree "entities" (the node and edge records) apart.
struct ReadCounts {
    std::atomic<std::uint64_t> entities{0};
    std::atomic<std::uint64_t> all{0};
};

class CountingIter final : public storage::KvIter {
public:
    CountingIter(std::unique_ptr<storage::KvIter> inner, ReadCounts& counts, bool entities)
        : inner_(std::move(inner)), counts_(counts), entities_(entities) {}
    std::optional<DbResult<storage::KvPair>> next() override { return noted(inner_->next()); }
    std::optional<DbResult<storage::KvPairView>> next_view() override { return noted(inner_->next_view()); }
    std::optional<DbResult<storage::ByteView>> next_value() override { return noted(inner_->next_value()); }
    std::optional<DbResult<storage::KvRun>> next_run() override {
        auto run = inner_->next_run();
        if (run && *run) note((*run)->keys.size());
        return run;
    }
    std::optional<DbResult<std::span<const storage::ByteView>>> next_values() override {
        auto values = inner_->next_values();
        if (values && *values) note((*values)->size());
        return values;
    }

private:
    template <class T>
    T noted(T item) {
        if (item && *item) note(1);
        return item;
    }
    void note(std::uint64_t n) {
        counts_.all += n;
        if (entities_) counts_.entities += n;
    }
    std::unique_ptr<storage::KvIter> inner_;
    ReadCounts& counts_;
    bool entities_;
};

class CountingTree final : public storage::KvTree {
public:
    CountingTree(storage::KvTreeHandle inner, ReadCounts& counts, bool entities)
        : inner_(std::move(inner)), counts_(counts), entities_(entities) {}
    DbResult<std::optional<storage::Bytes>> get(storage::ByteView key) override {
        note();
        return inner_->get(key);
    }
    DbResult<void> insert(storage::ByteView key, storage::ByteView value) override { return inner_->insert(key, value); }
    DbResult<void> remove(storage::ByteView key) override { return inner_->remove(key); }
    DbResult<bool> contains_key(storage::ByteView key) override {
        note();
        return inner_->contains_key(key);
    }
    std::unique_ptr<storage::KvIter> iter() override { return wrap(inner_->iter()); }
    std::unique_ptr<storage::KvIter> scan_prefix(storage::ByteView prefix) override {
        return wrap(inner_->scan_prefix(prefix));
    }
    std::unique_ptr<storage::KvIter> range(storage::ByteView start) override { return wrap(inner_->range(start)); }
    DbResult<void> apply_batch(std::vector<storage::KvWrite> writes) override {
        return inner_->apply_batch(std::move(writes));
    }
    DbResult<void> update(storage::ByteView key, const storage::UpdateFn& fn) override {
        note();
        return inner_->update(key, fn);
    }
    DbResult<void> clear() override { return inner_->clear(); }

private:
    void note() {
        ++counts_.all;
        if (entities_) ++counts_.entities;
    }
    std::unique_ptr<storage::KvIter> wrap(std::unique_ptr<storage::KvIter> inner) {
        return std::make_unique<CountingIter>(std::move(inner), counts_, entities_);
    }
    storage::KvTreeHandle inner_;
    ReadCounts& counts_;
    bool entities_;
};

class CountingEngine final : public storage::KvEngine {
public:
    explicit CountingEngine(storage::KvEngineHandle inner) : inner_(std::move(inner)) {}
    std::string_view name() const override { return inner_->name(); }
    DbResult<storage::KvTreeHandle> open_tree(std::string_view name) override {
        storage::KvTreeHandle tree = TRY(inner_->open_tree(name));
        return storage::KvTreeHandle(std::make_shared<CountingTree>(std::move(tree), counts, name == "entities"));
    }
    DbResult<void> transaction(std::vector<storage::KvTreeWrites>&& trees) override {
        return inner_->transaction(std::move(trees));
    }
    DbResult<void> flush() override { return inner_->flush(); }
    std::unique_ptr<storage::KvReadHold> hold_reads() const override { return inner_->hold_reads(); }

    ReadCounts counts;

private:
    storage::KvEngineHandle inner_;
};

struct StatementReads {
    std::uint64_t update_entities = 0;
    std::uint64_t update_all = 0;
    std::uint64_t delete_entities = 0;
    std::uint64_t delete_all = 0;
};

// `count` N nodes with distinct keys k and values c, node k=7 joined to k=8, a hash index on N(k);
// the reads of one UPDATE and one DELETE of the node k=7.
StatementReads reads_by_key(std::int64_t count) {
    wal_testing::ScratchDir dir;
    auto engine = std::make_shared<CountingEngine>(storage::MemoryEngine::create());
    auto storage = storage::Storage::open(engine, storage::StorageProfile::Default);
    EXPECT_TRUE(storage.has_value());
    auto opened = open_over_storage(dir.path(), std::move(*storage));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
    const Graph graph = std::move(*opened);
    std::vector<Node> nodes;
    for (std::int64_t i = 0; i < count; ++i) {
        Node node{Uuid::new_v4(), "N", {}, NodeKind::Individual};
        node.properties["k"] = PropertyValue::integer(i);
        node.properties["c"] = PropertyValue::integer(i);
        nodes.push_back(std::move(node));
    }
    EXPECT_TRUE(graph.batch_insert_nodes(nodes));
    const std::vector<Edge> edges{Edge{Uuid::new_v4(), nodes[7].id, nodes[8].id, "E", {}}};
    EXPECT_TRUE(graph.batch_insert_edges(edges));
    run(graph, "CREATE INDEX ON N(k) TYPE hash");

    StatementReads reads;
    engine->counts.entities = 0;
    engine->counts.all = 0;
    EXPECT_EQ(summary_of(graph, "UPDATE (n:N) SET n.c = n.c + 1 WHERE n.k = 7").nodes_updated, 1u);
    reads.update_entities = engine->counts.entities.exchange(0);
    reads.update_all = engine->counts.all.exchange(0);
    EXPECT_EQ(summary_of(graph, "DELETE (n:N) WHERE n.k = 7").edges_deleted, 1u);
    reads.delete_entities = engine->counts.entities.exchange(0);
    reads.delete_all = engine->counts.all.exchange(0);
    return reads;
}

TEST(WriteIndexRoad, ReadsByAUniqueKeyDoNotGrowWithTheLabel) {
    const StatementReads small = reads_by_key(5'000);
    const StatementReads large = reads_by_key(50'000);
    EXPECT_GT(small.update_entities, 0u);
    EXPECT_GT(small.delete_entities, 0u);
    EXPECT_EQ(large.update_entities, small.update_entities);
    EXPECT_EQ(large.delete_entities, small.delete_entities);
    EXPECT_EQ(large.update_all, small.update_all);
    EXPECT_EQ(large.delete_all, small.delete_all);
    // A handful each: the record and its re-read, the commit's reads; far below a label scan.
    EXPECT_LT(small.update_all, 100u);
    EXPECT_LT(small.delete_all, 100u);
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
