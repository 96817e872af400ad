// The pull operators: scan batch reads counted through the scan seam (full, exact, partial and
// stopped scans; a failed read retried), the filters, projections, the traversal in each
// direction and the pattern rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "storage/keys.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::memory_graph;
using testing::run;

// Each call draws a fresh random id, so two nodes made with the same label and properties are
// still distinct records. A test that has to find a node again keeps the returned value.
Node make_node(std::string label, PropertyMap properties = {}) {
    Node node;
    node.id = Uuid::new_v4();
    node.label = std::move(label);
    node.properties = std::move(properties);
    return node;
}

// ASSERT_TRUE returns from the function it stands in, so this helper has to return void. A failed
// insert ends the helper and marks the test failed, but the calling test runs on. The nodes carry
// i from 0 to count - 1.
void insert_nodes(const Graph& graph, std::size_t count, const std::string& label) {
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < count; ++i) {
        nodes.push_back(make_node(label, {{"i", PropertyValue::integer(static_cast<std::int64_t>(i))}}));
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
}

// Counts the storage reads of the scans a context opens; fails the reads listed in `fail_calls`
// (1-based) once each.
struct CountingReads {
    // Counts each read that is asked for, failed ones included, so a failed read and its retry
    // make two calls.
    int calls = 0;
    // The numbers are those of `calls`. A retry gets the next number, so {2} fails the second read
    // and lets its retry, call 3, through.
    std::vector<int> fail_calls;
    // The lambda keeps a pointer to this struct, so the struct must stay in place for as long as
    // the context may still read.
    void install(ExecutorContext& context) {
        // Fetched before the assignment below, so the wrapper forwards to the reader that was
        // there before and not to itself.
        ScanBatchFn storage_read = context.scan_batch_reader();
        context.scan_batches = [this, storage_read](const auto& label, const auto& cursor, std::size_t limit)
            -> DbResult<std::pair<std::vector<Node>, std::optional<std::string>>> {
            ++calls;
            // std::erase returns how many entries it removed, so the lookup and the removal are
            // one step. On a listed call the storage is not read at all.
            if (std::erase(fail_calls, calls) > 0) return base::fail(DbError::other("scan read failed on purpose"));
            return storage_read(label, cursor, limit);
        };
    }
};

