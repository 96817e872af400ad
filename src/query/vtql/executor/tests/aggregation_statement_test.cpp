// FIND statements end to end through the aggregation road and the algorithm functions, on the
// people fixtures F1 + F2: grouping and aggregate values, algorithm values per group and in
// WHERE and HAVING, shortestPath, the graph's algorithm caches across statements, and the
// refusals of what no road could answer soundly.
#include <gtest/gtest.h>

#include "query/vtql/executor/tests/algorithm_fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using namespace testing;
using P = PropertyValue;
using V = std::vector<std::string>;

// Each TEST_F gets a fresh instance of this fixture, so a statement that writes in one test does
// not change the counts another test expects.
class PeopleStatements : public ::testing::Test {
protected:
    // Declared before people because members are initialised in declaration order and people is
    // read out of this graph.
    Graph graph = people_graph();
    // A copy taken before the test body runs: nodes a test adds later with ADD are in graph but
    // not here.
    std::vector<Node> people = stored_nodes(graph, "Person");

    // Gives the id in the text form that statements take as a literal and that result rows hold,
    // so one helper serves for building queries and for expected values.
    std::string id_of(std::string_view name) const { return named(people, name).id.to_string(); }
};

// With no GROUP BY, the plain projection n.city becomes the grouping key, and the result gains a
// leading n.id column that the statement did not ask for.
TEST_F(PeopleStatements, Q7ImplicitGroupingByCity) {
    const QueryResult result = query(graph, "FIND n.city, count(n) FROM (n:Person)");
    EXPECT_EQ(result.columns, (V{"n.id", "n.city", "count"}));
    EXPECT_EQ(texts(result, "n.city"), (V{"Oslo", "Rome"}));
    EXPECT_EQ(column(result, "count"), (V{"Int(2)", "Int(2)"}));
    // Each group's n.id is its first node in scan order.
    for (const Row& row : result.rows) {
        // Finds the first person of the row's city and compares only that one. The break matters:
        // without it the city's second person would be compared too, and the id could not match
        // both.
        for (const Node& node : people) {
            if (node.properties.at("city") != row.at("n.city")) continue;
            EXPECT_EQ(row.at("n.id"), P::string(node.id.to_string()));
            break;
        }
    }
}

// Aggregates with no grouped property make one row for the whole match, and no n.id column is
// added. The sum and average come back as floats, 126.5 / 4 = 31.625, while min and max keep the
// type of the value they picked, here an Int and a Float.
TEST_F(PeopleStatements, Q8AggregatesWithAliases) {
    const QueryResult result = query(
        graph,
        "FIND count(n) AS total, sum(n.age) AS s, avg(n.age) AS a, min(n.age) AS lo, max(n.age) AS hi FROM (n:Person)");
    EXPECT_EQ(result.columns, (V{"total", "s", "a", "lo", "hi"}));
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(column(result, "total"), V{"Int(4)"});
    EXPECT_EQ(column(result, "s"), V{"Float(126.5)"});
    EXPECT_EQ(column(result, "a"), V{"Float(31.625)"});
    EXPECT_EQ(column(result, "lo"), V{"Int(25)"});
    EXPECT_EQ(column(result, "hi"), V{"Float(41.5)"});
}

// An empty match still has a count, so count gives one row holding 0. A maximum of no values does
// not exist, so max fails the query instead of returning a null or an empty result.
TEST_F(PeopleStatements, Q9NothingMatched) {
    const QueryResult counted = query(graph, "FIND count(n) FROM (n:Ghost)");
    EXPECT_EQ(column(counted, "count"), V{"Int(0)"});
    EXPECT_EQ(error_of(graph, "FIND max(n.age) FROM (n:Ghost)"), "Query execution error: No values found for max()");
}

