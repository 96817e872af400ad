// Plan texts: the statement kind check, the strategy blocks, the cost model and the algorithm
// cost notes.
#include "planner/planner.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>

#include "base/log.hpp"

namespace vetchdb::planner {

namespace parser = query::vtql::parser;

namespace {

// Builds the EXPLAIN text in one pass from statement to string. explain first lets non_query_text
// turn away anything that is not a query, then obtains the indexed condition and hands it to
// render_query_plan with a callback for the statistics. Rendering picks one strategy block, and
// only the index seek block calls back for statistics and runs choose_plan to print an estimate.
// The cost notes come last, whatever block was chosen. Nothing is shared between calls, so the
// text depends only on the arguments and on what the services return.
constexpr std::string_view kLogTarget = "vetchdb::planner";

// Carries no newline of its own, because the line helper in render_query_plan adds one.
constexpr std::string_view kHistoryReason =
    "  Reason: AT TIMESTAMP lee el historial de versiones (los índices guardan solo el estado actual).";

// Gives both the lookup key into distinct_values and the index name in IndexSeek, so "Person" and
// "name" become "Person_name". Whoever fills distinct_values must join the two the same way, or
// choose_plan falls back to one distinct value.
std::string stats_key(const std::string& label, const std::string& property) {
    return label + "_" + property;
}

// The strategy of a query whose condition is not indexable, from its patterns alone.
std::string_view pattern_strategy(const Query& query) {
    // The checks run from the most to the least demanding: a relationship anywhere wins, then a
    // label on the first node, then the full scan.
    const auto& patterns = query.from.patterns;
    if (patterns.empty()) return "FULL SCAN";
    // Every pattern is searched before labels are considered, so (n:A), (m)->(k) is a pattern
    // pipeline although its first node has a label.
    for (const parser::Pattern& pattern : patterns) {
        for (const parser::PatternElement& element : pattern.elements) {
            if (std::holds_alternative<parser::RelationshipPattern>(element)) return "PATTERN PIPELINE";
        }
    }
    // Only the first element of the first pattern decides between label and full scan; a label on
    // a later pattern's node does not count. The emptiness test must precede front(), which is
    // undefined on an empty container.
    if (!patterns.front().elements.empty()) {
        if (const auto* node = std::get_if<parser::NodePattern>(&patterns.front().elements.front())) {
            if (node->label) return "LABEL SCAN";
        }
    }
    return "FULL SCAN";
}

bool projections_call(const Query& query, std::span<const std::string_view> names) {
    // Only the find list is searched, so a call in the order by clause brings no note. Projections
    // that are not expressions are skipped.
    for (const parser::Projection& projection : query.find.projections) {
        if (const auto* e = std::get_if<parser::ProjectionExpression>(&projection)) {
            if (parser::expression_calls_any(e->expr, names)) return true;
        }
    }
    return false;
}

void append_algorithm_notes(std::string& out, const Query& query) {
    // Either name triggers both community lines, and they are added once however many projections
    // match.
    static constexpr std::array<std::string_view, 2> kCommunity = {"community", "community_fast"};
    static constexpr std::array<std::string_view, 1> kLeiden = {"leiden"};
    if (projections_call(query, kCommunity)) {
        // Each note begins with a newline and ends without one. After a block that already ended
        // its last line this leaves a blank line before the first note, and a plan with notes does
        // not end in a newline.
        out += "\nCost note: community() requires global community partition computation (LIMIT applies after "
               "aggregation).";
        out += "\nCost note: community_fast() uses approximate local partitioning for lower latency.";
    }
    if (projections_call(query, kLeiden)) {
        out += "\nCost note: leiden() runs Leiden CPM community detection (Hovek et al. 2019). Guarantees "
               "well-connected communities unlike Louvain. Uses a separate cache from community() — both can "
               "coexist in the same query. Default gamma=0.1; use LeidenCommunity::with_gamma() for custom "
               "resolution.";
    }
}

}  // namespace

std::uint64_t PlanStatistics::count_for(const std::string& label) const {
    const auto it = node_counts.find(label);
    // An unknown label is costed as if it covered the whole graph, which keeps the scan estimate
    // from falling to zero just because the label has no entry.
    return it == node_counts.end() ? total_nodes : it->second;
}

PlanStrategy choose_plan(const std::string& label, const std::string& property, const PlanStatistics& stats) {
    const auto ndv_it = stats.distinct_values.find(stats_key(label, property));
    // A missing entry means one distinct value, so the seek is assumed to match every node of the
    // label. That differs from a stored 0, which is handled below.
    const std::uint64_t ndv = ndv_it == stats.distinct_values.end() ? 1 : ndv_it->second;
    const std::uint64_t base = stats.count_for(label);
    // A stored 0 would divide by zero, so it yields one row instead. Otherwise the integer
    // division rounds down: 11 nodes over 5 values give 2 rows, and 10 over 20 give 0.
    const std::uint64_t index_rows = ndv == 0 ? 1 : base / ndv;
    // A seek has a fixed cost of 10 plus 0.1 per row, while a scan costs 1 per node. With 2 rows
    // the seek costs 10.2, so it beats a scan of 11 nodes but not one of 10.
    const double index_cost = static_cast<double>(index_rows) * 0.1 + 10.0;
    const double scan_cost = static_cast<double>(base);
    // The comparison is strict, so a tie goes to the label scan.
    if (scan_cost > index_cost) {
        VLOG_INFO(kLogTarget, "🚀 Planner: Using INDEX SEEK (cost: {:.2f} vs {:.2f})", index_cost, scan_cost);
        return IndexSeek{stats_key(label, property), label, property, index_rows, index_cost};
    }
    VLOG_INFO(kLogTarget, "⚠️  Planner: INDEX exists but SCAN is faster (index: {:.2f}, scan: {:.2f})", index_cost,
              scan_cost);
    VLOG_INFO(kLogTarget, "📊 Planner: Using LABEL SCAN (cost: {:.2f})", scan_cost);
    return LabelScan{label, base, scan_cost};
}

std::optional<std::string> non_query_text(const Statement& statement) {
    std::string_view name;
    // The nullopt here is what lets explain take the Query out of the variant without a further
    // check.
    if (statement.as<Query>()) return std::nullopt;
    if (statement.as<parser::DeleteStmt>()) {
        name = "DELETE";
    } else if (statement.as<parser::UpdateStmt>()) {
        name = "UPDATE";
    } else if (statement.as<parser::AddStmt>()) {
        name = "ADD";
    } else if (statement.as<parser::CreateIndexStmt>()) {
        name = "CREATE INDEX";
    } else if (statement.as<parser::DropIndexStmt>()) {
        name = "DROP INDEX";
    } else {
        name = "write/DDL";
    }
    return fmt::format("EXPLAIN: statement {} — plan de lectura no disponible (EXPLAIN aplica a consultas find)",
                       name);
}

std::string render_query_plan(const Query& query, const IndexedCondition& condition,
                              const std::function<std::optional<PlanStatistics>()>& fetch_statistics) {
    std::string out = "Query Execution Plan\n====================\n";
    const auto line = [&out](std::string text) {
        out += text;
        out += '\n';
    };

    // This branch must come first: explain passes a placeholder NotIndexable for such queries, and
    // its reason must not reach the text.
    if (query.time_travel) {
        // AT TIMESTAMP reads every node of the version history as it stood then and keeps the
        // pattern's label: no index holds past versions, whatever the condition.
        line(fmt::format("Strategy: {}", pattern_strategy(query)));
        line(std::string(kHistoryReason));
    } else if (const auto* not_indexable = std::get_if<IndexedCondition::NotIndexable>(&condition.value)) {
        line(fmt::format("Strategy: {}", pattern_strategy(query)));
        line(fmt::format("  Reason: {}", not_indexable->reason));
    } else {
        const auto& c = std::get<IndexedCondition::Indexable>(condition.value);
        const std::string value_text = c.value.to_text();
        // The order of the cases matters: without an index name there is nothing to dereference in
        // the two branches that print it.
        if (!c.index_name) {
            line("Strategy: LABEL SCAN");
            line(fmt::format("  Label: {}", c.label));
            line(fmt::format("  Predicate: {} = {}", c.property, value_text));
            line(fmt::format("  Reason: no existe índice para {}.{} (crear con CREATE INDEX).", c.label, c.property));
        } else if (c.index_type == IndexType::FullText || c.index_type == IndexType::Taxonomy) {
            // Only a known type gets here, since an empty optional compares unequal to both
            // values; that is why index_type can be dereferenced below.
            line("Strategy: LABEL SCAN");
            line(fmt::format("  Label: {}", c.label));
            line(fmt::format("  Predicate: {} = {}", c.property, value_text));
            line(fmt::format("  Reason: el índice {} es de tipo {} y no sirve para igualdad (la consulta falla y la ejecución cae "
                 "a scan).",
                 *c.index_name, index_type_name(*c.index_type)));
        } else {
            // Takes the remaining types and also an index whose type is unknown, which is why the
            // type is tested again before it is printed.
            line("Strategy: INDEX SEEK");
            line(fmt::format("  Index: {} (tipo {})", *c.index_name,
                 c.index_type ? index_type_name(*c.index_type) : std::string_view("desconocido (sin metadata)")));
            line(fmt::format("  Label: {}", c.label));
            line(fmt::format("  Predicate: {} = {}", c.property, value_text));
            line("  Runtime fallback: label scan si el índice regresa vacío o falla.");
            // The only call of the callback. An empty result ends the block after the fallback
            // line.
            if (const auto stats = fetch_statistics()) {
                const PlanStrategy plan = choose_plan(c.label, c.property, *stats);
                if (const auto* seek = std::get_if<IndexSeek>(&plan)) {
                    line(fmt::format("Planner estimate: ~{} rows, cost {:.1f}", seek->estimated_rows, seek->cost));
                } else {
                    // The strategy printed above stays INDEX SEEK even when the model prefers the
                    // scan; only the estimate and the note show the disagreement.
                    const auto& scan = std::get<LabelScan>(plan);
                    line(fmt::format("Planner estimate: ~{} rows, cost {:.1f}", scan.estimated_rows, scan.cost));
                    line("Cost note: el modelo de costos preferiría LABEL SCAN (label chico); la ejecución usa el "
                         "índice de todas formas.");
                }
            }
        }
    }
    append_algorithm_notes(out, query);
    return out;
}

base::Result<std::string, DbError> explain(Statement statement, const PlannerServices& services) {
    if (auto text = non_query_text(statement)) return std::move(*text);
    const Query& query = std::get<Query>(statement.value);
    // The history road looks up no index, so its plan needs no condition extraction.
    const IndexedCondition condition = query.time_travel ? IndexedCondition{IndexedCondition::NotIndexable{}}
                                                         : TRY(services.extract_indexed_condition(query));
    // The callback runs only while render_query_plan does, so capturing services by reference is
    // enough.
    return render_query_plan(query, condition, [&]() -> std::optional<PlanStatistics> {
        auto stats = services.get_stats();
        if (!stats) return std::nullopt;  // the estimate is left out; the error is not reported
        return std::move(*stats);
    });
}

}  // namespace vetchdb::planner
