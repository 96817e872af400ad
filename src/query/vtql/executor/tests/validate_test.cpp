// Clause validation and the path metadata checks: every refusal text with the query that meets
// it first, the queries that pass, and the function classification with the WHERE split.
#include <gtest/gtest.h>

#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "query/vtql/executor/validate.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

// Hands back the query by value, since the statement it is read from ends with this call. A text
// that does not parse records a test failure but does not stop the test: the caller goes on with a
// default Query. The text has to be a FIND statement, because the result of as<parser::Query>() is
// dereferenced without a further check, and callers that read filter->condition must also put a
// WHERE clause in it.
parser::Query parsed(std::string_view text) {
    auto statement = parser::parse_statement(text);
    // The error is read only in the failed branch, because a statement that holds a value has no
    // error to print.
    EXPECT_TRUE(statement.has_value()) << text << ": " << (statement ? "" : statement.error().to_string());
    return statement ? *statement->as<parser::Query>() : parser::Query{};
}

// Folds the outcome into one string so that a table row can be compared with a single EXPECT_EQ.
// The empty string stands for an accepted query; a refusal gives the full text, with the prefix
// that to_string() puts before the message. Validation works on the parsed query alone, so no
// graph is needed here.
std::string validation_error(std::string_view text) {
    const auto outcome = validate_query(parsed(text));
    return outcome ? std::string() : outcome.error().to_string();
}

// The smallest pattern with a relationship. Many refusals concern a clause and not the pattern,
// and on a lone node such as FROM (n) the message about the missing relationship could come up
// instead. Being a string_view, it is wrapped in std::string wherever a query text is joined with
// +.
constexpr std::string_view kPath = "FROM (a:P)-[:R]->(b)";

