// EXPLAIN texts: every strategy block, the cost model at its boundaries (11, 10 and 1 nodes, a
// label missing from the statistics, ties), the estimate lines, the algorithm cost notes, the
// non-query one-liners, failures of the services, and the cost-model log lines.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "planner/planner.hpp"
#include "query/vtql/parser/builder.hpp"

namespace {

namespace parser = vetchdb::query::vtql::parser;
using vetchdb::DbError;
using vetchdb::IndexType;
using vetchdb::PropertyValue;
using namespace vetchdb::planner;

// Checks the plan texts by exact comparison, so a changed space or newline in the planner fails
// here. Queries are parsed from real text, while the indexed condition and the statistics are
// built by hand and passed in through plan, which lets a test pair a query with a condition that
// its text alone would not give. The expected strings are put together from the header, the seek
// block and the scan note. The explain test swaps the service callbacks as it goes, so its steps
// depend on their order, and the last test reads the log records of choose_plan directly.
const std::string kHeader = "Query Execution Plan\n====================\n";

parser::Statement statement(std::string_view text) {
    auto built = parser::parse_statement(text);
    // A failed parse is recorded without stopping the test, so a statement must still be returned;
    // the CommitStmt stands in for it.
    EXPECT_TRUE(built) << text << ": " << (built ? "" : built.error().to_string());
    return built ? std::move(*built) : parser::Statement{parser::CommitStmt{"?"}};
}

parser::Query query(std::string_view text) { return std::get<parser::Query>(statement(text).value); }

// The reason is printed word for word in the plan, so tests can pass any short text and look for
// it.
IndexedCondition not_indexable(std::string reason) {
    return IndexedCondition{IndexedCondition::NotIndexable{std::move(reason)}};
}

IndexedCondition indexable(std::optional<std::string> index_name, std::optional<IndexType> type,
                           PropertyValue value = PropertyValue::string("Ada")) {
    // Label and property are fixed, so each condition built here looks up "Person" and
    // "Person_name" in the statistics, whatever the query text says.
    return IndexedCondition{IndexedCondition::Indexable{"Person", "name", std::move(value), std::move(index_name), type}};
}

// Statistics as the graph reports them: distinct values are the label's count halved.
PlanStatistics graph_stats(std::uint64_t person_nodes, std::uint64_t total_nodes) {
    PlanStatistics stats;
    stats.node_counts["Person"] = person_nodes;
    // The integer halving matters at the edges: 11 nodes give 5 distinct values, and 1 node gives
    // 0, which reaches the planner's guard against dividing by zero.
    stats.distinct_values["Person_name"] = person_nodes / 2;
    stats.total_nodes = total_nodes;
    return stats;
}

std::string plan(std::string_view text, const IndexedCondition& condition, std::optional<PlanStatistics> stats) {
    // The callback returns a copy of the parameter, which outlives the call. Passing nullopt
    // stands for statistics that are unavailable and leaves the estimate out.
    return render_query_plan(query(text), condition, [&] { return stats; });
}

// Ends before the estimate, so a test can append the estimate line it expects or compare the block
// alone when there are no statistics.
const std::string kSeekBlock =
    "Strategy: INDEX SEEK\n  Index: Person_name (tipo Hash)\n  Label: Person\n  Predicate: name = Ada\n"
    "  Runtime fallback: label scan si el índice regresa vacío o falla.\n";
const std::string kScanNote =
    "Cost note: el modelo de costos preferiría LABEL SCAN (label chico); la ejecución usa el índice de todas "
    "formas.\n";

TEST(PlannerText, StrategiesWithoutAnIndexSeek) {
    EXPECT_EQ(plan("find n from (n:Person)", not_indexable("sin cláusula WHERE"), std::nullopt),
              kHeader + "Strategy: LABEL SCAN\n  Reason: sin cláusula WHERE\n");
    EXPECT_EQ(plan("find a from (a:Person)-[:KNOWS]->(b)",
                   not_indexable("el patrón tiene relaciones (pipeline de patrones)"), std::nullopt),
              kHeader + "Strategy: PATTERN PIPELINE\n  Reason: el patrón tiene relaciones (pipeline de patrones)\n");
    // The relationship sits in the second pattern and the first node has a label, so this fails if
    // only the first pattern is searched or if labels are checked first.
    EXPECT_EQ(plan("find n from (n:A), (m)->(k)", not_indexable("r"), std::nullopt),
              kHeader + "Strategy: PATTERN PIPELINE\n  Reason: r\n");
    EXPECT_EQ(plan("find n from (n) where n.a > 1", not_indexable("nodo sin label (full scan)"), std::nullopt),
              kHeader + "Strategy: FULL SCAN\n  Reason: nodo sin label (full scan)\n");
    // The condition is indexable but names no index, so the reason tells the reader to create one.
    EXPECT_EQ(plan("find n from (n:Person) where n.name = 'Ada'", indexable(std::nullopt, std::nullopt), std::nullopt),
              kHeader +
                  "Strategy: LABEL SCAN\n  Label: Person\n  Predicate: name = Ada\n"
                  "  Reason: no existe índice para Person.name (crear con CREATE INDEX).\n");
    for (const auto& [type, name] : {std::pair{IndexType::FullText, "FullText"}, {IndexType::Taxonomy, "Taxonomy"}}) {
        // The index exists here, yet these two types cannot answer an equality, so the strategy
        // must be a label scan that names the index and its type.
        EXPECT_EQ(plan("find n from (n:Person) where n.name = 'Ada'", indexable("Person_name", type), std::nullopt),
                  kHeader + "Strategy: LABEL SCAN\n  Label: Person\n  Predicate: name = Ada\n  Reason: el índice "
                            "Person_name es de tipo " +
                      name + " y no sirve para igualdad (la consulta falla y la ejecución cae a scan).\n");
    }
    // AT TIMESTAMP reads the version history, filtered by the label, whatever index the
    // condition could use.
    const std::string history = "  Reason: AT TIMESTAMP lee el historial de versiones (los índices guardan solo el "
                                "estado actual).\n";
    // Condition and statistics would give a seek costing 10.2 against 11 without the timestamp.
    // The expected text has neither a seek block nor an estimate, so the history branch must win
    // over both.
    EXPECT_EQ(plan("find n from (n:Person) where n.name = 'Ada' at timestamp 5", indexable("Person_name", IndexType::Hash),
                   graph_stats(11, 11)),
              kHeader + "Strategy: LABEL SCAN\n" + history);
    // The reason passed in must not appear: the history reason replaces it, and the missing label
    // still gives a full scan.
    EXPECT_EQ(plan("find n from (n) at timestamp 5", not_indexable("nodo sin label (full scan)"), std::nullopt),
              kHeader + "Strategy: FULL SCAN\n" + history);
    // The statistics are not read off the INDEX SEEK path.
    bool fetched = false;
    // The returned text is ignored; only the flag set inside the callback matters.
    render_query_plan(query("find n from (n:Person)"), not_indexable("x"), [&] {
        fetched = true;
        return std::optional<PlanStatistics>();
    });
    EXPECT_FALSE(fetched);
}

TEST(PlannerText, CostModelBoundaries) {
    const char* text = "find n from (n:Person) where n.name = 'Ada'";
    // The cases below pass a total of 40 that differs from the label's count. Using the total for
    // 11 nodes would give 40 / 5 = 8 rows and a cost of 10.8, so the expected 2 rows show that the
    // label's own count is used.
    const auto hash = indexable("Person_name", IndexType::Hash);
    // 11 nodes: 5 distinct values, 2 rows, cost 10.2 < 11.
    EXPECT_EQ(plan(text, hash, graph_stats(11, 40)), kHeader + kSeekBlock + "Planner estimate: ~2 rows, cost 10.2\n");
    // 10 nodes: cost 10.2 is not below 10.
    EXPECT_EQ(plan(text, hash, graph_stats(10, 40)),
              kHeader + kSeekBlock + "Planner estimate: ~10 rows, cost 10.0\n" + kScanNote);
    // 1 node: 0 distinct values give 1 row, cost 10.1, and the scan of 1 wins.
    EXPECT_EQ(plan(text, hash, graph_stats(1, 40)),
              kHeader + kSeekBlock + "Planner estimate: ~1 rows, cost 1.0\n" + kScanNote);
    // A label missing from the statistics: the total node count and one distinct value.
    PlanStatistics missing;
    missing.total_nodes = 11;
    // With one distinct value the seek returns all 11 rows and costs 11.1, just above the scan's
    // 11.0, so the scan wins.
    EXPECT_EQ(plan(text, hash, missing), kHeader + kSeekBlock + "Planner estimate: ~11 rows, cost 11.0\n" + kScanNote);
    missing.total_nodes = 12;
    // One node more turns the choice: the seek costs 12 * 0.1 + 10 = 11.2 and the scan 12.
    EXPECT_EQ(plan(text, hash, missing), kHeader + kSeekBlock + "Planner estimate: ~12 rows, cost 11.2\n");
    // A tie (0 rows cost 10.0 against a scan of 10) chooses the label scan.
    PlanStatistics tie;
    tie.node_counts["Person"] = 10;
    // More distinct values than nodes makes the integer division 10 / 20 give 0 rows, which leaves
    // only the fixed cost of 10.
    tie.distinct_values["Person_name"] = 20;
    EXPECT_EQ(plan(text, hash, tie), kHeader + kSeekBlock + "Planner estimate: ~10 rows, cost 10.0\n" + kScanNote);
    // BTree and an index without metadata also seek.
    EXPECT_NE(plan(text, indexable("Person_name", IndexType::BTree), std::nullopt).find("(tipo BTree)"),
              std::string::npos);
    // An unknown type must not be mistaken for one that cannot seek, so the block is the usual one
    // with a text in place of the type.
    EXPECT_EQ(plan(text, indexable("Person_name", std::nullopt), std::nullopt),
              kHeader +
                  "Strategy: INDEX SEEK\n  Index: Person_name (tipo desconocido (sin metadata))\n  Label: Person\n"
                  "  Predicate: name = Ada\n  Runtime fallback: label scan si el índice regresa vacío o falla.\n");
    // The predicate's literal is shown by its plain text.
    EXPECT_NE(plan(text, indexable("Person_name", IndexType::Hash, PropertyValue::floating(2.5)), std::nullopt)
                  .find("  Predicate: name = 2.5\n"),
              std::string::npos);
}

TEST(PlannerText, WorkedExampleWithCommunityNotes) {
    PlanStatistics stats;
    stats.node_counts["Person"] = 100;
    stats.distinct_values["Person_name"] = 50;
    stats.total_nodes = 100;
    // 100 nodes over 50 values give 2 rows and a cost of 10.2 against a scan of 100. The notes
    // follow the estimate after a blank line, and the text ends without a newline.
    EXPECT_EQ(plan("find n, community(n) from (n:Person) where n.name = 'Ada'",
                   indexable("Person_name", IndexType::Hash), stats),
              kHeader + kSeekBlock +
                  "Planner estimate: ~2 rows, cost 10.2\n"
                  "\nCost note: community() requires global community partition computation (LIMIT applies after "
                  "aggregation)."
                  "\nCost note: community_fast() uses approximate local partitioning for lower latency.");
}

TEST(PlannerText, AlgorithmNotes) {
    const std::string community =
        "\nCost note: community() requires global community partition computation (LIMIT applies after "
        "aggregation).\nCost note: community_fast() uses approximate local partitioning for lower latency.";
    const std::string leiden =
        "\nCost note: leiden() runs Leiden CPM community detection (Hovek et al. 2019). Guarantees well-connected "
        "communities unlike Louvain. Uses a separate cache from community() — both can coexist in the same query. "
        "Default gamma=0.1; use LeidenCommunity::with_gamma() for custom resolution.";
    // The strategy block each case shares, so that the comparisons differ only in the notes
    // appended to it.
    const std::string base = kHeader + "Strategy: LABEL SCAN\n  Reason: sin cláusula WHERE\n";
    const auto notes = [](const char* text) {
        return plan(text, not_indexable("sin cláusula WHERE"), std::nullopt);
    };
    // community_fast alone brings both community lines, and the community notes come before the
    // leiden note.
    EXPECT_EQ(notes("find community_fast(n), leiden(n) from (n:P)"), base + community + leiden);
    // Two matching projections still give the notes once, and the capital letter shows that the
    // name is matched without regard to case.
    EXPECT_EQ(notes("find Community(n), community(n) from (n:P)"), base + community);
    // The call is nested inside an addition and has an alias, so the search must go into the
    // expression.
    EXPECT_EQ(notes("find 1 + LEIDEN(n) as c from (n:P)"), base + leiden);
    // The call stands outside the find list and must bring no note.
    EXPECT_EQ(notes("find n from (n:P) order by community(n)"), base);
    EXPECT_EQ(notes("find pagerank(n) from (n:P)"), base);
}

TEST(PlannerExplain, ServicesAndStatementKinds) {
    PlannerServices services;
    int stats_calls = 0;
    // The fake extraction looks only at whether the query has a filter, not at what the filter
    // says.
    services.extract_indexed_condition = [](const parser::Query& q) -> base::Result<IndexedCondition, DbError> {
        if (q.filter) return indexable("Person_name", IndexType::Hash);
        return not_indexable("sin cláusula WHERE");
    };
    services.get_stats = [&]() -> base::Result<PlanStatistics, DbError> {
        ++stats_calls;
        return graph_stats(11, 11);
    };
    auto seek = explain(statement("find n from (n:Person) where n.name = 'Ada'"), services);
    ASSERT_TRUE(seek);
    EXPECT_EQ(*seek, kHeader + kSeekBlock + "Planner estimate: ~2 rows, cost 10.2\n");
    // The seek plan must read the statistics exactly once.
    EXPECT_EQ(stats_calls, 1);

    // Failing statistics drop the estimate lines and nothing else.
    services.get_stats = []() -> base::Result<PlanStatistics, DbError> { return base::fail(DbError::other("down")); };
    // The get_stats that counted calls has been replaced by one that fails, yet explain still
    // succeeds and the block ends after the fallback line.
    EXPECT_EQ(explain(statement("find n from (n:Person) where n.name = 'Ada'"), services).value(), kHeader + kSeekBlock);

    // A failing extraction is the result, unchanged.
    services.extract_indexed_condition = [](const parser::Query&) -> base::Result<IndexedCondition, DbError> {
        return base::fail(DbError::index("registry poisoned"));
    };
    auto failed = explain(statement("find n from (n)"), services);
    // Stops the test here on an unexpected success, because error() is read next.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), vetchdb::DbErrorKind::Index);
    EXPECT_EQ(failed.error().message(), "registry poisoned");
    // The history road asks for no condition: its plan holds whatever the extraction would say.
    auto history = explain(statement("find n from (n:Person) where n.name = 'Ada' at timestamp 3"), services);
    // The extraction installed above still fails, so a success here proves that explain did not
    // ask it for a condition.
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->starts_with(kHeader + "Strategy: LABEL SCAN\n  Reason: AT TIMESTAMP")) << *history;