// The graph's edges form the chain Ann to Bob to Cid, and degree counts both directions: Bob has
// one edge in and one out, hence 2, and Dee has none. Projecting degree adds the n.id column,
// while using it only in WHERE leaves the columns as written.
TEST_F(PeopleStatements, Q10AndQ16DegreeInFindAndInWhere) {
    const QueryResult degrees = query(graph, "FIND n.name, degree(n) FROM (n:Person)");
    EXPECT_EQ(degrees.columns, (V{"n.id", "n.name", "degree"}));
    EXPECT_EQ(texts(degrees, "n.name"), (V{"Ann", "Bob", "Cid", "Dee"}));
    EXPECT_EQ(column(degrees, "degree"), (V{"Float(1.0)", "Float(2.0)", "Float(1.0)", "Float(0.0)"}));

    const QueryResult bob = query(graph, "FIND n.name FROM (n:Person) WHERE degree(n) >= 2");
    EXPECT_EQ(bob.columns, V{"n.name"});
    EXPECT_EQ(texts(bob, "n.name"), V{"Bob"});
    // Ordinary and algorithm conjuncts together, ORDER BY and LIMIT after the algorithm filter.
    EXPECT_EQ(texts(query(graph, "FIND n.name FROM (n:Person) WHERE n.age < 41 AND degree(n) >= 1 ORDER BY n.name "
                                   "LIMIT 5"),
                      "n.name"),
              (V{"Ann", "Bob"}));
    // Shows that LIMIT comes after the filter. Descending order is Dee, Cid, Bob, Ann; cutting to
    // two first would keep Dee and Cid, and the degree test would then leave Cid alone.
    EXPECT_EQ(texts(query(graph, "FIND n.name FROM (n:Person) WHERE degree(n) >= 1 ORDER BY n.name DESC LIMIT 2"),
                      "n.name"),
              (V{"Cid", "Bob"}));
}

// Paths follow edge direction: Ann reaches Cid in two hops, but nothing leads back, which is
// reported as -1.0 and not as an error. The answer is a single row although the FROM pattern
// matches four people.
TEST_F(PeopleStatements, Q17ShortestPath) {
    TaskCounter tasks;
    const auto hops = [&](std::string_view from, std::string_view to) {
        const QueryResult result = query(
            graph, fmt::format("FIND shortestPath('{}', '{}') FROM (n:Person)", id_of(from), id_of(to)));
        EXPECT_EQ(result.columns, V{"shortestPath"});
        return column(result, "shortestPath");
    };
    EXPECT_EQ(hops("Ann", "Cid"), V{"Float(2.0)"});
    EXPECT_EQ(hops("Cid", "Ann"), V{"Float(-1.0)"});
    EXPECT_EQ(tasks.count("shortest path"), 2);
    EXPECT_EQ(hops("Bob", "Bob"), V{"Float(0.0)"});
    EXPECT_EQ(tasks.count("shortest path"), 2);  // no edge scan, no search
}

// The task counter tells a recomputation from a cache hit, which the returned values alone could
// not show.
TEST_F(PeopleStatements, CommunityCachedAcrossStatementsUntilAWrite) {
    TaskCounter tasks;
    const QueryResult first = query(graph, "FIND n.name, community(n) FROM (n:Person)");
    const QueryResult second = query(graph, "FIND n.name, community(n) FROM (n:Person)");
    EXPECT_EQ(tasks.count("community"), 1);
    EXPECT_EQ(column(first, "community"), column(second, "community"));
    run(graph, "ADD (x:Person {name:'Xia', city:'Rome'})");
    // Run only for its effect on the counter: the added node made the cached communities stale, so
    // this query has to compute them again.
    query(graph, "FIND n.name, community(n) FROM (n:Person)");
    EXPECT_EQ(tasks.count("community"), 2);

    const QueryResult both = query(graph, "FIND n.city, community(n) AS c, leiden(n) AS l FROM (n:Person)");
    EXPECT_EQ(both.columns, (V{"n.id", "n.city", "c", "l"}));
    EXPECT_EQ(tasks.count("leiden"), 1);
    // Still 2, because no write came between this statement and the previous one; only leiden had
    // to be computed.
    EXPECT_EQ(tasks.count("community"), 2);
}

