// The aggregation road over node lists: its three shapes, group keys and their order, HAVING on
// groups, the algorithm condition applied before grouping, and the refusals of names and
// projections it cannot compute.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/vtql/executor/aggregation.hpp"
#include "query/vtql/executor/node_group_counts.hpp"
#include "query/vtql/executor/tests/algorithm_fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using namespace testing;
using P = PropertyValue;

struct Road {
    Graph graph;
    std::string label;

    // The road over the collected list; every case also runs the streamed road over the same
    // nodes, which must give the same table or the same error.
    DbResult<QueryResult> run(std::string_view find) const {
        ExecutorContext context(graph);
        const parser::Query query = parse_query(find);
        auto listed = execute_aggregation_query(context, stored_nodes(graph, label), query, "n");
        NodeList stream(stored_nodes(graph, label));
        auto streamed = execute_aggregation_stream(context, stream, query, "n");
        EXPECT_EQ(listed.has_value(), streamed.has_value()) << find;
        if (listed && streamed) {
            EXPECT_EQ(listed->columns, streamed->columns) << find;
            EXPECT_EQ(listed->rows, streamed->rows) << find;
        } else if (!listed && !streamed) {
            EXPECT_EQ(listed.error().to_string(), streamed.error().to_string()) << find;
        }
        return listed;
    }
    QueryResult table(std::string_view find) const {
        auto result = run(find);
        EXPECT_TRUE(result.has_value()) << find << ": " << (result ? "" : result.error().to_string());
        return result ? *result : QueryResult{};
    }
    // Each query gives at least one row (on both roads, equal).
    void nonempty(std::initializer_list<std::string_view> finds) const {
        for (const std::string_view find : finds) EXPECT_FALSE(table(find).rows.empty()) << find;
    }
    std::string error(std::string_view find) const {
        auto result = run(find);
        EXPECT_FALSE(result.has_value()) << find;
        return result ? std::string() : result.error().to_string();
    }
};

Road nodes_with(std::string_view property, const std::vector<std::optional<P>>& values) {
    Graph graph = memory_graph();
    std::vector<PropertyMap> maps;
    for (const auto& value : values) {
        PropertyMap map;
        if (value) map.emplace(std::string(property), *value);
        maps.push_back(std::move(map));
    }
    write_graph(graph, maps, {});
    return Road{graph, "L"};
}

// The streamed road against the list road (Road::run compares them) over values of every kind
// in many groups: sums in node order, first values kept on ties, Int 1 and Float 1.0 apart in
// min/max, ids and labels read as members, and the shapes that fall back to the list.
TEST(AggregationRoad, StreamedRoadFoldsLikeTheListRoad) {
    Graph graph = memory_graph();
    std::vector<PropertyMap> maps;
    const std::vector<std::optional<P>> groups = {P::integer(1), P::floating(1.0), P::string("1"), P::null(), std::nullopt};
    const std::vector<std::optional<P>> values = {P::integer(3), P::floating(2.5), P::integer(-7), P::floating(3.0),
                                                  P::string("x"), P::boolean(true), std::nullopt, P::integer(3)};
    for (int i = 0; i < 120; ++i) {
        PropertyMap map;
        if (const auto& g = groups[(i * 7) % groups.size()]) map.emplace("g", *g);
        if (const auto& h = groups[(i / 3) % 2]) map.emplace("h", *h);
        if (const auto& v = values[(i * 5 + i / 8) % values.size()]) map.emplace("v", *v);
        maps.push_back(std::move(map));
    }
    write_graph(graph, maps, {});
    const Road road{graph, "L"};
    road.nonempty({
             "FIND n.g, count(n), sum(n.v) AS s, avg(n.v) AS a, min(n.v) AS lo, max(n.v) AS hi FROM (n:L)",
             "FIND count(n) AS c, sum(n.v) AS s, max(n.id) AS m, min(n.label) AS l FROM (n:L)",
             "FIND n.g AS g, n.h, count(n), max(n.v) AS hi FROM (n:L) GROUP BY n.g, n.h",
             "FIND count(n) FROM (n:L) GROUP BY n.id",
             "FIND n.g, count(n) AS c FROM (n:L) GROUP BY n.g HAVING count(n) > 20",  // the list road
             "FIND n.g, count(n) AS c, degree(n) AS d FROM (n:L) GROUP BY n.g",       // the list road
    });
    EXPECT_EQ(road.error("FIND n.g, max(n.nothing) FROM (n:L)"), "Query execution error: No values found for max()");
    EXPECT_NE(road.error("FIND sum(m.v) FROM (n:L)").find("Unknown variable: m"), std::string::npos);
}