    // Statements other than queries: one line, a success, no service called.
    const std::vector<std::pair<std::string, std::string>> others = {
        {"DELETE (n:Temp)", "DELETE"},
        {"UPDATE (n) SET n.a = 1", "UPDATE"},
        {"ADD (n:P)", "ADD"},
        {"CREATE INDEX ON P(x)", "CREATE INDEX"},
        {"DROP INDEX P_x", "DROP INDEX"},
        {"SKETCH s = ADD (n)", "write/DDL"},
        {"COMMIT s", "write/DDL"},
        {"EXPLAIN FIND n FROM (n)", "write/DDL"},
        {"PROFILE FIND n FROM (n)", "write/DDL"},
    };
    for (const auto& [text, name] : others) {
        // The failing extraction is still in place, so consulting it would turn these results into
        // errors. The nested EXPLAIN and PROFILE statements count as non-queries too and get the
        // general name.
        auto result = explain(statement(text), services);
        ASSERT_TRUE(result) << text;
        EXPECT_EQ(*result, "EXPLAIN: statement " + name +
                               " — plan de lectura no disponible (EXPLAIN aplica a consultas find)");
    }
}

TEST(PlannerLog, CostModelChoiceAtInfo) {
    base::log::CaptureSink capture(base::log::Level::Trace);
    // 11 nodes choose the seek and log one record; the 10 nodes of the next call choose the scan
    // and log two, which makes the three records expected below.
    choose_plan("Person", "name", graph_stats(11, 11));
    choose_plan("Person", "name", graph_stats(10, 10));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, base::log::Level::Info);
        EXPECT_EQ(r.target, "vetchdb::planner");
    }
    // The log shows costs with two decimals while the plan text shows one, so the same seek reads
    // 10.20 here and 10.2 there.
    EXPECT_EQ(records[0].message, "🚀 Planner: Using INDEX SEEK (cost: 10.20 vs 11.00)");
    // A rejected seek is logged with both costs before the scan line, so the order of the records
    // matters as well as their text.
    EXPECT_EQ(records[1].message, "⚠️  Planner: INDEX exists but SCAN is faster (index: 10.20, scan: 10.00)");
    EXPECT_EQ(records[2].message, "📊 Planner: Using LABEL SCAN (cost: 10.00)");
}

}  // namespace
