// FIND execution: validation, the path metadata checks, then one of the roads: the time-travel
// read (AT TIMESTAMP), the index road (an indexed equality, with its fall-back), the one-hop
// pattern road, or the streamed scan road with similar_to and hybrid. Every single-node road
// ends in one row builder (node_rows), so the road taken never changes columns or rows.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "index/index_manager.hpp"
#include "query/vtql/executor/aggregation.hpp"
#include "query/vtql/executor/algorithm_filter.hpp"
#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/executor.hpp"
#include "query/vtql/executor/index_condition.hpp"
#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/path_query.hpp"
#include "query/vtql/executor/pattern_aggregation.hpp"
#include "query/vtql/executor/run_parts.hpp"
#include "query/vtql/executor/source_counts.hpp"
#include "query/vtql/executor/rows.hpp"
#include "query/vtql/executor/validate.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "storage/keys.hpp"
#include "storage/storage.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

constexpr std::string_view kTarget = "vetchdb::query::vtql::executor";
constexpr std::string_view kGraphTarget = "vetchdb::graph";

using parser::NodePattern;
using parser::ProjectionExpression;
using parser::ProjectionWildcard;

DbError not_available(std::string_view what) {
    return DbError::query_execution(fmt::format("{} is not supported by this executor yet", what));
}

// ---------------------------------------------------------------------------------------------
// Roads built elsewhere: the aggregation road (aggregate or algorithm projections, GROUP BY)
// and the algorithm conditions of WHERE (aggregation.hpp, algorithm_filter.hpp); the other
// function calls of FIND are refused here.

// Aggregate or algorithm projections, or GROUP BY: the node list goes to the aggregation road.
bool needs_aggregation_road(const Query& query) {
    if (takes_aggregation_road(query)) return true;
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr != nullptr && (is_aggregate_function(expr->expr) || is_algorithm_function(expr->expr))) return true;
    }
    return false;
}

// Keeps the rows on which the algorithm conditions (those of WHERE, and a HAVING without GROUP
// BY) hold; each row holds "<variable>.id".
base::Result<void, DbError> filter_rows_by_algorithms(ExecutorContext& context, const Query& query, const Expression&,
                                                      std::vector<Row>& rows, const std::string& variable) {
    return filter_rows_by_algorithm_condition(context, query, rows, variable);
}

// A FIND projection that calls a function the row builder cannot compute (other than all(v)).
base::Result<void, DbError> check_projection_calls(const Query& query) {
    if (needs_aggregation_road(query)) return {};
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr == nullptr) continue;
        const auto* call = expr->expr.as<Expression::FunctionCall>();
        if (call != nullptr && ascii_lower(call->name) == "all") continue;
        std::optional<std::string> name;
        walk_expression(expr->expr, [&name](const Expression& e) {
            const auto* c = e.as<Expression::FunctionCall>();
            if (c == nullptr) return Walk::Descend;
            name = c->name;
            return Walk::Stop;
        });
        if (name) return base::fail(not_available(fmt::format("The function '{}' in FIND", *name)));
    }
    return {};
}
// ---------------------------------------------------------------------------------------------

bool is_reference_call(const Expression::FunctionCall& call) {
    const std::string name = ascii_lower(call.name);
    return name == "similar_to" || name == "hybrid";
}

// The first call of a WHERE that the node condition cannot answer: everything but the class and
// embedding tests, the reference-node selections and the algorithm functions (split off).
const Expression::FunctionCall* first_unsupported_where_call(const Expression& root) {
    const Expression::FunctionCall* found = nullptr;
    walk_expression(root, [&found](const Expression& e) {
        const auto* call = e.as<Expression::FunctionCall>();
        if (call == nullptr) return Walk::Descend;
        const std::string name = ascii_lower(call->name);
        if (name == "instanceof" || name == "subclassof" || name == "has_embedding" || is_reference_call(*call)) {
            return Walk::Descend;
        }
        if (is_algorithm_name(name)) return Walk::SkipChildren;
        found = call;
        return Walk::Stop;
    });
    return found;
}

// ---- the reference-node functions ----

// A recognised similar_to or hybrid call: the reference node's name, the model and, for
// hybrid, the query text.
struct ReferenceCall {
    std::string function;  // "similar_to" or "hybrid"
    std::string reference;
    std::string model;
    std::optional<std::string> text;
};

const std::string* string_literal(const Expression& e) {
    const auto* lit = e.as<Expression::Literal>();
    return lit != nullptr && lit->value.tag() == ValueTag::String ? &lit->value.as_string() : nullptr;
}

