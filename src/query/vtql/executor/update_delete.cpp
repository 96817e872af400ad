// UPDATE and DELETE: FIND's selection (its index road for an indexed equality), then every
// change buffered in one transaction.
#include "query/vtql/executor/update_delete.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/executor.hpp"
#include "query/vtql/executor/index_condition.hpp"
#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

constexpr std::string_view kWriteTarget = "vetchdb::query::vtql::executor::write";

using parser::NodePattern;
using parser::RelationshipPattern;

// What a write statement selected: nodes under one variable, or one-hop matches.
struct Selection {
    bool relationship = false;
    std::string node_variable;  // node pattern
    std::vector<Node> nodes;
    std::string source_variable;  // relationship pattern
    std::string target_variable;
    std::optional<std::string> edge_variable;
    std::vector<PatternMatch> matches;
};

base::Result<void, DbError> refuse_read_only(const Graph& graph, std::string_view statement) {
    if (graph->read_only && graph->read_only->load()) {
        return base::fail(DbError::other(fmt::format("Database is read-only: {} refused", statement)));
    }
    return {};
}

// The variables a pattern binds, checked before anything is read. Refuses what the selection
// cannot answer yet.
base::Result<Selection, DbError> plan_selection(const parser::Pattern& pattern, std::string_view statement) {
    const auto& elements = pattern.elements;
    if (elements.empty()) return base::fail(DbError::query_execution("Empty pattern"));
    const auto* source = std::get_if<NodePattern>(&elements.front());
    if (source == nullptr) return base::fail(DbError::query_execution("Pattern must start with node"));
    Selection selection;
    if (elements.size() == 1) {
        selection.node_variable = source->variable.value_or("n");
        return selection;
    }
    if (elements.size() != 3) {
        return base::fail(DbError::query_execution(
            fmt::format("{} over a pattern of more than one relationship is not supported by this executor yet", statement)));
    }
    const auto* rel = std::get_if<RelationshipPattern>(&elements[1]);
    const auto* target = std::get_if<NodePattern>(&elements[2]);
    if (rel == nullptr) return base::fail(DbError::query_execution("Expected relationship after node"));
    if (target == nullptr) return base::fail(DbError::query_execution("Expected node after relationship"));
    if (rel->quantifier) {
        return base::fail(DbError::query_execution(
            fmt::format("{} over a quantified relationship is not supported by this executor yet", statement)));
    }
    selection.relationship = true;
    selection.source_variable = source->variable.value_or("_source");
    selection.target_variable = target->variable.value_or("_target");
    selection.edge_variable = rel->variable;
    return selection;
}

// The indexed equality of a node pattern's WHERE, as FIND's extraction finds it: the whole WHERE,
// or a conjunct of its top-level AND chain. A conjunct serves when no conjunct evaluated before it
// calls a function: the chain is evaluated left to right and stops at the first false conjunct,
// and comparisons never fail, so on a node outside the index's answer the scan's evaluation of
// the WHERE ends at that conjunct or before it, false, with nothing else evaluated; the nodes the
// index leaves out are exactly nodes the scan would drop, and without an error.
base::Result<std::optional<IndexConditionOutcome::Indexable>, DbError> indexed_equality(
    ExecutorContext& context, const parser::Pattern& pattern, const std::optional<parser::WhereClause>& filter) {
    const std::span<const parser::Pattern> patterns(&pattern, 1);
    IndexConditionOutcome outcome = TRY(extract_indexed_condition(context, patterns, filter));
    if (auto* found = std::get_if<IndexConditionOutcome::Indexable>(&outcome.value)) return std::move(*found);
    if (!filter) return std::nullopt;
    // The chain's conjuncts in evaluation order (its left spine, as the evaluator walks it).
    std::vector<const Expression*> conjuncts;
    const Expression* first = &filter->condition;
    for (const auto* bin = first->as<Expression::BinaryOp>(); bin != nullptr && bin->op == parser::BinaryOperator::And;
         bin = first->as<Expression::BinaryOp>()) {
        conjuncts.push_back(bin->right.get());
        first = bin->left.get();
    }
    if (conjuncts.empty()) return std::nullopt;
    conjuncts.push_back(first);
    std::reverse(conjuncts.begin(), conjuncts.end());
    for (const Expression* conjunct : conjuncts) {
        outcome = TRY(extract_indexed_condition(context, patterns, parser::WhereClause{conjunct->clone()}));
        if (auto* found = std::get_if<IndexConditionOutcome::Indexable>(&outcome.value)) return std::move(*found);
        const bool calls = walk_expression(*conjunct, [](const Expression& e) {
            return e.as<Expression::FunctionCall>() != nullptr ? Walk::Stop : Walk::Descend;
        });
        if (calls) return std::nullopt;
    }
    return std::nullopt;
}

