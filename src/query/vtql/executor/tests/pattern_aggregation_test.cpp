// One-hop relationship patterns: the aggregating road (Q13, the aggregate table, grouping by
// value variant, HAVING as a condition, one row over no match, duplicate names), the names of
// unnamed ends, the algorithm conditions of WHERE applied to matches before LIMIT, and the
// streaming LIMIT/OFFSET of the row road.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>

#include "query/vtql/executor/executor.hpp"
#include "query/vtql/executor/source_counts.hpp"
#include "query/vtql/executor/tests/algorithm_fixtures.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "storage/keys.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::column;
using testing::error_of;
using testing::kF1;
using testing::kF2;
using testing::memory_graph;
using testing::query;
using testing::run;
using V = std::vector<std::string>;

class PeopleGraph : public ::testing::Test {
protected:
    void SetUp() override {
        run(graph_, kF1);
        run(graph_, kF2);
    }
    Graph graph_ = memory_graph();
};

TEST_F(PeopleGraph, Q13CountsPerSourceName) {
    const QueryResult result =
        query(graph_, "FIND a.name, count(r) FROM (a:Person)-[r:KNOWS]->(b) GROUP BY a.name ORDER BY a.name");
    EXPECT_EQ(result.columns, (V{"a.name", "count"}));
    EXPECT_EQ(column(result, "a.name"), (V{"String(\"Ann\")", "String(\"Bob\")"}));
    EXPECT_EQ(column(result, "count"), (V{"Int(1)", "Int(1)"}));
}

// The aggregate table over the matches Ann->Bob (w 2, Bob's age 25) and Bob->Cid (w 3, Cid's
// age 41.5), plus Dee->Ann (w Null) and Dee->Bob (w 'x') added here.
TEST_F(PeopleGraph, AggregatesOverAllMatches) {
    run(graph_, "ADD (z:Pet {name:'Rex'})");
    ASSERT_TRUE(execute_statement(graph_, "ADD (d:Person {name:'Dee'})-[:KNOWS {w: null}]->(a:Person {name:'Eve', age: null})"));
    struct Case {
        std::string projection;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"count(r)", "Int(3)"},          // every match has an edge
        {"count(*)", "Int(3)"},
        {"count()", "Int(3)"},
        {"count(r.w)", "Int(2)"},        // the Null weight is not counted
        {"count(b.age)", "Int(2)"},      // neither is Eve's Null age
        {"sum(r.w)", "Float(5.0)"},
        {"sum(b.nothing)", "Float(0.0)"},
        {"avg(b.age)", "Float(33.25)"},  // Int 25 and Float 41.5 mix as floats
        {"avg(b.nothing)", "Null"},
        {"min(b.age)", "Null"},          // Null orders first
        {"max(b.age)", "Float(41.5)"},
        {"min(b.nothing)", "Null"},
        {"max(r.type)", "String(\"KNOWS\")"},
    };
    for (const Case& c : cases) {
        const QueryResult result = query(graph_, "FIND " + c.projection + " AS v FROM (a)-[r:KNOWS]->(b)");
        EXPECT_EQ(column(result, "v"), V{c.value}) << c.projection;
    }
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"FIND sum() FROM (a)-[r:KNOWS]->(b)", "sum() requires an argument"},
             {"FIND sum(a.age), sum(b.age) FROM (a)-[r:KNOWS]->(b)", "Duplicate column name 'sum'"},
             {"FIND all(a), count(r) FROM (a)-[r:KNOWS]->(b)", "Wildcard/all() projections are not supported"},
             {"FIND count(r) FROM (a)-[r:KNOWS]->(b) GROUP BY a.name HAVING a.name", "Condition must be Boolean"},
         }) {
        EXPECT_NE(error_of(graph_, text).find(message), std::string::npos) << text << ": " << error_of(graph_, text);
    }
}

TEST_F(PeopleGraph, NoMatchGivesOneRowWithoutGroupByAndNoneWithIt) {
    const QueryResult one = query(graph_, "FIND count(r), sum(r.w), avg(r.w), max(r.w) FROM (a)-[r:LIKES]->(b)");
    EXPECT_EQ(one.columns, (V{"count", "sum", "avg", "max"}));
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(column(one, "count"), V{"Int(0)"});
    EXPECT_EQ(column(one, "sum"), V{"Float(0.0)"});
    EXPECT_EQ(column(one, "avg"), V{"Null"});
    EXPECT_EQ(column(one, "max"), V{"Null"});
    EXPECT_TRUE(query(graph_, "FIND a.name, count(r) FROM (a)-[r:LIKES]->(b) GROUP BY a.name").rows.empty());
}

TEST_F(PeopleGraph, GroupsKeepValueVariantsApart) {
    // Ann (Int 30) and Dee (Float 30.0) both know Cid: two groups, not one.
    run(graph_, "ADD (x:Person {name:'Cid2', age: 1})");
    ASSERT_TRUE(execute_statement(graph_, "ADD (p:Person {name:'P', age: 30})-[:LIKES]->(q:Person {name:'Q'})"));
    ASSERT_TRUE(execute_statement(graph_, "ADD (p:Person {name:'R', age: 30.0})-[:LIKES]->(q:Person {name:'S'})"));
    ASSERT_TRUE(execute_statement(graph_, "ADD (p:Person {name:'T', age: 30})-[:LIKES]->(q:Person {name:'U'})"));
    const QueryResult result =
        query(graph_, "FIND a.age, count(r) FROM (a)-[r:LIKES]->(b) GROUP BY a.age ORDER BY count(r) DESC");
    EXPECT_EQ(column(result, "a.age"), (V{"Int(30)", "Float(30.0)"}));
    EXPECT_EQ(column(result, "count"), (V{"Int(2)", "Int(1)"}));
}

