// The function table over lists of nodes: aggregates, algorithm means, shortestPath,
// embedding_similarity and knn_nodes, with their argument refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "query/vtql/executor/functions.hpp"
#include "query/vtql/executor/tests/algorithm_fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using namespace testing;

// The first projection of a FIND text.
parser::ProjectionExpression projection(std::string_view find) {
    // The text goes through the real parser inside a whole query, so tests evaluate the same
    // expression tree a user's FIND would give. The query binds only n, the name the evaluator is
    // later told to use.
    const parser::Query query = parse_query(fmt::format("FIND {} FROM (n)", find));
    const auto* expr = std::get_if<parser::ProjectionExpression>(&query.find.projections.at(0));
    // EXPECT_NE records a failure but does not stop the test, so the null case still has to return
    // something; a bare wildcard stands in for the missing expression.
    EXPECT_NE(expr, nullptr) << find;
    return expr ? *expr : parser::ProjectionExpression{parser::Expression::wildcard(), std::nullopt};
}

// Bundles what eval_function_call needs, so a test fixes the inputs once and then evaluates many
// texts. Tests fill it as an aggregate, so the field order matters: graph, nodes, cache, indexes.
// The graph is held by reference and must outlive this object; the other three are held by value.
// An empty cache or index map means that nothing was precomputed.
struct Evaluation {
    const Graph& graph;
    std::vector<Node> nodes;
    AlgorithmCache cache;
    ModelIndexMap indexes;

    // Passes "n" as the variable that stands for the node list, which is why a text about m is
    // refused as unknown. In the returned pair, first is the column name and second the value.
    DbResult<std::pair<std::string, PropertyValue>> operator()(std::string_view find) const {
        return eval_function_call(nodes, "n", graph, projection(find), cache, indexes);
    }
    // For calls that must succeed. A failure is recorded with the error text, and null is returned
    // so that the caller's comparison fails too instead of reading an absent result.
    PropertyValue value(std::string_view find) const {
        auto result = (*this)(find);
        EXPECT_TRUE(result.has_value()) << find << ": " << (result ? "" : result.error().to_string());
        return result ? result->second : PropertyValue::null();
    }
    // The counterpart of value() for calls that must be refused. An unexpected success yields an
    // empty string, which then also fails the comparison with the expected message.
    std::string error(std::string_view find) const {
        auto result = (*this)(find);
        EXPECT_FALSE(result.has_value()) << find;
        return result ? std::string() : result.error().to_string();
    }
};

// The node gets a fresh random id and is not written to any graph, so tests built on it depend
// only on the list they pass in.
Node node_with(PropertyMap properties) { return Node{Uuid::new_v4(), "L", std::move(properties), NodeKind::Individual}; }

TEST(FunctionTable, AggregatesOverThePeople) {
    const Graph graph = people_graph();
    const Evaluation eval{graph, stored_nodes(graph, "Person"), {}, {}};
    EXPECT_EQ(eval.value("count(n)"), PropertyValue::integer(4));
    // The four ages add up to 126.5, and 126.5 / 4 gives the 31.625 expected of avg. Sum and avg
    // come back as floats, while min keeps the integer type of the value it picked.
    EXPECT_EQ(eval.value("sum(n.age)"), PropertyValue::floating(126.5));
    EXPECT_EQ(eval.value("avg(n.age)"), PropertyValue::floating(31.625));
    EXPECT_EQ(eval.value("min(n.age)"), PropertyValue::integer(25));
    EXPECT_EQ(eval.value("max(n.age)"), PropertyValue::floating(41.5));
    // An alias names the column; without one the name is the bare function name, with no argument
    // in it.
    EXPECT_EQ(eval("count(n) AS total")->first, "total");
    EXPECT_EQ(eval("sum(n.age)")->first, "sum");
}

