// The storage-layer operations of Graph: direct writes through the applier, a committed write
// set landing whole, the in-memory state following only committed writes, reads that skip only
// what is gone and return every other error, the graph view, schema statistics and embeddings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

#include "base/log.hpp"
#include "graph/applier/write_applier.hpp"
#include "graph/testing/test_graph.hpp"
#include "graph/view/graph_view.hpp"
#include "schema/schema.hpp"

namespace vetchdb {
namespace {

using namespace graph_testing;

// Builds the node the tests use most. Its label and property together make the pair "Person_name",
// the one pair RecordingIndexes registers, so a changed label or property name here changes the
// expected index entries too.
Node person(std::string name) {
    Node n = make_node("Person");
    n.properties["name"] = PropertyValue::string(std::move(name));
    return n;
}

// Fixture over one graph in a scratch directory. GoogleTest builds a new fixture object for each
// test, so no stored record, clock or fault hook carries over from one test to the next.
class StorageOps : public ::testing::Test {
protected:
    void SetUp() override { tg_ = make_test_graph(dir_); }
    // The reference is const because the operations under test, writes included, are called on a
    // const Graph. In the tests g().x() is an operation of the graph, while g()->x reaches its
    // shared state: storage, adjacency maps, clocks and caches.
    const Graph& g() { return *tg_.graph; }
    // Installs a hook that fails point reads and iterator steps on one tree with "disk on fire"
    // and lets other operations and trees through. The tree name is captured by value because the
    // hook outlives this call; it stays until the hook is set again.
    void fail_reads_of(std::string tree) {
        tg_.engine->set_fault_hook([tree](std::string_view op, std::string_view t) -> std::optional<DbError> {
            if ((op == "get" || op == "iter_next") && t == tree) return DbError::storage({"disk on fire", KvErrorKind::Io});
            return std::nullopt;
        });
    }
    // Copies the list under the shared lock, so the caller compares it without holding the mutex.
    // A node with no entry and a node with an emptied list both give an empty vector, so a test
    // using this cannot tell the two apart.
    std::vector<Uuid> out_list(const Uuid& id) {
        std::shared_lock lock(g()->out_adjacency.mutex);
        auto it = g()->out_adjacency.value.find(id);
        return it == g()->out_adjacency.value.end() ? std::vector<Uuid>{} : it->second;
    }
    // Declared before tg_, so it is destroyed after it: the graph is gone before the directory
    // object it was made over.
    ScratchDir dir_;
    TestGraph tg_;
};

TEST_F(StorageOps, DirectWritesGoThroughTheApplierAndKeepMemoryInStep) {
    Node a = person("a"), b = person("b");
    for (const Node& n : {a, b}) ASSERT_TRUE(g().submit_write(plan::PutNode{n, false}).has_value());
    Edge e = make_edge(a.id, b.id);
    ASSERT_TRUE(g().submit_write(plan::PutEdge{e, 5}).has_value());
    EXPECT_EQ(out_list(a.id), std::vector<Uuid>{e.id});
    // The 5 comes from the edge: b's own PutNode was given no timestamp here, so writing an edge
    // also stamps its target as last written at the edge's time.
    EXPECT_EQ(g().node_commit_timestamp(b.id), 5u);
    // Taken after the accepted writes, so the comparison further down shows that a refused write
    // does not move the version.
    std::uint64_t version_before = g()->graph_version.load();
    EXPECT_EQ(g().find_node_by_property("name", "b").value(), b);
    EXPECT_EQ(g().find_node_by_property("name", "zed").error().to_string(), "Node not found: with property name=zed");

    // An edge to a node that is not stored changes nothing, in storage or in memory.
    Edge dangling = make_edge(a.id, Uuid::new_v4());
    EXPECT_EQ(g().submit_write(plan::PutEdge{dangling, 6}).error().kind(), DbErrorKind::NodeNotFound);
    EXPECT_EQ(out_list(a.id), std::vector<Uuid>{e.id});
    EXPECT_EQ(g()->graph_version.load(), version_before);

    // Only the node is named, but its edge goes with it: a's outgoing list empties although a
    // itself is not part of the write.
    ASSERT_TRUE(g().submit_write(plan::DeleteNode{b.id, 9}).has_value());
    EXPECT_TRUE(out_list(a.id).empty());
    // The edge was written at 5 and removed with b at 9. Reading at 8 still gives it and reading
    // at 9 gives nothing, so a deletion counts from its own timestamp on and the older version
    // stays readable.
    EXPECT_EQ(g()->storage->get_edge_version_at(e.id, 8).value()->edge_data, e);
    EXPECT_FALSE(g()->storage->get_edge_version_at(e.id, 9).value().has_value());
    EXPECT_EQ(g().get_outgoing_edges(a.id).value().size(), 0u);
}

TEST_F(StorageOps, AFailedWriteSetLeavesStorageAndMemoryAsTheyWere) {
    Node a = person("a"), b = person("b");
    WriteSet first;
    first.written_nodes = {a, b};
    first.written_edges = {make_edge(a.id, b.id)};
    ASSERT_TRUE(g().apply_write_set(first, 3).has_value());
    // The whole tree is captured, not single records, so a partial write of the next set to this
    // tree would show whichever record it touched.
    auto before = tg_.engine->snapshot("entities");
    std::uint64_t version_before = g()->graph_version.load();

    Node c = person("c");
    WriteSet second;
    // The deletion of b and the insert of c are acceptable by themselves. Were the set applied
    // piece by piece, b would be gone or c stored by the time the edge is refused.
    second.deleted_nodes = {{b.id, b}};
    second.written_nodes = {c};
    second.written_edges = {make_edge(a.id, b.id)};  // b is deleted by the same set: NodeNotFound
    auto result = g().apply_write_set(second, 4);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DbErrorKind::NodeNotFound);
    EXPECT_EQ(tg_.engine->snapshot("entities"), before) << "neither the deletion nor the new node landed";
    // The edge of the first set is still listed; had the deletion of b reached memory, it would
    // have been taken out of a's list.
    EXPECT_EQ(out_list(a.id).size(), 1u);
    EXPECT_EQ(g()->graph_version.load(), version_before);
    EXPECT_FALSE(g().node_commit_timestamp(c.id).has_value());
}

// Once the unit has landed the write stands: a clock raise refused after it (a disk that
// filled in between) is logged, and the write is reported and kept in memory like any other.
TEST_F(StorageOps, AWriteSetThatLandedIsCommittedWhenTheClockRaiseAfterItFails) {
    // Only updates of the catalog tree fail, so the unit with the nodes and the edge goes through
    // and the error meets the clock raise that follows it.
    tg_.engine->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if (op == "update" && tree == "catalog") return DbError::storage({"No space left on device", KvErrorKind::Io});
        return std::nullopt;
    });
    // Must exist before the write, since the refused clock raise shows up in the log and not in
    // the result.
    base::log::CaptureSink capture;
    Node a = person("a"), b = person("b");
    WriteSet set;
    set.written_nodes = {a, b};
    set.written_edges = {make_edge(a.id, b.id)};
    ASSERT_TRUE(g().apply_write_set(set, 3).has_value());
    tg_.engine->set_fault_hook(nullptr);
    EXPECT_TRUE(capture.contains(base::log::Level::Warn, "No space left on device"));
    EXPECT_EQ(g()->storage->get_node(b.id).value(), b);
    EXPECT_EQ(out_list(a.id).size(), 1u);
    EXPECT_EQ(g().node_commit_timestamp(b.id), 3u);
}