TEST_F(PeopleGraph, HavingIsEvaluatedAsACondition) {
    run(graph_, "ADD (p:Person {name:'Hub'})");
    for (const char* name : {"Ann", "Bob", "Cid"}) {
        run(graph_, std::string("ADD (h:Person {name:'Hub2'})-[:FAN]->(t:Person {name:'") + name + "'})");
    }
    ASSERT_TRUE(execute_statement(graph_, "ADD (h:Person {name:'Hub2'})-[:FAN]->(t:Person {name:'Zed'})"));
    struct Case {
        std::string having;
        V kept;
    };
    const std::vector<Case> cases = {
        {"count(r) > 2", V{"String(\"Hub2\")"}},
        {"NOT (count(r) > 2)", V{"String(\"Ann\")", "String(\"Bob\")"}},
        {"count(r) = 1 AND a.name = 'Bob'", V{"String(\"Bob\")"}},
        {"a.name = 'Ann' OR count(r) >= 4", V{"String(\"Ann\")", "String(\"Hub2\")"}},
        {"true", V{"String(\"Ann\")", "String(\"Bob\")", "String(\"Hub2\")"}},
    };
    for (const Case& c : cases) {
        // Each ADD made its own Hub2; group them through the name.
        const QueryResult result = query(
            graph_, "FIND a.name, count(r) FROM (a:Person)-[r]->(b) GROUP BY a.name HAVING " + c.having + " ORDER BY a.name");
        EXPECT_EQ(column(result, "a.name"), c.kept) << c.having;
    }
}

TEST_F(PeopleGraph, UnnamedEndsTakeTheNamesTheQueryReads) {
    EXPECT_EQ(column(query(graph_, "FIND b.name FROM ()-[:KNOWS]->(b) ORDER BY b.name"), "b.name"),
              (V{"String(\"Bob\")", "String(\"Cid\")"}));
    const QueryResult both = query(graph_, "FIND x.name, y.name FROM ()-[:KNOWS]->() ORDER BY x.name");
    EXPECT_EQ(column(both, "x.name"), (V{"String(\"Ann\")", "String(\"Bob\")"}));
    EXPECT_EQ(column(both, "y.name"), (V{"String(\"Bob\")", "String(\"Cid\")"}));
    // r.type is the edge type, r.id the edge's property "id" (none here), bare r the edge's id.
    const QueryResult edge = query(graph_, "FIND count(r.type) AS t, count(r.id) AS p, count(r) AS e FROM (a)-[r:KNOWS]->(b)");
    EXPECT_EQ(column(edge, "t"), V{"Int(2)"});
    EXPECT_EQ(column(edge, "e"), V{"Int(2)"});
}

// The aggregating road folds matches into running aggregates per group: its groups must equal
// groups formed here from the plain rows of the same matches (many groups, every aggregate, a
// HAVING call that no projection makes, a call nested in a projection).
TEST(PatternAggregation, RunningAggregatesEqualGroupsOfThePlainRows) {
    const Graph graph = memory_graph();
    std::mt19937 random(5);
    const char* cities[] = {"Oslo", "Rome", "Lima", "Pune", "Kyiv"};
    for (int i = 0; i < 60; ++i) {
        const std::string w = random() % 7 == 0 ? "" : fmt::format(", w: {}", random() % 50);
        run(graph, fmt::format("ADD (a:P {{city: '{}'}})-[:K {{x: 1{}}}]->(b:P {{age: {}}})", cities[random() % 5], w,
                               random() % 90));
    }
    struct Expected {
        std::int64_t count = 0, with_w = 0;
        double sum = 0;
        std::optional<std::int64_t> min_age, max_age;
    };
    std::map<std::string, Expected> groups;
    for (const Row& row : query(graph, "FIND a.city, r.w, b.age FROM (a:P)-[r:K]->(b)").rows) {
        Expected& e = groups[row.at("a.city").as_string()];
        ++e.count;
        if (const auto it = row.find("r.w"); it != row.end()) {
            ++e.with_w;
            e.sum += static_cast<double>(it->second.as_int());
        }
        const std::int64_t age = row.at("b.age").as_int();
        e.min_age = std::min(e.min_age.value_or(age), age);
        e.max_age = std::max(e.max_age.value_or(age), age);
    }
    const QueryResult result = query(
        graph,
        "FIND a.city, count(r) AS n, count(r.w) AS nw, sum(r.w) AS s, avg(r.w) AS m, min(b.age) AS lo, max(b.age) AS hi, "
        "count(r) + 1 AS n1 FROM (a:P)-[r:K]->(b) GROUP BY a.city HAVING count(*) - count(r) = 0");
    ASSERT_EQ(result.rows.size(), groups.size());
    for (const Row& row : result.rows) {
        const Expected& e = groups.at(row.at("a.city").as_string());
        EXPECT_EQ(row.at("n"), PropertyValue::integer(e.count));
        EXPECT_EQ(row.at("nw"), PropertyValue::integer(e.with_w));
        EXPECT_EQ(row.at("s"), PropertyValue::floating(e.sum));
        EXPECT_EQ(row.at("m"), e.with_w == 0 ? PropertyValue::null()
                                             : PropertyValue::floating(e.sum / static_cast<double>(e.with_w)));
        EXPECT_EQ(row.at("lo"), PropertyValue::integer(*e.min_age));
        EXPECT_EQ(row.at("hi"), PropertyValue::integer(*e.max_age));
        EXPECT_EQ(row.at("n1"), PropertyValue::integer(e.count + 1));
    }
    // A HAVING call no projection makes still decides per group.
    const QueryResult kept =
        query(graph, "FIND a.city FROM (a:P)-[r:K]->(b) GROUP BY a.city HAVING count(r) > 12 ORDER BY a.city");
    V expected;
    for (const auto& [city, e] : groups) {
        if (e.count > 12) expected.push_back(PropertyValue::string(city).to_debug_text());
    }
    EXPECT_EQ(column(kept, "a.city"), expected);
}