// A stream over a fixed list of nodes.
class ListStream final : public RecordStream<Node> {
public:
    // The stream owns its list, so several streams can be built from one vector and each starts
    // again at the first node.
    explicit ListStream(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    // A pull has three outcomes: an error, an empty optional for the end, or a node. This stream
    // has no error of its own, and once at the end it gives the empty optional on each further
    // call.
    Pull<Node> next() override {
        if (next_ == nodes_.size()) return std::optional<Node>();
        // Hands out a copy and steps on, so the list itself stays unchanged.
        return std::optional<Node>(nodes_[next_++]);
    }

private:
    std::vector<Node> nodes_;
    std::size_t next_ = 0;
};

// Compares the number of storage reads with the number of nodes pulled. A scan that read ahead, or
// that read once more after its end, would show up as a higher count.
TEST(NodeScan, ReadsBatchesOnlyOnDemand) {
    struct Case {
        std::size_t stored;
        std::size_t pulled;  // SIZE_MAX: to the end
        int reads;
    };
    // The counts fit batches of 512. 1024 nodes take two full batches and an empty third read,
    // since a full batch does not tell that it was the last. 1300 nodes take 512, 512 and 276, and
    // the short batch ends the scan. Six pulls are served from the first batch, and an empty label
    // still costs one read.
    const Case cases[] = {{1024, SIZE_MAX, 3}, {512, SIZE_MAX, 2}, {1300, SIZE_MAX, 3}, {1300, 6, 1}, {0, SIZE_MAX, 1}};
    for (const Case& c : cases) {
        const Graph graph = memory_graph();
        insert_nodes(graph, c.stored, "Item");
        // Nodes of a second label share the graph, so the label check and the count below fail if
        // the scan lets them through.
        insert_nodes(graph, 3, "Other");
        ExecutorContext context(graph);
        CountingReads reads;
        reads.install(context);
        NodeStream scan = node_scan_stream(context, std::string("Item"));
        std::size_t seen = 0;
        // With SIZE_MAX this condition stays true, so the loop is left by the empty pull below.
        // With 6 it stops while the scan still has nodes to give.
        while (seen < c.pulled) {
            auto node = scan->next();
            ASSERT_TRUE(node);
            if (!*node) break;
            EXPECT_EQ((*node)->label, "Item");
            ++seen;
        }
        EXPECT_EQ(seen, std::min(c.stored, c.pulled)) << c.stored;
        EXPECT_EQ(reads.calls, c.reads) << c.stored << " nodes, " << c.pulled << " pulled";
        if (c.pulled == SIZE_MAX) {
            auto again = scan->next();  // the end stays the end without another read
            ASSERT_TRUE(again);
            EXPECT_FALSE(*again);
            EXPECT_EQ(reads.calls, c.reads);
        }
    }
}

// 600 nodes take a full batch of 512 and a short one of 88. The read of the second batch fails
// once, in the middle of the scan, where a lost cursor would skip or repeat nodes.
TEST(NodeScan, FailedReadYieldsTheErrorAndTheNextCallRetriesIt) {
    const Graph graph = memory_graph();
    insert_nodes(graph, 600, "Item");
    ExecutorContext context(graph);
    CountingReads reads;
    reads.fail_calls = {2};
    reads.install(context);
    // No label is given, so the scan covers all nodes of the graph.
    NodeStream scan = node_scan_stream(context, std::nullopt);
    std::vector<Uuid> ids;
    int errors = 0;
    for (;;) {
        auto node = scan->next();
        if (!node) {
            EXPECT_EQ(node.error().to_string(), "scan read failed on purpose");
            ++errors;
            // Pulls the same stream again after the error. The loop ends on the empty pull alone,
            // so a stream that kept repeating its error would hang here.
            continue;
        }
        if (!*node) break;
        ids.push_back((*node)->id);
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(ids.size(), 600u);  // nothing lost or repeated across the retry
    // Sorting brings equal ids next to each other for adjacent_find. 600 ids without a duplicate
    // mean that each stored node came exactly once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // The full batch, the failed read and its retry, which returns the last 88 nodes.
    EXPECT_EQ(reads.calls, 3);
}

// The edge-first traversal reads its sources whole before the first match: a failed source read
// yields the error, and the next call goes on with the sources already kept (each edge of the
// chain of 600 nodes matched once, the edge properties and the edge test applied).
TEST(EdgeScanStream, AFailedSourceReadIsRetriedWithoutLosingSources) {
    const Graph graph = memory_graph();
    std::vector<Node> nodes;
    for (int i = 0; i < 600; ++i) nodes.push_back(make_node("Item", {{"i", PropertyValue::integer(i)}}));
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    std::vector<Edge> edges;
    // Written as i + 1 < size so that the last node gets no edge: 600 nodes give 599 edges, with w
    // running 0, 1, 2, 3, 0 and so on.
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
        edges.push_back(Edge{Uuid::new_v4(), nodes[i].id, nodes[i + 1].id, "NEXT",
                             {{"w", PropertyValue::integer(static_cast<std::int64_t>(i % 4))}}});
    }
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    ExecutorContext context(graph);
    CountingReads reads;
    // The second source read fails when 512 sources are already held. The retry has to add the
    // other 88 to them and not start over.
    reads.fail_calls = {2};
    reads.install(context);
    TraverseStream::Spec spec;
    spec.edge_type = "NEXT";
    spec.edge_selection = PropertySelection::only({"w"});
    // Keeps the edges whose w is greater than Int 0, that is those with w 1, 2 or 3.
    spec.edge_test = TraverseStream::Spec::EdgeTest{"w", parser::BinaryOperator::Gt, PropertyValue::integer(0), false};
    EdgeScanStream matches(node_scan_stream(context, std::string("Item")), graph, std::move(spec));
    std::size_t found = 0;
    int errors = 0;
    for (;;) {
        auto match = matches.next_view();
        if (!match) {
            EXPECT_EQ(match.error().to_string(), "scan read failed on purpose");
            ++errors;
            continue;
        }
        if (!*match) break;
        ++found;
        // Three steps lead to the match: out of the result, out of the optional, and through the
        // pointer that next_view lends. The match is used here, before the next pull.
        const PatternMatch& m = ***match;
        EXPECT_NE(m.edge->properties.at("w"), PropertyValue::integer(0));
        EXPECT_EQ(m.source->id, m.edge->source);
    }
    EXPECT_EQ(errors, 1);
    // w is 0 where i is a multiple of 4. From 0 to 598 there are 150 such i, and 599 - 150 = 449.
    EXPECT_EQ(found, 449u);  // the 599 edges but those of w 0
}

// The same saving as in the pulled scan, seen through a whole statement. Six rows fit in the first
// batch, so a second read would mean that the limit was applied after the scan had run on.
TEST(NodeScan, LimitWithoutOrderStopsTheReads) {
    const Graph graph = memory_graph();
    insert_nodes(graph, 1300, "Item");
    ExecutorContext context(graph);
    CountingReads reads;
    reads.install(context);
    auto result = execute_statement(context, "find n.i from (n:Item) limit 6");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->as<QueryResult>()->rows.size(), 6u);
    EXPECT_EQ(reads.calls, 1);
}