// The candidates of a node pattern whose WHERE has an indexed equality (indexed_equality): the
// nodes of the pattern's label the index answers for it, in id byte order, the order of the label
// scan, so that OFFSET and LIMIT pick the nodes the scan would. The WHERE is applied to them
// afterwards, whole, as to the scan's nodes. None, and the label scan runs, when the WHERE has no
// such equality, no index is registered for it, or the index answers nothing or fails (as FIND
// falls back).
base::Result<std::optional<std::vector<Node>>, DbError> indexed_candidates(
    ExecutorContext& context, const parser::Pattern& pattern, const std::optional<parser::WhereClause>& filter) {
    const std::optional<IndexConditionOutcome::Indexable> condition = TRY(indexed_equality(context, pattern, filter));
    if (!condition) return std::optional<std::vector<Node>>();
    const Graph& graph = context.graph();
    auto answered = indexed_equal_ids(graph, *condition);
    if (!answered) {
        VLOG_WARN(kWriteTarget, "❌ Index lookup failed: {}, falling back to scan", answered.error().to_string());
        return std::optional<std::vector<Node>>();
    }
    if (!*answered) return std::optional<std::vector<Node>>();
    IdList& ids = **answered;
    if (ids.empty()) {
        VLOG_INFO(kWriteTarget, "⚠️  Index returned 0 results, falling back to scan");
        return std::optional<std::vector<Node>>();
    }
    VLOG_DEBUG(kWriteTarget, "✅ Index returned {} nodes", ids.size());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Node> nodes;
    nodes.reserve(ids.size());
    for (const Uuid& id : ids) {
        auto read = graph->storage->get_node(id);
        if (!read) {
            // An entry whose node is gone is passed over, as the scan never meets that node.
            if (read.error().kind() == DbErrorKind::NodeNotFound) continue;
            return base::fail(read.error());
        }
        if (read->label == condition->label) nodes.push_back(std::move(*read));
    }
    return std::optional<std::vector<Node>>(std::move(nodes));
}

// Runs FIND's road for the pattern: node scan (or the index's candidates), the node's property
// map, then either the WHERE on nodes or the traversal along the arrow (type, edge and target
// property maps, target label) and the WHERE on matches; OFFSET/LIMIT cut the result in
// selection order.
base::Result<void, DbError> select(Selection& selection, ExecutorContext& context, const parser::Pattern& pattern,
                                   const std::optional<parser::WhereClause>& filter,
                                   const std::optional<parser::LimitClause>& limit) {
    const std::uint64_t offset = limit ? limit->offset.value_or(0) : 0;
    const std::uint64_t keep = limit ? limit->limit : UINT64_MAX;
    // The selection reads one state of the graph (the view ends before anything is written).
    const ReadGate::View view = context.graph()->read_gate.view();
    const auto& source = std::get<NodePattern>(pattern.elements.front());
    NodeStream nodes;
    if (!selection.relationship) {
        if (auto candidates = TRY(indexed_candidates(context, pattern, filter))) {
            nodes = std::make_unique<NodeList>(std::move(*candidates));
        }
    }
    if (!nodes) nodes = node_scan_stream(context, source.label);
    if (!source.properties.empty()) nodes = std::make_unique<NodePropertyFilter>(std::move(nodes), source.properties);
    if (!selection.relationship) {
        if (filter) {
            // The nodes similar_to and hybrid select, as FIND applies them; the WHERE filter
            // takes those calls as true.
            for (std::unordered_set<Uuid>& ids : TRY(reference_selections(context, filter->condition, reference_hits(limit)))) {
                nodes = std::make_unique<IdFilter>(std::move(nodes), std::move(ids));
            }
            auto condition = std::make_shared<const Expression>(filter->condition);
            nodes = std::make_unique<WhereFilter>(std::move(nodes), std::move(condition), selection.node_variable, context);
        }
        selection.nodes = TRY(collect_limited(*nodes, offset, keep));
        return {};
    }
    std::shared_ptr<const Expression> condition;
    if (filter) {
        TRY(refuse_reference_calls_over_relationships(filter->condition));
        condition = std::make_shared<const Expression>(filter->condition);
    }
    MatchStream matches = one_hop_stream(context, pattern, std::move(nodes), std::move(condition),
                                         selection.source_variable, selection.target_variable);
    selection.matches = TRY(collect_limited(*matches, offset, keep));
    return {};
}