TEST_F(StorageOps, NeighbourReadsSkipOnlyEdgesThatAreGone) {
    Node a = person("a"), b = person("b");
    WriteSet set;
    set.written_nodes = {a, b};
    // Two parallel edges between the same nodes, so both a's outgoing and b's incoming list hold
    // two ids and a read has one to keep and one to skip.
    Edge kept = make_edge(a.id, b.id), gone = make_edge(a.id, b.id);
    set.written_edges = {kept, gone};
    ASSERT_TRUE(g().apply_write_set(set, 2).has_value());
    // Removes the record straight from the tree, past the graph, so the adjacency lists still name
    // the edge. The two reads that follow must drop it quietly and return the other.
    ASSERT_TRUE(g()->storage->edges().remove(storage::edge_key(gone.id)).has_value());
    EXPECT_EQ(g().get_outgoing_edges(a.id).value(), std::vector<Edge>{kept});
    EXPECT_EQ(g().get_incoming_edges(b.id).value(), std::vector<Edge>{kept});
    // An id that no node has gives an empty list here, not NodeNotFound.
    EXPECT_TRUE(g().get_outgoing_edges(Uuid::new_v4()).value().empty());

    // Puts a record that does not decode under the key of the removed edge. It is present but
    // unreadable, so the read must fail with Serialization and not skip it as it did the missing
    // one.
    const std::uint8_t garbage[] = {0xC1};
    ASSERT_TRUE(g()->storage->edges().insert(storage::edge_key(gone.id), garbage).has_value());
    EXPECT_EQ(g().get_outgoing_edges(a.id).error().kind(), DbErrorKind::Serialization);
    // Takes the unreadable record away again, so that the injected read fault is the one error
    // left for the next read to meet.
    ASSERT_TRUE(g()->storage->edges().remove(storage::edge_key(gone.id)).has_value());
    fail_reads_of("edges");
    EXPECT_EQ(g().get_incoming_edges(b.id).error().message(), "disk on fire");
}