std::optional<ReferenceCall> recognise_reference_call(const Expression::FunctionCall& call) {
    const std::string name = ascii_lower(call.name);
    if (name == "similar_to" && (call.args.size() == 2 || call.args.size() == 3)) {
        const std::string* reference = string_literal(call.args[1]);
        const std::string* model = call.args.size() == 3 ? string_literal(call.args[2]) : nullptr;
        if (reference == nullptr || (call.args.size() == 3 && model == nullptr)) return std::nullopt;
        return ReferenceCall{name, *reference, model ? *model : "default", std::nullopt};
    }
    if (name == "hybrid" && call.args.size() == 4) {
        const std::string* text = string_literal(call.args[1]);
        const std::string* reference = string_literal(call.args[2]);
        const std::string* model = string_literal(call.args[3]);
        if (text == nullptr || reference == nullptr || model == nullptr) return std::nullopt;
        return ReferenceCall{name, *reference, *model, *text};
    }
    return std::nullopt;
}

// The similar_to and hybrid calls of a WHERE. Each selects nodes before the filter runs (where
// it counts as true), so each must be a top-level AND conjunct (under OR or NOT the selection
// would filter the whole stream) with string literal arguments, at most one of each kind.
base::Result<std::vector<ReferenceCall>, DbError> reference_calls(const Expression& where) {
    const std::vector<const Expression*> top = and_conjuncts(where);
    std::vector<ReferenceCall> calls;
    std::optional<DbError> refused;
    walk_expression(where, [&](const Expression& e) {
        const auto* call = e.as<Expression::FunctionCall>();
        if (call == nullptr || !is_reference_call(*call)) return Walk::Descend;
        auto recognised = recognise_reference_call(*call);
        const bool top_level = std::find(top.begin(), top.end(), &e) != top.end();
        const std::string name = ascii_lower(call->name);
        if (!recognised || !top_level) {
            const std::string_view form = name == "hybrid" ? "hybrid(n, 'text', 'reference', 'model')"
                                                           : "similar_to(n, 'reference'[, 'model'])";
            refused = DbError::query_execution(fmt::format(
                "{} must be a top-level AND condition of WHERE written as {} with string literals", name, form));
            return Walk::Stop;
        }
        for (const ReferenceCall& earlier : calls) {
            if (earlier.function == name) {
                refused = DbError::query_execution(fmt::format("Only one {} call is allowed in a WHERE clause", name));
                return Walk::Stop;
            }
        }
        calls.push_back(std::move(*recognised));
        return Walk::SkipChildren;
    });
    if (refused) return base::fail(std::move(*refused));
    return calls;
}

// What a node must hold for the filters of `pattern` and `where` (as filtered() stacks them,
// under `variable`) to keep it, found without evaluating anything: each entry of the property
// map, and `v.p = literal` (either way round) when WHERE tests it first (the leftmost operand of
// its AND chain), p a stored property (not the id or the label). A node lacking one is dropped
// by those filters with no error and nothing else evaluated.
RequiredValues required_values(const NodePattern& pattern, const std::optional<Expression>& where,
                               const std::string& variable) {
    RequiredValues required(pattern.properties.begin(), pattern.properties.end());
    if (!where) return required;
    const Expression* first = &*where;
    while (const auto* bin = first->as<Expression::BinaryOp>()) {
        if (bin->op != parser::BinaryOperator::And) break;
        first = bin->left.get();
    }
    const auto* equality = first->as<Expression::BinaryOp>();
    if (equality == nullptr || equality->op != parser::BinaryOperator::Eq) return required;
    for (const auto& [side, other] : {std::pair(equality->left.get(), equality->right.get()),
                                      std::pair(equality->right.get(), equality->left.get())}) {
        const auto* property = side->as<Expression::Property>();
        const auto* literal = other->as<Expression::Literal>();
        if (property == nullptr || literal == nullptr || property->variable != variable) continue;
        const std::string& name = property->property;
        if (name.empty() || name == "id" || name == "label" || name == "*") continue;
        required.emplace_back(name, literal->value);
        break;
    }
    return required;
}

// The first stored node whose property "name" equals `name`.
base::Result<std::optional<Node>, DbError> node_named(const ExecutorContext& context, const std::string& name) {
    const PropertyValue wanted = PropertyValue::string(name);
    NodeStream scan = node_scan_stream(context, std::nullopt, PropertySelection::all(), {{"name", wanted}});
    for (;;) {
        std::optional<const Node*> node = TRY(scan->next_view());
        if (!node) return std::optional<Node>();
        const auto it = (*node)->properties.find("name");
        if (it != (*node)->properties.end() && it->second == wanted) return std::optional<Node>(**node);
    }
}

// The ids the call selects: the reference node's embedding searched with k hits.
base::Result<std::unordered_set<Uuid>, DbError> reference_ids(const ExecutorContext& context, std::size_t k,
                                                              const ReferenceCall& call) {
    const std::optional<Node> reference = TRY(node_named(context, call.reference));
    if (!reference) {
        return base::fail(
            DbError::query_execution(fmt::format("{}: reference node '{}' not found", call.function, call.reference)));
    }
    auto embedding = context.graph()->storage->get_node_embedding(reference->id, call.model);
    if (!embedding) {
        return base::fail(DbError::query_execution(fmt::format("{}: reference node '{}' has no embedding for model '{}'",
                                                               call.function, call.reference, call.model)));
    }
    ReferenceSearch search;
    search.model = call.model;
    search.vector = std::move(embedding->vector);
    search.k = k;
    search.text = call.text;
    const std::vector<Uuid> hits = TRY(context.search_references(search));
    return std::unordered_set<Uuid>(hits.begin(), hits.end());
}