// Each row pairs a query with the exact message it must get, so changing a word, a quote or a
// suffix in a message breaks its row. Where a query breaks two rules, the row also fixes which
// check answers first, and moving checks around in the validator can fail the test even though the
// query is still refused.
TEST(ClauseValidation, RefusalTexts) {
    // Some rows pin the order of checks. RETURN with both GROUP BY and ORDER BY reports ORDER BY.
    // path_knn_references with three arguments on FROM (n) reports the argument count, and with
    // four it reports the pattern. In HAVING, a bare path_eval('x') meets the general rule on
    // function kinds, while pagerank(path_eval('x')) passes that rule by its outer name and meets
    // the path_eval message; that is why so many HAVING rows wrap the call in pagerank.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FIND n.name FROM (n:Person) WHERE count(n) > 1",
         "Aggregation functions not allowed in WHERE clause. Use HAVING instead."},
        {"FIND n FROM (n) WHERE f(count(n)) = 1", "Aggregation functions not allowed in WHERE clause. Use HAVING instead."},
        {"FIND n FROM (n) HAVING count(n) > 1", "HAVING clause requires GROUP BY"},
        {"FIND n FROM (n) GROUP BY n.country HAVING n.city = 'X'", "Column n.city must appear in GROUP BY to use in HAVING"},
        {"FIND n FROM (n) GROUP BY n.category HAVING sum(n.price) > 100",
         "Column n.price must appear in GROUP BY to use in HAVING"},
        {"FIND n FROM (n) GROUP BY n.city HAVING upper(n.city) = 'X'",
         "HAVING can only use aggregation or algorithm functions, got: upper"},
        {"FIND n FROM (n) INIT 'x = 1'",
         "INIT/GATHER are only supported for a single pattern with at least one relationship in Path Queries F4-B"},
        {"FIND a " + std::string(kPath) + " ORDER BY path_eval('x')",
         "path_eval(\"...\") is not supported in ORDER BY in Path Queries F4-B"},
        {"FIND a " + std::string(kPath) + " GROUP BY PATH_EVAL('x')",
         "path_eval(\"...\") is not supported in GROUP BY in Path Queries F4-B"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING path_eval('x') > 1",
         "HAVING can only use aggregation or algorithm functions, got: path_eval"},
        {"FIND a " + std::string(kPath) + " ORDER BY path_sum('w')",
         "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in ORDER BY in Path Queries F3"},
        {"FIND a " + std::string(kPath) + " GROUP BY path_max('w')",
         "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in GROUP BY in Path Queries F3"},
        {"FIND n FROM (n) RETURN 'x'",
         "RETURN requires a path pattern with at least one relationship in Path Queries F4-C"},
        {"FIND a " + std::string(kPath) + " RETURN 'x' GROUP BY a.x ORDER BY a.x",
         "RETURN is not supported with ORDER BY in Path Queries F4-C"},
        {"FIND a " + std::string(kPath) + " RETURN 'x' GROUP BY a.x",
         "RETURN is not supported with GROUP BY in Path Queries F4-C"},
        {"FIND a " + std::string(kPath) + " RETURN 'x' HAVING pagerank(a) > 1",
         "RETURN is not supported with HAVING in Path Queries F4-C"},
        {"FIND path.result " + std::string(kPath), "path.result requires a RETURN clause in Path Queries F4-C"},
        {"FIND a " + std::string(kPath) + " WHERE path.result > 3",
         "path.result requires a RETURN clause in Path Queries F4-C"},
        {"FIND a " + std::string(kPath) + " WHERE path.end = 'x'",
         "path.end is not allowed in WHERE in Path Queries F4-C; use it in FIND"},
        {"FIND a " + std::string(kPath) + " WHERE path.state = 1 AND path.start = 1",
         "path.start is not allowed in WHERE in Path Queries F4-C; use it in FIND"},
        {"FIND a " + std::string(kPath) + " WHERE path.start = 1 RETURN 'x'",
         "path.start is not allowed in WHERE in Path Queries F4-C; use it in FIND"},
        {"FIND a " + std::string(kPath) + " GROUP BY path.result",
         "path.result is not supported in GROUP BY in Path Queries F4-C"},
        {"FIND a " + std::string(kPath) + " ORDER BY path.result",
         "path.result is not supported in ORDER BY in Path Queries F4-C"},
        {"FIND n FROM (n) WHERE path_any_instanceof('C')",
         "Semantic path filters are only supported for a single path pattern with at least one relationship in Path "
         "Queries F4-D.1"},
        {"FIND path_end_subclassof('C') " + std::string(kPath),
         "Semantic path filters are only supported in WHERE in Path Queries F4-D.1"},
        {"FIND a " + std::string(kPath) + " ORDER BY path_all_instanceof('C')",
         "Semantic path filters are not supported in ORDER BY in Path Queries F4-D.1"},
        {"FIND a " + std::string(kPath) + " GROUP BY path_start_instanceof('C')",
         "Semantic path filters are not supported in GROUP BY in Path Queries F4-D.1"},
        {"FIND path_embedding('n', 'e') FROM (n)",
         "Path embedding functions are only supported for a single path pattern with at least one relationship in "
         "PathEmbedding E-7"},
        {"FIND path_embedding('n', 3) " + std::string(kPath),
         "path_embedding(node_model, edge_model) requires exactly 2 string literal model names in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " WHERE path_embedding('n', 'e') = 1",
         "path_embedding(node_model, edge_model) is only supported in FIND in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " ORDER BY path_embedding('n', 'e')",
         "path_embedding(node_model, edge_model) is not supported in ORDER BY in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " GROUP BY path_has_embeddings('n', 'e')",
         "path_has_embeddings(node_model, edge_model) is not supported in GROUP BY in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " WHERE path_has_embeddings('m')",
         "path_has_embeddings(\"model\") was replaced in PathEmbedding E-7; use path_has_embeddings(node_model, "
         "edge_model)"},
        {"FIND path_has_embeddings('n', 'e', 'x') " + std::string(kPath),
         "path_has_embeddings(node_model, edge_model) requires exactly 2 string literal model names in PathEmbedding "
         "E-7"},
        {"FIND path_knn_references('n', 'e', 3) FROM (n)",
         "path_knn_references requires exactly 4 arguments: path_knn_references(node_model, edge_model, k, min_score), "
         "got 3 (PathKNN E-9/E-10)"},
        {"FIND path_knn_references('n', 'e', 3, 0.5) FROM (n)",
         "path_knn_references requires a single linear path-aware pattern with at least one relationship (PathKNN "
         "E-9/E-10)"},
        {"FIND a " + std::string(kPath) + " WHERE path_knn_references('n', 'e', 3, 0.5) = 1",
         "path_knn_references returns a List and cannot be used in WHERE; project it with an alias in FIND (PathKNN "
         "E-9)"},
        {"FIND a " + std::string(kPath) + " ORDER BY path_knn_references('n', 'e', 3, 0.5)",
         "path_knn_references cannot be used directly in ORDER BY; project it with an alias in FIND"},
        {"FIND path_anomaly_score('n') " + std::string(kPath),
         "path_anomaly_score requires exactly 2 arguments: path_anomaly_score(node_model, edge_model), got 1 "
         "(PathAnomaly E-10)"},
        {"FIND a " + std::string(kPath) + " GROUP BY path_anomaly_score('n', 'e')",
         "path_anomaly_score cannot be used in GROUP BY in PathAnomaly E-10"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING count(a) > path_anomaly_score('n', 'e')",
         "HAVING can only use aggregation or algorithm functions, got: path_anomaly_score"},
        {"FIND path_embedding_similarity('r') " + std::string(kPath),
         "path_embedding_similarity requires exactly 3 arguments: path_embedding_similarity(ref_name, node_model, "
         "edge_model), got 1. The old 1- or 2-argument form is no longer valid — see PathSimilarity E-8."},
        {"FIND a " + std::string(kPath) + " ORDER BY path_embedding_similarity('r', 'n', 'e')",
         "path_embedding_similarity cannot be used directly in ORDER BY in PathSimilarity E-8; project it with an "
         "alias in FIND and ORDER BY the alias"},
        {"FIND pattern_embedding_similarity('x') " + std::string(kPath),
         "pattern_embedding_similarity(...) is no longer the official PatternEmbedding surface in E-3; use "
         "pattern_embedding(node_model, edge_model)"},
        {"FIND pattern_embedding('n', 'e') FROM (n)",
         "Pattern embedding functions are only supported for a single path pattern with at least one relationship in "
         "PatternEmbedding E-3"},
        {"FIND a " + std::string(kPath) + " WHERE pattern_embedding('n', 'e') = 1",
         "pattern_embedding(node_model, edge_model) is only supported in FIND in PatternEmbedding E-3"},
        {"FIND a " + std::string(kPath) + " WHERE pattern_has_embeddings('m')",
         "pattern_has_embeddings(\"model\") was replaced in PatternEmbedding E-3; use pattern_has_embeddings(node_model, "
         "edge_model)"},
        {"FIND a " + std::string(kPath) + " ORDER BY pattern_has_embeddings('n', 'e')",
         "pattern_has_embeddings(node_model, edge_model) is not supported in ORDER BY in PatternEmbedding E-3"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(path_eval('x')) > 1",
         "path_eval(\"...\") is not supported in HAVING in Path Queries F4-B"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(path_any_instanceof('C')) > 1",
         "Semantic path filters are not supported in HAVING in Path Queries F4-D.1"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(path_embedding('n', 'e')) > 1",
         "path_embedding(node_model, edge_model) is not supported in HAVING in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " GROUP BY path_embedding('n', 'e')",
         "path_embedding(node_model, edge_model) is not supported in GROUP BY in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " ORDER BY path_has_embeddings('n', 'e')",
         "path_has_embeddings(node_model, edge_model) is not supported in ORDER BY in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(path_has_embeddings('n', 'e')) > 1",
         "path_has_embeddings(node_model, edge_model) is not supported in HAVING in PathEmbedding E-7"},
        {"FIND a " + std::string(kPath) + " GROUP BY path_knn_references('n', 'e', 3, 0.5)",
         "path_knn_references cannot be used in GROUP BY"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(path_knn_references('n', 'e', 3, 0.5)) > 1",
         "path_knn_references cannot be used in HAVING"},
        {"FIND a " + std::string(kPath) + " ORDER BY path_anomaly_score('n', 'e')",
         "path_anomaly_score cannot be used directly in ORDER BY in PathAnomaly E-10; project it with an alias in FIND"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(path_anomaly_score('n', 'e')) > 1",
         "path_anomaly_score cannot be used in HAVING in PathAnomaly E-10"},
        {"FIND a " + std::string(kPath) + " GROUP BY path_embedding_similarity('r', 'n', 'e')",
         "path_embedding_similarity cannot be used in GROUP BY in PathSimilarity E-8"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(path_embedding_similarity('r', 'n', 'e')) > 1",
         "path_embedding_similarity cannot be used in HAVING in PathSimilarity E-8"},
        {"FIND a " + std::string(kPath) + " ORDER BY pattern_embedding('n', 'e')",
         "pattern_embedding(node_model, edge_model) is not supported in ORDER BY in PatternEmbedding E-3"},
        {"FIND a " + std::string(kPath) + " GROUP BY pattern_embedding('n', 'e')",
         "pattern_embedding(node_model, edge_model) is not supported in GROUP BY in PatternEmbedding E-3"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(pattern_embedding('n', 'e')) > 1",
         "pattern_embedding(node_model, edge_model) is not supported in HAVING in PatternEmbedding E-3"},
        {"FIND a " + std::string(kPath) + " GROUP BY pattern_has_embeddings('n', 'e')",
         "pattern_has_embeddings(node_model, edge_model) is not supported in GROUP BY in PatternEmbedding E-3"},
        {"FIND a " + std::string(kPath) + " GROUP BY a.x HAVING pagerank(pattern_has_embeddings('n', 'e')) > 1",
         "pattern_has_embeddings(node_model, edge_model) is not supported in HAVING in PatternEmbedding E-3"},
        {"FIND pattern_embedding('n', 3) " + std::string(kPath),
         "pattern_embedding(node_model, edge_model) requires exactly 2 string literal model names in PatternEmbedding E-3"},
        {"FIND pattern_has_embeddings(1, 2) " + std::string(kPath),
         "pattern_has_embeddings(node_model, edge_model) requires exactly 2 string literal model names in PatternEmbedding E-3"},
    };
    for (const auto& [text, message] : cases) {
        // The prefix comes from the kind of error and is the same for all rows, so the table holds
        // just the message. EXPECT_EQ lets the loop go on after a mismatch, and the query text is
        // printed to tell the rows apart.
        EXPECT_EQ(validation_error(text), "Semantic validation error: " + message) << text;
    }
}

