// The planner: the EXPLAIN (and PROFILE plan) text of a statement. It names the access
// strategy a FIND query would use (INDEX SEEK, LABEL SCAN, FULL SCAN, PATTERN PIPELINE),
// weighs an index seek against a label scan with a small cost model over the database
// statistics, and adds cost notes for the community and Leiden functions.
//
// The text is a product for people; nothing in it feeds the executor, which makes its own
// access choice. The core (`render_query_plan`) is a pure function of the query, its indexed
// condition and the statistics; `explain` is the thin shell that fetches those through
// `PlannerServices` (the executor's condition extraction and the graph's statistics).
//
// Thread safety: no state is kept between calls; any number of calls may run at once.
// Logging: the cost-model choice at info level under "vetchdb::planner".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/result.hpp"
#include "query/vtql/parser/ast.hpp"
#include "query/vtql/parser/index_type.hpp"
#include "types/db_error.hpp"
#include "types/property_value.hpp"

namespace vetchdb::planner {

using query::vtql::parser::Query;
using query::vtql::parser::Statement;

// What the executor's condition extraction says about a query's WHERE clause.
struct IndexedCondition {
    // Not indexable: why (a short text shown as the plan's reason).
    struct NotIndexable {
        std::string reason;
    };
    // Indexable: `label`.`property` = `value`, with the index registered under the default
    // name "<label>_<property>" when there is one, and its type when the metadata has it.
    struct Indexable {
        std::string label;
        std::string property;
        PropertyValue value;
        std::optional<std::string> index_name;
        std::optional<IndexType> index_type;
    };
    std::variant<NotIndexable, Indexable> value;
};

// The three figures of the graph statistics the cost model reads.
struct PlanStatistics {
    std::unordered_map<std::string, std::uint64_t> node_counts;      // per label
    std::unordered_map<std::string, std::uint64_t> distinct_values;  // per "<label>_<property>"
    std::uint64_t total_nodes = 0;

    // Node count of `label`, or `total_nodes` when the label is absent.
    std::uint64_t count_for(const std::string& label) const;
};

// The cost model's choice when an index seek is possible.
struct IndexSeek {
    std::string index_name;  // "<label>_<property>"
    std::string label;
    std::string property;
    std::uint64_t estimated_rows = 0;
    double cost = 0.0;
};
struct LabelScan {
    std::string label;
    std::uint64_t estimated_rows = 0;
    double cost = 0.0;
};
using PlanStrategy = std::variant<IndexSeek, LabelScan>;

// Weighs an index seek on `label`.`property` against a label scan (logs the choice).
PlanStrategy choose_plan(const std::string& label, const std::string& property, const PlanStatistics& stats);

// The one-line text for a statement that is not a query (DELETE, UPDATE, ADD, CREATE INDEX,
// DROP INDEX, or "write/DDL" for the others), or nullopt for a query.
std::optional<std::string> non_query_text(const Statement& statement);

// The plan text of `query`. `fetch_statistics` is called only on the INDEX SEEK path; when it
// yields nothing the estimate lines are left out. A query AT TIMESTAMP reads the version history
// whatever its condition says: its strategy comes from its patterns (LABEL SCAN for a labelled
// node) with the history as the reason.
std::string render_query_plan(const Query& query, const IndexedCondition& condition,
                              const std::function<std::optional<PlanStatistics>()>& fetch_statistics);

// What `explain` needs from the executor and the open graph.
struct PlannerServices {
    std::function<base::Result<IndexedCondition, DbError>(const Query&)> extract_indexed_condition;
    std::function<base::Result<PlanStatistics, DbError>()> get_stats;
};

// The EXPLAIN text of `statement`: the one-line text for a non-query; else the plan, with the
// condition extraction's error returned unchanged. A failure of the statistics only drops the
// estimate lines.
base::Result<std::string, DbError> explain(Statement statement, const PlannerServices& services);

}  // namespace vetchdb::planner