TEST_F(StorageOps, GraphViewGivesItsNodesAndTheEdgesBetweenThemAndReportsReadErrors) {
    Node a = person("a"), b = person("b"), outside = person("o");
    WriteSet set;
    set.written_nodes = {a, b, outside};
    // One edge of each kind the view has to tell apart: between two members, from a member to
    // itself, and from a member to a node outside.
    Edge ab = make_edge(a.id, b.id), loop = make_edge(b.id, b.id), leaving = make_edge(a.id, outside.id);
    set.written_edges = {ab, loop, leaving};
    ASSERT_TRUE(g().apply_write_set(set, 2).has_value());

    // A view without members is an empty graph, not the whole one, and reading it is no error.
    GraphView empty(g(), {});
    EXPECT_TRUE(empty.nodes().value().empty());
    EXPECT_TRUE(empty.edges().value().empty());

    std::vector<Node> members = {a, b};
    GraphView view(g(), members);
    auto nodes = view.nodes().value();
    EXPECT_EQ(nodes.size(), 2u);
    auto edges = view.edges().value();
    std::vector<Uuid> ids;
    for (auto& e : edges) ids.push_back(e.id);
    // The test does not rely on the order in which the view returns edges, so both id lists are
    // sorted before they are compared. A self-loop returned twice would still show as a third id.
    std::sort(ids.begin(), ids.end());
    std::vector<Uuid> want = {ab.id, loop.id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << "the edge leaving the view is out, the self-loop is in once";

    // The view made earlier is read again after the deletion. It loses a and the edge ab, so it
    // answers from the current graph and not from the nodes it was given.
    ASSERT_TRUE(g().delete_node(a.id, 3).has_value());
    EXPECT_EQ(view.nodes().value(), std::vector<Node>{b});
    EXPECT_EQ(view.edges().value(), std::vector<Edge>{loop});

    fail_reads_of("entities");
    EXPECT_EQ(view.nodes().error().message(), "disk on fire");
    tg_.engine->set_fault_hook(nullptr);
    // The entities tree is readable again by now, so this error can only come from reading the
    // edge records.
    fail_reads_of("edges");
    EXPECT_EQ(view.edges().error().message(), "disk on fire");
}

TEST_F(StorageOps, SchemaStatisticsAndLabelReadsComeFromStoredRecords) {
    WriteSet set;
    Node a = person("a"), b = person("b"), c = make_node("City");
    set.written_nodes = {a, b, c};
    set.written_edges = {make_edge(a.id, c.id), make_edge(b.id, c.id)};
    ASSERT_TRUE(g().apply_write_set(set, 2).has_value());
    auto schema = g().schema().value();
    EXPECT_EQ(schema.node_counts.at("Person"), 2u);
    EXPECT_EQ(schema.edge_counts.at("KNOWS"), 2u);
    EXPECT_EQ(g().get_label_properties("Person").value(), std::vector<std::string>{"name"});
    auto stats = g().get_stats().value();
    // Two Person nodes have a name, yet the expected estimate is 1, so this figure is not a count
    // of the nodes with that property.
    EXPECT_EQ(stats.index_estimates.at("Person_name"), 1u);
    // Two edges over three nodes: an edge counts once, not once for each end, which would give 4.0
    // / 3.0.
    EXPECT_DOUBLE_EQ(stats.avg_degree, 2.0 / 3.0);
    // Labels are matched with their case, and a label no node has gives an empty list, not an
    // error.
    EXPECT_EQ(g().get_nodes_by_label("person").value().size(), 0u);
    EXPECT_EQ(g().get_nodes_by_label("Person").value().size(), 2u);

    ASSERT_TRUE(g().submit_write(plan::PutNode{person("d"), false}).has_value());
    EXPECT_EQ(g().schema().value().total_nodes, 3u) << "writes leave the summary as it was";
    // Both the rebuild and the label read go through the entities tree, so both must return the
    // injected error rather than a partial answer.
    fail_reads_of("entities");
    EXPECT_EQ(g().rebuild_schema().error().message(), "disk on fire");
    EXPECT_EQ(g().get_nodes_by_label("Person").error().message(), "disk on fire");
    tg_.engine->set_fault_hook(nullptr);
    ASSERT_TRUE(g().rebuild_schema().has_value());
    // The summary counted a, b and c until now; the successful rebuild also finds d, which makes
    // 4.
    EXPECT_EQ(g().schema().value().total_nodes, 4u);
}

TEST_F(StorageOps, EmbeddingsNeedAStoredNodeAndInvalidateTheirModel) {
    Node a = person("a");
    ASSERT_TRUE(g().write_node(a, false).has_value());
    Uuid missing = Uuid::new_v4();
    EXPECT_EQ(g().add_node_embedding(missing, {1.0f}, "m").error().to_string(), "Node not found: " + missing.to_string());
    {
        std::unique_lock lock(g()->vector_indexes.mutex);
        // Null stands in for a built index: the test looks only at which model names are in the
        // cache, never at the entries.
        g()->vector_indexes.value["m"] = nullptr;
        g()->vector_indexes.value["other"] = nullptr;
    }
    ASSERT_TRUE(g().add_node_embedding(a.id, {1.0f, 2.0f}, "m").has_value());
    // The new vector makes a cached index of model "m" out of date, so that entry is dropped,
    // while the index of the other model is kept.
    EXPECT_FALSE(g()->vector_indexes.value.contains("m"));
    EXPECT_TRUE(g()->vector_indexes.value.contains("other"));
    EXPECT_EQ(g().get_node_embedding(a.id, "m").value().vector, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(g().get_node_embedding(a.id, "x").error().to_string(),
              "Embedding not found for node " + a.id.to_string() + " model x");
    // The cache still holds "other", a model this node has no embedding for. It goes as well: a
    // deletion clears the whole cache, unlike an added embedding.
    ASSERT_TRUE(g().delete_node(a.id).has_value());
    EXPECT_TRUE(g()->vector_indexes.value.empty()) << "deleting a node with embeddings empties the cache";
}

TEST_F(StorageOps, PersistedClocksOnlyGrow) {
    g()->next_timestamp.store(40);
    g()->next_tx_id.store(7);
    ASSERT_TRUE(g().persist_clocks().has_value());
    EXPECT_EQ(stored_meta(g(), "next_timestamp"), 40u);
    EXPECT_EQ(stored_meta(g(), "next_tx_id"), 7u);
    // Sets the clock in memory back below the stored 40. The second call succeeds but leaves 40 in
    // place, so a lower value is passed over without an error.
    g()->next_timestamp.store(30);
    ASSERT_TRUE(g().persist_clocks().has_value());
    EXPECT_EQ(stored_meta(g(), "next_timestamp"), 40u);
}

// A graph over `engine` whose secondary-index registry is `indexes`, its log in `dir`.
Graph graph_with(const ScratchDir& dir, std::shared_ptr<storage::MemoryEngine> engine,
                 std::shared_ptr<IndexManagerApi> indexes) {
    // The parts share ownership of the engine and the registry. A caller that keeps its own
    // pointers can still set faults on the engine and read the registry's log after the graph is
    // assembled.
    GraphParts parts;
    parts.storage = storage::Storage::open(std::move(engine), storage::StorageProfile::Default).value();
    parts.wal = Wal::open(dir.path() / "vetch.wal").value();
    parts.index_manager = std::move(indexes);
    return Graph::assemble(std::move(parts)).value();
}

// Records the entries the graph hands to its secondary indexes; only "Person_name" exists.
// Inserts are marked "*" when the graph knows nothing was stored under the node before the
// write, "+" otherwise; removals "-".
class RecordingIndexes final : public IndexManagerApi {
public:
    // The name returned here is the one that comes back as the index of the entries. For any other
    // pair nullopt keeps the graph from handing over entries, so ann's "age" leaves no trace in
    // the log.
    std::optional<std::string> find_index_name(std::string_view label, std::string_view property) override {
        std::string name = std::string(label) + "_" + std::string(property);
        if (name == "Person_name") return name;
        return std::nullopt;
    }
    DbResult<void> insert_entry(std::string index, PropertyValue value, const Uuid&) override {
        return record("+", index, value);
    }
    // The interface has a default for this method, as ExhaustedIndexes does without it. It is
    // overridden here so that the two kinds of insert can be told apart by their mark.
    DbResult<void> insert_new_entry(std::string index, PropertyValue value, const Uuid&) override {
        return record("*", index, value);
    }
    // Writes to the log directly and not through record(), so a removal succeeds whatever the
    // value is, "refused" included.
    DbResult<void> remove_entry(std::string index, PropertyValue value, const Uuid&) override {
        log.push_back("-" + index + " " + value.as_string());
        return {};
    }
    // Entries in the order they arrive, as mark, index name, space and value, for example
    // "*Person_name ann". Public so that the tests can compare, sort and clear it.
    std::vector<std::string> log;

private:
    // Common end of both inserts. The value "refused" is turned down before anything is logged, so
    // a refused entry does not change the log's size. Values must be strings, which holds as long
    // as only the name is registered.
    DbResult<void> record(const char* mark, const std::string& index, const PropertyValue& value) {
        if (value.as_string() == "refused") return base::fail(DbError::index("index full"));
        log.push_back(mark + index + " " + value.as_string());
        return {};
    }
};

TEST(StorageOpsIndexes, SecondaryEntriesFollowCommittedWritesOnly) {
    ScratchDir dir;
    auto indexes = std::make_shared<RecordingIndexes>();
    auto engine = storage::MemoryEngine::create();
    Graph graph = graph_with(dir, engine, indexes);

    Node a = person("ann");
    a.properties["age"] = PropertyValue::integer(3);
    WriteSet set;
    set.written_nodes = {a};
    ASSERT_TRUE(graph.apply_write_set(set, 2).has_value());
    EXPECT_EQ(indexes->log, std::vector<std::string>{"*Person_name ann"});

    // A label change removes the entries made under the old label.
    Node renamed = a;
    // "Person_name" is registered and "Robot_name" is not, so this write yields one removal and no
    // insert.
    renamed.label = "Robot";
    ASSERT_TRUE(graph.submit_write(plan::PutNode{renamed, false}).has_value());
    EXPECT_EQ(indexes->log, (std::vector<std::string>{"*Person_name ann", "-Person_name ann"}));
    // No secondary index takes the age, yet storage's own property index still finds the node by
    // it, before and after its label changes.
    EXPECT_EQ(graph->storage->lookup_property_index("age", PropertyValue::integer(3)).value(), std::vector<Uuid>{a.id});

    // An index refusing an entry of a committed write is logged, not reported: the write is
    // stored, and the rebuild at open repairs the index.
    {
        base::log::CaptureSink capture;
        Node refused = person("refused");
        ASSERT_TRUE(graph.submit_write(plan::PutNode{refused, false}).has_value());
        EXPECT_TRUE(graph->storage->get_node(refused.id).has_value());
        EXPECT_TRUE(capture.contains(base::log::Level::Error, "index full"));
    }

    // A write that fails in storage hands nothing to the indexes.
    engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        // Fails the storage transaction itself, so nothing of the write lands, unlike the refusal
        // above, which came after the node was stored.
        if (op == "transaction") return DbError::storage({"injected", KvErrorKind::Io});
        return std::nullopt;
    });
    EXPECT_FALSE(graph.submit_write(plan::PutNode{person("bob"), false}).has_value());
    // Both entries are ann's, the insert and the removal; neither "refused" nor "bob" added one.
    EXPECT_EQ(indexes->log.size(), 2u);
}