// These are near neighbours of refused queries and mark where each rule ends. HAVING without GROUP
// BY is fine for pagerank but not for count. A reducer is refused directly in ORDER BY but passes
// inside abs(). path.result in WHERE passes once RETURN is there, and PATH.result passes even
// without it, so the variable name is matched by case, unlike the function name PATH_EVAL, which
// is recognised in capitals. path_knn_references passes in FIND with an alias, as its refusal
// messages advise.
TEST(ClauseValidation, AcceptedQueries) {
    // The elements of a braced list in a range-for must share one type. The literals are therefore
    // wrapped in std::string to match the joined texts next to them; a bare literal here would not
    // compile.
    for (std::string text : {
             std::string("FIND n.name FROM (n) HAVING pagerank(n) > 0.5"),
             std::string("FIND n FROM (n) GROUP BY n.city HAVING n.city = 'X'"),
             std::string("FIND n FROM (n) GROUP BY n.city HAVING count(n) > 1"),
             "FIND a " + std::string(kPath) + " ORDER BY abs(path_sum('w'))",
             "FIND a " + std::string(kPath) + " WHERE path.result > 3 RETURN 'x'",
             "FIND a " + std::string(kPath) + " WHERE PATH.result > 3",
             "FIND a " + std::string(kPath) + " WHERE path_has_embeddings('n', 'e')",
             "FIND a " + std::string(kPath) + " WHERE path_any_instanceof('C')",
             "FIND path_knn_references('n', 'e', 3, 0.5) AS k " + std::string(kPath),
         }) {
        // Comparing with the empty string, instead of testing a bool, makes a wrongly refused
        // query show its refusal text in the test output.
        EXPECT_EQ(validation_error(text), "") << text;
    }
}