// Counts whose result ignores the order of the matches read the edges first (one scan of the
// edge tree, no adjacency); they must count exactly the matches the row road gives, over edges
// of another type, from and to nodes of another label, without the tested property,
// self-loops, and edges and nodes deleted before, along either arrow.
TEST(PatternAggregation, OrderFreeCountsEqualTheRowsOfTheMatches) {
    const Graph graph = memory_graph();
    std::mt19937 random(11);
    const char* cities[] = {"Oslo", "Rome", "Lima"};
    std::vector<Node> nodes;
    for (int i = 0; i < 30; ++i) {
        nodes.push_back(Node{Uuid::new_v4(), random() % 5 == 0 ? "Q" : "P",
                             {{"name", PropertyValue::string(fmt::format("n{}", i))},
                              {"city", PropertyValue::string(cities[random() % 3])}},
                             NodeKind::Individual});
    }
    std::vector<Edge> edges;
    for (int i = 0; i < 150; ++i) {
        const Node& a = nodes[random() % nodes.size()];
        const Node& b = i % 20 == 0 ? a : nodes[random() % nodes.size()];
        PropertyMap properties;
        if (random() % 6 != 0) properties.emplace("w", PropertyValue::integer(static_cast<std::int64_t>(random() % 10)));
        edges.push_back(Edge{Uuid::new_v4(), a.id, b.id, random() % 4 == 0 ? "L" : "K", std::move(properties)});
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    run(graph, "DELETE (a:P)-[r:K]->(b) WHERE r.w = 9");
    run(graph, "DELETE (n:P) WHERE n.name = 'n3'");
    struct Case {
        std::string pattern;  // (a)...(b) with r named
        std::string where;
    };
    const std::vector<Case> cases = {
        {"(a:P)-[r:K]->(b)", "r.w > 4"},
        {"(a:P)<-[r:K]-(b:P)", "r.w <= 3"},
        {"(a)-[r:K {w: 2}]->(b:Q)", ""},
        {"(a:P)-[r]->(b:P {city: 'Oslo'})", "r.w > 1 AND a.city != b.city"},
        {"(a:P)-[r:K]->(b)", "5 > r.w"},
        {"(a:P)-[r:NONE]->(b)", "r.w > 0"},
    };
    for (const Case& c : cases) {
        const std::string where = c.where.empty() ? "" : " WHERE " + c.where;
        std::map<std::string, std::int64_t> expected;
        for (const Row& row : query(graph, "FIND a.city, r.w FROM " + c.pattern + where).rows) {
            ++expected[row.at("a.city").as_string()];
        }
        const QueryResult grouped = query(graph, "FIND a.city, count(r) AS n FROM " + c.pattern + where + " GROUP BY a.city");
        std::map<std::string, std::int64_t> counted;
        for (const Row& row : grouped.rows) counted[row.at("a.city").as_string()] = row.at("n").as_int();
        EXPECT_EQ(counted, expected) << c.pattern << where;
        std::int64_t total = 0;
        for (const auto& [city, n] : expected) total += n;
        EXPECT_EQ(column(query(graph, "FIND count(*) AS n FROM " + c.pattern + where), "n"),
                  V{PropertyValue::integer(total).to_debug_text()})
            << c.pattern << where;
    }
}

// Counts that read nothing of a match but its source are counted per group of sources from
// the node tree and the adjacency keys, without building a match: they must equal the rows of
// the matches over sources and neighbours of another label, other types, self-loops, deleted
// edges and nodes, either arrow or both; read in four parts of the id range, or counted on
// several threads, the counts are the same.
TEST(PatternAggregation, CountsPerSourceGroupEqualTheRowsOfTheMatches) {
    const Graph graph = memory_graph();
    std::mt19937 random(5);
    const char* cities[] = {"Oslo", "Rome", "Lima"};
    std::vector<Node> nodes;
    for (int i = 0; i < 40; ++i) {
        PropertyMap properties{{"name", PropertyValue::string(fmt::format("n{}", i))}};
        if (i % 7 != 0) properties.emplace("city", PropertyValue::string(cities[random() % 3]));
        // A list value: the record is not of the usual scalar form and goes through the decoder.
        if (i % 6 == 1) properties.emplace("tags", PropertyValue::list({PropertyValue::integer(i)}));
        nodes.push_back(Node{Uuid::new_v4(), random() % 4 == 0 ? "Q" : "P", std::move(properties), NodeKind::Individual});
    }
    std::vector<Edge> edges;
    for (int i = 0; i < 200; ++i) {
        const Node& a = nodes[random() % nodes.size()];
        const Node& b = i % 25 == 0 ? a : nodes[random() % nodes.size()];
        PropertyMap properties;
        if (i % 9 != 0) properties.emplace("w", PropertyValue::integer(static_cast<std::int64_t>(random() % 10)));
        // A list value: the edge record goes through the decoder.
        if (i % 13 == 2) properties.emplace("tags", PropertyValue::list({PropertyValue::integer(i)}));
        edges.push_back(Edge{Uuid::new_v4(), a.id, b.id, random() % 4 == 0 ? "L" : "K", std::move(properties)});
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    run(graph, "DELETE (a:P)-[r:K]->(b) WHERE r.w = 9");
    run(graph, "DELETE (n:P) WHERE n.name = 'n3'");
    run(graph, "DELETE (n:Q) WHERE n.name = 'n8'");
    const std::vector<std::string> patterns = {
        "(a:P)-[r:K]->(b)",   "(a:P)<-[r:K]-(b:P)",  "(a)-[r]->(b:Q)",     "(a:P)<-[r:K]->(b)",
        "(a:Q)-[r:L]->(b:P)", "(a:P)-[r:NONE]->(b)", "(a:P)<-[r]->(b:P)",
    };
    for (const std::string& bare : patterns) {
      for (const std::string where :
           {"", " WHERE r.w > 4", " WHERE 3 >= r.w", " WHERE b.city = 'Rome'",
            " WHERE r.w > 4 AND a.city < 'P' AND NOT (b.name = 'n5')", " WHERE b.name >= 'n3' AND b.city != a.city"}) {
        const std::string pattern = bare + where;
        std::map<std::string, std::int64_t> by_city, by_name;
        std::int64_t total = 0;
        for (const Row& row : query(graph, "FIND a.city, a.name, b.name, r.w FROM " + pattern).rows) {
            ++by_city[row.contains("a.city") ? row.at("a.city").to_debug_text() : "Null"];
            ++by_name[row.at("a.name").to_debug_text()];
            ++total;
        }
        const auto counted = [&](const std::string& text, const std::string& key) {
            std::map<std::string, std::int64_t> out;
            for (const Row& row : query(graph, text).rows) out[row.at(key).to_debug_text()] = row.at("n").as_int();
            return out;
        };
        EXPECT_EQ(counted("FIND a.city, count(r) AS n FROM " + pattern + " GROUP BY a.city", "a.city"), by_city)
            << pattern;
        EXPECT_EQ(counted("FIND count(b) AS n, a.name FROM " + pattern + " GROUP BY a.name", "a.name"), by_name)
            << pattern;
        EXPECT_EQ(column(query(graph, "FIND count(*) AS n FROM " + pattern), "n"),
                  V{PropertyValue::integer(total).to_debug_text()})
            << pattern;
        // HAVING of counts and grouped values.
        std::map<std::string, std::int64_t> kept;
        for (const auto& [city, n] : by_city) {
            if (n > 3 || city == PropertyValue::string("Oslo").to_debug_text()) kept[city] = n;
        }
        EXPECT_EQ(counted("FIND a.city, count(r) AS n FROM " + pattern +
                              " GROUP BY a.city HAVING count(*) > 3 OR a.city = 'Oslo'",
                          "a.city"),
                  kept)
            << pattern;
      }
    }

    // The road itself, in one part and in four.
    SourceCountPlan plan;
    plan.source_label = "P";
    plan.source_selection = PropertySelection::only({"city"});
    plan.direction = parser::Direction::Bidirectional;
    plan.edge_type = "K";
    plan.group_by = {parser::Expression::property("a", "city")};
    plan.variables = PatternVariables{"a", "b", "r"};
    std::map<std::string, std::int64_t> expected;
    for (const Row& row : query(graph, "FIND a.city, b.name FROM (a:P)<-[r:K]->(b)").rows) {
        ++expected[row.contains("a.city") ? row.at("a.city").to_debug_text() : "Null"];
    }
    const auto counts_in = [&](unsigned parts, unsigned threads, unsigned ranges) {
        auto matches = count_matches_by_source_group(graph, plan, parts, threads, ranges);
        EXPECT_TRUE(matches) << matches.error().to_string();
        std::map<std::string, std::int64_t> got;
        for (const CountedMatch& counted : matches ? *matches : std::vector<CountedMatch>{}) {
            const auto it = counted.match.source->properties.find("city");
            got[it == counted.match.source->properties.end() ? "Null" : it->second.to_debug_text()] +=
                static_cast<std::int64_t>(counted.count);
        }
        return got;
    };
    // The node tables in one part or four, the edges counted on one thread or on several over
    // 16, 64 or 256 ranges that do not follow the parts.
    const std::array<unsigned, 3> splits[] = {{1, 1, 16}, {4, 4, 16}, {1, 3, 16}, {4, 1, 16}, {4, 3, 64}, {1, 5, 256}};
    for (const auto& [parts, threads, ranges] : splits) {
        EXPECT_EQ(counts_in(parts, threads, ranges), expected)
            << parts << " parts, " << threads << " threads, " << ranges << " ranges";
    }
    plan.edge_test = TraverseStream::Spec::EdgeTest{"w", parser::BinaryOperator::Lt, PropertyValue::integer(6), false};
    expected.clear();
    for (const Row& row : query(graph, "FIND a.city, b.name FROM (a:P)<-[r:K]->(b) WHERE r.w < 6").rows) {
        ++expected[row.contains("a.city") ? row.at("a.city").to_debug_text() : "Null"];
    }
    for (const auto& [parts, threads, ranges] : splits) {
        EXPECT_EQ(counts_in(parts, threads, ranges), expected)
            << parts << " parts, " << threads << " threads, " << ranges << " ranges, r.w < 6";
    }
}

// The counting road takes a WHERE of AND conjuncts that are at most one edge test and conditions
// on one end each without function calls, the latter split by end; anything else is left to
// the matches.
TEST(SourceCountPlan, TakesConditionsOnOneEndBesideOneEdgeTest) {
    const struct {
        const char* text;
        bool planned;
        std::size_t source_conditions, target_conditions;
    } cases[] = {
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE r.w > 4", true, 0, 0},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE b.age > 30", true, 0, 1},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE a.x = 1 AND r.w > 4 AND NOT (b.y = 2) AND a.z < 3", true, 2, 1},
        {"FIND a.city, count(*) FROM (a:P)-[r:K]->(b) WHERE b.city = 'Oslo' GROUP BY a.city", true, 0, 1},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE r.w > 4 AND r.v < 2", false, 0, 0},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE a.x = 1 OR b.y = 2", false, 0, 0},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE a.x = b.x", false, 0, 0},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE b.x + r.w > 3", false, 0, 0},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE instanceof(b, 'C')", false, 0, 0},
        {"FIND count(r) FROM (a:P)-[r:K]->(b) WHERE 1 = 1", false, 0, 0},
        {"FIND count(r), b.name FROM (a:P)-[r:K]->(b) WHERE b.age > 3 GROUP BY b.name", false, 0, 0},
        {"FIND a.city, count(r) FROM (a:P)-[r:K]->(b) GROUP BY a.city HAVING count(r) > 2 AND count() < 9", true, 0, 0},
        {"FIND a.city, count(r) FROM (a:P)-[r:K]->(b) GROUP BY a.city HAVING count(b.age) > 2", false, 0, 0},
        {"FIND a.city, count(r) FROM (a:P)-[r:K]->(b) GROUP BY a.city HAVING max(r.w) > 2", false, 0, 0},
    };
    for (const auto& c : cases) {
        const parser::Query query = testing::parse_query(c.text);
        const PatternVariables variables{"a", "b", "r"};
        const auto plan = source_count_plan(query, variables, QueryReads(query));
        ASSERT_EQ(plan.has_value(), c.planned) << c.text;
        if (!plan) continue;
        EXPECT_EQ(plan->source_conditions.size(), c.source_conditions) << c.text;
        EXPECT_EQ(plan->target_conditions.size(), c.target_conditions) << c.text;
    }
}