TEST(FunctionTable, AggregateEdgeCases) {
    const Graph graph = memory_graph();
    using P = PropertyValue;
    // Integers and floats are compared by numeric value: over 3, 3.5, 4 the maximum must move from
    // integer to float and back, and the winner keeps its own type.
    const Evaluation mixed{graph,
                           {node_with({{"score", P::integer(3)}}), node_with({{"score", P::floating(3.5)}}),
                            node_with({{"score", P::integer(4)}})},
                           {},
                           {}};
    EXPECT_EQ(mixed.value("max(n.score)"), P::integer(4));
    EXPECT_EQ(mixed.value("min(n.score)"), P::integer(3));
    // The integer 9 after the string "a" does not replace it: the first value stands when the next
    // one is of another, non-numeric kind.
    const Evaluation string_first{graph, {node_with({{"s", P::string("a")}}), node_with({{"s", P::integer(9)}})}, {}, {}};
    EXPECT_EQ(string_first.value("max(n.s)"), P::string("a"));
    const Evaluation partial{graph, {node_with({{"x", P::integer(2)}}), node_with({{"x", P::integer(4)}}), node_with({})},
                             {}, {}};
    // The node without x still counts in the divisor: (2 + 4) / 3 = 2.0, not 6 / 2 = 3.0.
    EXPECT_EQ(partial.value("avg(n.x)"), P::floating(2.0));
    const Evaluation none{graph, {}, {}, {}};
    EXPECT_EQ(none.value("count(n)"), P::integer(0));
    EXPECT_EQ(none.value("sum(n.x)"), P::floating(0.0));
    // With no nodes the mean is NaN, which is unequal even to itself, so an equality check could
    // not pass here.
    EXPECT_TRUE(std::isnan(none.value("avg(n.x)").as_float()));
    // Unlike count and sum, max and min have no neutral result for an empty list, so they report
    // an error.
    EXPECT_EQ(none.error("max(n.x)"), "Query execution error: No values found for max()");
    EXPECT_EQ(none.error("min(n.x)"), "Query execution error: No values found for min()");
}

TEST(FunctionTable, Refusals) {
    const Graph graph = memory_graph();
    const Evaluation eval{graph, {node_with({})}, {}, {}};
    // Pairs of FIND text and message without the common prefix. Some rows also pin the order of
    // checks: with 'nope' and 'b' both invalid, the source is reported first, and k = 0 is refused
    // before the absent index for 'm' is noticed. Function names are case-sensitive, so PageRank
    // is unknown while pagerank gets as far as the cache check.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"sum()", "sum() requires an argument"},
        {"max(1)", "Aggregation argument must be a property"},
        {"avg(m.x)", "Unknown variable: m"},
        {"PageRank(n)", "Unknown aggregation function: PageRank"},
        {"n.age + 1", "Not an aggregation expression"},
        {"pagerank(n)", "pagerank algorithm not precomputed"},
        {"betweenness(n)", "betweenness algorithm not precomputed"},
        {"clustering(n)", "clustering algorithm not precomputed"},
        {"degree(n)", "degree algorithm not precomputed"},
        {"community_fast(n)", "community algorithm not precomputed"},
        {"leiden(n)", "leiden algorithm not precomputed — asegúrate de tener feature `algorithms`"},
        {"shortestPath('a')", "shortestPath() requires exactly two arguments (source_id, target_id)"},
        {"shortestPath(n.id, 'b')", "shortestPath() arguments must be string literals (node UUIDs)"},
        {"shortestPath('nope', 'b')", "Invalid node UUID for source: nope"},
        {"shortestPath('00000000-0000-0000-0000-000000000001', 'x')", "Invalid node UUID for target: x"},
        {"embedding_similarity(n, 'a')", "embedding_similarity(n, \"ref-uuid\", \"model\") requires 3 arguments"},
        {"embedding_similarity(n, 1, 'm')", "embedding_similarity: second argument must be a UUID string"},
        {"embedding_similarity(n, 'a', 2)", "embedding_similarity: third argument must be a model name string"},
        {"embedding_similarity(n, 'a', 'm')", "embedding_similarity: invalid UUID 'a'"},
        {"knn_nodes(n, 3)", "knn_nodes(n, k, \"model\") requires 3 arguments"},
        {"knn_nodes(n, '3', 'm')", "knn_nodes: second argument must be an integer k"},
        {"knn_nodes(n, 3, 4)", "knn_nodes: third argument must be a model name string"},
        {"knn_nodes(n, 0, 'm')", "knn_nodes: k must be at least 1, got 0"},
        {"knn_nodes(n, -5, 'm')", "knn_nodes: k must be at least 1, got -5"},
    };
    for (const auto& [find, message] : cases) {
        // Compares the whole message, so any change of wording in the evaluator must be repeated
        // in the table.
        EXPECT_EQ(eval.error(find), fmt::format("Query execution error: {}", message)) << find;
    }
}

