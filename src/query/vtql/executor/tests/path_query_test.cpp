// Path queries: quantified expansion with cycle pruning and its counters, repeated variables,
// the expansion cap, reducers, path rows, the path program and the multi-pattern join.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <limits>
#include <map>

#include "query/vtql/executor/path_embedding.hpp"
#include "query/vtql/executor/path_query.hpp"
#include "query/vtql/executor/path_vm.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::agent_taxonomy;
using testing::column;
using testing::error_of;
using testing::memory_graph;
using testing::query;
using testing::run;

// A graph of nodes "N" named by letters and "R" edges between them.
class SmallGraph {
public:
    // Each character of `names` becomes one node, so the letters must differ: a repeated letter
    // would overwrite the id kept for the first. An edge that uses a letter without a node throws
    // at ids_.at.
    SmallGraph(std::string_view names, const std::vector<std::pair<char, char>>& edges) : graph_(memory_graph()) {
        std::vector<Node> nodes;
        for (char name : names) {
            Node node;
            node.id = Uuid::new_v4();
            node.label = "N";
            node.properties["name"] = PropertyValue::string(std::string(1, name));
            ids_[name] = node.id;
            nodes.push_back(std::move(node));
        }
        EXPECT_TRUE(graph_.batch_insert_nodes(nodes));
        std::vector<Edge> list;
        for (const auto& [from, to] : edges) {
            Edge edge;
            edge.id = Uuid::new_v4();
            edge.source = ids_.at(from);
            edge.target = ids_.at(to);
            edge.edge_type = "R";
            // Kept in the order of the `edges` argument, so edge_id(0) is the first pair given,
            // whatever its random id is.
            edge_ids_.push_back(edge.id);
            list.push_back(std::move(edge));
        }
        EXPECT_TRUE(graph_.batch_insert_edges(list));
    }
    const Graph& graph() const { return graph_; }
    const Uuid& id(char name) const { return ids_.at(name); }
    const Uuid& edge_id(std::size_t i) const { return edge_ids_.at(i); }

private:
    Graph graph_;
    std::map<char, Uuid> ids_;
    std::vector<Uuid> edge_ids_;
};

// Every ordered pair of distinct names: the edges of a complete directed graph.
std::vector<std::pair<char, char>> all_pairs(std::string_view names) {
    // The pairs come grouped by their first letter: "abc" gives ab, ac, ba, bc, ca, cb. n names
    // give n * (n - 1) edges, so 12 names give 132.
    std::vector<std::pair<char, char>> pairs;
    for (char from : names) {
        for (char to : names) {
            if (from != to) pairs.emplace_back(from, to);
        }
    }
    return pairs;
}

std::map<std::string, std::int64_t> metrics_of(const VtqlResult& result) {
    std::map<std::string, std::int64_t> out;
    const auto* profile = result.as<ProfileResult>();
    // A result without a profile or without path metrics gives an empty map. A comparison with the
    // expected map then fails, and metrics.at throws, so missing metrics cannot pass for zeros.
    if (profile == nullptr || !profile->path_metrics) return out;
    for (const auto& [name, value] : profile->path_metrics->as_object()) out[name] = value.as_int();
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own graph
// holding the two statements below, and what one test writes does not reach another.
class PeopleGraph : public ::testing::Test {
protected:
    void SetUp() override {
        run(graph_, testing::kF1);
        run(graph_, testing::kF2);
    }
    Graph graph_ = memory_graph();
};

TEST_F(PeopleGraph, QuantifiedHopGivesPathsAndDepth) {
    // Bob is one hop from Ann and Cid two. The bound of 3 goes beyond the end of the chain, which
    // is no error: the expansion just finds nothing more.
    const QueryResult q14 = query(
        graph_, "FIND b.name, path.depth FROM (a:Person {name:'Ann'})-[:KNOWS]->{1,3}(b) ORDER BY b.name");
    EXPECT_EQ(q14.columns, (std::vector<std::string>{"b.name", "path.depth"}));
    EXPECT_EQ(column(q14, "b.name"), (std::vector<std::string>{"String(\"Bob\")", "String(\"Cid\")"}));
    EXPECT_EQ(column(q14, "path.depth"), (std::vector<std::string>{"Int(1)", "Int(2)"}));

    const VtqlResult q15 = run(graph_, "PROFILE FIND b.name FROM (a:Person {name:'Ann'})-[:KNOWS]->{1,3}(b)");
    const auto* profile = q15.as<ProfileResult>();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->rows_returned, 2u);
    EXPECT_TRUE(profile->path_query);
    // The three frontier states are Ann as the start, Bob at depth 1 and Cid at depth 2. The start
    // counts as a state but gives no binding, so there are two bindings.
    EXPECT_EQ(metrics_of(q15), (std::map<std::string, std::int64_t>{{"bindings_examined", 2},
                                                                      {"bindings_emitted", 2},
                                                                      {"frontier_states_visited", 3},
                                                                      {"cycle_prunes", 0},
                                                                      {"max_depth_observed", 2}}));
}