// Order-free aggregations: counts of nothing, *, a variable or a property, grouped values, and a
// HAVING of such counts and grouped values only.
TEST(PatternAggregation, OrderFreeAggregationsTakeCountsAndGroupedValuesOnly) {
    const struct {
        const char* text;
        bool order_free;
    } cases[] = {
        {"FIND a.city, count(r) FROM (a)-[r]->(b) GROUP BY a.city", true},
        {"FIND count(b.age), count(*) FROM (a)-[r]->(b)", true},
        {"FIND a.city, count(r) FROM (a)-[r]->(b) GROUP BY a.city HAVING count(r) > 2 OR a.city = 'Oslo'", true},
        {"FIND count(r) FROM (a)-[r]->(b) HAVING count(b.age) >= 1", true},
        {"FIND a.city, count(r) FROM (a)-[r]->(b) GROUP BY a.city HAVING a.name = 'x'", false},
        {"FIND a.city, count(r) FROM (a)-[r]->(b) GROUP BY a.city HAVING min(r.w) > 2", false},
        {"FIND a.city, count(r) FROM (a)-[r]->(b) GROUP BY a.city HAVING count(r.w + 1) > 2", false},
        {"FIND a.name, count(r) FROM (a)-[r]->(b) GROUP BY a.city", false},
        {"FIND sum(r.w) FROM (a)-[r]->(b)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aggregation_ignores_match_order(testing::parse_query(c.text)), c.order_free) << c.text;
    }
}

// Inserts 8 P nodes and `count` K edges between them, edge i with w = i % 10; the edges.
std::vector<Edge> insert_weighted_edges(const Graph& graph, int count) {
    std::vector<Node> nodes;
    for (int i = 0; i < 8; ++i) nodes.push_back(Node{Uuid::new_v4(), "P", {}, NodeKind::Individual});
    std::vector<Edge> edges;
    for (int i = 0; i < count; ++i) {
        edges.push_back(Edge{Uuid::new_v4(), nodes[i % 8].id, nodes[(i * 3 + 1) % 8].id, "K",
                             {{"w", PropertyValue::integer(i % 10)}}});
    }
    EXPECT_TRUE(graph.batch_insert_nodes(nodes));
    EXPECT_TRUE(graph.batch_insert_edges(edges));
    return edges;
}

// The source-count plan of `FIND count(r) FROM (a:P)-[r:K]->(b) WHERE r.w > 4`.
SourceCountPlan weight_above_four_plan() {
    SourceCountPlan plan;
    plan.source_label = "P";
    plan.source_selection = PropertySelection::only({});
    plan.edge_type = "K";
    plan.variables = PatternVariables{"a", "b", "r"};
    plan.edge_test = TraverseStream::Spec::EdgeTest{"w", parser::BinaryOperator::Gt, PropertyValue::integer(4), false};
    return plan;
}

// The edge-test count reads each range of the edge tree in several scans side by side; two
// damaged edge records, the later one first in its scan, fail the count with the error of the
// one first in key order, as a scan in key order meets them, however the tree is split.
TEST(PatternAggregation, EdgeTestCountFailsOnTheFirstDamagedEdgeInKeyOrder) {
    const Graph graph = memory_graph();
    insert_weighted_edges(graph, 60);
    // The first damaged record ends a first scan's keys; the second opens a later scan's.
    const storage::Bytes first_bytes{0x95, 0xC4}, later_bytes{0xC1};
    for (const auto& [id, bytes] : {std::pair{"3fffffff-ffff-4fff-bfff-ffffffffffff", first_bytes},
                                    std::pair{"c0000000-0000-4000-8000-000000000000", later_bytes}}) {
        ASSERT_TRUE(graph->storage->edges().insert(storage::edge_key(*Uuid::parse(id)), bytes));
    }
    const auto error_of_record = [](const storage::Bytes& bytes) {
        return records::read_edge_selected(bytes, PropertySelection::only({"w"})).error().to_string();
    };
    const std::string expected = error_of_record(first_bytes);
    ASSERT_NE(expected, error_of_record(later_bytes));
    EXPECT_EQ(error_of(graph, "FIND count(r) FROM (a:P)-[r:K]->(b) WHERE r.w > 4"), expected);
    const SourceCountPlan plan = weight_above_four_plan();
    for (const auto& [parts, threads, ranges] : {std::array{1u, 1u, 16u}, std::array{1u, 3u, 16u},
                                                 std::array{4u, 4u, 64u}, std::array{1u, 3u, 256u}}) {
        const auto counted = count_matches_by_source_group(graph, plan, parts, threads, ranges);
        ASSERT_FALSE(counted) << parts << " parts, " << threads << " threads, " << ranges << " ranges";
        EXPECT_EQ(counted.error().to_string(), expected) << parts << " parts, " << threads << " threads, " << ranges << " ranges";
    }
}

// The count of adjacency entries reads each range's keys in runs: a key of another length among
// a direction's keys fails the count with the storage layer's error for it (whichever range
// reads it, wherever it falls in a run), and one of the next direction ends the scan unread.
TEST(PatternAggregation, AdjacencyCountFailsOnAKeyOfAnotherLengthInItsDirectionOnly) {
    const Graph graph = memory_graph();
    const std::vector<Edge> edges = insert_weighted_edges(graph, 300);
    SourceCountPlan plan = weight_above_four_plan();
    plan.edge_test.reset();
    plan.direction = parser::Direction::Incoming;  // the 'I' keys, before the 'O' keys
    const auto counted = [&](unsigned threads, unsigned ranges) {
        return count_matches_by_source_group(graph, plan, 1, threads, ranges);
    };
    const auto total = [](const std::vector<CountedMatch>& matches) {
        std::uint64_t sum = 0;
        for (const CountedMatch& match : matches) sum += match.count;
        return sum;
    };
    ASSERT_EQ(total(counted(1, 1).value()), 300u);
    storage::KvTree& adjacency = graph->storage->adjacency();
    const storage::Bytes entry = storage::adjacency_key(storage::Direction::Incoming, edges[7].target, 0, edges[7].source,
                                                         edges[7].id);
    // Cut short, and one byte longer: among the entries of edges[7]'s target.
    for (const storage::Bytes& odd : {storage::Bytes(entry.begin(), entry.begin() + 30),
                                      [&] { storage::Bytes longer = entry; longer.push_back(0); return longer; }()}) {
        ASSERT_TRUE(adjacency.insert(odd, storage::Bytes{}));
        const std::string expected = storage::malformed_key("adjacency", odd).to_string();
        for (const auto& [threads, ranges] : {std::pair{1u, 1u}, std::pair{3u, 16u}, std::pair{4u, 256u}}) {
            const auto failed = counted(threads, ranges);
            ASSERT_FALSE(failed) << odd.size() << " bytes, " << threads << " threads, " << ranges << " ranges";
            EXPECT_EQ(failed.error().to_string(), expected) << threads << " threads, " << ranges << " ranges";
        }
        ASSERT_TRUE(adjacency.remove(odd));
    }
    // Keys of another length after the last 'I' key, but not of that direction.
    for (const storage::Bytes& after : {storage::Bytes{'J'}, storage::Bytes{'I' + 1, 0xFF, 0xFF}}) {
        ASSERT_TRUE(adjacency.insert(after, storage::Bytes{}));
    }
    for (const auto& [threads, ranges] : {std::pair{1u, 1u}, std::pair{3u, 16u}, std::pair{4u, 256u}}) {
        const auto passed = counted(threads, ranges);
        ASSERT_TRUE(passed) << passed.error().to_string();
        EXPECT_EQ(total(*passed), 300u) << threads << " threads, " << ranges << " ranges";
    }
}

// The edge-test count reads the edge tree in ranges of whole first digits or of pairs of
// digits; a key that is no id text (a foreign or damaged key) lies between those prefixes and
// must be read once, by the range before it, however the tree is split: copies of a passing
// edge record under keys in every gap count once each.
TEST(PatternAggregation, EdgeTestCountReadsKeysBetweenTheRangesOnce) {
    const Graph graph = memory_graph();
    const std::vector<Edge> edges = insert_weighted_edges(graph, 300);
    const SourceCountPlan plan = weight_above_four_plan();
    const auto total = [&](unsigned threads, unsigned ranges) -> std::uint64_t {
        const auto counted = count_matches_by_source_group(graph, plan, 1, threads, ranges);
        EXPECT_TRUE(counted) << counted.error().to_string();
        std::uint64_t sum = 0;
        for (const CountedMatch& match : counted ? *counted : std::vector<CountedMatch>{}) sum += match.count;
        return sum;
    };
    const std::uint64_t stored = total(1, 1);
    EXPECT_EQ(stored, 150u);
    const auto record = graph->storage->edges().get(storage::edge_key(edges[5].id));  // w = 5 passes
    ASSERT_TRUE(record && *record);
    const std::vector<std::string> odd_keys = {"!",  "0",  "0/", "07z", "5:", "5`", "7g",  "7~",
                                               "9~", ":",  "`x", "a",  "c:", "fz", "f\xff", "g", "z"};
    for (const std::string& key : odd_keys) {
        ASSERT_TRUE(graph->storage->edges().insert(
            storage::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), **record));
    }
    for (const auto& [threads, ranges] : {std::pair{1u, 1u}, std::pair{3u, 16u}, std::pair{3u, 64u}, std::pair{4u, 256u}}) {
        EXPECT_EQ(total(threads, ranges), stored + odd_keys.size()) << threads << " threads, " << ranges << " ranges";
    }
}

