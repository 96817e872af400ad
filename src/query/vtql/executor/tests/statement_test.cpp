// Statement dispatch and ADD: the fixtures' counters and stored records (also after reopening),
// the pattern forms of ADD, the refusals that write nothing, a commit fault that stores nothing,
// SKETCH and COMMIT, and parse failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "query/vtql/executor/tests/fixtures.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::error_of;
using testing::kF1;
using testing::kF2;
using testing::memory_graph;
using testing::query;
using testing::run;

// Reads the record straight from storage, so the checks do not depend on the query path. The
// checks are EXPECT and not ASSERT because a fatal assertion needs a function returning void; a
// missing node is reported and replaced by a default one.
Node stored_node(const Graph& graph, const std::string& id_text) {
    auto id = Uuid::parse(id_text);
    EXPECT_TRUE(id.has_value()) << id_text;
    auto node = graph->storage->get_node(*id);
    EXPECT_TRUE(node.has_value()) << id_text;
    return node ? *node : Node{};
}

// Lists the edges that have this node as their source. An edge pointing at the node shows up under
// the other end, which is how the tests below tell the stored direction.
std::vector<Edge> out_edges(const Graph& graph, const std::string& id_text) {
    auto edges = graph.get_outgoing_edges(*Uuid::parse(id_text));
    EXPECT_TRUE(edges.has_value());
    return edges ? *edges : std::vector<Edge>{};
}

// Counts nodes of every label. A failed read gives 0 but also fails the test, so it cannot pass
// for an empty graph.
std::size_t node_count(const Graph& graph) {
    auto nodes = graph->storage->get_all_nodes();
    EXPECT_TRUE(nodes.has_value());
    return nodes ? nodes->size() : 0;
}

// Checks F1's summary and what storage holds for it.
void expect_f1_stored(const Graph& graph, const std::vector<std::string>& ids) {
    // A fatal failure here leaves just this helper, not the calling test; it protects the indexing
    // of ids below.
    ASSERT_EQ(ids.size(), 3u);
    const char* names[] = {"Ann", "Bob", "Cid"};
    // The ids follow the order in which the nodes are written in the statement, so index i pairs
    // with the same index in names.
    for (std::size_t i = 0; i < 3; ++i) {
        const Node node = stored_node(graph, ids[i]);
        EXPECT_EQ(node.id.to_string(), ids[i]);
        EXPECT_EQ(node.label, "Person");
        EXPECT_EQ(node.kind, NodeKind::Individual);
        EXPECT_EQ(node.properties.at("name"), PropertyValue::string(names[i]));
    }
    EXPECT_EQ(stored_node(graph, ids[2]).properties.at("age"), PropertyValue::floating(41.5));
    // The edges must form the chain from ids[0] to ids[1] to ids[2], with nothing leaving the last
    // node.
    const auto ann = out_edges(graph, ids[0]);
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_EQ(ann[0].target.to_string(), ids[1]);
    EXPECT_EQ(ann[0].edge_type, "KNOWS");
    EXPECT_EQ(ann[0].properties.at("w"), PropertyValue::integer(2));
    const auto bob = out_edges(graph, ids[1]);
    ASSERT_EQ(bob.size(), 1u);
    EXPECT_EQ(bob[0].target.to_string(), ids[2]);
    EXPECT_TRUE(out_edges(graph, ids[2]).empty());
}