// The order matters when several rules could apply. With path.depth next to path.foo the unknown
// name is reported, and with path.depth on a lone node the pattern is. An unknown name with no
// known path property beside it raises nothing, as the direct call after the loop shows. A change
// that refused every unknown name at once would break that last expectation.
TEST(PathMetadata, ChecksAndTheirOrder) {
    const Graph graph = testing::memory_graph();
    // The WHERE and ORDER BY rows use path.nodes and path.edges, which have messages of their own
    // there, while the GROUP BY row shows that even path.depth is refused in that clause.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FIND path.depth, path.foo " + std::string(kPath), "Unknown path metadata property 'path.foo' in Path Queries F2"},
        {"FIND n.name, path.depth FROM (n)",
         "path.* is only supported for a single linear pattern with at least one relationship in Path Queries F2"},
        {"FIND a " + std::string(kPath) + " WHERE path.nodes = 1",
         "path.nodes and path.edges are only supported in FIND projections in Path Queries F2"},
        {"FIND a " + std::string(kPath) + " ORDER BY path.edges",
         "path.nodes and path.edges are not supported in ORDER BY in Path Queries F2"},
        {"FIND a " + std::string(kPath) + " GROUP BY path.depth",
         "path.* is not supported in GROUP BY or HAVING in Path Queries F2"},
    };
    for (const auto& [text, message] : cases) {
        // These texts are collected by running the query against the graph, not by calling
        // validate_query, and they carry the prefix of an execution error. The two tables can
        // therefore not be merged without keeping the prefix in each row.
        EXPECT_EQ(testing::error_of(graph, text), "Query execution error: " + message) << text;
    }
    // An unknown name alone passes the checks (and reads as a missing property).
    EXPECT_TRUE(check_path_metadata(parsed("FIND n.name, path.foo FROM (n)")).has_value());
    // The counterpart of the WHERE and ORDER BY rows: in FIND, over a pattern with a relationship,
    // path.nodes is allowed. The check takes just the query, so it can be called without a graph.
    EXPECT_TRUE(check_path_metadata(parsed("FIND path.nodes " + std::string(kPath))).has_value());
}