// The counting road takes most sources' groups from the stored bytes of the grouped value and
// puts adjacency keys together from runs of a shared prefix of any length: a value stored in
// another form than the writer's (an int 8 for a fixint, a str 8 for a fixstr) falls in the
// group of the value it decodes to, and the entries of many parallel edges (whose keys share
// all but the edge id) count as any others, in one part or four, by the adjacency keys or the
// edge tree.
TEST(PatternAggregation, CountsPerSourceGroupMergeStoredFormsOfOneValueAndLongSharedKeyPrefixes) {
    const Graph graph = memory_graph();
    std::mt19937 random(17);
    const PropertyValue cities[] = {PropertyValue::integer(5), PropertyValue::string("Oslo"), PropertyValue::null()};
    std::vector<Node> nodes;
    for (int i = 0; i < 24; ++i) {
        PropertyMap properties{{"name", PropertyValue::string(fmt::format("n{}", i))}};
        if (i % 3 != 2) properties.emplace("city", cities[i % 3]);
        nodes.push_back(Node{Uuid::new_v4(), "P", std::move(properties), NodeKind::Individual});
    }
    std::vector<Edge> edges;
    for (int i = 0; i < 400; ++i) {
        // Half of them parallel edges between two nodes.
        const Node& a = i % 2 == 0 ? nodes[0] : nodes[random() % nodes.size()];
        const Node& b = i % 2 == 0 ? nodes[1] : nodes[random() % nodes.size()];
        edges.push_back(Edge{Uuid::new_v4(), a.id, b.id, "K", {{"w", PropertyValue::integer(i % 10)}}});
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    // Records rewritten with the same values in other forms: 5 as an int 8, "Oslo" as a str 8.
    const auto rewrite = [&](const Node& node, std::initializer_list<std::uint8_t> city) {
        storage::Bytes record{0x94, 0xC4, 0x10};
        record.insert(record.end(), node.id.bytes.begin(), node.id.bytes.end());
        const std::string name = node.properties.at("name").as_string();
        record.insert(record.end(), {0xA1, 'P', 0x82, 0xA4, 'n', 'a', 'm', 'e', static_cast<std::uint8_t>(0xA0 | name.size())});
        record.insert(record.end(), name.begin(), name.end());
        record.insert(record.end(), {0xA4, 'c', 'i', 't', 'y'});
        record.insert(record.end(), city);
        const std::string kind = "Individual";
        record.push_back(static_cast<std::uint8_t>(0xA0 | kind.size()));
        record.insert(record.end(), kind.begin(), kind.end());
        ASSERT_TRUE(records::read_node_selected(record, PropertySelection::all(), std::nullopt).has_value());
        ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(node.id), record));
    };
    rewrite(nodes[3], {0xD0, 0x05});
    rewrite(nodes[9], {0xD0, 0x05});
    rewrite(nodes[4], {0xD9, 0x04, 'O', 's', 'l', 'o'});
    for (const char* where : {"", " WHERE r.w > 4"}) {
        std::map<std::string, std::int64_t> expected;
        for (const Row& row : query(graph, std::string("FIND a.city, b.name FROM (a:P)-[r:K]->(b)") + where).rows) {
            ++expected[row.contains("a.city") ? row.at("a.city").to_debug_text() : "Null"];
        }
        ASSERT_EQ(expected.size(), 3u) << where;
        SourceCountPlan plan;
        plan.source_label = "P";
        plan.source_selection = PropertySelection::only({"city"});
        plan.edge_type = "K";
        plan.group_by = {parser::Expression::property("a", "city")};
        plan.variables = PatternVariables{"a", "b", "r"};
        if (*where != '\0') {
            plan.edge_test = TraverseStream::Spec::EdgeTest{"w", parser::BinaryOperator::Gt, PropertyValue::integer(4), false};
        }
        for (const auto& [parts, threads, ranges] : {std::array{1u, 1u, 16u}, std::array{4u, 3u, 16u}}) {
            const auto matches = count_matches_by_source_group(graph, plan, parts, threads, ranges);
            ASSERT_TRUE(matches) << matches.error().to_string();
            std::map<std::string, std::int64_t> got;
            for (const CountedMatch& counted : *matches) {
                const auto it = counted.match.source->properties.find("city");
                got[it == counted.match.source->properties.end() ? "Null" : it->second.to_debug_text()] +=
                    static_cast<std::int64_t>(counted.count);
            }
            EXPECT_EQ(got, expected) << where << ", " << parts << " parts";
            if (parts == 1) EXPECT_EQ(matches->size(), expected.size()) << where;  // one match per group of the part
        }
    }
}