// A WHERE without path functions holds on a path as it holds on a one-hop match: a comparison
// with a missing value is false, so its NOT is true.
TEST_F(PeopleGraph, NotOfAComparisonWithAMissingValueHoldsOnEveryRoad) {
    // No person has the property nick. The cases cover the missing value in a comparison, on its
    // own, under an AND whose other side holds, and on the right of an OR.
    for (const char* condition : {"!(b.nick = 'x')", "!(b.nick)", "!(b.age > 26 AND b.nick = 'x')",
                                  "b.age > 26 OR !(b.nick < 1)"}) {
        // Runs one condition over a given arrow. The arrow is passed as an argument, so the braces
        // in {1,1} are not read as format fields.
        const auto names = [&](const char* arrow) {
            return column(query(graph_, fmt::format("FIND b.name FROM (a:Person){}(b) WHERE {} ORDER BY b.name", arrow,
                                                    condition)),
                          "b.name");
        };
        const std::vector<std::string> one_hop = names("-[:KNOWS]->");
        // The one-hop result is checked against fixed names first. Comparing just the two forms
        // with each other would also pass if both were wrong in the same way.
        EXPECT_EQ(one_hop, (std::vector<std::string>{"String(\"Bob\")", "String(\"Cid\")"})) << condition;
        EXPECT_EQ(names("-[:KNOWS]->{1,1}"), one_hop) << condition;
    }
}

TEST_F(PeopleGraph, Refusals) {
    // Pairs of a statement and a part of its error text. They cover quantifier bounds, undefined
    // program variables, the arguments of reducers, and places where reducers, aggregates or
    // path.result are refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FIND b FROM (a)-[:KNOWS]->{1,}(b)",
         "Unbounded quantified traversals are not supported in Path Queries F1; provide an upper bound"},
        {"FIND b FROM (a)-[:KNOWS]->{0,2}(b)",
         "Zero-hop quantifiers ({0} or {0,n}) are not supported in Path Queries F1; min must be >= 1"},
        {"FIND b FROM (a)-[r:KNOWS]->{1,2}(b)",
         "Relationship variables on quantified hops are not supported in Path Queries F1"},
        {"FIND b.name FROM (a {name:'Ann'})-[:KNOWS]->(b) RETURN 'missing + 1'",
         "VM variable 'missing' is not defined; initialize it with INIT or assign it earlier in GATHER"},
        {"FIND path_sum(w) FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c)",
         "path reducer argument must be a string literal, e.g. path_sum(\"amount\")"},
        {"FIND path_sum('a', 'b') FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c)",
         "path reducers require exactly 1 argument (property name), got 2"},
        {"FIND path_sum('zz') FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c)", "path reducer: property 'zz' missing on edge"},
        {"FIND b.name FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c) ORDER BY path_sum('w')",
         "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in ORDER BY in Path Queries F3"},
        {"FIND count(a) FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c)",
         "Pattern aggregations for multi-hop queries are not supported yet"},
        {"FIND c.name FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE pagerank(a) > 0.1",
         "Function 'pagerank' is not supported in the WHERE of a path query"},
        {"FIND path_sum('w') FROM (a:Person), (a)-[:KNOWS]->(b)",
         "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in multi-pattern queries in Path "
         "Queries F3"},
        {"FIND b.name FROM (a)-[:KNOWS]->(b) RETURN 'path.result'",
         "path.result cannot be used inside a RETURN expression in Path Queries F4-C"},
    };
    for (const auto& [text, message] : cases) {
        // Looks for the message inside the error text, so a prefix that names the kind of error
        // does not matter here.
        EXPECT_NE(error_of(graph_, text).find(message), std::string::npos) << text << " -> " << error_of(graph_, text);
    }
}

TEST_F(PeopleGraph, ReducersAndThePathProgram) {
    // Ann -> Bob -> Cid is the one path this matches, with w = 2 on the first edge and 3 on the
    // second. The numbers expected below follow from these two.
    const std::string two_hops = " FROM (a:Person {name:'Ann'})-[:KNOWS]->(b)-[:KNOWS]->(c)";
    const QueryResult q22 = query(graph_, "FIND path_sum('w') AS total" + two_hops);
    EXPECT_EQ(q22.columns, std::vector<std::string>{"total"});
    EXPECT_EQ(column(q22, "total"), std::vector<std::string>{"Int(5)"});
    // Without an alias the column is named after the call, with the function in lower case and the
    // argument in double quotes, however the query wrote them. The average 5 / 2 is a Float, while
    // the minimum and maximum keep the type Int.
    const QueryResult named = query(graph_, "FIND PATH_SUM('w'), path_avg('w'), path_min('w'), path_max('w')" + two_hops);
    EXPECT_EQ(named.columns, (std::vector<std::string>{"path_sum(\"w\")", "path_avg(\"w\")", "path_min(\"w\")",
                                                       "path_max(\"w\")"}));
    EXPECT_EQ(column(named, "path_avg(\"w\")"), std::vector<std::string>{"Float(2.5)"});
    EXPECT_EQ(column(named, "path_min(\"w\")"), std::vector<std::string>{"Int(2)"});
    EXPECT_EQ(column(named, "path_max(\"w\")"), std::vector<std::string>{"Int(3)"});

    // INIT runs once, GATHER once per edge and RETURN at the end of the path: total goes 0, 2, 5,
    // and 5 * 2 gives 10.
    const QueryResult q23 = query(graph_, "FIND c.name, path.result" + two_hops +
                                              " INIT 'total = 0' GATHER 'total = total + edge.w' RETURN 'total * 2'");
    EXPECT_EQ(column(q23, "c.name"), std::vector<std::string>{"String(\"Cid\")"});
    EXPECT_EQ(column(q23, "path.result"), std::vector<std::string>{"Int(10)"});

    // A program also works on a single plain hop. total starts at 1 and the edge to Bob adds 2.
    // path_eval reads the variable as it stands after the last GATHER.
    const QueryResult q24 = query(graph_, "FIND path_eval('total') FROM (a:Person {name:'Ann'})-[:KNOWS]->(b) "
                                          "INIT 'total = 1' GATHER 'total = total + edge.w'");
    EXPECT_EQ(q24.columns, std::vector<std::string>{"path_eval(\"total\")"});
    EXPECT_EQ(column(q24, "path_eval(\"total\")"), std::vector<std::string>{"Int(3)"});

    // The WHERE evaluates NOT (it does not pass every path) and reads the program's variables.
    EXPECT_EQ(column(query(graph_, "FIND c.name FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE NOT (a.age > 29)"),
                     "c.name"),
              std::vector<std::string>{});
    // The clauses INIT and GATHER stand after the WHERE, yet the WHERE sees their final values: t
    // ends at 5, and 5 > 4 keeps the path.
    EXPECT_EQ(column(query(graph_, "FIND c.name" + two_hops +
                                       " WHERE path_eval('t > 4') INIT 't = 0' GATHER 't = t + edge.w'"),
                     "c.name"),
              std::vector<std::string>{"String(\"Cid\")"});
    // The sum is exactly 5, so a strict comparison with 5 drops the only path.
    EXPECT_EQ(query(graph_, "FIND c.name" + two_hops + " WHERE path_sum('w') > 5").rows.size(), 0u);
}