TEST(StorageOpsIndexes, AnInsertIsMarkedNewOnlyWhenNothingWasStoredUnderTheNodeBeforeTheWrite) {
    ScratchDir dir;
    auto indexes = std::make_shared<RecordingIndexes>();
    Graph graph = graph_with(dir, storage::MemoryEngine::create(), indexes);
    const Node ann = person("ann"), bob = person("bob"), cid = person("cid");
    // Takes the node by value, so the constants keep their names and the copy keeps the id.
    // Writing the copy is therefore an update of the same node.
    const auto renamed = [](Node node, const char* name) {
        node.properties["name"] = PropertyValue::string(name);
        return node;
    };
    struct Case {
        const char* what;
        // Wrapped in a function so that the write runs when the loop reaches its case, not when
        // the table is built.
        std::function<DbResult<void>()> write;
        std::vector<std::string> log;
    };
    std::uint64_t t = 1;
    // Commits one write set at the next timestamp; t starts at 1, so the first lands at 2. The
    // deleted nodes are read from storage at the moment of the call, because a set carries the
    // node as it was along with its id.
    const auto apply = [&](std::vector<Node> nodes, std::size_t new_nodes, std::vector<Uuid> deleted = {}) {
        WriteSet set;
        for (const Uuid& id : deleted) set.deleted_nodes.emplace_back(id, graph->storage->get_node(id).value());
        set.written_nodes = std::move(nodes);
        // ann is written with 0 and bob with 1, and both must be marked "*": the mark does not
        // hang on this count alone.
        set.new_nodes = new_nodes;
        return graph.apply_write_set(set, ++t);
    };
    // The order of the cases matters, as later ones build on what earlier ones stored: ann, bob
    // and cid must exist before they are renamed. Where bob is deleted and written in one set, the
    // removal comes first and the insert counts as new, since the deletion left nothing under the
    // id.
    const Case cases[] = {
        {"a write set's node with an unused id", [&] { return apply({ann}, 0); }, {"*Person_name ann"}},
        {"a write set's node with an id drawn at random", [&] { return apply({bob}, 1); }, {"*Person_name bob"}},
        {"an update of a stored node", [&] { return apply({renamed(ann, "anna")}, 0); },
         {"-Person_name ann", "+Person_name anna"}},
        {"a stored node deleted and written again in one write set",
         [&] { return apply({renamed(bob, "bobby")}, 0, {bob.id}); }, {"-Person_name bob", "*Person_name bobby"}},
        {"a node written alone with an unused id", [&] { return graph.submit_write(plan::PutNode{cid, false}); },
         {"*Person_name cid"}},
        {"a node written alone again", [&] { return graph.submit_write(plan::PutNode{renamed(cid, "cy"), false}); },
         {"-Person_name cid", "+Person_name cy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        indexes->log.clear();
        ASSERT_TRUE(c.write().has_value());
        EXPECT_EQ(indexes->log, c.log);
    }
}

// Runs out of memory when handed the entry "oom": after the write has landed in storage.
class ExhaustedIndexes final : public IndexManagerApi {
public:
    // Registers every pair of label and property, so the name of any written node reaches
    // insert_entry's check.
    std::optional<std::string> find_index_name(std::string_view label, std::string_view property) override {
        return std::string(label) + "_" + std::string(property);
    }
    // Throws where RecordingIndexes returns an error. A returned error is logged and the graph
    // goes on; an exception breaks off the in-memory effects half way, which is the state the next
    // test needs.
    DbResult<void> insert_entry(std::string, PropertyValue value, const Uuid&) override {
        if (value.as_string() == "oom") throw std::bad_alloc();
        return {};
    }
    DbResult<void> remove_entry(std::string, PropertyValue, const Uuid&) override { return {}; }
};

// A commit whose write has landed stands, whatever its in-memory effects meet: reported as
// failed, it would be retried and written twice (and its Abort record would hide it from the
// redo). The graph then refuses every later write until it is reopened.
TEST(StorageOpsOutOfStep, ACommitWhoseEffectsRunOutOfMemoryIsReportedDoneAndTheGraphRefusesMore) {
    for (const bool through_applier : {true, false}) {
        SCOPED_TRACE(through_applier ? "through the applier" : "on the commit's own path");
        ScratchDir dir;
        GraphParts parts;
        parts.storage = storage::Storage::open(storage::MemoryEngine::create(), storage::StorageProfile::Default).value();
        parts.wal = Wal::open(dir.path() / "vetch.wal").value();
        parts.index_manager = std::make_shared<ExhaustedIndexes>();
        // Chooses which path the commits below take; the outcome must be the same on both.
        parts.start_applier = through_applier;
        Graph graph = Graph::assemble(std::move(parts)).value();
        // Offers the set to the applier first and commits it on this thread when no answer comes
        // back, so the same lambda serves both runs of the loop.
        auto commit = [&](std::uint64_t tx_id, const Node& node) {
            WriteSet writes;
            writes.tx_id = tx_id;
            writes.written_nodes = {node};
            if (auto answered = graph.send_commit_to_applier(writes, nullptr)) return std::move(*answered);
            return applier::WriteApplier::commit_inline(graph, writes, nullptr);
        };

        ASSERT_TRUE(commit(1, person("ann")).has_value());
        const Node exhausted = person("oom");
        auto landed = commit(2, exhausted);
        ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
        EXPECT_EQ(graph->storage->get_node(exhausted.id).value(), exhausted);
        const auto logged = graph->wal->read_all();
        ASSERT_TRUE(logged.has_value());
        // The landed write must have no Abort record, so the whole log is searched for one.
        for (const WalRecord& record : *logged) EXPECT_FALSE(std::holds_alternative<wal::Abort>(record.v));

        const std::string refusal =
            "the database must be closed and reopened: a write was stored but its effects on the open database "
            "could not all be applied (out of memory); that write and every write reported as done are kept";
        ASSERT_FALSE(graph.check_in_step().has_value());
        EXPECT_EQ(graph.check_in_step().error().to_string(), refusal);
        // A plain node that the registry would accept: it is refused because of the earlier
        // commit, not for anything in itself. Both ways of writing give the same message, and
        // nothing of it reaches storage.
        const Node later = person("bob");
        auto refused = commit(3, later);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), refusal);
        EXPECT_EQ(graph.submit_write(plan::PutNode{person("cy"), false}).error().to_string(), refusal);
        EXPECT_FALSE(graph->storage->get_node(later.id).has_value());
    }
}