TEST(AddStatement, FixtureF1CountersAndRecordsSurviveReopen) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("vtql_exec_f1_" + std::to_string(::getpid()));
    // Leftovers of an earlier run with the same process id would be opened as an existing store
    // and spoil the test, so they go first.
    std::filesystem::remove_all(dir);
    // Declared outside the blocks, because the ids from the first opening are what the second one
    // is checked against.
    std::vector<std::string> ids;
    {
        auto graph = Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
        ASSERT_TRUE(graph) << graph.error().to_string();
        const VtqlResult result = run(*graph, kF1);
        EXPECT_EQ(result.kind(), VtqlResultKind::Write);
        EXPECT_EQ(result_kind_text(result.kind()), "write");
        const WriteSummary* summary = result.as<WriteSummary>();
        // as<>() yields a null pointer when the result is of another kind, so this must hold
        // before the counters are read.
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->nodes_created, 3u);
        EXPECT_EQ(summary->edges_created, 2u);
        // One sum covers all five counters: it is 0 when none of them has counted anything.
        EXPECT_EQ(summary->nodes_deleted + summary->edges_deleted + summary->nodes_updated + summary->edges_updated +
                      summary->properties_changed,
                  0u);
        ids = summary->created_ids;
        for (const std::string& id : ids) {
            // Parsing and printing again gives the same text only if the id was already in the
            // form that to_string() writes.
            EXPECT_EQ(id, Uuid::parse(id)->to_string());  // lowercase hyphenated
        }
        expect_f1_stored(*graph, ids);
        // The close is checked and the block ended before the directory is opened again, so the
        // second graph has to get its data from what was stored.
        ASSERT_TRUE(graph->close());
    }
    {
        auto reopened = Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        // The statement is not run again; the same checks now pass only on records that outlived
        // the first graph object.
        expect_f1_stored(*reopened, ids);
        ASSERT_TRUE(reopened->close());
    }
    std::filesystem::remove_all(dir);
}

TEST(AddStatement, PatternForms) {
    const Graph graph = memory_graph();
    struct Case {
        const char* text;
        std::uint64_t nodes;
        std::uint64_t edges;
    };
    // Self-loop; default label and type; back-reference (its later label and properties ignored).
    const Case cases[] = {
        {"add (a:Loop)-[:KNOWS]->(a)", 1, 1},
        {"add (x)", 1, 0},
        {"add (x:Untyped)-[]->(y:Untyped)", 2, 1},
        {"add (a:P)-[:R]->(a:Q {k: 1})", 1, 1},
    };
    // The four statements go into one graph, and the queries after the loop find their nodes again
    // by the labels Loop, Node, Untyped and P.
    for (const Case& c : cases) {
        const VtqlResult result = run(graph, c.text);
        const WriteSummary* summary = result.as<WriteSummary>();
        ASSERT_NE(summary, nullptr) << c.text;
        EXPECT_EQ(summary->nodes_created, c.nodes) << c.text;
        EXPECT_EQ(summary->edges_created, c.edges) << c.text;
        // created_ids lists nodes and leaves edges out: the self-loop creates one of each but
        // returns one id.
        EXPECT_EQ(summary->created_ids.size(), c.nodes) << c.text;
    }
    const QueryResult loops = query(graph, "find n from (n:Loop)");
    ASSERT_EQ(loops.rows.size(), 1u);
    const std::string loop = loops.rows[0].at("n").as_string();
    const auto loop_edges = out_edges(graph, loop);
    ASSERT_EQ(loop_edges.size(), 1u);
    EXPECT_EQ(loop_edges[0].target.to_string(), loop);

    const QueryResult plain = query(graph, "find n.label from (n:Node)");
    EXPECT_EQ(plain.rows.size(), 1u);
    // The condition compares an id with itself, so it is there to exercise WHERE on n.id and not
    // to narrow the result.
    const QueryResult untyped = query(graph, "find n from (n:Untyped) where n.id = n.id");
    std::size_t related = 0;
    for (const Row& row : untyped.rows) {
        // The query sets no order, so it is unknown which row is the edge's source. Adding the
        // matches over both nodes avoids the question: one contributes 1, the other 0.
        for (const Edge& e : out_edges(graph, row.at("n").as_string())) related += e.edge_type == "RELATED_TO";
    }
    EXPECT_EQ(related, 1u);

    const QueryResult p = query(graph, "find n, n.k from (n:P)");
    ASSERT_EQ(p.rows.size(), 1u);
    // A property the node lacks leaves no key in the row at all, which proves that {k: 1} on the
    // second mention of a was dropped.
    EXPECT_FALSE(p.rows[0].contains("n.k"));
    EXPECT_TRUE(query(graph, "find n from (n:Q)").rows.empty());
    const auto p_edges = out_edges(graph, p.rows[0].at("n").as_string());
    ASSERT_EQ(p_edges.size(), 1u);
    EXPECT_EQ(p_edges[0].target, p_edges[0].source);
    EXPECT_EQ(p_edges[0].edge_type, "R");
}