base::Result<void, DbError> before_write(ExecutorContext& context) {
    if (context.before_write) TRY(context.before_write());
    return {};
}

// Records re-read inside the transaction, once each. A record deleted since the selection is
// absent (none) and is passed over.
class FreshRecords {
public:
    explicit FreshRecords(const Graph& graph) : graph_(graph) {}

    base::Result<const Node*, DbError> node(const Uuid& id) {
        auto it = nodes_.find(id);
        if (it == nodes_.end()) {
            auto read = graph_->storage->get_node(id);
            std::optional<Node> value;
            if (read) {
                value = std::move(*read);
            } else if (read.error().kind() != DbErrorKind::NodeNotFound) {
                return base::fail(read.error());
            }
            it = nodes_.emplace(id, std::move(value)).first;
        }
        return it->second ? &*it->second : nullptr;
    }

    base::Result<const Edge*, DbError> edge(const Uuid& id) {
        auto it = edges_.find(id);
        if (it == edges_.end()) {
            auto read = graph_->storage->get_edge(id);
            std::optional<Edge> value;
            if (read) {
                value = std::move(*read);
            } else if (read.error().kind() != DbErrorKind::EdgeNotFound) {
                return base::fail(read.error());
            }
            it = edges_.emplace(id, std::move(value)).first;
        }
        return it->second ? &*it->second : nullptr;
    }

private:
    const Graph& graph_;
    std::unordered_map<Uuid, std::optional<Node>> nodes_;
    std::unordered_map<Uuid, std::optional<Edge>> edges_;
};

// One record an UPDATE writes: its id and each variable it was selected under, with the first
// row that selected it under that variable (the scope the values assigned through that variable
// are computed in: there the variable names this record).
struct UpdateTarget {
    Uuid id;
    std::vector<std::pair<std::string, std::size_t>> variables;
};

void select_target(std::vector<UpdateTarget>& targets, std::unordered_map<Uuid, std::size_t>& seen, const Uuid& id,
                   const std::string& variable, std::size_t row) {
    auto [it, fresh] = seen.emplace(id, targets.size());
    if (fresh) targets.push_back({id, {}});
    auto& variables = targets[it->second].variables;
    const auto named = [&variable](const auto& entry) { return entry.first == variable; };
    if (std::find_if(variables.begin(), variables.end(), named) == variables.end()) variables.emplace_back(variable, row);
}

DbError uncomputable(const parser::Assignment& assignment, const Uuid& id) {
    return DbError::query_execution(fmt::format("UPDATE SET {}.{}: the value {} cannot be computed for {}",
                                                assignment.variable, assignment.property,
                                                assignment.value.debug_text(), id.to_string()));
}

}  // namespace