// The PageRank values follow the chain with damping 0.85 over four nodes: 0.15 / 4 = 0.0375 for a
// node without incoming edges, 0.0375 + 0.85 * 0.0375 = 0.069375 for Bob, and 0.0375 + 0.85 *
// 0.069375 = 0.09646875 for Cid. A threshold of 0.05 therefore keeps two people and 0.1 keeps
// none.
TEST_F(PeopleStatements, AlgorithmConditionsApplyOnTheAggregationRoad) {
    // Ann and Dee have PageRank 0.0375, Bob 0.069375, Cid 0.09646875.
    EXPECT_EQ(column(query(graph, "FIND count(n) FROM (n:Person) WHERE pagerank(n) > 0.05"), "count"), V{"Int(2)"});
    EXPECT_EQ(column(query(graph, "FIND count(n) FROM (n:Person) WHERE pagerank(n) > 0.1"), "count"), V{"Int(0)"});
    // Three people have an edge, and the age test leaves two of them, both in one city. The other
    // city has no match left, so it yields no row at all, not a row with count 0.
    EXPECT_EQ(texts(query(graph, "FIND n.city, count(n) AS c FROM (n:Person) WHERE n.age > 26 AND degree(n) > 0 "
                                   "GROUP BY n.city"),
                      "c"),
              (V{"Int(2)"}));
    // A HAVING without GROUP BY acts as an algorithm conjunct, on both roads.
    EXPECT_EQ(texts(query(graph, "FIND n.name FROM (n:Person) HAVING degree(n) > 1.5"), "n.name"), V{"Bob"});
    EXPECT_EQ(column(query(graph, "FIND count(n) FROM (n:Person) HAVING degree(n) > 0.5"), "count"), V{"Int(3)"});
}

TEST_F(PeopleStatements, AlgorithmConditionsNeverDecideSilently) {
    // Computed with the shared arithmetic: every PageRank is above -0.5.
    EXPECT_EQ(query(graph, "FIND n.name FROM (n:Person) WHERE pagerank(n) + 1 > 0.5").rows.size(), 4u);
    // The arithmetic is applied to the algorithm value before the comparison: 2 * 2 - 1 = 3 holds
    // for Bob, while a degree of 1 gives 1 and a degree of 0 gives -1.
    EXPECT_EQ(texts(query(graph, "FIND n.name FROM (n:Person) WHERE degree(n) * 2 - 1 = 3.0"), "n.name"), V{"Bob"});
    EXPECT_EQ(error_of(graph, "FIND n.name FROM (n:Person) WHERE pagerank(n.id) > 0.1"),
              "Query execution error: pagerank() takes a pattern variable as its first argument, as in pagerank(n)");
    EXPECT_EQ(error_of(graph, "FIND n.name FROM (n:Person) WHERE pagerank(n)"),
              "Query execution error: pagerank() is a number, not a condition: compare it, as in pagerank(n) > 0.5");
    // The pattern does not bind m. The valid age conjunct beside it must not hide that, so the
    // statement fails instead of returning a count.
    EXPECT_EQ(error_of(graph, "FIND count(n) FROM (n:Person) WHERE n.age > 1 AND degree(m) > 0"),
              "Query execution error: degree() takes a pattern variable as its first argument, as in degree(n)");
}

TEST_F(PeopleStatements, HavingFiltersGroupRows) {
    // Raises Oslo to three people while Rome stays at two, so count(n) > 2 separates the groups.
    run(graph, "ADD (e:Person {name:'Eve', age:22, city:'Oslo'})");
    const QueryResult result =
        query(graph, "FIND n.city, count(n) AS c FROM (n:Person) GROUP BY n.city HAVING count(n) > 2");
    EXPECT_EQ(result.columns, (V{"n.id", "n.city", "c"}));
    EXPECT_EQ(texts(result, "n.city"), V{"Oslo"});
    EXPECT_EQ(column(result, "c"), V{"Int(3)"});
    EXPECT_EQ(texts(query(graph, "FIND n.city, count(n) FROM (n:Person) GROUP BY n.city HAVING n.city = 'Rome' AND "
                                   "degree(n) >= 1"),
                      "n.city"),
              V{"Rome"});
}