// ---- rows ----

// Reads the row stream into the finished table: alias copies, DISTINCT, the algorithm
// conditions, ORDER BY, OFFSET/LIMIT and the removal of helper columns. Without ORDER BY and
// algorithm conditions, DISTINCT runs while rows stream and OFFSET/LIMIT count distinct rows,
// so the stream stops as soon as LIMIT rows are kept and no later step drops rows.
struct RowPlan {
    std::vector<std::string> columns;  // result columns, helper columns included
    // What DISTINCT keys on, when not the columns: a lone "*" keys on the node's id and label.
    std::optional<std::vector<std::string>> distinct_columns;
    std::vector<std::string> helpers;  // ORDER BY helper columns, removed at the end
    std::vector<SortKey> sort_keys;
    const Expression* algorithm_conditions = nullptr;
    std::string variable;
};

base::Result<QueryResult, DbError> finish_rows(ExecutorContext& context, const Query& query, RecordStream<Row>& rows,
                                               const RowPlan& plan) {
    const auto aliases = alias_pairs(query.find.projections);
    const bool streaming = plan.sort_keys.empty() && plan.algorithm_conditions == nullptr;
    const bool distinct = query.find.distinct;
    const std::vector<std::string>& distinct_columns = plan.distinct_columns ? *plan.distinct_columns : plan.columns;
    DistinctKeys seen(distinct_columns);
    std::uint64_t offset = streaming && query.limit ? query.limit->offset.value_or(0) : 0;
    const std::uint64_t limit = streaming && query.limit ? query.limit->limit : UINT64_MAX;

    // ORDER BY with a modest LIMIT and no algorithm condition keeps only the rows it can return,
    // in a bounded heap fed as rows stream (DISTINCT, which keeps the first row of each key in
    // stream order, then runs on the stream too).
    const std::optional<std::size_t> top_bound =
        plan.algorithm_conditions == nullptr ? top_rows_bound(plan.sort_keys, query.limit) : std::nullopt;
    std::optional<TopRows> top;
    if (top_bound) top.emplace(plan.sort_keys, *top_bound);

    QueryResult result;
    result.columns = plan.columns;
    while (result.rows.size() < limit) {
        std::optional<Row> row = TRY(rows.next());
        if (!row) break;
        for (const auto& [plain, alias] : aliases) {
            if (const PropertyValue* value = row->get_named(plain)) {
                PropertyValue copy = *value;
                (*row)[alias] = std::move(copy);
            }
        }
        if ((streaming || top) && distinct && !seen.is_new(*row)) continue;
        if (top) {
            top->add(std::move(*row));
            continue;
        }
        if (offset > 0) {
            --offset;
            continue;
        }
        result.rows.push_back(std::move(*row));
    }
    if (top) {
        result.rows = top->take();
        if (query.limit) apply_limit(result.rows, *query.limit);
    }
    if (plan.algorithm_conditions != nullptr) {
        TRY(filter_rows_by_algorithms(context, query, *plan.algorithm_conditions, result.rows, plan.variable));
        const std::string id_column = plan.variable + ".id";
        bool projected = false;
        for (const auto& projection : query.find.projections) {
            const auto* expr = std::get_if<ProjectionExpression>(&projection);
            if (expr != nullptr && property_key(expr->expr) == id_column) projected = true;
        }
        if (!projected) {
            for (Row& row : result.rows) row.erase(id_column);
        }
    }
    if (!streaming && !top && distinct) apply_distinct(result.rows, distinct_columns);
    VLOG_DEBUG(kTarget, "After filter and project: {} rows (including {} extras)", result.rows.size(),
               plan.helpers.size());
    if (!streaming && !top) sort_and_limit(result.rows, plan.sort_keys, query.limit);
    remove_columns(result, plan.helpers);
    return result;
}

// ORDER BY .. LIMIT over stored properties of the node, without DISTINCT and algorithm
// conditions: the property of each key (true for descending) and the number of rows kept, for
// a NodeTopGate in front of the row builder (rows it drops would not be kept). None otherwise.
std::optional<std::pair<std::vector<std::pair<std::string, bool>>, std::size_t>> top_gate_keys(
    const Query& query, const std::vector<SortKey>& sort_keys, const std::string& variable,
    const Expression* algorithm_conditions) {
    const std::optional<std::size_t> bound = top_rows_bound(sort_keys, query.limit);
    if (!bound || algorithm_conditions != nullptr || query.find.distinct) return std::nullopt;
    const auto aliases = alias_pairs(query.find.projections);
    std::vector<std::pair<std::string, bool>> keys;
    for (const SortKey& key : sort_keys) {
        const std::string prefix = variable + ".";
        if (!key.column.starts_with(prefix)) return std::nullopt;
        std::string member = key.column.substr(prefix.size());
        // The row holds a stored property under this column, and no alias writes over it.
        if (member.empty() || member == "id" || member == "label" || member == "*" ||
            member.find('.') != std::string::npos) {
            return std::nullopt;
        }
        for (const auto& [plain, alias] : aliases) {
            if (alias == key.column) return std::nullopt;
        }
        keys.emplace_back(std::move(member), key.order == SortOrder::Desc);
    }
    return std::pair(std::move(keys), *bound);
}

