// Algorithm conditions: the WHERE split, the refusals made before anything is computed, and the
// evaluation on rows and on nodes (arithmetic computed, Not the exact complement, ordinary parts
// evaluated as WHERE).
#include <gtest/gtest.h>

#include "query/vtql/executor/algorithm_filter.hpp"
#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/tests/algorithm_fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using namespace testing;

// Conditions are written as VTQL text, parsed by where_of or parse_query, and handed to the split,
// the check and the evaluators. Parsed expressions have their debug texts compared, so an expected
// condition is parsed as well instead of being spelled out by hand. The evaluators read scores
// from an AlgorithmCache, which has to be filled first: the row test fills it by hand with fixed
// scores, the node test through precompute_algorithms over a small stored graph.
std::string text_of(const std::optional<parser::Expression>& expr) { return expr ? expr->debug_text() : "none"; }

TEST(AlgorithmSplit, OnlyAndIsDescended) {
    struct Case {
        std::string_view where;
        std::string_view algorithm;  // as a WHERE text, or "" for none
        std::string_view rest;
    };
    // An OR that holds an algorithm call moves whole to the algorithm part, even with a plain
    // condition inside, because its sides cannot be applied one after the other. Nested ANDs are
    // flattened, and both parts keep the written order.
    const std::vector<Case> cases = {
        {"(n.age > 30 AND pagerank(n) > 0.1) OR n.vip = true", "(n.age > 30 AND pagerank(n) > 0.1) OR n.vip = true", ""},
        {"n.age > 30 AND (PageRank(n) > 0.1 AND n.city = 'X')", "PageRank(n) > 0.1", "n.age > 30 AND n.city = 'X'"},
        {"degree(n) > 1", "degree(n) > 1", ""},
        {"n.age > 1", "", "n.age > 1"},
        {"n.a = 1 AND degree(n) > 1 AND n.b = 2 AND leiden(n) = 0", "degree(n) > 1 AND leiden(n) = 0",
         "n.a = 1 AND n.b = 2"},
    };
    for (const Case& c : cases) {
        const parser::Expression where = where_of(fmt::format("FIND n FROM (n) WHERE {}", c.where));
        // The expected text goes through the same FIND wrapper, so both sides have the same debug
        // form. Empty text gives nullopt, which text_of prints as "none".
        const auto expected = [](std::string_view text) -> std::optional<parser::Expression> {
            if (text.empty()) return std::nullopt;
            return where_of(fmt::format("FIND n FROM (n) WHERE {}", text));
        };
        EXPECT_EQ(text_of(algorithm_conjuncts(where)), text_of(expected(c.algorithm))) << c.where;
        EXPECT_EQ(text_of(strip_algorithm_conjuncts(where)), text_of(expected(c.rest))) << c.where;
    }
}

TEST(AlgorithmCondition, RefusedBeforeAnythingIsComputed) {
    // The argument must be a bare variable, so n.id is refused like an empty list. A negated score
    // is still a number, and the check finds it inside an OR. With abs(pagerank(n)) the outer
    // function is what gets refused.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"pagerank(n.id) > 0.1", "pagerank() takes a pattern variable as its first argument, as in pagerank(n)"},
        {"pagerank(m) > 0.1", "pagerank() takes a pattern variable as its first argument, as in pagerank(n)"},
        {"degree() > 1", "degree() takes a pattern variable as its first argument, as in degree(n)"},
        {"pagerank(n)", "pagerank() is a number, not a condition: compare it, as in pagerank(n) > 0.5"},
        {"n.age > 1 OR -degree(n)", "degree() is a number, not a condition: compare it, as in degree(n) > 0.5"},
        {"shortestPath('a', 'b') > 1", "shortestPath() is not supported in WHERE or HAVING; project it in FIND"},
        {"abs(pagerank(n)) > 1", "Function 'abs' is not supported in WHERE"},
    };
    // Only n is bound, which is why pagerank(m) gets the same message as an argument that is no
    // variable.
    const std::array<std::string, 1> variables = {"n"};
    for (const auto& [where, message] : cases) {
        const parser::Expression condition = where_of(fmt::format("FIND n FROM (n) WHERE {}", where));
        auto checked = check_algorithm_condition(condition, variables);
        ASSERT_FALSE(checked.has_value()) << where;
        EXPECT_EQ(checked.error().to_string(), fmt::format("Query execution error: {}", message)) << where;
    }
    // Accepted are a comparison over arithmetic, a negated comparison of two calls, a comparison
    // used as a boolean operand, and a condition without any algorithm.
    for (std::string_view accepted : {"pagerank(n) + 1 > 0.5", "NOT (community(n) = community_fast(n))",
                                      "(degree(n) > 1) = true", "n.age > 1"}) {
        EXPECT_TRUE(check_algorithm_condition(where_of(fmt::format("FIND n FROM (n) WHERE {}", accepted)), variables)
                        .has_value())
            << accepted;
    }
}