base::Result<WriteSummary, DbError> execute_update(const parser::UpdateStmt& update, ExecutorContext& context) {
    const Graph& graph = context.graph();
    TRY(refuse_read_only(graph, "UPDATE"));
    Selection selection = TRY(plan_selection(update.pattern, "UPDATE"));
    for (const auto& assignment : update.assignments) {
        const std::string& v = assignment.variable;
        const bool known = selection.relationship
                               ? v == selection.source_variable || v == selection.target_variable ||
                                     (selection.edge_variable && v == *selection.edge_variable)
                               : v == selection.node_variable;
        if (!known) return base::fail(DbError::query_execution(fmt::format("UPDATE SET names the unknown variable '{}'", v)));
    }

    std::unique_ptr<Transaction> tx = graph.begin_transaction();
    VLOG_INFO(kWriteTarget, "Executing UPDATE statement (transactional)");
    TRY(select(selection, context, update.pattern, update.filter, update.limit));

    // Distinct nodes and edges in first-selection order.
    std::vector<UpdateTarget> node_targets;
    std::vector<UpdateTarget> edge_targets;
    std::unordered_map<Uuid, std::size_t> seen_nodes;
    std::unordered_map<Uuid, std::size_t> seen_edges;
    if (!selection.relationship) {
        for (std::size_t i = 0; i < selection.nodes.size(); ++i) {
            select_target(node_targets, seen_nodes, selection.nodes[i].id, selection.node_variable, i);
        }
    } else {
        for (std::size_t i = 0; i < selection.matches.size(); ++i) {
            const PatternMatch& match = selection.matches[i];
            for (const auto& assignment : update.assignments) {
                // The source variable wins when both node variables have one name.
                if (assignment.variable == selection.source_variable) {
                    select_target(node_targets, seen_nodes, match.source->id, selection.source_variable, i);
                } else if (assignment.variable == selection.target_variable) {
                    select_target(node_targets, seen_nodes, match.target->id, selection.target_variable, i);
                } else if (match.edge) {
                    select_target(edge_targets, seen_edges, match.edge->id, assignment.variable, i);
                }
            }
        }
    }

    // From the re-reads to the commit no other UPDATE or DELETE commits: each sees the records
    // as the statements before it left them (increments are not lost).
    std::lock_guard one_at_a_time(graph->statement_write_mutex);
    // The re-reads read one state too; the view ends before the commit, which must land.
    ReadGate::View rereads = graph->read_gate.view();
    // A selected row with every record re-read: the scope of the values assigned through one variable.
    FreshRecords fresh(graph);
    auto fresh_match = [&](std::size_t row) -> base::Result<std::optional<PatternMatch>, DbError> {
        const PatternMatch& selected = selection.matches[row];
        const Node* source = TRY(fresh.node(selected.source->id));
        const Node* target = TRY(fresh.node(selected.target->id));
        if (source == nullptr || target == nullptr) return std::optional<PatternMatch>{};
        PatternMatch match{std::make_shared<const Node>(*source), std::make_shared<const Node>(*target), std::nullopt};
        if (selected.edge) {
            const Edge* edge = TRY(fresh.edge(selected.edge->id));
            if (edge == nullptr) return std::optional<PatternMatch>{};
            match.edge = *edge;
        }
        return std::optional<PatternMatch>(std::move(match));
    };
    auto value_of = [&](const parser::Assignment& assignment, const Node* node,
                        const PatternMatch* match) -> std::optional<PropertyValue> {
        if (match == nullptr) return node_property_value(*node, assignment.value, selection.node_variable);
        return row_operand_value(*match, assignment.value, selection.source_variable, selection.target_variable);
    };

    WriteSummary summary;
    for (const UpdateTarget& target : node_targets) {
        const Node* current = TRY(fresh.node(target.id));
        if (current == nullptr) continue;  // deleted since the selection
        Node written = *current;
        bool applied = false;
        bool gone = false;
        for (const auto& assignment : update.assignments) {
            const auto entry = std::find_if(target.variables.begin(), target.variables.end(),
                                            [&](const auto& e) { return e.first == assignment.variable; });
            if (entry == target.variables.end()) continue;
            std::optional<PatternMatch> match;
            if (selection.relationship) {
                match = TRY(fresh_match(entry->second));
                if (!match) {  // a record of its row deleted since the selection
                    gone = true;
                    break;
                }
            }
            auto value = value_of(assignment, current, match ? &*match : nullptr);
            if (!value) return base::fail(uncomputable(assignment, target.id));
            written.properties[assignment.property] = std::move(*value);
            ++summary.properties_changed;
            applied = true;
        }
        if (gone || !applied) continue;
        TRY(before_write(context));
        TRY(tx->add_node(std::move(written)));
        ++summary.nodes_updated;
    }
    for (const UpdateTarget& target : edge_targets) {
        const auto& [edge_variable, row] = target.variables.front();
        const Edge* current = TRY(fresh.edge(target.id));
        std::optional<PatternMatch> match = TRY(fresh_match(row));
        if (current == nullptr || !match) continue;
        Edge written = *current;
        for (const auto& assignment : update.assignments) {
            if (assignment.variable != edge_variable) continue;
            auto value = value_of(assignment, nullptr, &*match);
            if (!value) return base::fail(uncomputable(assignment, target.id));
            written.properties[assignment.property] = std::move(*value);
            ++summary.properties_changed;
        }
        TRY(before_write(context));
        TRY(tx->add_edge(std::move(written)));
        ++summary.edges_updated;
    }
    VLOG_INFO(kWriteTarget, "UPDATE buffered: {} nodes, {} edges (will apply on commit)", summary.nodes_updated,
              summary.edges_updated);
    rereads.release();
    TRY(tx->commit());
    return summary;
}