// The rows of a single node pattern from the nodes its filters kept: the one row builder of the
// scan, index and time-travel roads. A lone `*` gives node-binding rows with the columns
// "v.id" and "v.label" (which DISTINCT keys on); arithmetic projections are computed as
// "expr_<i>"; an empty result keeps its columns.
base::Result<QueryResult, DbError> node_rows(ExecutorContext& context, const Query& query, NodeStream nodes,
                                             const std::string& variable, const Expression* algorithm_conditions) {
    const std::vector<SortKey> sort_keys = TRY(resolve_order_keys(query));
    // A HAVING without GROUP BY acts as one more algorithm conjunct of the WHERE.
    if (algorithm_conditions == nullptr && query.having && !query.group_by) algorithm_conditions = &query.having->condition;
    if (needs_aggregation_road(query)) {
        QueryResult result = TRY(execute_aggregation_stream(context, *nodes, query, variable));
        if (query.find.distinct) apply_distinct(result.rows, result.columns);
        sort_and_limit(result.rows, sort_keys, query.limit);
        return result;
    }
    const auto& projections = query.find.projections;
    const bool lone_wildcard = projections.size() == 1 && std::holds_alternative<ProjectionWildcard>(projections[0]);
    RowPlan plan;
    plan.helpers = order_by_extra_columns(query);
    plan.sort_keys = sort_keys;
    plan.algorithm_conditions = algorithm_conditions;
    plan.variable = variable;
    RowStream rows;
    if (lone_wildcard) {
        // The one column "*" stands for every key of the node-binding row: id, label and each
        // property under the variable's prefix.
        plan.columns = {"*"};
        plan.distinct_columns = {variable + ".id", variable + ".label"};
        rows = std::make_unique<NodeBindingProjection>(std::move(nodes), variable);
    } else {
        if (auto gate = top_gate_keys(query, sort_keys, variable, algorithm_conditions)) {
            nodes = std::make_unique<NodeTopGate>(std::move(nodes), std::move(gate->first), gate->second);
        }
        plan.columns = projection_columns(projections);
        std::vector<std::string> keys = plain_projection_keys(projections);
        for (const std::string& helper : plan.helpers) {
            if (std::find(keys.begin(), keys.end(), helper) == keys.end()) keys.push_back(helper);
            if (std::find(plan.columns.begin(), plan.columns.end(), helper) == plan.columns.end()) {
                plan.columns.push_back(helper);
            }
        }
        if (algorithm_conditions != nullptr) {
            const std::string id_column = variable + ".id";
            if (std::find(keys.begin(), keys.end(), id_column) == keys.end()) keys.push_back(id_column);
        }
        rows = std::make_unique<NodeProjection>(std::move(nodes), variable, std::move(keys),
                                                computed_projections(projections));
    }
    QueryResult result = TRY(finish_rows(context, query, *rows, plan));
    VLOG_INFO(kTarget, "Query execution complete: {} rows", result.rows.size());
    return result;
}

// The single node pattern of a query without relationships.
base::Result<const NodePattern*, DbError> single_node_pattern(const Query& query) {
    if (query.from.patterns.empty()) return base::fail(DbError::query_execution("No patterns in FROM clause"));
    if (query.from.patterns.size() > 1) {
        return base::fail(not_available("A FIND over several node patterns (a join without relationships)"));
    }
    const auto& elements = query.from.patterns.front().elements;
    if (elements.empty()) return base::fail(DbError::query_execution("Empty pattern"));
    if (elements.size() > 1) return base::fail(DbError::query_execution("Relationship patterns need execute_pattern_query()"));
    const auto* node = std::get_if<NodePattern>(&elements.front());
    if (node == nullptr) return base::fail(DbError::query_execution("Pattern cannot start with relationship"));
    return node;
}

// Stacks the pattern's property map and the WHERE (without its algorithm conjuncts) on `nodes`.
NodeStream filtered(ExecutorContext& context, NodeStream nodes, const NodePattern& pattern,
                    const std::optional<Expression>& remainder, const std::string& variable) {
    if (!pattern.properties.empty()) nodes = std::make_unique<NodePropertyFilter>(std::move(nodes), pattern.properties);
    if (remainder) {
        nodes = std::make_unique<WhereFilter>(std::move(nodes), std::make_shared<const Expression>(*remainder), variable,
                                              context);
    }
    return nodes;
}