// The counts a statement takes straight from the stored records (every call a count over a
// plain scan) equal the list road's table: one grouped property whose values are of every kind
// (Int 1, Float 1.0 and "1" apart, null, missing, a Bool), more distinct texts than the counting
// keeps stored forms of, nodes of another label among them, in one part and in several.
TEST(AggregationRoad, CountedScanGroupsLikeTheListRoad) {
    for (const int nodes : {600, 20000}) {
        Graph graph = memory_graph();
        std::vector<PropertyMap> maps;
        const std::vector<std::optional<P>> kinds = {P::integer(1), P::floating(1.0), P::string("1"), P::null(),
                                                     std::nullopt,  P::boolean(true), P::integer(-40)};
        for (int i = 0; i < nodes; ++i) {
            PropertyMap map{{"name", P::string(fmt::format("p{}", i))}};
            if (i % 3 == 0) {
                map.emplace("g", P::string(fmt::format("t{}", i % 4500)));
            } else if (const auto& kind = kinds[i % kinds.size()]) {
                map.emplace("g", *kind);
            }
            maps.push_back(std::move(map));
        }
        write_graph(graph, maps, {});
        write_graph(graph, {PropertyMap{{"g", P::integer(1)}}, PropertyMap{}}, {}, "Other");
        for (const std::string_view find : {"FIND n.g, count(n) FROM (n:L) GROUP BY n.g",
                                            "FIND n.g, count(n) AS c FROM (n:L)", "FIND count(n) FROM (n:L)"}) {
            ExecutorContext context(graph);
            const auto listed = execute_aggregation_query(context, stored_nodes(graph, "L"), parse_query(find), "n");
            ASSERT_TRUE(listed.has_value()) << find;
            const QueryResult counted = query(graph, find);
            EXPECT_EQ(counted.columns, listed->columns) << find;
            EXPECT_EQ(counted.rows, listed->rows) << find << " over " << nodes << " nodes";
        }
    }
}

// Whole-graph algorithm values (pagerank, degree, community, leiden) are folded as the nodes
// stream, with the algorithm condition applied per node: the list road's table, over groups of
// one and of several nodes (equal names), nodes without edges, and a condition dropping some.
TEST(AggregationRoad, StreamedAlgorithmMeansEqualTheListRoad) {
    Graph graph = memory_graph();
    std::vector<PropertyMap> maps;
    for (int i = 0; i < 40; ++i) {
        maps.push_back(PropertyMap{{"name", P::string(i % 7 == 3 ? "tie" : fmt::format("p{}", i))},
                                   {"g", P::integer(i % 3)}});
    }
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < 30; ++i) edges.emplace_back(i, (i * 11 + 5) % 30);
    for (int i = 0; i < 30; i += 4) edges.emplace_back(i, (i + 1) % 30);
    write_graph(graph, maps, edges);
    const Road road{graph, "L"};
    road.nonempty({
             "FIND n.name, pagerank(n) FROM (n:L)",
             "FIND n.name, community(n) AS c, degree(n), leiden(n) FROM (n:L)",
             "FIND n.g, count(n), pagerank(n), max(n.name) AS m FROM (n:L) WHERE pagerank(n) > 0.02",
             "FIND n.name, degree(n) FROM (n:L) HAVING degree(n) >= 2",
             "FIND n.g, community(n) FROM (n:L) GROUP BY n.g",
             "FIND pagerank(n), community(n), count(n) FROM (n:L)",
             "FIND n.name, pagerank(n), community_fast(n) FROM (n:L)",  // the list road
    });
    const QueryResult none = road.table("FIND pagerank(n) FROM (n:L) WHERE pagerank(n) > 2");
    EXPECT_EQ(texts(none, "pagerank"), std::vector<std::string>{"Float(0.0)"});
}