// A write set large enough to record its last-write times beside the adjacency changes lands
// every effect: each node's last-write time, each edge in both maps, and the secondary entries
// of exactly the registered (label, property) pairs.
TEST(StorageOpsIndexes, EveryEffectOfALargeWriteSetLands) {
    ScratchDir dir;
    auto indexes = std::make_shared<RecordingIndexes>();
    GraphParts parts;
    parts.storage = storage::Storage::open(storage::MemoryEngine::create(), storage::StorageProfile::Default).value();
    parts.wal = Wal::open(dir.path() / "vetch.wal").value();
    parts.index_manager = indexes;
    Graph graph = Graph::assemble(std::move(parts)).value();

    // The index modulo 3 gives three kinds of node, 3000 of each: a Person with a name (0), a
    // Robot with a name (1) and a Person without one (2). Only the first kind has the registered
    // pair, so 3000 secondary entries are expected out of 9000 nodes.
    constexpr int kNodes = 9000;
    WriteSet set;
    std::vector<std::string> expected_log;
    for (int i = 0; i < kNodes; ++i) {
        Node n = make_node(i % 3 == 1 ? "Robot" : "Person");
        if (i % 3 != 2) n.properties["name"] = PropertyValue::string("n" + std::to_string(i));
        n.properties["age"] = PropertyValue::integer(i);
        // The expected mark is "+" although the ids are new, unlike the "*" of the small sets
        // above.
        if (i % 3 == 0) expected_log.push_back("+Person_name n" + std::to_string(i));
        set.written_nodes.push_back(std::move(n));
    }
    // 7 and 9000 share no factor, so (i * 7 + 1) % 9000 hits each node exactly once: 0 goes to 1,
    // 1 to 8, and 1286 wraps round to 3. Each node is thus the source of one edge and the target
    // of one, and the lists checked below hold a single id.
    for (int i = 0; i < kNodes; ++i)
        set.written_edges.push_back(make_edge(set.written_nodes[i].id, set.written_nodes[(i * 7 + 1) % kNodes].id));
    ASSERT_TRUE(graph.apply_write_set(set, 7).has_value());

    for (const Node& n : set.written_nodes) ASSERT_EQ(graph.node_commit_timestamp(n.id), 7u);
    {
        std::shared_lock out(graph->out_adjacency.mutex), in(graph->in_adjacency.mutex);
        for (const Edge& e : set.written_edges) {
            ASSERT_EQ(graph->out_adjacency.value.at(e.source), std::vector<Uuid>{e.id});
            ASSERT_EQ(graph->in_adjacency.value.at(e.target), std::vector<Uuid>{e.id});
        }
    }
    // The order in which entries reach the registry is not part of what is checked, so both logs
    // are sorted first.
    std::sort(indexes->log.begin(), indexes->log.end());
    std::sort(expected_log.begin(), expected_log.end());
    EXPECT_EQ(indexes->log, expected_log);
}

}  // namespace
}  // namespace vetchdb