// A one-hop WHERE (without its algorithm conjuncts) split for the source scan: the conjuncts
// that read the source alone (single_end_conjunct) and the rest, each an And of its conjuncts
// in their order. Only when no conjunct calls a function: then no conjunct fails, and the And
// holds on a match exactly when the source's conjuncts hold on its source and the rest on the
// match, so a source they drop has no match the whole condition keeps. Otherwise (and without
// a source conjunct) `source` is nothing and `rest` the whole condition.
struct SourceSplit {
    std::optional<Expression> source;
    std::optional<Expression> rest;
};
SourceSplit split_source_conjuncts(const Expression* condition, const PatternVariables& variables) {
    SourceSplit split;
    if (condition == nullptr) return split;
    const auto on_source = [&](const Expression& conjunct) {
        return single_end_conjunct(conjunct, variables.source, variables.target) == PatternEnd::Source;
    };
    const auto calls = [](const Expression& e) {
        return walk_expression(e, [](const Expression& x) {
            return x.as<Expression::FunctionCall>() != nullptr ? Walk::Stop : Walk::Descend;
        });
    };
    if (!calls(*condition)) split.source = join_conjuncts_if(*condition, on_source);
    if (!split.source) {
        split.rest = condition->clone();
        return split;
    }
    split.rest = join_conjuncts_if(*condition, [&](const Expression& conjunct) { return !on_source(conjunct); });
    return split;
}

// ---- the index road ----