// Enough groups for the streamed road to make rows, fold means and put values in parts: the
// same table as the list road, groups spanning the parts included, and a failing value in a
// later part still ends the query.
TEST(AggregationRoad, StreamedRoadInPartsEqualsTheListRoad) {
    Graph graph = memory_graph();
    constexpr int kNodes = 40000;
    std::vector<PropertyMap> maps;
    for (int i = 0; i < kNodes; ++i) {
        PropertyMap map{{"name", P::string(fmt::format("p{}", i % 9 == 0 ? i / 9 : i))}};
        if (i != kNodes - 2) map.emplace("x", P::integer(i % 5));
        maps.push_back(std::move(map));
    }
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < kNodes; i += 3) edges.emplace_back(i, (i * 7 + 11) % kNodes);
    write_graph(graph, maps, edges);
    const Road road{graph, "L"};
    const QueryResult result = road.table("FIND n.name, count(n), pagerank(n), sum(n.x) AS s FROM (n:L)");
    EXPECT_GT(result.rows.size(), 32768u);
    EXPECT_EQ(road.error("FIND n.name, n.x, pagerank(n), max(n.x) FROM (n:L) GROUP BY n.name, n.x"),
              "Query execution error: No values found for max()");
}

TEST(AggregationRoad, ImplicitGroupingByProjectedProperties) {
    const Road road{people_graph(), "Person"};
    const QueryResult result = road.table("FIND n.city, count(n) FROM (n:Person)");
    EXPECT_EQ(result.columns, (std::vector<std::string>{"n.id", "n.city", "count"}));
    EXPECT_EQ(texts(result, "n.city"), (std::vector<std::string>{"Oslo", "Rome"}));
    EXPECT_EQ(texts(result, "count"), (std::vector<std::string>{"Int(2)", "Int(2)"}));
    // n.id is the group's first node in scan order.
    const auto people = stored_nodes(road.graph, "Person");
    for (const Row& row : result.rows) {
        for (const Node& node : people) {
            if (node.properties.at("city") == row.at("n.city")) {
                EXPECT_EQ(row.at("n.id"), P::string(node.id.to_string()));
                break;
            }
        }
    }
}

TEST(AggregationRoad, OneRowOverAllNodesAndOverNone) {
    const Road people{people_graph(), "Person"};
    const QueryResult all =
        people.table("FIND count(n) AS total, sum(n.age) AS s, avg(n.age) AS a, min(n.age) AS lo, max(n.age) AS hi "
                     "FROM (n:Person)");
    EXPECT_EQ(all.columns, (std::vector<std::string>{"total", "s", "a", "lo", "hi"}));
    ASSERT_EQ(all.rows.size(), 1u);
    const Row& row = all.rows[0];
    EXPECT_EQ(row.at("total"), P::integer(4));
    EXPECT_EQ(row.at("s"), P::floating(126.5));
    EXPECT_EQ(row.at("a"), P::floating(31.625));
    EXPECT_EQ(row.at("lo"), P::integer(25));
    EXPECT_EQ(row.at("hi"), P::floating(41.5));

    const Road ghosts{people.graph, "Ghost"};
    const QueryResult none = ghosts.table("FIND count(n) FROM (n:Ghost)");
    ASSERT_EQ(none.rows.size(), 1u);
    EXPECT_EQ(none.rows[0].at("count"), P::integer(0));
    EXPECT_EQ(ghosts.error("FIND max(n.age) FROM (n:Ghost)"), "Query execution error: No values found for max()");
    const QueryResult grouped_none = ghosts.table("FIND n.city, count(n) FROM (n:Ghost)");
    EXPECT_EQ(grouped_none.columns, (std::vector<std::string>{"n.id", "n.city", "count"}));
    EXPECT_TRUE(grouped_none.rows.empty());
}

TEST(AggregationRoad, GroupKeyTextsAndTheirOrder) {
    // Byte order of the texts: "10" before "9"; missing, Null and the string "null" share a group.
    const Road ages = nodes_with("age", {P::integer(9), P::integer(10), P::floating(2.0), P::floating(0.5)});
    EXPECT_EQ(texts(ages.table("FIND count(n) FROM (n:L) GROUP BY n.age"), "n.age"),
              (std::vector<std::string>{"0.5", "10", "2", "9"}));
    const Road nulls = nodes_with("x", {std::nullopt, P::null(), P::string("null"), P::boolean(true)});
    const QueryResult grouped = nulls.table("FIND n.x, count(n) FROM (n:L)");
    EXPECT_EQ(texts(grouped, "n.x"), (std::vector<std::string>{"null", "true"}));
    EXPECT_EQ(texts(grouped, "count"), (std::vector<std::string>{"Int(3)", "Int(1)"}));
    const Road floats = nodes_with("f", {P::floating(std::nan("")), P::floating(-INFINITY), P::floating(1e21),
                                         P::list({}), P::bytes({}), P::object({})});
    EXPECT_EQ(texts(floats.table("FIND n.f, count(n) FROM (n:L)"), "n.f"),
              (std::vector<std::string>{"-inf", "1000000000000000000000", "<bytes>", "<list>", "<object>", "NaN"}));
    // The shortest digits, not the exact binary expansion of the double.
    const Road large = nodes_with("f", {P::floating(1e23), P::floating(123456789012345680000.0), P::floating(-0.0)});
    EXPECT_EQ(texts(large.table("FIND n.f, count(n) FROM (n:L)"), "n.f"),
              (std::vector<std::string>{"-0", "100000000000000000000000", "123456789012345680000"}));
}