// Algorithm projections on the row road: "<name>(<variable>)" columns (or the alias) holding the
// cache's value for the node of that variable, the ids read for them left out of the rows, and
// ORDER BY on such a column.
TEST_F(PeopleGraph, AlgorithmProjectionsOverOneHopMatches) {
    std::map<std::string, PropertyValue> pagerank, degree;
    for (const Row& row : query(graph_, "FIND n.name, pagerank(n), degree(n) FROM (n:Person)").rows) {
        pagerank.emplace(row.at("n.name").as_string(), row.at("pagerank"));
        degree.emplace(row.at("n.name").as_string(), row.at("degree"));
    }
    const QueryResult result =
        query(graph_, "FIND a.name, PageRank(a), degree(b) AS d FROM (a:Person)-[:KNOWS]->(b) ORDER BY a.name");
    EXPECT_EQ(result.columns, (V{"a.name", "pagerank(a)", "d"}));
    ASSERT_EQ(result.rows.size(), 2u);
    const char* targets[] = {"Bob", "Cid"};
    for (std::size_t i = 0; i < 2; ++i) {
        const Row& row = result.rows[i];
        EXPECT_EQ(row.at("pagerank(a)"), pagerank.at(row.at("a.name").as_string()));
        EXPECT_EQ(row.at("d"), degree.at(targets[i]));
        EXPECT_FALSE(row.contains("a.id"));
        EXPECT_FALSE(row.contains("b.id"));
    }
    // A projected id stays; ORDER BY sorts on the algorithm column.
    const QueryResult ordered =
        query(graph_, "FIND b.id, pagerank(b) FROM (a:Person)-[:KNOWS]->(b) ORDER BY pagerank(b) DESC LIMIT 1");
    ASSERT_EQ(ordered.rows.size(), 1u);
    EXPECT_TRUE(ordered.rows[0].contains("b.id"));
    EXPECT_EQ(ordered.rows[0].at("pagerank(b)"), std::max(pagerank.at("Bob"), pagerank.at("Cid")));
    for (const char* refused : {"FIND pagerank(a.name) FROM (a:Person)-[:KNOWS]->(b)",
                                "FIND pagerank(a) + 1 FROM (a:Person)-[:KNOWS]->(b)",
                                "FIND a.name FROM (a:Person)-[:KNOWS]->(b) HAVING pagerank(a) > 0"}) {
        EXPECT_NE(error_of(graph_, refused).find("is not supported by this executor yet"), std::string::npos) << refused;
    }
}