TEST(AddStatement, IncomingArrowStoresTheEdgeBackwards) {
    const Graph graph = memory_graph();
    const VtqlResult result = run(graph, "add (a:Person {name:'A'})<-[:KNOWS]-(b:Person {name:'B'})");
    const auto& ids = result.as<WriteSummary>()->created_ids;
    // The ids keep the written order, a before b, although the edge runs from b to a.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(out_edges(graph, ids[0]).empty());
    const auto from_b = out_edges(graph, ids[1]);
    ASSERT_EQ(from_b.size(), 1u);
    EXPECT_EQ(from_b[0].target.to_string(), ids[0]);
}

TEST(AddStatement, UndirectedAndQuantifiedRelationshipsAreRefusedBeforeAnyWrite) {
    const Graph graph = memory_graph();
    EXPECT_EQ(error_of(graph, "add (a:X)<->(b:X)"),
              "Query execution error: ADD cannot create an undirected relationship (<->); write its direction with -> "
              "or <-");
    EXPECT_EQ(error_of(graph, "add (a:X)-[:R]->{1,3}(b:X)"),
              "Query execution error: ADD cannot create a quantified relationship; write each hop");
    // Both statements name new nodes as well; a count of 0 shows the refusal came before those
    // were written, not just before the edge.
    EXPECT_EQ(node_count(graph), 0u);
}

// Fails every transactional commit at the storage step; direct writes pass through.
class FailingCommits final : public StorageWriter {
public:
    // Shares ownership of the real writer, so that writer lives at least as long as this wrapper
    // forwards to it.
    explicit FailingCommits(std::shared_ptr<StorageWriter> inner) : inner_(std::move(inner)) {}
    // The write set is dropped without reaching the inner writer, so nothing of the transaction
    // can get into storage by this route.
    DbResult<void> apply_write_set(const Graph&, const WriteSet&, std::uint64_t) override {
        return base::fail(DbError::other("commit failed on purpose"));
    }
    DbResult<void> apply_op(const Graph& graph, plan::Op op) override { return inner_->apply_op(graph, std::move(op)); }
    DbResult<void> persist_clocks(const Graph& graph) override { return inner_->persist_clocks(graph); }

private:
    std::shared_ptr<StorageWriter> inner_;
};

TEST(AddStatement, CommitFaultStoresNothing) {
    const Graph graph = memory_graph();
    // The applier is idle between items, and reads the writer only while it works on one.
    std::shared_ptr<StorageWriter> original = graph->storage_writer;
    // The test keeps its own pointer to the original writer, since this assignment releases the
    // graph's.
    graph->storage_writer = std::make_shared<FailingCommits>(original);
    EXPECT_EQ(error_of(graph, kF1), "commit failed on purpose");
    // The real writer has to be back before the last step, whose ADD would otherwise fail in the
    // same way.
    graph->storage_writer = original;
    EXPECT_EQ(node_count(graph), 0u);
    // Looks through the query path as well as storage, so nodes left visible by the failed commit
    // would show in either.
    EXPECT_TRUE(query(graph, "find n from (n:Person)").rows.empty());
    // The graph still takes writes.
    EXPECT_EQ(run(graph, kF2).as<WriteSummary>()->nodes_created, 1u);
}

TEST(StatementDispatch, SketchAndCommitAnswerWithTheirMessagesAndChangeNothing) {
    const Graph graph = memory_graph();
    // One stored node gives the final count something to hold against: 1 means Zed was not added
    // and nothing was removed.
    run(graph, kF2);
    const VtqlResult sketch = run(graph, "sketch s = add (x:Person {name:'Zed'})");
    EXPECT_EQ(result_kind_text(sketch.kind()), "message");
    EXPECT_EQ(sketch.as<MessageText>()->text,
              "SKETCH: not yet available via execute_statement. Use SketchManager directly.");
    const VtqlResult commit = run(graph, "commit s");
    EXPECT_EQ(commit.as<MessageText>()->text,
              "COMMIT: not yet available via execute_statement. Use SketchManager directly.");
    EXPECT_EQ(node_count(graph), 1u);
}