std::string optional_name_debug(const std::optional<std::string>& name) {
    return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

// The nodes the index names for label.property = value, or with no index the label's nodes
// holding an equal value, read by a scan that decodes the property and what `needs` asks for.
base::Result<std::vector<Node>, DbError> fetch_indexed_nodes(const ExecutorContext& context,
                                                             const IndexConditionOutcome::Indexable& condition,
                                                             RecordNeeds needs) {
    const Graph& graph = context.graph();
    std::vector<Node> nodes;
    if (const std::optional<IdList> ids = TRY(indexed_equal_ids(graph, condition))) {
        for (const Uuid& id : *ids) {
            if (auto node = graph->storage->get_node(id)) nodes.push_back(std::move(*node));
        }
        return nodes;
    }
    VLOG_WARN(kGraphTarget, "⚠️  No index for {}.{}, using full scan", condition.label, condition.property);
    needs.names.push_back(condition.property);
    NodeStream scan = node_scan_stream(context, condition.label, needs.selection(),
                                       {{condition.property, condition.value}}, /*whole=*/true);
    for (;;) {
        std::optional<const Node*> node = TRY(scan->next_view());
        if (!node) return nodes;
        const auto it = (*node)->properties.find(condition.property);
        if (it != (*node)->properties.end() && it->second == condition.value) nodes.push_back(**node);
    }
}

// The index road's table, or none when the fetch failed or found nothing (the scan road runs).
base::Result<std::optional<QueryResult>, DbError> index_road(ExecutorContext& context, const Query& query,
                                                             const IndexConditionOutcome::Indexable& condition) {
    VLOG_INFO(kTarget, "🚀 Attempting index lookup: {}.{} = {} (índice: {})", condition.label, condition.property,
              condition.value.to_debug_text(), optional_name_debug(condition.index_name));
    const NodePattern* pattern = TRY(single_node_pattern(query));
    const std::string variable = pattern->variable.value_or("n");
    auto fetched = fetch_indexed_nodes(context, condition, QueryReads(query).of(variable, pattern->properties));
    if (!fetched) {
        VLOG_WARN(kTarget, "❌ Index lookup failed: {}, falling back to scan", fetched.error().to_string());
        return std::optional<QueryResult>();
    }
    if (fetched->empty()) {
        VLOG_INFO(kTarget, "⚠️  Index returned 0 results, falling back to scan");
        return std::optional<QueryResult>();
    }
    VLOG_INFO(kTarget, "✅ Index returned {} nodes", fetched->size());
    NodeStream nodes = filtered(context, std::make_unique<NodeList>(std::move(*fetched)), *pattern,
                                query.filter->condition, variable);
    QueryResult result = TRY(node_rows(context, query, std::move(nodes), variable, nullptr));
    VLOG_INFO(kTarget, "🎯 Returning {} results from index", result.rows.size());
    return std::optional<QueryResult>(std::move(result));
}

// ---- the time-travel road ----

// What AT TIMESTAMP cannot answer: calls that read the current graph.
base::Result<void, DbError> check_time_travel_calls(const Query& query) {
    std::vector<const Expression*> exprs;
    for (const auto& projection : query.find.projections) {
        if (const auto* e = std::get_if<ProjectionExpression>(&projection)) exprs.push_back(&e->expr);
    }
    if (query.filter) exprs.push_back(&query.filter->condition);
    if (query.having) exprs.push_back(&query.having->condition);
    if (query.order_by) {
        for (const auto& item : query.order_by->items) exprs.push_back(&item.expression);
    }
    for (const Expression* expr : exprs) {
        std::optional<std::string> name;
        walk_expression(*expr, [&name](const Expression& e) {
            const auto* call = e.as<Expression::FunctionCall>();
            if (call == nullptr) return Walk::Descend;
            const std::string lowered = ascii_lower(call->name);
            if (is_algorithm_name(lowered) || lowered == "similar_to" || lowered == "hybrid" ||
                lowered == "has_embedding" || lowered == "embedding_similarity" || lowered == "knn_nodes") {
                name = call->name;
                return Walk::Stop;
            }
            return Walk::Descend;
        });
        if (name) {
            return base::fail(DbError::query_execution(
                fmt::format("AT TIMESTAMP cannot be combined with {}(): it reads the current graph", *name)));
        }
    }
    return {};
}

// Every node as it stood at `t`: the nodes of the version history, each read at t (a node
// without a version then, not yet created or already deleted, is left out), in id order. A
// stored node without any version (bulk-loaded) has no known load time, so the read is refused.
base::Result<std::vector<Node>, DbError> nodes_at(const Graph& graph, std::uint64_t t) {
    const storage::Storage& store = *graph->storage;
    {
        std::unique_ptr<storage::KvIter> current = store.entities().iter();
        while (auto item = current->next()) {
            const storage::KvPair pair = TRY(std::move(*item));
            if (pair.first.size() != storage::kNodeKeyLen) continue;
            const Uuid id = Uuid::from_bytes(pair.first.data() + 1);
            if (!TRY(store.history().get(storage::version_list_key(id)))) {
                return base::fail(DbError::query_execution(fmt::format(
                    "AT TIMESTAMP cannot read node {}: it has no version history (bulk-loaded) and its load time is "
                    "not stored",
                    id.to_string())));
            }
        }
    }
    std::vector<Node> nodes;
    const storage::Bytes prefix{static_cast<std::uint8_t>('l')};
    std::unique_ptr<storage::KvIter> lists = store.history().scan_prefix(prefix);
    while (auto item = lists->next()) {
        const storage::KvPair pair = TRY(std::move(*item));
        if (pair.first.size() != storage::kNodeKeyLen) continue;
        const Uuid id = Uuid::from_bytes(pair.first.data() + 1);
        auto node = get_node_at_timestamp(store, id, t);
        if (node) {
            nodes.push_back(std::move(*node));
        } else if (node.error().kind() != DbErrorKind::Other && node.error().kind() != DbErrorKind::NodeNotFound) {
            return base::fail(std::move(node).error());
        }
    }
    return nodes;
}

base::Result<QueryResult, DbError> time_travel_road(ExecutorContext& context, const Query& query,
                                                    bool has_relationships) {
    if (has_relationships) {
        return base::fail(not_available("AT TIMESTAMP over a relationship pattern"));
    }
    TRY(check_time_travel_calls(query));
    // A timestamp past what has settled reads as the settled state: never part of a commit.
    const std::uint64_t t = std::min(query.time_travel->timestamp, context.graph().settled_timestamp());
    const NodePattern* pattern = TRY(single_node_pattern(query));
    const std::string variable = pattern->variable.value_or("n");
    VLOG_INFO(kTarget, "Reading the graph as of timestamp {}", t);
    std::vector<Node> nodes;
    for (Node& node : TRY(nodes_at(context.graph(), t))) {
        if (!pattern->label || node.label == *pattern->label) nodes.push_back(std::move(node));
    }
    std::optional<Expression> where;
    if (query.filter) where = query.filter->condition;
    NodeStream stream = filtered(context, std::make_unique<NodeList>(std::move(nodes)), *pattern, where, variable);
    return node_rows(context, query, std::move(stream), variable, nullptr);
}

// ---- the one-hop pattern road ----

// The road of one node-relationship-node pattern without path features (several patterns,
// several hops and path features take the path road): its matches stream along the arrow with
// the maps, the WHERE remainder and the algorithm conjuncts applied to matches (so LIMIT counts
// matches that passed them) into the aggregating road or the row road.
base::Result<QueryResult, DbError> pattern_road(ExecutorContext& context, Query query) {
    VLOG_INFO(kTarget, "Executing streaming pattern matching query");
    const auto& elements = query.from.patterns.front().elements;
    if (elements.size() < 3) return base::fail(DbError::query_execution("Pattern must have at least: node -> rel -> node"));
    for (const auto& element : elements) {
        const auto* rel = std::get_if<parser::RelationshipPattern>(&element);
        if (rel != nullptr && (query.from.patterns.size() != 1 || elements.size() != 3 || rel->quantifier)) {
            return base::fail(not_available("A FIND over several patterns or more than one relationship"));
        }
    }
    VLOG_DEBUG(kTarget, "Pattern query execution mode selected: FastTraverse");
    if (query.filter) TRY(refuse_reference_calls_over_relationships(query.filter->condition));
    const auto* node_pattern = std::get_if<NodePattern>(&elements.front());
    if (node_pattern == nullptr) return base::fail(DbError::query_execution("Pattern must start with node"));
    const auto* relationship = std::get_if<parser::RelationshipPattern>(&elements[1]);
    if (relationship == nullptr) return base::fail(DbError::query_execution("Expected relationship after node"));
    const auto* target = std::get_if<NodePattern>(&elements[2]);
    if (target == nullptr) return base::fail(DbError::query_execution("Expected node after relationship"));
    const PatternVariables variables =
        relationship_pattern_context(node_pattern->variable, target->variable, relationship->variable, query);

    std::optional<Expression> algorithms;
    std::shared_ptr<const Expression> condition;
    if (query.filter) {
        algorithms = algorithm_conjuncts(query.filter->condition);
        if (auto remainder = strip_algorithm_conjuncts(query.filter->condition)) {
            condition = std::make_shared<const Expression>(std::move(*remainder));
        }
    }
    if (algorithms) {
        const std::vector<std::string> names{variables.source, variables.target};
        TRY(check_algorithm_condition(*algorithms, names));
    }
    const bool aggregating = takes_pattern_aggregation_road(query);
    std::vector<AlgorithmProjection> algorithm_projections;
    if (!aggregating) algorithm_projections = TRY(algorithm_projection_specs(query));
    const AlgorithmCache cache = TRY(pattern_algorithm_cache(context, query));

    const QueryReads reads(query);
    // Every source is read unless LIMIT stops the rows first.
    const bool whole = aggregating || !query.limit || query.order_by;
    // The conjuncts that only read the source drop a source before its edges are read.
    const SourceSplit split = split_source_conjuncts(condition.get(), variables);
    if (split.source) condition = split.rest ? std::make_shared<const Expression>(split.rest->clone()) : nullptr;
    NodeStream nodes =
        node_scan_stream(context, node_pattern->label, reads.of(variables.source, node_pattern->properties).selection(),
                         required_values(*node_pattern, split.source, variables.source), whole);
    nodes = filtered(context, std::move(nodes), *node_pattern, split.source, variables.source);
    const std::string& source_variable = variables.source;
    const std::string& target_variable = variables.target;
    // The aggregating road reads every match; over every node of the label (no property map)
    // that is a whole traversal, whose tables are best read up front. When only counts come
    // out of it, the matches may come in any order.
    const bool any_order = aggregating && !algorithms && aggregation_ignores_match_order(query);
    // Counts that read nothing of a match but its source are counted per group of sources
    // without building the matches, while the stored nodes fit its tables.
    if (any_order && node_pattern->properties.empty() && !context.scan_batches) {
        if (const auto plan = source_count_plan(query, variables, reads)) {
            const auto counts = context.graph()->storage->record_counts();
            if (counts && counts->nodes <= kMaxEdgeTableEdges) {
                const std::vector<CountedMatch> counted =
                    TRY(count_matches_by_source_group(context.graph(), *plan, source_count_parts(counts->nodes, part_threads()),
                                                      source_count_threads(counts->edges),
                                                      source_count_ranges(counts->edges)));
                return execute_counted_pattern_aggregation(context, counted, variables, query, cache);
            }
        }
    }
    MatchStream matches = one_hop_stream(context, query.from.patterns.front(), std::move(nodes), std::move(condition),
                                         source_variable, target_variable, &reads,
                                         aggregating && node_pattern->properties.empty(), any_order);
    if (algorithms) {
        matches = std::make_unique<AlgorithmMatchFilter>(std::move(matches), std::move(*algorithms), variables, context,
                                                         cache);
    }
    VLOG_DEBUG(kTarget, "Streaming pattern matches ready");
    if (aggregating) return execute_pattern_aggregation(context, *matches, variables, query, cache);
    const auto& projections = query.find.projections;
    RowPlan plan;
    plan.helpers = order_by_extra_columns(query);
    plan.columns = projection_columns(projections);
    std::vector<std::pair<std::string, Expression>> computed = computed_projections(projections);
    for (const AlgorithmProjection& projection : algorithm_projections) {
        // Its value comes from the cache, not from the match.
        std::erase_if(computed, [&](const auto& c) { return c.first == plan.columns[projection.position]; });
        plan.columns[projection.position] = projection.column;
    }
    plan.sort_keys = TRY(resolve_order_keys(query, &plan.columns));
    std::vector<std::string> keys;
    for (const auto& projection : projections) {
        if (!std::holds_alternative<ProjectionWildcard>(projection)) continue;
        if (query.find.distinct) return base::fail(not_available("DISTINCT * over a relationship pattern"));
        keys.push_back("*");
    }
    for (std::string& key : plain_projection_keys(projections)) keys.push_back(std::move(key));
    for (const std::string& helper : plan.helpers) {
        if (std::find(keys.begin(), keys.end(), helper) == keys.end()) keys.push_back(helper);
        if (std::find(plan.columns.begin(), plan.columns.end(), helper) == plan.columns.end()) {
            plan.columns.push_back(helper);
        }
    }
    // The id each algorithm projection reads, asked for when no projection gives it already (the
    // wildcards give every id); removed again once the values are in.
    std::vector<std::string> id_helpers;
    for (const AlgorithmProjection& projection : algorithm_projections) {
        const std::string id = projection.variable + ".id";
        const bool given = std::find(keys.begin(), keys.end(), id) != keys.end() ||
                           std::find(keys.begin(), keys.end(), "*") != keys.end() ||
                           std::find(keys.begin(), keys.end(), projection.variable + ".*") != keys.end();
        if (given) continue;
        keys.push_back(id);
        id_helpers.push_back(id);
    }
    RowStream rows = std::make_unique<PatternRowStream>(std::move(matches), source_variable, target_variable,
                                                        std::move(keys), relationship->variable, std::move(computed));
    if (!algorithm_projections.empty()) {
        rows = std::make_unique<AlgorithmColumns>(std::move(rows), std::move(algorithm_projections),
                                                  std::move(id_helpers), cache);
    }
    QueryResult result = TRY(finish_rows(context, query, *rows, plan));
    VLOG_INFO(kTarget, "Pattern query execution complete: {} rows", result.rows.size());
    return result;
}

// ---- the scan road ----

base::Result<QueryResult, DbError> scan_road(ExecutorContext& context, const Query& query) {
    const NodePattern* pattern = TRY(single_node_pattern(query));
    const std::string variable = pattern->variable.value_or("n");
    std::optional<Expression> remainder;
    std::optional<Expression> algorithms;
    std::vector<std::unordered_set<Uuid>> references;
    if (query.filter) {
        const Expression& where = query.filter->condition;
        references = TRY(reference_selections(context, where, reference_hits(query.limit)));
        algorithms = algorithm_conjuncts(where);
        remainder = strip_algorithm_conjuncts(where);
    }
    // Every node is read unless LIMIT stops the rows first.
    const bool whole = needs_aggregation_road(query) || !query.limit || query.order_by;
    NodeStream nodes =
        node_scan_stream(context, pattern->label, QueryReads(query).of(variable, pattern->properties).selection(),
                         required_values(*pattern, remainder, variable), whole);
    for (std::unordered_set<Uuid>& ids : references) nodes = std::make_unique<IdFilter>(std::move(nodes), std::move(ids));
    nodes = filtered(context, std::move(nodes), *pattern, remainder, variable);
    return node_rows(context, query, std::move(nodes), variable, algorithms ? &*algorithms : nullptr);
}

}  // namespace