base::Result<WriteSummary, DbError> execute_delete(const parser::DeleteStmt& del, ExecutorContext& context) {
    const Graph& graph = context.graph();
    TRY(refuse_read_only(graph, "DELETE"));
    Selection selection = TRY(plan_selection(del.pattern, "DELETE"));
    std::unique_ptr<Transaction> tx = graph.begin_transaction();
    VLOG_INFO(kWriteTarget, "Executing DELETE statement (transactional)");
    TRY(select(selection, context, del.pattern, del.filter, del.limit));

    // From the re-reads to the commit no other UPDATE or DELETE commits: a record another statement
    // deleted since the selection is skipped (it is gone, as asked) instead of failing the commit.
    std::lock_guard one_at_a_time(graph->statement_write_mutex);
    // The re-reads read one state too; the view ends before the commit, which must land.
    ReadGate::View rereads = graph->read_gate.view();
    FreshRecords fresh(graph);
    WriteSummary summary;
    std::unordered_set<Uuid> deleted_edges;
    auto delete_edge = [&](const Uuid& id) -> base::Result<void, DbError> {
        if (!deleted_edges.insert(id).second) return {};
        if (TRY(fresh.edge(id)) == nullptr) return {};
        TRY(before_write(context));
        TRY(tx->delete_edge(id));
        ++summary.edges_deleted;
        return {};
    };
    if (!selection.relationship) {
        for (const Node& node : selection.nodes) {
            if (TRY(fresh.node(node.id)) == nullptr) continue;
            // Deleted explicitly so that each is counted once; the commit removes an edge
            // beside its endpoint without complaint.
            for (const Edge& edge : TRY(graph.get_outgoing_edges(node.id))) TRY(delete_edge(edge.id));
            for (const Edge& edge : TRY(graph.get_incoming_edges(node.id))) TRY(delete_edge(edge.id));
            TRY(before_write(context));
            TRY(tx->delete_node(node.id));
            ++summary.nodes_deleted;
        }
    } else {
        for (const PatternMatch& match : selection.matches) {
            if (match.edge) TRY(delete_edge(match.edge->id));
        }
    }
    VLOG_INFO(kWriteTarget, "DELETE buffered: {} nodes, {} edges (will apply on commit)", summary.nodes_deleted,
              summary.edges_deleted);
    rereads.release();
    TRY(tx->commit());
    return summary;
}

}  // namespace vetchdb::query::vtql::executor