TEST_F(PeopleGraph, MultiPatternJoin) {
    // The variable a appears in both patterns, so a pair is kept only where both bind the same
    // node. Three lone persons do not add rows of their own; the two KNOWS edges give the two
    // rows.
    const QueryResult joined =
        query(graph_, "FIND b.name FROM (a:Person), (a)-[:KNOWS]->(b) ORDER BY b.name");
    EXPECT_EQ(column(joined, "b.name"), (std::vector<std::string>{"String(\"Bob\")", "String(\"Cid\")"}));
    // Two unrelated patterns: every pair.
    const QueryResult cross = query(graph_, "FIND a.name, b.name FROM (a:Person {city:'Oslo'}), (b:Person {city:'Rome'})");
    EXPECT_EQ(cross.rows.size(), 4u);
    // Both patterns bind a, so their tests add up on one node, and only Ann passes both.
    EXPECT_EQ(query(graph_, "FIND a.name FROM (a:Person), (a {name:'Ann'})").rows.size(), 1u);
}

// The taxonomy is obtained through a replaceable source on the context, so the test can count how
// often it is built. Each call of `rows` has its own context and thus its own snapshot.
TEST_F(PeopleGraph, SemanticFiltersUseOneTaxonomySnapshot) {
    int snapshots = 0;
    // Returns the number of rows as text, or the text of the parse or execution error, so one
    // comparison covers both the counts and the refusals below.
    auto rows = [&](const std::string& where) -> std::string {
        ExecutorContext context(graph_);
        context.taxonomy_source = [&snapshots](const Graph& g) {
            ++snapshots;
            return agent_taxonomy(g);
        };
        auto statement = parser::parse_statement("FIND b.name FROM (a)-[:KNOWS]->(b) WHERE " + where);
        if (!statement) return statement.error().to_string();
        // Runs the parsed query on the context made here, not on a fresh one, as otherwise the
        // counting source would not be used.
        auto result = execute_query(context, std::get<parser::Query>(statement->value));
        return result ? std::to_string(result->rows.size()) : result.error().to_string();
    };
    EXPECT_EQ(rows("path_any_instanceof('Agent')"), "2");
    // Has to be checked right after the first query, because each later call of `rows` may add
    // another snapshot.
    EXPECT_EQ(snapshots, 1);  // two paths, one snapshot
    // The semantic test and a plain comparison are joined by `and`. Of the two KNOWS paths only
    // the one that starts at Ann is left.
    EXPECT_EQ(rows("path_all_instanceof('Person') and a.name = 'Ann'"), "1");
    EXPECT_EQ(rows("path_start_instanceof('Robot')"), "0");
    EXPECT_EQ(rows("path_end_subclassof('Agent')"), "0");  // individuals are no subclasses
    // A class name that the taxonomy does not know matches nothing and is no error, unlike a wrong
    // number or kind of argument in the cases below.
    EXPECT_EQ(rows("path_any_instanceof('Nothing')"), "0");
    // The error repeats the function name as it was written, in upper case here.
    EXPECT_EQ(rows("PATH_START_INSTANCEOF('a', 'b')"),
              "Query execution error: PATH_START_INSTANCEOF requires exactly 1 string literal class name in Path "
              "Queries F4-D.1");
    EXPECT_EQ(rows("path_end_instanceof(3)"),
              "Query execution error: path_end_instanceof requires a string literal class name in Path Queries F4-D.1");
}