std::size_t reference_hits(const std::optional<parser::LimitClause>& limit) {
    return limit ? static_cast<std::size_t>(limit->limit) : 10;
}

base::Result<std::vector<std::unordered_set<Uuid>>, DbError> reference_selections(const ExecutorContext& context,
                                                                                   const Expression& where,
                                                                                   std::size_t k) {
    std::vector<std::unordered_set<Uuid>> selections;
    for (const ReferenceCall& call : TRY(reference_calls(where))) selections.push_back(TRY(reference_ids(context, k, call)));
    return selections;
}

base::Result<void, DbError> refuse_reference_calls_over_relationships(const Expression& where) {
    if (auto calls = TRY(reference_calls(where)); !calls.empty()) {
        return base::fail(not_available(fmt::format("{} over a relationship pattern", calls.front().function)));
    }
    return {};
}

base::Result<QueryResult, DbError> execute_query(ExecutorContext& context, Query query) {
    TRY(validate_query(query));
    context.clear_path_profile();
    TRY(check_path_metadata(query));
    VLOG_INFO(kTarget, "Executing VTQL query with {} patterns", query.from.patterns.size());

    bool has_relationships = false;
    for (const auto& pattern : query.from.patterns) {
        for (const auto& element : pattern.elements) {
            if (std::holds_alternative<parser::RelationshipPattern>(element)) has_relationships = true;
        }
    }
    // Several patterns, several hops or path features: matched as whole paths (path_query.hpp).
    if (!query.time_travel && takes_path_road(query)) return execute_path_road(context, std::move(query));
    TRY(check_projection_calls(query));
    if (query.filter) {
        if (const auto* call = first_unsupported_where_call(query.filter->condition)) {
            return base::fail(DbError::query_execution(fmt::format("Function '{}' is not supported in WHERE", call->name)));
        }
    }
    TRY(check_distinct_order(query));
    if (query.time_travel) return time_travel_road(context, query, has_relationships);

    const IndexConditionOutcome outcome = TRY(extract_indexed_condition(context, query));
    if (const auto* found = std::get_if<IndexConditionOutcome::Indexable>(&outcome.value)) {
        if (auto result = TRY(index_road(context, query, *found))) return std::move(*result);
    }
    VLOG_INFO(kTarget, "📊 Using full scan (no index used)");
    if (has_relationships) return pattern_road(context, std::move(query));
    return scan_road(context, query);
}

}  // namespace vetchdb::query::vtql::executor