// 1100 nodes need reads of 512, 512 and 76. The first two succeed, and still the 1024 nodes they
// gave must not come back as a partial result.
TEST(MatchPattern, AThirdFailedBatchGivesTheErrorAndNoMatches) {
    const Graph graph = memory_graph();
    insert_nodes(graph, 1100, "Item");
    ExecutorContext context(graph);
    CountingReads reads;
    reads.fail_calls = {3};
    reads.install(context);
    auto matches = match_pattern(context, std::string("Item"), std::nullopt, std::nullopt);
    ASSERT_FALSE(matches);
    EXPECT_EQ(matches.error().to_string(), "scan read failed on purpose");
}

TEST(NodeFilters, IdsAndRequiredProperties) {
    const Node int_age = make_node("P", {{"age", PropertyValue::integer(30)}});
    const Node float_age = make_node("P", {{"age", PropertyValue::floating(30.0)}});
    const std::vector<Node> both = {int_age, float_age};

    // An empty id list lets nothing through; it does not mean "no filter". Each filter gets its
    // own stream over `both`, since a stream can be read once.
    IdFilter none(std::make_unique<ListStream>(both), {});
    auto ended = collect(none);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->empty());

    IdFilter one(std::make_unique<ListStream>(both), {float_age.id});
    auto kept = collect(one);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].id, float_age.id);

    // The filter compares values with their type, so the two nodes, which differ in nothing but
    // Int and Float, are told apart.
    NodePropertyFilter age30(std::make_unique<ListStream>(both), {{"age", PropertyValue::integer(30)}});
    auto ints = collect(age30);
    ASSERT_TRUE(ints);
    ASSERT_EQ(ints->size(), 1u);
    EXPECT_EQ((*ints)[0].id, int_age.id);  // Float 30.0 is not Int 30
}