// Joined with a plain '|', both pairs of values would give the key x|y|z and fall into one group
// of count 2. Two groups of count 1 show that the key keeps the boundary between values.
TEST_F(PeopleStatements, GroupsOfValuesHoldingTheSeparator) {
    run(graph, "ADD (p:Pair {a:'x|y', b:'z'})");
    run(graph, "ADD (q:Pair {a:'x', b:'y|z'})");
    const QueryResult result = query(graph, "FIND n.a, n.b, count(n) FROM (n:Pair) GROUP BY n.a, n.b");
    EXPECT_EQ(texts(result, "n.a"), (V{"x", "x|y"}));
    EXPECT_EQ(texts(result, "n.b"), (V{"y|z", "z"}));
    EXPECT_EQ(column(result, "count"), (V{"Int(1)", "Int(1)"}));
}

TEST_F(PeopleStatements, ColumnsThatCannotBeAnsweredAreRefused) {
    // Without an alias a column is named after the function alone, not its argument, so two sums
    // collide.
    EXPECT_EQ(error_of(graph, "FIND sum(n.age), sum(n.w) FROM (n:Person)"),
              "Query execution error: Duplicate column name 'sum' in FIND: give each projection its own name with AS");
    EXPECT_EQ(column(query(graph, "FIND sum(n.age) AS a, sum(n.w) AS b FROM (n:Person)"), "b"), V{"Float(0.0)"});
    // A city's group can hold several names, so there is no single n.name to put in its row.
    EXPECT_EQ(error_of(graph, "FIND n.name, count(n) FROM (n:Person) GROUP BY n.city"),
              "Query execution error: Projection n.name cannot be computed per group: FIND may take the grouped "
              "properties and aggregate or algorithm calls");
    EXPECT_EQ(error_of(graph, "FIND knn_nodes(n, 0, 'm') FROM (n:Person)"),
              "Query execution error: knn_nodes: k must be at least 1, got 0");
}

#ifdef VETCH_HAVE_EMBEDDINGS
// knn_nodes searches the graph's own vector index of the model, built from the stored node
// embeddings on first use, with the first node's vector.
TEST_F(PeopleStatements, KnnNodesSearchesTheModelsVectorIndex) {
    // Ann's own vector is the query, with Bob's nearly parallel, Cid's at a right angle and Dee's
    // opposite. Asking for two neighbours therefore gives Ann herself and then Bob.
    const std::vector<std::pair<std::string, std::vector<float>>> vectors = {
        {"Ann", {1.0f, 0.0f}}, {"Bob", {0.9f, 0.1f}}, {"Cid", {0.0f, 1.0f}}, {"Dee", {-1.0f, 0.0f}}};
    for (const auto& [name, vector] : vectors)
        ASSERT_TRUE(graph.add_node_embedding(named(people, name).id, vector, "m").has_value());
    // Renders the expected id list the way column() renders a string value, so its inner quotes
    // are written the same on both sides.
    const auto text = [](const std::string& ids) { return PropertyValue::string(ids).to_debug_text(); };
    EXPECT_EQ(column(query(graph, "FIND knn_nodes(n, 2, 'm') FROM (n:Person) WHERE n.name = 'Ann'"), "knn_nodes"),
              V{text(fmt::format("[\"{}\",\"{}\"]", id_of("Ann"), id_of("Bob")))});
    // The first node has no vector of the model: no search, an empty list.
    EXPECT_EQ(column(query(graph, "FIND knn_nodes(n, 2, 'ghost') FROM (n:Person) WHERE n.name = 'Ann'"), "knn_nodes"),
              V{text("[]")});
}
#endif

}  // namespace
}  // namespace vetchdb::query::vtql::executor
