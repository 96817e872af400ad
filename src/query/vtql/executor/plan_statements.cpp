// EXPLAIN, PROFILE, CREATE INDEX and DROP INDEX.
#include "query/vtql/executor/plan_statements.hpp"

#include <fmt/format.h>

#include <chrono>

#include "query/vtql/executor/executor.hpp"
#include "query/vtql/executor/index_condition.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "schema/schema.hpp"

namespace vetchdb::query::vtql::executor {

// Each statement here runs once and gives back a small result value, or the first error met, which
// TRY passes on to the caller. EXPLAIN and PROFILE both take their plan text from
// planner::explain, fed with two callbacks built from the context. PROFILE then also executes the
// query through that same context and collects the path metrics from it afterwards. The index
// statements go straight to the graph, creation with an analyzer derived from the statement's
// options.
planner::PlannerServices planner_services(const ExecutorContext& context) {
    planner::PlannerServices services;
    // This callback refers to the context, so the returned services must not outlive it.
    services.extract_indexed_condition = [&context](const parser::Query& query) {
        return extract_indexed_condition(context, query);
    };
    // Statistics are fetched when the planner asks for them, not when the services are built, and
    // a failure there becomes the planner's error.
    services.get_stats = [graph = context.graph()]() -> base::Result<planner::PlanStatistics, DbError> {
        const PlannerStats stats = TRY(graph.get_stats());
        planner::PlanStatistics out;
        out.node_counts.insert(stats.node_counts.begin(), stats.node_counts.end());
        out.distinct_values.insert(stats.index_estimates.begin(), stats.index_estimates.end());
        out.total_nodes = stats.total_nodes;
        return out;
    };
    return services;
}

base::Result<ExplainText, DbError> execute_explain(const parser::ExplainStmt& stmt, ExecutorContext& context) {
    return ExplainText{TRY(planner::explain(*stmt.statement, planner_services(context)))};
}

base::Result<ProfileResult, DbError> execute_profile(const parser::ProfileStmt& stmt, ExecutorContext& context) {
    // The cast gives null for any other kind of statement, which is refused before anything is
    // planned or run.
    const parser::Query* query = stmt.statement->as<parser::Query>();
    if (query == nullptr) {
        return base::fail(DbError::query_execution(
            fmt::format("PROFILE only supports queries in F2, got {}", stmt.statement->debug_text())));
    }
    ProfileResult profile;
    // Planning comes before the clock starts, so its cost stays out of the time, and a planning
    // error ends the call with the query not run.
    profile.plan = TRY(planner::explain(parser::Statement{*query}, planner_services(context)));
    // Only the run is timed; its EXPORT clause is not applied.
    const auto start = std::chrono::steady_clock::now();
    const QueryResult result = TRY(execute_query(context, *query));
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // The count is in nanoseconds, so 2500000 becomes 2.5 ms; the fraction survives because the
    // division is done in double.
    profile.execution_ms = static_cast<double>(elapsed.count()) / 1e6;
    // Taken only after the run, which is what fills the metrics; path_query is then derived from
    // whether there were any.
    profile.path_metrics = context.take_path_metrics();
    profile.path_query = profile.path_metrics.has_value();
    profile.statement_type = "query";
    profile.columns = result.columns;
    profile.rows_returned = result.rows.size();
    return profile;
}

std::optional<FullTextAnalyzer> index_analyzer(const parser::CreateIndexStmt& stmt) {
    if (!stmt.options) return std::nullopt;
    const parser::IndexOptionsAst& options = *stmt.options;
    FullTextAnalyzer analyzer;
    if (options.language) analyzer.language = ascii_lower(*options.language);
    // With only stemming = true written, no language is named, so stemming is true while stopwords
    // and ascii_folding fall back to false.
    const bool named = analyzer.language.has_value();
    analyzer.stemming = options.stemming.value_or(named);
    analyzer.stopwords = options.stopwords.value_or(named);
    analyzer.ascii_folding = options.ascii_folding.value_or(named);
    return analyzer;
}

base::Result<IndexMessage, DbError> execute_create_index(const parser::CreateIndexStmt& stmt, ExecutorContext& context) {
    const std::string name =
        TRY(context.graph().create_index(stmt.label, stmt.property, stmt.index_type, index_analyzer(stmt)));
    // The name shown is the one create_index gives back, not text taken from the statement.
    return IndexMessage{fmt::format("Index created: {}", name)};
}

base::Result<IndexMessage, DbError> execute_drop_index(const parser::DropIndexStmt& stmt, ExecutorContext& context) {
    TRY(context.graph().drop_index(stmt.index_name));
    return IndexMessage{fmt::format("Index dropped: {}", stmt.index_name)};
}

}  // namespace vetchdb::query::vtql::executor