// A hub with many fans: the pagerank conjunct keeps the matches into the hub, on both roads.
TEST(PatternAlgorithms, WhereConjunctsFilterMatchesBeforeLimitAndAggregates) {
    const Graph graph = memory_graph();
    run(graph, "ADD (h:C {name:'hub'})");
    for (int i = 0; i < 6; ++i) {
        run(graph, "ADD (f:C {name:'f" + std::to_string(i) + "'})-[:L]->(g:C {name:'leaf" + std::to_string(i) + "'})");
    }
    // Each fan also points at the hub.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(execute_statement(graph, "ADD (f:C {name:'x" + std::to_string(i) + "'})-[:L]->(h:C {name:'hub'})"));
    }
    const QueryResult all = query(graph, "FIND count(r) FROM (a)-[r:L]->(b)");
    EXPECT_EQ(column(all, "count"), V{"Int(12)"});
    // Without the conjunct applied the limited query could stop on leaf matches.
    const QueryResult limited =
        query(graph, "FIND b.name FROM (a)-[r:L]->(b) WHERE degree(b) > 0.5 AND a.name != 'nobody' LIMIT 3");
    EXPECT_EQ(limited.rows.size(), 3u);
    const QueryResult counted = query(graph, "FIND count(r) FROM (a)-[r:L]->(b) WHERE degree(a) >= 1 AND degree(b) >= 1");
    EXPECT_EQ(column(counted, "count"), V{"Int(12)"});
    const QueryResult none = query(graph, "FIND count(r) FROM (a)-[r:L]->(b) WHERE degree(b) > 100");
    EXPECT_EQ(column(none, "count"), V{"Int(0)"});
    EXPECT_NE(error_of(graph, "FIND a.name FROM (a)-[r:L]->(b) WHERE pagerank(a)").find("is a number, not a condition"),
              std::string::npos);
}