TEST(PathExpansion, ChainTriangleAndRepeatedVariables) {
    // A straight line without branches, so each depth has exactly one end node, and the
    // quantifier's bounds can be read off the names.
    const SmallGraph chain("abcd", {{'a', 'b'}, {'b', 'c'}, {'c', 'd'}});
    EXPECT_EQ(column(query(chain.graph(), "FIND y.name FROM (x {name:'a'})-[:R]->{1,3}(y)"), "y.name"),
              (std::vector<std::string>{"String(\"b\")", "String(\"c\")", "String(\"d\")"}));
    // Paths below the lower bound are still walked, as they lead to the longer ones, but they give
    // no row: b at depth 1 is missing.
    EXPECT_EQ(column(query(chain.graph(), "FIND y.name FROM (x {name:'a'})-[:R]->{2,3}(y)"), "y.name"),
              (std::vector<std::string>{"String(\"c\")", "String(\"d\")"}));
    // The bounds are compared by the parser, so this is a parse error and no expansion starts.
    EXPECT_EQ(error_of(chain.graph(), "FIND y.name FROM (x {name:'a'})-[:R]->{3,2}(y)"),
              "Query parse error: Invalid quantifier {3,2}: the lower bound exceeds the upper bound");

    const SmallGraph triangle("abc", {{'a', 'b'}, {'b', 'c'}, {'c', 'a'}});
    // From a the walk visits a, b and c, which makes three states. The edge c -> a would return to
    // a visited node and is the one prune, so the depth stays at 2 although the quantifier allows
    // 5.
    const VtqlResult profiled = run(triangle.graph(), "PROFILE FIND y.name FROM (x {name:'a'})-[:R]->{1,5}(y)");
    const auto metrics = metrics_of(profiled);
    EXPECT_EQ(metrics.at("cycle_prunes"), 1);
    EXPECT_EQ(metrics.at("frontier_states_visited"), 3);
    EXPECT_EQ(metrics.at("max_depth_observed"), 2);

    // A repeated node variable binds one node: only the two-cycles a->b->a and b->a->b.
    const SmallGraph cycle("abc", {{'a', 'b'}, {'b', 'a'}, {'b', 'c'}});
    // x stands at both ends, so the second hop has to return to the node of the first. The path a
    // -> b -> c is dropped, because c is not a.
    const QueryResult back = query(cycle.graph(), "FIND x.name, y.name FROM (x)-[:R]->(y)-[:R]->(x) ORDER BY x.name");
    EXPECT_EQ(column(back, "x.name"), (std::vector<std::string>{"String(\"a\")", "String(\"b\")"}));
}

// Long hops keep their visited nodes in a set: a cycle closed deep in a chain is still pruned,
// and the two routes of a fork each keep their own visited nodes.
TEST(PathExpansion, DeepHopsPruneCyclesAndKeepForksApart) {
    // 0 -> 1 -> ... -> 99, a fork 40 -> 100 -> 41, and the tail back to 5.
    const Graph graph = testing::chain_graph(100, {{40, 100}, {100, 41}, {99, 5}});
    const VtqlResult profiled =
        run(graph, "PROFILE FIND b.i FROM (a:Item {i: 0})-[:NEXT]->{60,200}(b:Item {i: 99})");
    EXPECT_EQ(profiled.as<ProfileResult>()->rows_returned, 2u);
    const auto metrics = metrics_of(profiled);
    // If the two routes shared one set of visited nodes, the second would be cut off at node 41,
    // and both the rows and these counters would be lower.
    EXPECT_EQ(metrics.at("cycle_prunes"), 2);  // 99 -> 5 on either route
    EXPECT_EQ(metrics.at("max_depth_observed"), 100);
    EXPECT_EQ(metrics.at("frontier_states_visited"), 100 + 60);  // 0..99, then 100 and 41..99 again
    const QueryResult hops = query(graph, "FIND b.i FROM (a:Item {i: 0})-[:NEXT]->{1,200}(b:Item)");
    // Breadth-first: depths 1..40 along the chain, then two paths a depth, the fork's second, in
    // the order of node 40's two edges, and last the fork's path to 99.
    const auto int_text = [](int i) { return fmt::format("Int({})", i); };
    std::vector<std::string> chain_first;
    for (int i = 1; i <= 40; ++i) chain_first.push_back(int_text(i));
    std::vector<std::string> fork_first = chain_first;
    // From depth 41 on there are two paths per depth, with the fork one node behind. Depth 41 ends
    // at 41 and at 100, depth 42 at 42 and 41, and depth 99 at 99 and 98.
    for (int depth = 41; depth < 100; ++depth) {
        const std::string chain = int_text(depth);
        const std::string fork = int_text(depth == 41 ? 100 : depth - 1);
        chain_first.insert(chain_first.end(), {chain, fork});
        fork_first.insert(fork_first.end(), {fork, chain});
    }
    // At depth 100 only the fork's path is left, ending at 99. That makes 40 + 2 * 59 + 1 = 159
    // paths, one fewer than the 160 states counted above, as the start gives no path.
    chain_first.push_back("Int(99)");
    fork_first.push_back("Int(99)");
    const auto got = column(hops, "b.i");
    // Which of node 40's two edges comes first is not fixed, but it settles the order for all
    // later depths. So one of the two lists must match as a whole.
    EXPECT_TRUE(got == chain_first || got == fork_first) << fmt::format("{}", fmt::join(got, " "));
}

// A hop along a long chain reaches its end (its time, which once grew with the square of the
// length, is guarded at 200,000 hops by the slow-label path_scale test).
TEST(PathExpansion, AHopAlongALongChainReachesItsEnd) {
    // Node numbers start at 0, so the last node is 29,999 and lies as many hops from the start.
    // The lower bound is set to just that depth, and so a single path qualifies.
    constexpr std::int64_t kLength = 30'000;
    const Graph graph = testing::chain_graph(kLength);
    // Doubled braces print one brace. The quantifier's three in a row are an escaped brace
    // followed by a field, which gives {29999,30005}. The upper bound exceeds what the chain has
    // to offer.
    const QueryResult last = query(
        graph, fmt::format("FIND b.i FROM (a:Item {{i: 0}})-[:NEXT]->{{{},{}}}(b)", kLength - 1, kLength + 5));
    EXPECT_EQ(column(last, "b.i"), (std::vector<std::string>{fmt::format("Int({})", kLength - 1)}));
}