TEST(FunctionClassification, NamesWalkersAndTheWhereSplit) {
    // Wraps a bare condition in a full query so that the parser builds the expression. The lambda
    // returns a copy, which stays valid after the temporary query is gone.
    const auto expr = [](std::string_view where) { return parsed(fmt::format("FIND n FROM (n) WHERE {}", where)).filter->condition; };
    // Names are matched without regard to case: shortestPath, PageRank and COUNT are recognised as
    // written here, and is_path_eval accepts PATH_EVAL.
    EXPECT_TRUE(is_algorithm_function(parser::Expression::function_call("shortestPath", {})));
    EXPECT_TRUE(is_algorithm_function(parser::Expression::function_call("PageRank", {})));
    EXPECT_TRUE(is_aggregate_function(parser::Expression::function_call("COUNT", {})));
    // The name alone is not enough. A property expression called count is no aggregate, because
    // the expression must also be a function call.
    EXPECT_FALSE(is_aggregate_function(parser::Expression::property("count", "")));
    EXPECT_TRUE(is_path_eval("PATH_EVAL"));
    // The walkers differ in how deep they look. contains_path_reducer goes through operators, so
    // it finds path_sum under the + and the >, but it does not enter the arguments of a call, so
    // abs(path_sum('w')) hides the reducer. The accepted query with ORDER BY abs(path_sum('w'))
    // rests on this.
    EXPECT_FALSE(contains_path_reducer(expr("abs(path_sum('w')) > 1")));
    EXPECT_TRUE(contains_path_reducer(expr("path_sum('w') + 1 > 1")));
    // Unlike the reducer walker, this one does enter call arguments and finds degree inside abs.
    EXPECT_TRUE(contains_algorithm_call(expr("abs(degree(n)) > 1")));
    // This separates the HAVING that needs no GROUP BY from the one that does. An algorithm call
    // compared with a literal qualifies. An aggregate does not, and neither does a condition that
    // mixes in a plain property such as n.x, even when an algorithm call stands on the other side.
    EXPECT_TRUE(having_is_algorithm_only(expr("pagerank(n) > 0.5")));
    EXPECT_FALSE(having_is_algorithm_only(expr("count(n) > 1")));
    EXPECT_FALSE(having_is_algorithm_only(expr("pagerank(n) > n.x")));

    // One WHERE text with the two parts it must split into. The parts are written as conditions
    // and parsed before the comparison, so they follow the same syntax as the input.
    struct Split {
        std::string where;
        std::string algorithms;  // empty: none
        std::string rest;        // empty: none
    };
    // The split works on the terms joined by AND. In the third row the top operator is OR, so the
    // condition cannot be taken apart without changing its meaning: it goes to the algorithm side
    // whole, n.vip included, and nothing is left over. In the fourth row the nested AND is opened
    // up: pagerank(n) > 0.1 moves out, and n.age > 30 and n.city = 'X' are joined again as the
    // rest.
    const std::vector<Split> splits = {
        {"PageRank(n) > 0.1", "PageRank(n) > 0.1", ""},
        {"n.age > 30", "", "n.age > 30"},
        {"(n.age > 30 AND pagerank(n) > 0.1) OR n.vip = true", "(n.age > 30 AND pagerank(n) > 0.1) OR n.vip = true", ""},
        {"n.age > 30 AND (pagerank(n) > 0.1 AND n.city = 'X')", "pagerank(n) > 0.1", "n.age > 30 AND n.city = 'X'"},
    };
    // An empty expected text means the function must return no expression at all, which is
    // different from returning one that is true. Otherwise both sides are compared by debug text,
    // so the rejoined AND must have the same shape as the parsed expectation.
    const auto text_of = [&expr](const std::optional<parser::Expression>& e, const std::string& want) {
        if (want.empty()) return !e.has_value();
        return e.has_value() && e->debug_text() == expr(want).debug_text();
    };
    for (const Split& s : splits) {
        EXPECT_TRUE(text_of(algorithm_conjuncts(expr(s.where)), s.algorithms)) << s.where;
        // Both functions get their own parse of the same text, so neither result can depend on
        // what the other call did to its input.
        EXPECT_TRUE(text_of(strip_algorithm_conjuncts(expr(s.where)), s.rest)) << s.where;
    }
}

// A generated chain of 100,000 conditions is validated and split without deep recursion.
TEST(ClauseValidation, LongChains) {
    // The first term plus the 99,999 from the loop make 100,000 plain conditions. They differ in
    // their number, so no two terms are alike.
    std::string where = "n.x = 0";
    for (int i = 1; i < 100000; ++i) where += fmt::format(" AND n.x = {}", i);
    // The one algorithm call comes after all the plain conditions, which makes the split sort out
    // 100,001 terms to find it. Parsing the text and releasing the tree at the end of the test
    // have to cope with the same length.
    const parser::Query query = parsed("FIND n FROM (n) WHERE " + where + " AND pagerank(n) > 1");
    EXPECT_TRUE(validate_query(query).has_value());
    // An ASSERT, since the next statement dereferences the optional.
    ASSERT_TRUE(algorithm_conjuncts(query.filter->condition).has_value());
    EXPECT_EQ(algorithm_conjuncts(query.filter->condition)->debug_text(),
              parsed("FIND n FROM (n) WHERE pagerank(n) > 1").filter->condition.debug_text());
    // Checks just that a rest exists. The short rows of the classification test cover how the rest
    // is put together.
    EXPECT_TRUE(strip_algorithm_conjuncts(query.filter->condition).has_value());
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