TEST(PatternRows, LimitOffsetAndDistinctWhileStreaming) {
    const Graph graph = memory_graph();
    // Ten sources in one chain of ADDs would share a statement; add them one by one so their scan
    // order is their key order, and read the matches in stream order.
    for (int i = 0; i < 10; ++i) run(graph, "ADD (a:S {i:" + std::to_string(i) + "})-[:R]->(b:T {k: 1})");
    const QueryResult stream = query(graph, "FIND a.i FROM (a:S)-[:R]->(b)");
    ASSERT_EQ(stream.rows.size(), 10u);
    const V order = column(stream, "a.i");
    const QueryResult page = query(graph, "FIND a.i FROM (a:S)-[:R]->(b) LIMIT 2 OFFSET 1");
    EXPECT_EQ(column(page, "a.i"), (V{order[1], order[2]}));
    // LIMIT counts distinct rows: ten equal rows give one.
    EXPECT_EQ(query(graph, "FIND DISTINCT b.k FROM (a:S)-[:R]->(b) LIMIT 3").rows.size(), 1u);
}

// 1,300 sources with one edge each (three scan batches): a page pulls only the first batch.
TEST(PatternRows, LimitStopsTheScanOnceThePageIsFull) {
    const Graph graph = memory_graph();
    Node hub;
    hub.id = Uuid::new_v4();
    hub.label = "T";
    std::vector<Node> nodes{hub};
    std::vector<Edge> edges;
    for (int i = 0; i < 1300; ++i) {
        Node source;
        source.id = Uuid::new_v4();
        source.label = "S";
        source.properties["i"] = PropertyValue::integer(i);
        Edge edge;
        edge.id = Uuid::new_v4();
        edge.source = source.id;
        edge.target = hub.id;
        edge.edge_type = "R";
        nodes.push_back(std::move(source));
        edges.push_back(std::move(edge));
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    const auto reads_of = [&graph](std::string_view text, std::size_t rows) {
        ExecutorContext context(graph);
        int calls = 0;
        ScanBatchFn storage_read = context.scan_batch_reader();
        context.scan_batches = [&calls, storage_read](const auto& label, const auto& cursor, std::size_t limit) {
            ++calls;
            return storage_read(label, cursor, limit);
        };
        auto result = execute_statement(context, text);
        EXPECT_TRUE(result) << text;
        if (result) {
            EXPECT_EQ(result->as<QueryResult>()->rows.size(), rows) << text;
        }
        return calls;
    };
    EXPECT_EQ(reads_of("FIND a.i FROM (a:S)-[:R]->(b) LIMIT 2 OFFSET 1", 2), 1);
    EXPECT_EQ(reads_of("FIND count(r) FROM (a:S)-[r:R]->(b)", 1), 3);
}

// The parts of the source count: one below 16384 nodes; else from the threads to 16, and no
// part count in that span whose tables take less than seven eighths of the room of the chosen
// one's (each table holding its share of the nodes and an eighth more at most 7/8 full).
TEST(SourceCountParts, LargeGraphsTakeThePartCountOfTheSmallestTables) {
    const std::pair<std::uint64_t, unsigned> cases[] = {
        {100, 6},      {16383, 8},     {16384, 1},    {16384, 6},     {100'000, 6},  {100'000, 8},
        {100'000, 3},  {250'000, 6},   {1'000'000, 6}, {1'000'000, 8}, {3'000'000, 16}, {50'000'000, 6},
    };
    for (const auto& [nodes, threads] : cases) {
        const unsigned parts = source_count_parts(nodes, threads);
        if (nodes < 16384) {
            EXPECT_EQ(parts, 1u) << nodes;
            continue;
        }
        ASSERT_GE(parts, threads) << nodes;
        ASSERT_LE(parts, 16u) << nodes;
        const std::uint64_t share = nodes / parts + nodes / parts / 8;
        const std::uint64_t slots = source_count_table_slots(nodes, parts);
        EXPECT_GE(7 * (slots + 1), 8 * share) << nodes << " in " << parts;
        for (unsigned other = threads; other <= 16; ++other) {
            EXPECT_GE(8 * other * source_count_table_slots(nodes, other), 7 * parts * slots)
                << nodes << " nodes, " << threads << " threads: " << other << " parts beat " << parts;
        }
    }
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