TEST(PathExpansion, ADenseGraphStopsAtTheCapWithAnError) {
    // A complete directed graph of 12 nodes: simple paths of up to 10 hops number in the billions.
    const std::string names = "abcdefghijkl";
    const SmallGraph dense(names, all_pairs(names));
    auto statement = parser::parse_statement("FIND y FROM (x {name:'a'})-[:R]->{1,10}(y)");
    ASSERT_TRUE(statement.has_value());
    // Refers into `statement`, which therefore has to stay alive until the expansion is done.
    const auto& pattern = std::get<parser::Query>(statement->value).from.patterns.front();
    ExecutorContext context(dense.graph());
    // Calls the expansion directly so that the cap can be set to 1000. The result has to be an
    // error and not the paths found up to the cap.
    auto expanded = expand_quantified_path(context, pattern.elements, 1000);
    ASSERT_FALSE(expanded.has_value());
    EXPECT_EQ(expanded.error().to_string(),
              "Query execution error: Path expansion exceeded 1000 frontier states and bindings; narrow the pattern or "
              "lower the quantifier's maximum");
    // The same hop to depth 2 stays under the cap: 11 + 110 paths.
    auto shallow = parser::parse_statement("FIND y FROM (x {name:'a'})-[:R]->{1,2}(y)");
    ASSERT_TRUE(shallow.has_value());
    // From a there are 11 neighbours, and each leads on to 10 nodes not yet visited: 11 + 11 * 10
    // = 121. The same context serves again after the failed expansion.
    auto two = expand_quantified_path(context, std::get<parser::Query>(shallow->value).from.patterns.front().elements,
                                      1000);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 121u);
}

// The cap bounds what a whole step holds, not what one start binding adds: from every node of a
// complete directed graph of 12 nodes, each start alone stays far under 1000 bindings.
TEST(PathExpansion, TheCapCountsEveryStartAndEveryStep) {
    const std::string names = "abcdefghijkl";
    const SmallGraph dense(names, all_pairs(names));
    const std::string cap_text =
        "Query execution error: Path expansion exceeded 1000 frontier states and bindings; narrow the pattern or "
        "lower the quantifier's maximum";
    struct Case {
        std::string pattern;
        // Decides which branch is checked: above 1000 just the error text is compared, at or below
        // it the exact number of bindings.
        std::size_t bindings;  // the paths there are; beyond 1000 the expansion must fail
    };
    // The first three go over the cap by different means: by many starts, by plain steps, and by a
    // plain step that follows a quantified one. The last two stay at 132 and 121 and must succeed,
    // so a cap that counts too much is noticed as well.
    const std::vector<Case> cases = {
        {"(x)-[:R]->{1,2}(y)", 12 * 121},               // 121 per start, 132 held per start at most
        {"(x)-[:R]->(y)-[:R]->(z)", 12 * 11 * 10},      // plain steps only
        {"(x {name:'a'})-[:R]->{1,2}(y)-[:R]->(z)", 121 * 11},  // a plain step after a quantified one
        {"(x)-[:R]->(y)", 12 * 11},
        {"(x {name:'a'})-[:R]->(y)-[:R]->{1,1}(z)", 11 * 11},  // the hop may return to a
    };
    for (const Case& c : cases) {
        // Adds the pattern to the failure messages in this round, as the checks below would
        // otherwise not tell which case failed.
        SCOPED_TRACE(c.pattern);
        auto statement = parser::parse_statement("FIND y FROM " + c.pattern);
        ASSERT_TRUE(statement.has_value());
        ExecutorContext context(dense.graph());
        auto expanded = expand_quantified_path(
            context, std::get<parser::Query>(statement->value).from.patterns.front().elements, 1000);
        if (c.bindings > 1000) {
            // The conditional avoids calling error() on a success. An expansion that wrongly
            // succeeds is then reported as "no error" beside the expected text.
            EXPECT_EQ(expanded ? std::string("no error") : expanded.error().to_string(), cap_text);
        } else {
            ASSERT_TRUE(expanded.has_value());
            EXPECT_EQ(expanded->size(), c.bindings);
        }
    }

    // A join of two patterns holds every compatible pair: 12 x 12 unrelated nodes.
    auto statement = parser::parse_statement("FIND a FROM (a:N), (b:N)");
    ASSERT_TRUE(statement.has_value());
    const auto& patterns = std::get<parser::Query>(statement->value).from.patterns;
    ExecutorContext context(dense.graph());
    // Both sides are expanded first and joined afterwards. Each has just 12 bindings, so it is the
    // join itself that reaches the cap.
    auto left = pattern_bindings(context, patterns[0]);
    auto right = pattern_bindings(context, patterns[1]);
    ASSERT_TRUE(left.has_value() && right.has_value());
    // 144 pairs with a cap of 144 pass, and with 143 they fail: the cap is the largest number
    // allowed. The lists are copied here because the next join needs them again; that one is the
    // last use and moves them.
    auto under = join_pattern_bindings(*left, *right, 144);
    ASSERT_TRUE(under.has_value());
    EXPECT_EQ(under->size(), 144u);
    auto over = join_pattern_bindings(std::move(*left), std::move(*right), 143);
    EXPECT_EQ(over ? std::string("no error") : over.error().to_string(),
              "Query execution error: Path expansion exceeded 143 frontier states and bindings; narrow the pattern or "
              "lower the quantifier's maximum");
}

TEST(PathVm, FunctionCallsAreRefused) {
    // The expression is built by hand, so this tests the evaluator's own refusal and does not
    // depend on what the parser accepts.
    const parser::Expression call = parser::Expression::function_call("abs", {parser::Expression::literal(PropertyValue::integer(1))});
    EXPECT_EQ(vm_eval(call, {}, VmContext{}).error().to_string(),
              "Query execution error: Function calls are not supported inside quoted VM expressions in Path Queries F4-B");
}