TEST(FunctionTable, AlgorithmMeans) {
    const Graph graph = memory_graph();
    const Node a = node_with({});
    const Node b = node_with({});
    const Node outside = node_with({});
    // The scores are filled in by hand and keyed by node id, so no algorithm runs and the graph
    // can stay empty.
    AlgorithmCache cache;
    cache.pagerank = std::make_shared<const ScoreValues>(ScoreValues{{a.id, 0.2}, {b.id, 0.4}});
    cache.community = std::make_shared<const CommunityValues>(CommunityValues{{a.id, 3}});
    cache.leiden = std::make_shared<const CommunityValues>(CommunityValues{{a.id, 1}, {b.id, 2}});
    const Evaluation two{graph, {a, b}, cache, {}};
    // (0.2 + 0.4) / 2 is not exact in binary floating point, hence the tolerance.
    EXPECT_NEAR(two.value("pagerank(n)").as_float(), 0.3, 1e-12);
    // Community ids are averaged like plain numbers: (1 + 2) / 2 = 1.5.
    EXPECT_EQ(two.value("leiden(n)"), PropertyValue::floating(1.5));
    const Evaluation one{graph, {a}, cache, {}};
    EXPECT_EQ(one.value("community(n)"), PropertyValue::floating(3.0));
    // Both spellings read the same cached community values.
    EXPECT_EQ(one.value("community_fast(n)"), PropertyValue::floating(3.0));
    const Evaluation none{graph, {}, cache, {}};
    // An empty list gives 0.0 here, whereas avg over an empty list gives NaN.
    EXPECT_EQ(none.value("pagerank(n)"), PropertyValue::floating(0.0));
    const Evaluation unknown{graph, {outside}, cache, {}};
    const double mean = unknown.value("pagerank(n)").as_float();
    EXPECT_EQ(mean, 0.0);
    // When no listed node has a score the result is negative zero. It compares equal to 0.0, so
    // only the sign bit can show it.
    EXPECT_TRUE(std::signbit(mean));
}

TEST(FunctionTable, ShortestPathCountsEdgesAlongTheArrows) {
    const Graph graph = people_graph();
    const auto people = stored_nodes(graph, "Person");
    const std::string ann = named(people, "Ann").id.to_string();
    const std::string cid = named(people, "Cid").id.to_string();
    const std::string dee = named(people, "Dee").id.to_string();
    const Evaluation eval{graph, people, {}, {}};
    TaskCounter tasks;
    EXPECT_EQ(eval.value(fmt::format("shortestPath('{}', '{}')", ann, cid)), PropertyValue::floating(2.0));
    // The path from Ann to Cid has two edges, but edges are followed only from source to target,
    // so the way back finds nothing and yields -1.0. Having no path is a value, not an error.
    EXPECT_EQ(eval.value(fmt::format("shortestPath('{}', '{}')", cid, ann)), PropertyValue::floating(-1.0));
    EXPECT_EQ(eval.value(fmt::format("shortestPath('{}', '{}')", ann, dee)), PropertyValue::floating(-1.0));
    // Each of the three calls ran one search, including the two that found no path.
    EXPECT_EQ(tasks.count("shortest path"), 3);
    // The same id twice: 0.0 without a search, even for an id no node has.
    const std::string ghost = Uuid::new_v4().to_string();
    EXPECT_EQ(eval.value(fmt::format("shortestPath('{}', '{}')", ghost, ghost)), PropertyValue::floating(0.0));
    EXPECT_EQ(tasks.count("shortest path"), 3);
    // Placed after the last count check, so a further search here cannot disturb the expected 3.
    EXPECT_EQ(eval(fmt::format("shortestPath('{}', '{}') AS hops", ann, cid))->first, "hops");
}

TEST(FunctionTable, EmbeddingSimilarityMeansOverNodesWithVectors) {
    const Graph graph = memory_graph();
    const auto ids = write_graph(graph, {{}, {}, {}, {}}, {});
    ASSERT_TRUE(graph.add_node_embedding(ids[0], {1.0f, 0.0f}, "m").has_value());
    ASSERT_TRUE(graph.add_node_embedding(ids[1], {1.0f, 0.0f}, "m").has_value());
    ASSERT_TRUE(graph.add_node_embedding(ids[2], {0.0f, 1.0f}, "m").has_value());
    ASSERT_TRUE(graph.add_node_embedding(ids[3], {1.0f, 0.0f, 0.0f}, "m").has_value());
    const auto nodes = stored_nodes(graph);
    const std::string reference = ids[0].to_string();
    // (1 for the same direction + 0 orthogonal + 0 for the other length) / 3.
    std::vector<Node> others;
    for (const Node& node : nodes) {
        // The reference is left out of the list because its similarity to itself is 1 and would
        // raise the mean from 1/3 to (1 + 1 + 0 + 0) / 4 = 0.5.
        if (node.id != ids[0]) others.push_back(node);
    }
    const Evaluation eval{graph, others, {}, {}};
    EXPECT_NEAR(eval.value(fmt::format("embedding_similarity(n, '{}', 'm')", reference)).as_float(), 1.0 / 3.0, 1e-7);
}