TEST(StatementDispatch, ParseFailuresCarryTheParsePrefix) {
    const Graph graph = memory_graph();
    // Three ways to fail: no text at all, a FIND without its FROM, and an EXPLAIN in front of a
    // DELETE. Just the common prefix is compared, as the rest of the message varies with the text.
    for (std::string_view text : {"", "FIND n", "explain delete (n)"}) {
        EXPECT_TRUE(error_of(graph, text).starts_with("Query parse error: Parse error: ")) << text;
    }
}

TEST(StatementDispatch, MalformedTextIsRefusedShowingWhatWasWritten) {
    const Graph graph = memory_graph();
    // The data holds a single R edge, so the two-hop path below matches nothing. The refusals of
    // INIT, GATHER and RETURN therefore cannot depend on a matched row.
    run(graph, "add (a:P {name:'a'})-[:R]->(b:P {name:'b'})");
    const std::string path = "FIND b.name FROM (a:P)-[:R]->(b)-[:R]->(c) ";
    // The quantifiers fail for a fraction, a minimum above the maximum and a negative bound, and
    // are repeated as written. The last case is well formed, so it fails as an execution error and
    // not as a parse error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {path + "INIT 't = 1 junk'", "Query parse error: VM assignment parse error: "},
        {path + "INIT 't = 0' GATHER 't = t + 1 junk'", "Query parse error: VM assignment parse error: "},
        {path + "RETURN '1 + 1 junk'", "Query parse error: VM expression parse error: "},
        {"FIND b.name FROM (a:P)-[:R]->{1.5}(b)", "Query parse error: Invalid quantifier {1.5}"},
        {"FIND b.name FROM (a:P)-[:R]->{3,1}(b)", "Query parse error: Invalid quantifier {3,1}"},
        {"FIND b.name FROM (a:P)-[:R]->{-1,3}(b)", "Query parse error: Invalid quantifier {-1,3}"},
        {"FIND b.name FROM (a:P)-[:R]<-(b)", "Query parse error: Invalid relationship arrow -[:R]<-"},
        {"FIND n.name FROM (n:P) ORDER BY count(n)",
         "Query execution error: ORDER BY item count(n) matches no projected column"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string error = error_of(graph, text);
        EXPECT_TRUE(error.starts_with(expected)) << text << "\n" << error;
    }
    for (const char* text : {"INIT 't = 1 junk'", "RETURN '1 + 1 junk'"}) {
        // The message must contain the surplus word itself, so that the writer sees which part was
        // not understood.
        EXPECT_NE(error_of(graph, path + text).find("junk"), std::string::npos) << text;
    }
    // The arrows the refusal leaves alone keep their meaning.
    EXPECT_EQ(query(graph, "FIND b.name FROM (a:P {name:'a'})-[:R]-(b)").rows.size(), 1u);
    EXPECT_EQ(query(graph, "FIND b.name FROM (a:P {name:'a'})--(b)").rows.size(), 1u);
    // Here the variable a is bound to the stored node named b. Following its incoming edge
    // backwards leads to the one node named a.
    EXPECT_EQ(query(graph, "FIND b.name FROM (a:P {name:'b'})<-[:R]-(b)").rows.size(), 1u);
}

TEST(StatementDispatch, QueryResultKindAndWriteKindTexts) {
    const Graph graph = memory_graph();
    const VtqlResult found = run(graph, "find n.name from (n:Person)");
    EXPECT_EQ(result_kind_text(found.kind()), "query");
    // The column names come from the projection, so they are present even when the graph is empty
    // and there are no rows.
    EXPECT_EQ(found.as<QueryResult>()->columns, std::vector<std::string>{"n.name"});
    EXPECT_TRUE(found.as<QueryResult>()->rows.empty());
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