// The node has a property called id, which collides with the node's own id under the key n.id. In
// both projections the node's own id must win.
TEST(NodeProjections, KeysOfEachColumnForm) {
    const Node node = make_node("P", {{"name", PropertyValue::string("Ann")}, {"id", PropertyValue::integer(7)}});
    // Half of the columns yield no key: a property the node lacks, a column of another variable, a
    // path of two dots and the star form. They are left out of the row, neither set to null nor
    // reported as an error.
    NodeProjection projection(std::make_unique<ListStream>(std::vector<Node>{node}), "n",
                              {"n", "n.id", "n.label", "n.name", "n.missing", "m.name", "n.a.b", "n.*"});
    auto rows = collect(projection);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const Row& row = (*rows)[0];
    std::vector<std::string> keys;
    // The keys alone are compared, and sorted first, so the test does not depend on the order in
    // which the row holds them.
    for (const auto& [key, value] : row) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"n", "n.id", "n.label", "n.name"}));
    EXPECT_EQ(row.at("n"), PropertyValue::string(node.id.to_string()));
    EXPECT_EQ(row.at("n.id"), PropertyValue::string(node.id.to_string()));  // not the property id
    EXPECT_EQ(row.at("n.label"), PropertyValue::string("P"));

    NodeBindingProjection binding(std::make_unique<ListStream>(std::vector<Node>{node}), "n");
    auto bound = collect(binding);
    ASSERT_TRUE(bound);
    // Without a column list the binding takes in the node's properties. The property id = 7 gets
    // no key of its own, which the size of 3 below confirms.
    EXPECT_EQ((*bound)[0].at("n.id"), PropertyValue::string(node.id.to_string()));
    EXPECT_EQ((*bound)[0].at("n.name"), PropertyValue::string("Ann"));
    EXPECT_EQ((*bound)[0].size(), 3u);
}

// x -> y twice (parallel), y -> y (self-loop), z -> x; y has two KNOWS, x one "knows".
struct SmallGraph {
    Graph graph = memory_graph();
    std::string x, y, z;
    SmallGraph() {
        // The second (y) names the node already bound in the pattern, so it makes the self-loop y
        // -> y and no third node. created_ids starts with x and then y.
        const VtqlResult added = run(graph, "add (x:N {name:'x'})-[:KNOWS {w:1}]->(y:N {name:'y'})-[:KNOWS {w:2}]->(y)");
        x = added.as<WriteSummary>()->created_ids.at(0);
        y = added.as<WriteSummary>()->created_ids.at(1);
        run(graph, "add (a:N {name:'a'})");  // keeps the scan honest: a node without edges
        const VtqlResult second = run(graph, "add (z:N {name:'z'})");
        z = second.as<WriteSummary>()->created_ids.at(0);
        // The three edges become visible together at the commit. A second KNOWS from x to y with w
        // 3 is an edge of its own beside the one with w 1.
        auto tx = graph.begin_transaction();
        Edge parallel{Uuid::new_v4(), *Uuid::parse(x), *Uuid::parse(y), "KNOWS", {{"w", PropertyValue::integer(3)}}};
        // Differs from KNOWS in case alone, which shows that edge types are matched exactly.
        Edge lower{Uuid::new_v4(), *Uuid::parse(x), *Uuid::parse(y), "knows", {}};
        Edge back{Uuid::new_v4(), *Uuid::parse(z), *Uuid::parse(x), "LIKES", {}};
        // EXPECT and not ASSERT, because ASSERT returns from its function in a way that a
        // constructor does not allow.
        EXPECT_TRUE(tx->add_edge(parallel));
        EXPECT_TRUE(tx->add_edge(lower));
        EXPECT_TRUE(tx->add_edge(back));
        EXPECT_TRUE(tx->commit());
    }
    // Dereferences both the parsed id and the lookup, so the id must be that of a node still in
    // the graph.
    Node node(const std::string& id) const { return *graph->storage->get_node(*Uuid::parse(id)); }
    std::string name(const Node& n) const { return n.properties.at("name").as_string(); }