TEST(FunctionTable, EmbeddingSimilarityNeedsTheReferenceVector) {
    const Graph graph = memory_graph();
    const auto ids = write_graph(graph, {{}, {}}, {});
    ASSERT_TRUE(graph.add_node_embedding(ids[0], {1.0f}, "m").has_value());
    const Evaluation eval{graph, stored_nodes(graph), {}, {}};
    const std::string missing = ids[1].to_string();
    // A reference without a vector is an error, while listed nodes without one are merely left out
    // of the mean.
    EXPECT_EQ(eval.error(fmt::format("embedding_similarity(n, '{}', 'm')", missing)),
              fmt::format("Query execution error: embedding_similarity: no embedding found for reference node '{}' "
                          "model 'm'",
                          missing));
    // No node of the list has a vector of the model: 0.0.
    ASSERT_TRUE(graph.add_node_embedding(ids[1], {1.0f}, "other").has_value());
    const Evaluation only_first{graph, {stored_nodes(graph).front()}, {}, {}};
    const Node& first = only_first.nodes.front();
    // The test does not assume which node is stored first. If it is ids[0], whose vector is under
    // "m", the reference is ids[1] with "other"; otherwise it is ids[0] with "m". Either way the
    // reference has a vector of the model and the listed node has none.
    const Uuid reference = first.id == ids[0] ? ids[1] : ids[0];
    const std::string model = first.id == ids[0] ? "other" : "m";
    EXPECT_EQ(only_first.value(fmt::format("embedding_similarity(n, '{}', '{}')", reference.to_string(), model)),
              PropertyValue::floating(0.0));
}

TEST(FunctionTable, KnnNodesSearchesWithTheFirstNodesVector) {
    const Graph graph = memory_graph();
    const auto ids = write_graph(graph, {{}, {}}, {});
    const auto nodes = stored_nodes(graph);
    // The vector goes to nodes[0] rather than ids[0], because the search starts from the first
    // node of the list and the stored order may differ from the order of writing.
    ASSERT_TRUE(graph.add_node_embedding(nodes[0].id, {0.5f, 0.5f}, "m").has_value());
    std::vector<float> seen_query;
    std::size_t seen_k = 0;
    std::size_t seen_ef = 0;
    ModelIndexMap indexes;
    indexes["m"] = [&](std::span<const float> query, std::size_t k, std::size_t ef)
        -> DbResult<std::vector<std::pair<Uuid, float>>> {
        seen_query.assign(query.begin(), query.end());
        seen_k = k;
        seen_ef = ef;
        return std::vector<std::pair<Uuid, float>>{{ids[1], 0.1f}, {ids[0], 0.2f}};
    };
    const Evaluation eval{graph, nodes, {}, indexes};
    // The result is one string holding a JSON array of ids, in the order the index returned them
    // and without the distances.
    EXPECT_EQ(eval.value("knn_nodes(n, 2, 'm')"),
              PropertyValue::string(fmt::format("[\"{}\",\"{}\"]", ids[1].to_string(), ids[0].to_string())));
    EXPECT_EQ(seen_query, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(seen_k, 2u);
    // The query text gives only k; the function chooses ef itself and passes 30 for k = 2.
    EXPECT_EQ(seen_ef, 30u);
    // No node, or a first node without a vector: "[]" without a search.
    seen_k = 0;
    // The parentheses around the braced object are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ((Evaluation{graph, {}, {}, indexes}).value("knn_nodes(n, 2, 'm')"), PropertyValue::string("[]"));
    EXPECT_EQ((Evaluation{graph, {nodes[1]}, {}, indexes}).value("knn_nodes(n, 2, 'm')"), PropertyValue::string("[]"));
    // Still at its reset value, so neither call reached the index.
    EXPECT_EQ(seen_k, 0u);
    EXPECT_EQ((Evaluation{graph, nodes, {}, {}}).error("knn_nodes(n, 2, 'm')"),
              "Query execution error: knn_nodes: no embedding index for model 'm' (not precomputed)");
}

TEST(FunctionTable, AggregateOrAlgorithmCallIsCaseSensitiveAndTopLevel) {
    // The predicate sees only the parsed expression, with no nodes, cache or graph. It therefore
    // accepts shortestPath('a', 'b'), although evaluating that would fail on the ids.
    const auto is_call = [](std::string_view find) { return is_aggregate_or_algorithm_call(projection(find).expr); };
    EXPECT_TRUE(is_call("shortestPath('a', 'b')"));
    EXPECT_TRUE(is_call("community_fast(n)"));
    EXPECT_FALSE(is_call("PageRank(n)"));
    EXPECT_FALSE(is_call("COUNT(n)"));
    // The outermost expression is an addition, and a call nested inside it does not count.
    EXPECT_FALSE(is_call("count(n) + 1"));
    EXPECT_FALSE(is_call("n.age"));
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