TEST(AggregationRoad, KeysHoldingTheSeparatorStayApart) {
    Graph graph = memory_graph();
    write_graph(graph, {{{"a", P::string("x|y")}, {"b", P::string("z")}}, {{"a", P::string("x")}, {"b", P::string("y|z")}}},
                {});
    const Road road{graph, "L"};
    const QueryResult result = road.table("FIND n.a, n.b, count(n) FROM (n:L)");
    EXPECT_EQ(texts(result, "n.a"), (std::vector<std::string>{"x", "x|y"}));
    EXPECT_EQ(texts(result, "n.b"), (std::vector<std::string>{"y|z", "z"}));
    EXPECT_EQ(texts(result, "count"), (std::vector<std::string>{"Int(1)", "Int(1)"}));

    // Zero bytes and empty texts: each group keeps its own texts, read back whole.
    using namespace std::string_literals;
    Graph zeros = memory_graph();
    write_graph(zeros,
                {{{"a", P::string("x\0"s)}, {"b", P::string("")}},
                 {{"a", P::string("x")}, {"b", P::string("\0"s)}},
                 {{"a", P::string("")}, {"b", P::string("x\0\1"s)}}},
                {});
    const QueryResult zero_groups = Road{zeros, "L"}.table("FIND n.a, n.b, count(n) FROM (n:L)");
    EXPECT_EQ(texts(zero_groups, "n.a"), (std::vector<std::string>{"", "x", "x\0"s}));
    EXPECT_EQ(texts(zero_groups, "n.b"), (std::vector<std::string>{"x\0\1"s, "\0"s, ""}));
}

TEST(AggregationRoad, GroupColumnsNamesAndAliases) {
    const Road road{people_graph(), "Person"};
    const QueryResult by_id = road.table("FIND count(n) FROM (n:Person) GROUP BY n.id");
    EXPECT_EQ(by_id.columns, (std::vector<std::string>{"n.id", "count"}));
    EXPECT_EQ(by_id.rows.size(), 4u);
    const QueryResult aliased = road.table("FIND n.city AS town, count(n) AS c FROM (n:Person) GROUP BY n.city");
    EXPECT_EQ(aliased.columns, (std::vector<std::string>{"n.id", "town", "c"}));
    EXPECT_EQ(texts(aliased, "town"), (std::vector<std::string>{"Oslo", "Rome"}));
}

TEST(AggregationRoad, HavingFiltersGroups) {
    const Graph graph = people_graph();
    run(graph, "ADD (e:Person {name:'Eve', age:22, city:'Oslo'})");
    const Road road{graph, "Person"};
    const QueryResult result =
        road.table("FIND n.city, count(n) AS c FROM (n:Person) GROUP BY n.city HAVING count(n) > 2");
    EXPECT_EQ(texts(result, "n.city"), (std::vector<std::string>{"Oslo"}));
    EXPECT_EQ(result.rows.at(0).at("c"), P::integer(3));
    // Grouped properties read the group's value; calls of any case are computed over the group.
    EXPECT_EQ(texts(road.table("FIND n.city, count(n) FROM (n:Person) GROUP BY n.city HAVING n.city = 'Rome'"), "n.city"),
              (std::vector<std::string>{"Rome"}));
    EXPECT_EQ(texts(road.table("FIND n.city, count(n) FROM (n:Person) GROUP BY n.city HAVING COUNT(n) < 3 AND "
                               "degree(n) >= 1.0"),
                    "n.city"),
              (std::vector<std::string>{"Rome"}));
    EXPECT_EQ(road.error("FIND n.city, count(n) FROM (n:Person) GROUP BY n.city HAVING count(n)"),
              "Query execution error: Condition must be Boolean, got Int(3)");
}