    // "source>target" of every match from `start` along the direction with the type.
    std::vector<std::string> traverse(const std::string& start, Direction direction,
                                      std::optional<std::string> type) const {
        TraverseStream::Spec spec;
        spec.direction = direction;
        spec.edge_type = std::move(type);
        // The stream starts from the one node given, so each match found belongs to `start`.
        TraverseStream stream(std::make_unique<ListStream>(std::vector<Node>{node(start)}), graph, spec);
        auto matches = collect(stream);
        EXPECT_TRUE(matches);
        std::vector<std::string> out;
        // The source of a match is the node the traversal came from, not the source stored on the
        // edge. The edge z -> x, followed from x against its direction, gives "x>z".
        for (const PatternMatch& m : *matches) out.push_back(name(*m.source) + ">" + name(*m.target));
        // Sorted so that the expected lists do not depend on the order of the edges in the
        // adjacency lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(TraverseStream, DirectionsParallelEdgesSelfLoopsAndExactTypes) {
    const SmallGraph g;
    using V = std::vector<std::string>;
    EXPECT_EQ(g.traverse(g.x, Direction::Outgoing, "KNOWS"), (V{"x>y", "x>y"}));  // parallel, never merged
    // The two KNOWS edges that also run from x to y must not appear here.
    EXPECT_EQ(g.traverse(g.x, Direction::Outgoing, "knows"), (V{"x>y"}));
    EXPECT_EQ(g.traverse(g.y, Direction::Outgoing, std::nullopt), (V{"y>y"}));    // self-loop
    EXPECT_EQ(g.traverse(g.z, Direction::Incoming, std::nullopt), V{});           // only outgoing edges
    EXPECT_EQ(g.traverse(g.x, Direction::Incoming, std::nullopt), (V{"x>z"}));
    // Both ways: the neighbour is the far end; the self-loop is listed once per adjacency list.
    EXPECT_EQ(g.traverse(g.y, Direction::Bidirectional, "KNOWS"), (V{"y>x", "y>x", "y>y", "y>y"}));
}

TEST(TraverseStream, AnEdgeWhoseTargetIsGoneIsSkippedWithoutError) {
    const Graph graph = memory_graph();
    const VtqlResult added = run(graph, "add (p:N {name:'p'})-[:R]->(q:N {name:'q'})");
    const auto& ids = added.as<WriteSummary>()->created_ids;
    // Takes away the record of q alone. The edge R and the adjacency of p still lead to a node
    // that can no longer be read.
    ASSERT_TRUE(graph->storage->entities().remove(storage::node_key(*Uuid::parse(ids[1]))));
    TraverseStream stream(std::make_unique<ListStream>(std::vector<Node>{*graph->storage->get_node(*Uuid::parse(ids[0]))}),
                          graph, TraverseStream::Spec{});
    auto matches = collect(stream);
    ASSERT_TRUE(matches) << matches.error().to_string();
    EXPECT_TRUE(matches->empty());
}

TEST(TraverseStream, PatternRowsFromSourceEdgeAndTarget) {
    const SmallGraph g;
    TraverseStream::Spec spec;
    spec.edge_type = "KNOWS";
    // x has two KNOWS edges to y, with w 1 and 3. This test on the edge leaves one of them, hence
    // the single row below.
    spec.edge_properties = {{"w", PropertyValue::integer(1)}};
    auto traverse = std::make_unique<TraverseStream>(std::make_unique<ListStream>(std::vector<Node>{g.node(g.x)}),
                                                     g.graph, spec);
    // "a" and "b" name the ends of the match and the last argument names the edge, so r.w is read
    // from the edge and r.type is its type.
    PatternRowStream rows(std::move(traverse), "a", "b", {"a.name", "r.w", "r.type", "b", "*"}, "r");
    auto out = collect(rows);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    const Row& row = (*out)[0];
    EXPECT_EQ(row.at("a.name"), PropertyValue::string("x"));
    EXPECT_EQ(row.at("r.w"), PropertyValue::integer(1));
    EXPECT_EQ(row.at("r.type"), PropertyValue::string("KNOWS"));
    EXPECT_EQ(row.at("b"), PropertyValue::string(g.y));
    EXPECT_EQ(row.at("b.name"), PropertyValue::string("y"));  // "*" holds both nodes' properties
    EXPECT_EQ(row.at("a.id"), PropertyValue::string(g.x));

    // A traversal is used up by reading it, so this row stream gets a new one. Without an edge
    // variable the r columns resolve to nothing, yet the match still gives its row, an empty one.
    PatternRowStream without_edge(std::make_unique<TraverseStream>(
                                      std::make_unique<ListStream>(std::vector<Node>{g.node(g.x)}), g.graph, spec),
                                  "a", "b", {"r.w", "r.type"}, std::nullopt);
    auto bare = collect(without_edge);
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_TRUE((*bare)[0].empty());
}

TEST(TraverseStream, MatchPatternFollowsTheGivenDirection) {
    const SmallGraph g;
    ExecutorContext context(g.graph);
    // The graph has one LIKES edge, z -> x. Scanning all N nodes and following it outgoing finds
    // it from z; the incoming call below finds the same edge from x, with the ends of the match
    // swapped.
    auto out = match_pattern(context, std::string("N"), std::string("LIKES"), std::nullopt, Direction::Outgoing);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].source->id.to_string(), g.z);
    auto in = match_pattern(context, std::string("N"), std::string("LIKES"), std::nullopt, Direction::Incoming);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->size(), 1u);
    EXPECT_EQ((*in)[0].source->id.to_string(), g.x);
    EXPECT_EQ((*in)[0].target->id.to_string(), g.z);
}