TEST(AlgorithmCondition, RowsKeepWhatTheCacheSays) {
    const Uuid high = Uuid::new_v4();
    const Uuid low = Uuid::new_v4();
    // This id appears in a row but gets no entry in either map, so its scores are null.
    const Uuid missing = Uuid::new_v4();
    AlgorithmCache cache;
    cache.pagerank = std::make_shared<const ScoreValues>(ScoreValues{{high, 0.6}, {low, 0.05}});
    cache.community = std::make_shared<const CommunityValues>(CommunityValues{{high, 1}, {low, 2}});
    const auto row = [](const Uuid& id, int age) {
        return Row{{"n.id", PropertyValue::string(id.to_string())}, {"n.age", PropertyValue::integer(age)}};
    };
    // kept() returns indices into this list: 0 is high (age 40), 1 is low (age 20), 2 has an id
    // without scores (age 30), 3 has an age but no n.id.
    const std::vector<Row> rows = {row(high, 40), row(low, 20), row(missing, 30), Row{{"n.age", PropertyValue::integer(1)}}};
    const auto kept = [&](std::string_view where) {
        const parser::Expression condition = where_of(fmt::format("FIND n FROM (n) WHERE {}", where));
        std::vector<int> out;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // An evaluation error is recorded as a failure and the row is left out, so the index
            // lists stay comparable.
            auto passes = eval_algorithm_filter(rows[i], condition, cache);
            EXPECT_TRUE(passes.has_value()) << where;
            if (passes && *passes) out.push_back(static_cast<int>(i));
        }
        return out;
    };
    using V = std::vector<int>;
    EXPECT_EQ(kept("pagerank(n) > 0.1"), V{0});
    // Function names match in any letter case.
    EXPECT_EQ(kept("PageRank(n) > 0.1"), V{0});
    // Null (a node the member lacks) orders below every number; a row without n.id has no value.
    EXPECT_EQ(kept("pagerank(n) < 0.1"), (V{1, 2}));
    // Row 3 fails the plain comparison for want of a value, yet passes here: the result is exactly
    // the rows that pagerank(n) > 0.1 drops.
    EXPECT_EQ(kept("NOT (pagerank(n) > 0.1)"), (V{1, 2, 3}));
    // Both names read the one community map filled above. Row 2 passes because null equals null;
    // row 3 has no value to compare.
    EXPECT_EQ(kept("community(n) = community_fast(n)"), (V{0, 1, 2}));
    // Arithmetic is computed: 0.6 + 1 and 0.05 + 1 are both above 0.5.
    EXPECT_EQ(kept("pagerank(n) + 1 > 0.5"), (V{0, 1}));
    EXPECT_EQ(kept("pagerank(n) * 100 >= n.age"), (V{0}) /* 60 >= 40; 5 < 20 */);
    EXPECT_EQ(kept("n.age > 25 AND pagerank(n) > 0.01"), (V{0}));
    // Row 3 passes on its age of 1 alone, so a side without a value does not sink the OR. Row 1
    // passes on age 20, row 0 on its score of 0.6.
    EXPECT_EQ(kept("n.age < 25 OR pagerank(n) > 0.5"), (V{0, 1, 3}));
}

TEST(AlgorithmCondition, NodesUseTheOrdinaryWhereForPlainParts) {
    const Graph graph = people_graph();
    const auto people = stored_nodes(graph, "Person");
    // Dee has no edge and fails degree(n) >= 1, and Cid is excluded by name, which leaves Ann and
    // Bob.
    const parser::Query query =
        parse_query("FIND n.name FROM (n:Person) WHERE degree(n) >= 1 AND NOT (n.name = 'Cid') AND n.age >= 25");
    // The cache is computed from the query and the same nodes that are filtered below, so it must
    // come before the filter.
    const AlgorithmCache cache = *precompute_algorithms(graph, query, people);
    const auto condition = node_algorithm_condition(query, "n");
    // The outer layer tells an error from success, the inner one whether any algorithm condition
    // exists; both must hold.
    ASSERT_TRUE(condition.has_value() && condition->has_value());
    ExecutorContext context(graph);
    // The ordinary conjuncts run on the scan; here the whole WHERE is applied to show both parts.
    const auto kept = filter_nodes_by_algorithms(context, people, "n", query.filter->condition, cache);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    std::vector<std::string> names;
    for (const Node& node : *kept) names.push_back(node.properties.at("name").as_string());
    // Nodes come in storage key order, which says nothing about names, so the names are sorted
    // before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob"}));
}

TEST(AlgorithmCondition, HavingWithoutGroupByJoinsTheWhere) {
    const auto condition_text = [](std::string_view find) {
        auto condition = node_algorithm_condition(parse_query(find), "n");
        EXPECT_TRUE(condition.has_value()) << find;
        return condition && *condition ? (*condition)->debug_text() : std::string("none");
    };
    // The plain n.age > 1 is dropped and the HAVING condition is joined by AND after the one from
    // WHERE.
    EXPECT_EQ(condition_text("FIND n.name FROM (n) WHERE n.age > 1 AND degree(n) > 1 HAVING pagerank(n) > 0.5"),
              where_of("FIND n FROM (n) WHERE degree(n) > 1 AND pagerank(n) > 0.5").debug_text());
    // count(n) is an aggregate and no algorithm call, so nothing is left for the node filter.
    EXPECT_EQ(condition_text("FIND n.city, count(n) FROM (n) GROUP BY n.city HAVING count(n) > 1"), "none");
    EXPECT_EQ(condition_text("FIND n.name FROM (n) WHERE n.age > 1"), "none");
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