TEST(AggregationRoad, AlgorithmConditionsFilterNodesBeforeAggregating) {
    const Road road{people_graph(), "Person"};
    EXPECT_EQ(road.table("FIND count(n) FROM (n:Person) WHERE degree(n) >= 1").rows.at(0).at("count"), P::integer(3));
    // HAVING without GROUP BY acts as one more algorithm conjunct.
    EXPECT_EQ(road.table("FIND count(n) FROM (n:Person) HAVING degree(n) > 1.5").rows.at(0).at("count"), P::integer(1));
    EXPECT_EQ(road.error("FIND count(n) FROM (n:Person) WHERE pagerank(n.id) > 0.1"),
              "Query execution error: pagerank() takes a pattern variable as its first argument, as in pagerank(n)");
}

TEST(AggregationRoad, AlgorithmMeansPerGroup) {
    const Road road{people_graph(), "Person"};
    const QueryResult result = road.table("FIND n.name, degree(n) FROM (n:Person)");
    EXPECT_EQ(result.columns, (std::vector<std::string>{"n.id", "n.name", "degree"}));
    EXPECT_EQ(texts(result, "n.name"), (std::vector<std::string>{"Ann", "Bob", "Cid", "Dee"}));
    EXPECT_EQ(texts(result, "degree"),
              (std::vector<std::string>{"Float(1.0)", "Float(2.0)", "Float(1.0)", "Float(0.0)"}));
}

TEST(AggregationRoad, Refusals) {
    const Road road{people_graph(), "Person"};
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"FIND sum(n.age), sum(n.name) FROM (n:Person)",
         "Duplicate column name 'sum' in FIND: give each projection its own name with AS"},
        {"FIND n.city AS c, count(n) AS c FROM (n:Person) GROUP BY n.city",
         "Duplicate column name 'c' in FIND: give each projection its own name with AS"},
        {"FIND n.name, count(n) FROM (n:Person) GROUP BY n.city",
         "Projection n.name cannot be computed per group: FIND may take the grouped properties and aggregate or "
         "algorithm calls"},
        {"FIND n.city, n.age + 1, count(n) FROM (n:Person)",
         "Projection BinaryOp { left: Property { variable: \"n\", property: \"age\" }, op: Add, right: Literal(Int(1)) } "
         "cannot be computed per group: FIND may take the grouped properties and aggregate or algorithm calls"},
        {"FIND count(n), n.age + 1 FROM (n:Person)", "Not an aggregation expression"},
        {"FIND all(n), count(n) FROM (n:Person)", "FIND * and all() cannot be combined with aggregate or algorithm calls"},
        {"FIND PageRank(n) FROM (n:Person) GROUP BY n.city", "Unknown aggregation function: PageRank"},
        {"FIND count(n) FROM (n:Person) GROUP BY n.age + 1", "GROUP BY only supports property expressions"},
        {"FIND count(n) FROM (n:Person) GROUP BY m.city", "Unknown variable in GROUP BY: m"},
    };
    for (const auto& [find, message] : cases) {
        EXPECT_EQ(road.error(find), fmt::format("Query execution error: {}", message)) << find;
    }
}

// The grouped counts read in ranges on several threads are those read on one: the same groups,
// first nodes and counts in the same order, whatever the number of threads.
TEST(AggregationRoad, GroupedCountsAlikeOnAnyThreads) {
    Graph graph = memory_graph();
    std::vector<PropertyMap> maps;
    for (int i = 0; i < 3000; ++i) {
        PropertyMap map{{"name", P::string(fmt::format("p{}", i))}};
        if (i % 11 != 0) map.emplace("g", i % 5 == 0 ? P::integer(i % 7) : P::string(fmt::format("t{}", i % 13)));
        maps.push_back(std::move(map));
    }
    write_graph(graph, maps, {});
    const std::vector<std::string> names = {"g"};
    const std::optional<std::string> label = "L";
    const auto one = count_nodes_by_values(*graph->storage, label, PropertySelection::all(), names, 1);
    ASSERT_TRUE(one.has_value());
    std::uint64_t total = 0;
    for (const NodeGroupCount& group : *one) total += group.nodes;
    EXPECT_EQ(total, 3000u);
    for (const unsigned threads : {2u, 3u, 7u}) {
        const auto parted = count_nodes_by_values(*graph->storage, label, PropertySelection::all(), names, threads);
        ASSERT_TRUE(parted.has_value()) << threads;
        ASSERT_EQ(parted->size(), one->size()) << threads;
        for (std::size_t g = 0; g < one->size(); ++g) {
            EXPECT_EQ((*parted)[g].key, (*one)[g].key) << threads;
            EXPECT_EQ((*parted)[g].first, (*one)[g].first) << threads;
            EXPECT_EQ((*parted)[g].nodes, (*one)[g].nodes) << threads;
        }
    }
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