TEST(PathEmbeddings, VectorsOfOnePathAndTheirRefusals) {
    // One edge between two nodes gives one path, so each query below has one row, and its vectors
    // can be worked out by hand.
    const SmallGraph pair("ab", {{'a', 'b'}});
    ASSERT_TRUE(pair.graph().add_node_embedding(pair.id('a'), {1.0f, 0.0f}, "n"));
    ASSERT_TRUE(pair.graph().add_node_embedding(pair.id('b'), {0.0f, 1.0f}, "n"));
    ASSERT_TRUE(pair.graph().add_edge_embedding(pair.edge_id(0), {2.0f, 2.0f}, "e"));
    const std::string from = " FROM (x {name:'a'})-[:R]->(y)";
    // path_embedding puts the mean of the node vectors, (0.5, 0.5), before the edge part, (2, 2).
    // pattern_embedding lists the vectors in path order instead: a, the edge, b.
    const QueryResult vectors = query(pair.graph(), "FIND path_embedding('n', 'e'), pattern_embedding('n', 'e') AS p, "
                                                    "path_has_embeddings('n', 'e') AS has" + from);
    EXPECT_EQ(vectors.columns, (std::vector<std::string>{"path_embedding(\"n\", \"e\")", "p", "has"}));
    EXPECT_EQ(column(vectors, "path_embedding(\"n\", \"e\")"),
              std::vector<std::string>{"List([Float(0.5), Float(0.5), Float(2.0), Float(2.0)])"});
    EXPECT_EQ(column(vectors, "p"),
              std::vector<std::string>{"List([Float(1.0), Float(0.0), Float(2.0), Float(2.0), Float(0.0), Float(1.0)])"});
    EXPECT_EQ(column(vectors, "has"), std::vector<std::string>{"Bool(true)"});
    // A model without vectors makes the presence test false, whereas pattern_embedding with an
    // unknown edge model is an error, as the refusals below show.
    EXPECT_EQ(column(query(pair.graph(), "FIND path_has_embeddings('n', 'other') AS has" + from), "has"),
              std::vector<std::string>{"Bool(false)"});
    // A WHERE that reads the presence test keeps the path.
    EXPECT_EQ(query(pair.graph(), "FIND y.name" + from + " WHERE path_has_embeddings('n', 'e')").rows.size(), 1u);
    // These cover a missing second model name, an edge without a vector under the model, and a
    // reference name that was not added. Parts of the error text are compared.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"FIND path_embedding('n')" + from,
         "path_embedding(node_model, edge_model) requires exactly 2 string literal model names in PathEmbedding E-7"},
        {"FIND path_has_embeddings('n')" + from,
         "path_has_embeddings(\"model\") was replaced in PathEmbedding E-7; use path_has_embeddings(node_model, "
         "edge_model)"},
        {"FIND pattern_embedding('n', 'x')" + from, "Embedding not found for edge"},
        {"FIND path_embedding_similarity('ref', 'n', 'e')" + from,
         "PathReferenceEmbedding 'ref' (node_model=n, edge_model=e) not found"},
    };
    for (const auto& [text, message] : refusals) {
        EXPECT_NE(error_of(pair.graph(), text).find(message), std::string::npos) << text << " -> " << error_of(pair.graph(), text);
    }
    // Without references the anomaly score is 1; the nearest references come best first, k kept.
    EXPECT_EQ(column(query(pair.graph(), "FIND path_anomaly_score('n', 'e') AS s" + from), "s"),
              std::vector<std::string>{"Float(1.0)"});
    // Added only after the anomaly score above has been read, which needs a graph without
    // references. "same" equals the path's vector, "other" has a cosine of about 0.17 with it, and
    // "short" has two numbers where the path has four.
    ASSERT_TRUE(pair.graph().add_path_reference_embedding("same", "n", "e", {0.5f, 0.5f, 2.0f, 2.0f}));
    ASSERT_TRUE(pair.graph().add_path_reference_embedding("other", "n", "e", {1.0f, 0.0f, 0.0f, 0.0f}));
    ASSERT_TRUE(pair.graph().add_path_reference_embedding("short", "n", "e", {1.0f, 0.0f}));
    // With k = 1 and a threshold of 0.0 both "same" and "other" qualify by score, so the one hit
    // shows that the better comes first. "short" causes no error.
    const QueryResult nearest = query(pair.graph(), "FIND path_knn_references('n', 'e', 1, 0.0) AS k, "
                                                    "path_embedding_similarity('same', 'n', 'e') AS c" + from);
    ASSERT_EQ(nearest.rows.size(), 1u);
    const ValueList& hits = nearest.rows[0].at("k").as_list();
    ASSERT_EQ(hits.size(), 1u);
    // A hit is an object with ordered entries: the reference's name first, then its score.
    EXPECT_EQ(hits[0].as_object().at(0).second.as_string(), "same");
    EXPECT_NEAR(hits[0].as_object().at(1).second.as_float(), 1.0, 1e-6);  // a 32-bit cosine
    EXPECT_NEAR(nearest.rows[0].at("c").as_float(), 1.0, 1e-6);
    // Room for five hits, but the threshold of 0.99 leaves out "other" with its 0.17, so the
    // number of hits is bounded by the score here and not by k.
    EXPECT_EQ(query(pair.graph(), "FIND path_knn_references('n', 'e', 5, 0.99) AS k" + from).rows[0].at("k").as_list().size(),
              1u);
    // k has to be at least 1. Zero is refused with an error and does not give an empty list.
    EXPECT_NE(error_of(pair.graph(), "FIND path_knn_references('n', 'e', 0, 0.5)" + from)
                  .find("path_knn_references: k (arg 3) must be a positive integer literal"),
              std::string::npos);
    // A zero vector has no direction, and the cosine would divide by its length, so the function
    // returns an error instead of a NaN.
    EXPECT_EQ(cosine_similarity_checked({0.0f, 0.0f}, {1.0f, 0.0f}).error().to_string(),
              "Query execution error: PathSimilarity E-8 cannot compare zero-norm vectors");
    // The vectors are 45 degrees apart: a dot product of 1 over lengths of 1 and the square root
    // of 2.
    EXPECT_FLOAT_EQ(*cosine_similarity_checked({1.0f, 0.0f}, {1.0f, 1.0f}), 1.0f / std::sqrt(2.0f));
}