// A traversal that reads an edge property of more edges than its point-read budget (4096 here)
// answers the rest from one scan of the edge tree; an edge written after that scan is still
// read by itself. Every match must carry the edge's own value either way.
TEST(TraverseStream, LongTraversalsAnswerEdgePropertiesFromTheEdgeTableAndLaterEdgesByThemselves) {
    const Graph graph = memory_graph();
    // Both hubs go into the traversal, hub first. late_hub has no edges yet; it gets one after
    // hub's matches have been read.
    const Node hub = make_node("Hub", {}), late_hub = make_node("Hub", {});
    std::vector<Node> nodes{hub, late_hub};
    std::vector<Edge> edges;
    // Holds the KNOWS edges only. An empty optional means that the edge has no w, which must stay
    // distinct from a w of 0.
    std::unordered_map<Uuid, std::optional<std::int64_t>, std::hash<Uuid>> weight;  // by edge id
    for (int i = 0; i < 5000; ++i) {
        nodes.push_back(make_node("T", {{"i", PropertyValue::integer(i)}}));
        // Every 50th edge is LIKES, which leaves 4900 KNOWS edges, more than the 4096 of the
        // budget. For example i = 50 is LIKES, i = 11 is KNOWS without w, and i = 12 is KNOWS with
        // w = 12 % 7 = 5.
        Edge edge{Uuid::new_v4(), hub.id, nodes.back().id, i % 50 == 0 ? "LIKES" : "KNOWS", {}};
        if (i % 10 != 1) edge.properties.emplace("w", PropertyValue::integer(i % 7));
        if (edge.edge_type == "KNOWS") {
            weight[edge.id] = i % 10 != 1 ? std::optional<std::int64_t>(i % 7) : std::nullopt;
        }
        edges.push_back(std::move(edge));
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    ASSERT_TRUE(graph.batch_insert_edges(edges));

    TraverseStream::Spec spec;
    spec.edge_type = "KNOWS";
    spec.edge_selection = PropertySelection::only({"w"});
    TraverseStream stream(std::make_unique<ListStream>(std::vector<Node>{hub, late_hub}), graph, spec);
    std::size_t seen = 0;
    // Stops at hub's last match and does not pull the end. One more pull would move on to late_hub
    // while it still has no edge, and the late edge would come too late.
    while (seen < weight.size()) {
        auto match = stream.next();
        ASSERT_TRUE(match) << match.error().to_string();
        ASSERT_TRUE(*match) << "ended after " << seen << " matches";
        const Edge& edge = *(**match).edge;
        // Checked before weight[edge.id] is read below, since operator[] would add an empty entry
        // for an unknown edge and so pass for an edge without w.
        ASSERT_TRUE(weight.contains(edge.id));
        EXPECT_EQ(edge.edge_type, "KNOWS");
        EXPECT_EQ(edge.source, hub.id);
        const auto w = edge.properties.find("w");
        EXPECT_EQ(w == edge.properties.end() ? std::nullopt : std::optional<std::int64_t>(w->second.as_int()),
                  weight[edge.id]);
        ++seen;
    }
    // Written after the table was built: not in it, read by itself.
    auto tx = graph.begin_transaction();
    // 99 cannot come from the other edges, whose w is i % 7 and so at most 6.
    const Edge late{Uuid::new_v4(), late_hub.id, nodes[2].id, "KNOWS", {{"w", PropertyValue::integer(99)}}};
    ASSERT_TRUE(tx->add_edge(late));
    ASSERT_TRUE(tx->commit());
    auto match = stream.next();
    ASSERT_TRUE(match && *match);
    EXPECT_EQ((**match).edge->id, late.id);
    EXPECT_EQ((**match).edge->properties.at("w"), PropertyValue::integer(99));
    auto end = stream.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// A traversal that reads every match reads the edge and node tables before its first match; an
// edge and a target written afterwards are read by themselves, an edge whose target record is
// gone is skipped, and the lent match equals the one next() hands out.
TEST(TraverseStream, WholeTraversalsReadTablesFirstAndStillSeeLaterRecords) {
    const Graph graph = memory_graph();
    const auto named = [](std::string name) { return make_node("P", {{"name", PropertyValue::string(std::move(name))}}); };
    const Node a = named("a"), b = named("b"), gone = named("gone"), late_source = named("late");
    ASSERT_TRUE(graph.batch_insert_nodes(std::vector<Node>{a, b, gone, late_source}));
    const Edge ab{Uuid::new_v4(), a.id, b.id, "K", {{"w", PropertyValue::integer(1)}}};
    const Edge to_gone{Uuid::new_v4(), a.id, gone.id, "K", {{"w", PropertyValue::integer(2)}}};
    // The third edge starts at b, which is not among the sources below, so it gives no match.
    ASSERT_TRUE(graph.batch_insert_edges(std::vector<Edge>{ab, to_gone, Edge{Uuid::new_v4(), b.id, a.id, "K", {}}}));
    // Done after the edges are in, so to_gone stays in the graph and points at a node without a
    // record.
    ASSERT_TRUE(graph->storage->entities().remove(storage::node_key(gone.id)));

    TraverseStream::Spec spec;
    spec.edge_type = "K";
    spec.edge_selection = PropertySelection::only({"w"});
    spec.target_selection = PropertySelection::only({"name"});
    spec.reads_every_match = true;
    TraverseStream stream(std::make_unique<ListStream>(std::vector<Node>{a, late_source}), graph, spec);
    auto first = stream.next_view();
    ASSERT_TRUE(first && *first) << (first ? "ended" : first.error().to_string());
    // Of a's two edges only ab can match, as the target of the other is gone.
    EXPECT_EQ((**first)->edge->id, ab.id);
    EXPECT_EQ((**first)->edge->properties, ab.properties);
    EXPECT_EQ((**first)->target->properties.at("name"), PropertyValue::string("b"));
    EXPECT_EQ((**first)->source->id, a.id);

    // c and its edge are written between two pulls of one stream, after the tables were read for
    // the first match. late_source had no edge until now.
    const Node c = named("c");
    const Edge late{Uuid::new_v4(), late_source.id, c.id, "K", {{"w", PropertyValue::integer(5)}}};
    auto tx = graph.begin_transaction();
    ASSERT_TRUE(tx->add_node(c));
    ASSERT_TRUE(tx->add_edge(late));
    ASSERT_TRUE(tx->commit());
    // This pull has to pass over to_gone without an error before it reaches the late edge. next()
    // hands out the match itself, so there is one dereference fewer than with next_view().
    auto second = stream.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->edge->id, late.id);
    EXPECT_EQ((*second)->edge->properties, late.properties);
    EXPECT_EQ((*second)->target->properties.at("name"), PropertyValue::string("c"));
    EXPECT_EQ((*second)->source->id, late_source.id);
    auto end = stream.next_view();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// A traversal of many neighbours that does not read every match reads the node table once its
// point reads pass the budget (1024 here); the table keeps the target's label and property map
// test per node. The matches must be those of the tests applied to every neighbour: a target of
// another label, with a Float 1.0 for the Int 1, without the property or whose record is gone
// gives none, and a target written after the table was read is still read by itself.
TEST(TraverseStream, LongTraversalsTestNeighboursFromTheNodeTableAndLaterNodesByThemselves) {
    const Graph graph = memory_graph();
    const PropertyValue forms[] = {PropertyValue::integer(1), PropertyValue::floating(1.0), PropertyValue::integer(2)};
    std::vector<Node> sources, targets;
    for (int i = 0; i < 3000; ++i) {
        sources.push_back(make_node("S", {}));
        PropertyMap map;
        // By i % 4 a target gets Int 1, Float 1.0, Int 2 or, for 3, no c at all.
        if (i % 4 != 3) map.emplace("c", forms[i % 4]);
        targets.push_back(make_node(i % 5 == 2 ? "U" : "T", std::move(map)));
    }
    const Node late_source = make_node("S", {});
    std::vector<Node> all = sources;
    all.insert(all.end(), targets.begin(), targets.end());
    all.push_back(late_source);
    ASSERT_TRUE(graph.batch_insert_nodes(all));
    std::vector<Edge> edges;
    std::unordered_map<Uuid, std::size_t, std::hash<Uuid>> wanted;  // edge id -> matches (0 or 1)
    for (int i = 0; i < 3000; ++i) {
        // 7 and 11 share no factor with 3000, so each of the two formulas reaches every target
        // once. Each target thus has two incoming edges, and its tests are answered twice.
        for (const int t : {(i * 7) % 3000, (i * 11 + 5) % 3000}) {
            edges.push_back(Edge{Uuid::new_v4(), sources[i].id, targets[t].id, "K", {}});
            // The expectation comes from the index alone: c is Int 1, the label is T, and the
            // record is not the removed one. Source 0 leads to target 0, which matches, and to
            // target 5, which has Float 1.0 and does not. Target 112 has Int 1 but the label U.
            wanted[edges.back().id] = t % 4 == 0 && t % 5 != 2 && t != 8 ? 1 : 0;
        }
    }
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    // Target 8 has the right label and value, so the missing record is the sole reason why its two
    // edges give no match.
    ASSERT_TRUE(graph->storage->entities().remove(storage::node_key(targets[8].id)));

    TraverseStream::Spec spec;
    spec.edge_type = "K";
    spec.edge_selection.reset();
    spec.target_label = "T";
    spec.target_properties = {{"c", PropertyValue::integer(1)}};
    std::vector<Node> input = sources;
    input.push_back(late_source);
    TraverseStream stream(std::make_unique<ListStream>(std::move(input)), graph, spec);
    std::size_t seen = 0;
    bool late_written = false;
    const Node late_target = make_node("T", {{"c", PropertyValue::integer(1)}});
    const Edge late{Uuid::new_v4(), late_source.id, late_target.id, "K", {}};
    for (;;) {
        // About one neighbour in five matches, so 601 matches take some 3000 neighbours, well past
        // the budget of 1024. late_source is last in the input and has not been reached yet.
        if (!late_written && seen > 600) {
            auto tx = graph.begin_transaction();
            ASSERT_TRUE(tx->add_node(late_target));
            ASSERT_TRUE(tx->add_edge(late));
            ASSERT_TRUE(tx->commit());
            // Entered as expected, so the final check fails if the late edge gives no match.
            wanted[late.id] = 1;
            late_written = true;
        }
        auto match = stream.next();
        ASSERT_TRUE(match) << match.error().to_string();
        if (!*match) break;
        const auto it = wanted.find((**match).edge->id);
        ASSERT_NE(it, wanted.end());
        ASSERT_EQ(it->second, 1u) << "a match whose target fails the tests";
        // Moves the edge from expected (1) to seen (2). A second match of the same edge would then
        // fail the check above, just as an unwanted one (0) does.
        it->second = 2;
        EXPECT_EQ((**match).target->id, (**match).edge->target);
        ++seen;
    }
    // Without this, a stream that ended early would skip the write, and the late edge would go
    // untested.
    ASSERT_TRUE(late_written);
    // An entry still at 1 is an edge that should have matched and did not.
    for (const auto& [id, state] : wanted) EXPECT_NE(state, 1u) << "missing the match of edge " << id.to_string();
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