// ---- the program's operators ----

// The value's debug text, or "error: " and the error text.
std::string eval_text(std::string_view text) {
    // A parse failure gets a prefix of its own, so that a case expecting an evaluation error
    // cannot pass on text that did not parse.
    auto expr = parser::parse_vm_expression(text);
    if (!expr) return "parse error: " + expr.error().to_string();
    // Evaluates with no variables and a default context, so no edge is being gathered. This is why
    // `source` and `edge` are refused in the table while path.depth is 0.
    auto value = vm_eval(*expr, {}, VmContext{});
    return value ? value->to_debug_text() : "error: " + value.error().to_string();
}

TEST(PathVm, OperatorTable) {
    // Int / Int gives a Float, % keeps the sign of the left side, and Int overflow wraps around.
    // `=` tells Int 2 from Float 2.0, but `<=` compares them as numbers. `and` and `or` leave the
    // right side unchecked once the left side decides: "false and 1" is false, "true and 1" an
    // error. The smallest Int is built by subtraction.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"7 / 2", "Float(3.5)"},
        {"7 % 2", "Int(1)"},
        {"-7 % 2", "Int(-1)"},
        {"7.5 % 2", "Float(1.5)"},
        {"9223372036854775807 + 1", "Int(-9223372036854775808)"},
        {"-9223372036854775807 - 1 - 1", "Int(9223372036854775807)"},
        {"(-9223372036854775807 - 1) % -1", "Int(0)"},
        {"(-9223372036854775807 - 1) * -1", "Int(-9223372036854775808)"},
        {"2 = 2.0", "Bool(false)"},
        {"2 <= 2.0", "Bool(true)"},
        {"'a' < 'b'", "Bool(true)"},
        {"null = null", "Bool(true)"},
        {"false and 1", "Bool(false)"},
        {"true or 1", "Bool(true)"},
        {"1 / 0", "error: Query execution error: VM division by zero"},
        {"1 % 0", "error: Query execution error: VM modulo by zero"},
        {"1.0 / 0.0", "error: Query execution error: VM division by zero"},
        {"1 < 'a'", "error: Query execution error: VM comparison 'Lt' is not supported for values Int(1) and String(\"a\")"},
        {"true and 1", "error: Query execution error: VM operator 'and' requires Bool operands"},
        {"not 1", "error: Query execution error: VM operator 'not' requires Bool, got Int(1)"},
        {"-'a'", "error: Query execution error: VM unary '-' requires numeric operand, got String(\"a\")"},
        {"'a' + 'b'",
         "error: Query execution error: VM arithmetic operator 'Add' requires numeric operands, got String(\"a\") and "
         "String(\"b\")"},
        {"source.name", "error: Query execution error: VM context 'source' is only available while executing GATHER clauses"},
        {"edge.w", "error: Query execution error: VM context 'edge' is only available while executing GATHER clauses"},
        {"path.start",
         "error: Query execution error: path.start is not available inside INIT or GATHER expressions; use it in RETURN "
         "or FIND"},
        {"path.depth", "Int(0)"},
        {"path.foo", "error: Query execution error: VM path property 'path.foo' is not supported in Path Queries F4-B"},
        {"thing.foo", "error: Query execution error: VM object 'thing' is not supported in Path Queries F4-B"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(eval_text(text), expected) << text;
}

TEST(PathReducers, FoldTable) {
    // Sets just an id and w, since the reducer is called on the edges directly, without a graph or
    // a query.
    auto edge_with = [](PropertyValue w) {
        Edge edge;
        edge.id = Uuid::new_v4();
        edge.properties["w"] = std::move(w);
        return edge;
    };
    // The largest Int plus 1 wraps to the smallest, as in the path program's addition; the sum
    // does not turn into a Float.
    const std::vector<Edge> ints = {edge_with(PropertyValue::integer(std::numeric_limits<std::int64_t>::max())),
                                    edge_with(PropertyValue::integer(1))};
    EXPECT_EQ(eval_path_reducer(ints, "path_sum", "w")->to_debug_text(), "Int(-9223372036854775808)");
    // One Float among the values makes the sum a Float: 0.5 + 3 = 3.5.
    const std::vector<Edge> mixed = {edge_with(PropertyValue::floating(0.5)), edge_with(PropertyValue::integer(3))};
    EXPECT_EQ(eval_path_reducer(mixed, "path_sum", "w")->to_debug_text(), "Float(3.5)");
    // The reducer's name is accepted in upper case here too, without the parser in between.
    EXPECT_EQ(eval_path_reducer(mixed, "PATH_MIN", "w")->to_debug_text(), "Float(0.5)");
    // NaN is not greater than any number, so it does not replace the lowest bound, and -inf is
    // what remains for a path whose only value is NaN.
    const std::vector<Edge> nans = {edge_with(PropertyValue::floating(std::nan("")))};
    EXPECT_EQ(eval_path_reducer(nans, "path_max", "w")->to_debug_text(), "Float(-inf)");
    const std::vector<Edge> text = {edge_with(PropertyValue::string("x"))};
    EXPECT_NE(eval_path_reducer(text, "path_sum", "w").error().to_string().find("is not numeric"), std::string::npos);
    // Without edges there is nothing to fold, and the reducer gives an error instead of 0 even for
    // the sum.
    EXPECT_EQ(eval_path_reducer({}, "path_sum", "w").error().to_string(),
              "Query execution error: path reducers require at least one traversed edge in the path");
}

// A LIMIT with nothing that needs every path first stops the expansion once it has its rows:
// the simple paths of up to 9 hops in a complete graph of 10 nodes number in the millions.
TEST(PathLimit, ALimitedQueryStopsExpandingOnceItHasItsRows) {
    const std::string names = "abcdefghij";
    const SmallGraph dense(names, all_pairs(names));
    // The rows are the first three neighbours of a, in the order in which the edges were inserted,
    // all at depth 1.
    const QueryResult three = query(dense.graph(), "FIND y.name, path.depth FROM (x {name:'a'})-[:R]->{1,9}(y) LIMIT 3");
    EXPECT_EQ(column(three, "y.name"), (std::vector<std::string>{"String(\"b\")", "String(\"c\")", "String(\"d\")"}));
    EXPECT_EQ(column(three, "path.depth"), (std::vector<std::string>{"Int(1)", "Int(1)", "Int(1)"}));
    // Work, not time: the first start's first hop gives the three rows.
    const auto counted = metrics_of(
        run(dense.graph(), "PROFILE FIND y.name FROM (x {name:'a'})-[:R]->{1,9}(y) WHERE y.name = 'j' LIMIT 2"));
    // The WHERE counts before the limit: paths that do not end at j give no row, so the expansion
    // has to go on past the first hop until two have been found.
    EXPECT_EQ(counted.at("bindings_emitted"), 2);
    EXPECT_LT(counted.at("frontier_states_visited"), 100);
    // Without the LIMIT (or with an ORDER BY, which sees every path first) the cap still holds.
    for (const char* whole : {"FIND y.name FROM (x {name:'a'})-[:R]->{1,9}(y)",
                              "FIND y.name FROM (x {name:'a'})-[:R]->{1,9}(y) ORDER BY y.name LIMIT 3"}) {
        // From a alone there are 986,409 simple paths of up to 9 hops, more than the 500,000 that
        // apply when a query runs without a cap of its own.
        EXPECT_NE(error_of(dense.graph(), whole).find("Path expansion exceeded 500000 frontier states"), std::string::npos)
            << whole;
    }
}

// The rows of a limited query are the rows of the whole expansion from the offset on.
TEST(PathLimit, LimitedRowsAreTheFirstRowsOfTheWholeExpansion) {
    const std::string names = "abcdef";
    std::vector<std::pair<char, char>> edges = all_pairs(names);
    // With this edge a -> b exists twice, so some rows are equal in their names. The comparison
    // below then also checks that such rows are neither merged nor dropped.
    edges.emplace_back('a', 'b');  // two edges between one pair: two paths
    const SmallGraph graph(names, edges);
    struct Case {
        std::string query;  // without its LIMIT clause
        std::uint64_t limit;
        std::uint64_t offset;
    };
    // Besides ordinary limits and offsets there are a limit of 0, a limit above the number of rows
    // and an offset beyond them; {1,2} over this graph gives 159 rows. The others add a WHERE, a
    // plain step before or after the quantified one, and a path program.
    const std::vector<Case> cases = {
        {"FIND x.name, y.name, path.depth FROM (x)-[:R]->{1,3}(y)", 7, 0},
        {"FIND x.name, y.name, path.depth FROM (x)-[:R]->{1,3}(y)", 5, 83},
        {"FIND x.name, y.name FROM (x)-[:R]->{2,3}(y) WHERE y.name = 'c'", 4, 0},
        {"FIND x.name, y.name, z.name FROM (x)-[:R]->(y)-[:R]->{1,2}(z)", 10, 0},
        {"FIND x.name, y.name, z.name FROM (x {name:'b'})-[:R]->{1,2}(y)-[:R]->(z) WHERE z.name = 'a'", 6, 3},
        {"FIND x.name, y.name FROM (x)-[:R]->{1,2}(y)", 0, 0},
        {"FIND x.name, y.name FROM (x)-[:R]->{1,2}(y)", 10'000, 0},
        {"FIND x.name, y.name FROM (x)-[:R]->{1,2}(y)", 3, 10'000},
        {"FIND y.name, path.result FROM (x {name:'a'})-[:R]->{1,2}(y) INIT 't = 0' GATHER 't = t + 1' RETURN 't * 2'", 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} LIMIT {} OFFSET {}", c.query, c.limit, c.offset));
        // The query without its LIMIT is the reference, so the test relies on the order of rows
        // being the same from one run to the next on one graph, not on a particular order.
        const QueryResult whole = query(graph.graph(), c.query);
        const QueryResult limited =
            query(graph.graph(), fmt::format("{} LIMIT {} OFFSET {}", c.query, c.limit, c.offset));
        EXPECT_EQ(limited.columns, whole.columns);
        // Both ends are cut to the number of rows. With an offset of 10,000 on 159 rows, from and
        // to are both 159, so no rows are expected.
        const std::size_t from = std::min<std::size_t>(c.offset, whole.rows.size());
        const std::size_t to = std::min<std::size_t>(c.offset + c.limit, whole.rows.size());
        EXPECT_EQ(limited.rows.size(), to - from);
        for (const std::string& name : whole.columns) {
            // Each column is compared as a slice in order, so the right rows in a different order
            // fail as well.
            const std::vector<std::string> all = column(whole, name);
            EXPECT_EQ(column(limited, name), std::vector<std::string>(all.begin() + from, all.begin() + to)) << name;
        }
    }
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
