// Clause validation and the path metadata checks.
#include "query/vtql/executor/validate.hpp"

#include <fmt/format.h>

#include <array>

#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::ProjectionExpression;

// Checks a parsed query before it runs and reports the first broken rule as an error value.
// validate_query gathers pointers to the expressions of each clause and runs the structural, path
// and embedding rules over them in a fixed order, so that order decides which message a query with
// several faults gets. check_path_metadata is a separate entry point for path.<name> accesses,
// with its own kind of error. Both share one notion of a path pattern and lean on walk_expression,
// whose callback steers the walk by its return value. The gathered pointers borrow from the query,
// which must stay alive and unchanged meanwhile.
DbError refuse(std::string message) { return DbError::semantic_validation(std::move(message)); }

// One pattern with at least one relationship element.
bool single_path_pattern(const Query& query) {
    // Several patterns fail even if each of them has a relationship. The test also rules out an
    // empty list, which front() below could not take.
    if (query.from.patterns.size() != 1) return false;
    for (const auto& element : query.from.patterns.front().elements) {
        if (std::holds_alternative<parser::RelationshipPattern>(element)) return true;
    }
    return false;
}

// Returns borrowed pointers, not copies. Projections of another variant alternative are skipped,
// so the result can be shorter than the FIND list and its indexes need not match.
std::vector<const Expression*> projection_expressions(const Query& query) {
    std::vector<const Expression*> out;
    for (const auto& projection : query.find.projections) {
        if (const auto* e = std::get_if<ProjectionExpression>(&projection)) out.push_back(&e->expr);
    }
    return out;
}

// A missing ORDER BY gives an empty vector, so callers can loop over it or pass it to any_of
// without asking first whether the clause exists. group_expressions keeps the same rule.
std::vector<const Expression*> order_expressions(const Query& query) {
    std::vector<const Expression*> out;
    if (query.order_by) {
        for (const auto& item : query.order_by->items) out.push_back(&item.expression);
    }
    return out;
}

std::vector<const Expression*> group_expressions(const Query& query) {
    std::vector<const Expression*> out;
    if (query.group_by) {
        for (const auto& e : query.group_by->expressions) out.push_back(&e);
    }
    return out;
}

// Applies the predicate to the top expression of each clause item only; finding something deeper
// in the tree is the predicate's job. An empty list gives false.
template <class Pred>
bool any_of(const std::vector<const Expression*>& exprs, Pred pred) {
    for (const Expression* e : exprs) {
        if (pred(*e)) return true;
    }
    return false;
}

bool calls_path_eval(const Expression& e) {
    static constexpr std::array<std::string_view, 1> kPathEval = {"path_eval"};
    return parser::expression_calls_any(e, kPathEval);
}

// The names come from the shared list, so a filter added there falls under the clause rules of
// validate_query with no change here.
bool calls_semantic_filter(const Expression& e) { return parser::expression_calls_any(e, semantic_path_filter_names()); }

// Only a literal in the query text counts. A property is refused even if it would evaluate to a
// string, and so is a number literal.
bool string_literal(const Expression& e) {
    const auto* lit = e.as<Expression::Literal>();
    return lit != nullptr && lit->value.tag() == ValueTag::String;
}

// The size test must stand first: the short circuit keeps args[0] and args[1] from being read on a
// shorter list.
bool two_string_literals(const Expression::FunctionCall& call) {
    return call.args.size() == 2 && string_literal(call.args[0]) && string_literal(call.args[1]);
}

// The clause texts of one embedding function: {Where, OrderBy, GroupBy, Having}; an empty
// text accepts.
struct ClauseTexts {
    // The tables below fill these fields by position, so reordering them would silently attach a
    // message to the wrong clause.
    std::string_view where;
    std::string_view order_by;
    std::string_view group_by;
    std::string_view having;
};

// FIND has no field and gives the empty text, which means the counted functions are accepted there
// as far as the clause goes.
std::string_view clause_text(const ClauseTexts& texts, ClauseKind kind) {
    switch (kind) {
        case ClauseKind::Where: return texts.where;
        case ClauseKind::OrderBy: return texts.order_by;
        case ClauseKind::GroupBy: return texts.group_by;
        case ClauseKind::Having: return texts.having;
        case ClauseKind::Find: return {};
    }
    return {};
}

constexpr std::string_view kPathPatternA =
    "Path embedding functions are only supported for a single path pattern with at least one relationship in "
    "PathEmbedding E-7";
constexpr std::string_view kPatternPatternB =
    "Pattern embedding functions are only supported for a single path pattern with at least one relationship in "
    "PatternEmbedding E-3";

// The FIND rule shared by path_has_embeddings and pattern_has_embeddings (and, as the WHERE rule).
base::Result<void, DbError> has_embeddings_find(const Expression::FunctionCall& call, std::string_view name,
                                                std::string_view tag) {
    // Tested before the literal rule so that the one-argument form gets its own hint. The kind of
    // that one argument does not matter.
    if (call.args.size() == 1) {
        return base::fail(refuse(fmt::format("{}(\"model\") was replaced in {}; use {}(node_model, edge_model)", name,
                                             tag, name)));
    }
    // Two string literals pass. No arguments, three arguments, or two of which one is not a string
    // literal all end in the message below.
    if (two_string_literals(call)) return {};
    return base::fail(
        refuse(fmt::format("{}(node_model, edge_model) requires exactly 2 string literal model names in {}", name, tag)));
}

// The two-model functions (path_embedding, path_has_embeddings, pattern_embedding,
// pattern_has_embeddings): pattern, then clause, then the FIND argument rule.
base::Result<void, DbError> two_model_call(const Expression::FunctionCall& call, std::string_view name,
                                           std::string_view tag, bool has_embeddings, std::string_view no_pattern,
                                           ClauseKind kind, const Query& query) {
    // The pattern comes before clause and arguments: path_embedding in ORDER BY of a query without
    // a relationship is refused for its pattern, not for ORDER BY.
    if (!single_path_pattern(query)) return base::fail(refuse(std::string(no_pattern)));
    // The caller passes the lower-cased name, so messages show that spelling however the query
    // wrote it.
    const std::string prefix = fmt::format("{}(node_model, edge_model)", name);
    switch (kind) {
        case ClauseKind::Where:
            // The two has_embeddings functions may stand in WHERE under the same argument rule as
            // in FIND; the two plain embedding functions may not.
            if (has_embeddings) return has_embeddings_find(call, name, tag);
            return base::fail(refuse(fmt::format("{} is only supported in FIND in {}", prefix, tag)));
        case ClauseKind::OrderBy:
            return base::fail(refuse(fmt::format("{} is not supported in ORDER BY in {}", prefix, tag)));
        case ClauseKind::GroupBy:
            return base::fail(refuse(fmt::format("{} is not supported in GROUP BY in {}", prefix, tag)));
        case ClauseKind::Having:
            return base::fail(refuse(fmt::format("{} is not supported in HAVING in {}", prefix, tag)));
        case ClauseKind::Find:
            if (has_embeddings) return has_embeddings_find(call, name, tag);
            // Unlike has_embeddings_find, a single argument gets no special hint here, just the
            // general message about two literals.
            if (two_string_literals(call)) return {};
            return base::fail(refuse(fmt::format("{} requires exactly 2 string literal model names in {}", prefix, tag)));
    }
    return {};
}

// The counted functions (path_knn_references, path_anomaly_score, path_embedding_similarity).
base::Result<void, DbError> counted_call(const Expression::FunctionCall& call, std::size_t count,
                                         std::string_view count_text, std::string_view no_pattern,
                                         const ClauseTexts& texts, ClauseKind kind, const Query& query) {
    // Here the argument count is judged before the pattern, the reverse of two_model_call. The
    // kinds of the arguments are not looked at.
    if (call.args.size() != count) {
        // The text arrives as a parameter, so it is parsed at run time and needs a valid
        // placeholder for the actual count. With three arguments, path_knn_references reports "got
        // 3".
        return base::fail(refuse(fmt::format(fmt::runtime(count_text), call.args.size())));
    }
    if (!single_path_pattern(query)) return base::fail(refuse(std::string(no_pattern)));
    const std::string_view text = clause_text(texts, kind);
    // A non-empty text is both the refusal and its message; there is no separate flag for an
    // allowed clause.
    if (!text.empty()) return base::fail(refuse(std::string(text)));
    return {};
}

// Matches on the lower-cased name, so PATH_EMBEDDING is caught too. A call with a name not listed
// here is accepted, which lets each_call hand over all calls it meets.
base::Result<void, DbError> path_embedding_call(const Expression::FunctionCall& call, ClauseKind kind,
                                                const Query& query) {
    const std::string name = ascii_lower(call.name);
    if (name == "path_embedding" || name == "path_has_embeddings") {
        return two_model_call(call, name, "PathEmbedding E-7", name == "path_has_embeddings", kPathPatternA, kind,
                              query);
    }
    if (name == "path_knn_references") {
        // All four texts are set, which leaves FIND as the one clause that accepts this function.
        static constexpr ClauseTexts kTexts{
            "path_knn_references returns a List and cannot be used in WHERE; project it with an alias in FIND "
            "(PathKNN E-9)",
            "path_knn_references cannot be used directly in ORDER BY; project it with an alias in FIND",
            "path_knn_references cannot be used in GROUP BY", "path_knn_references cannot be used in HAVING"};
        return counted_call(call, 4,
                            "path_knn_references requires exactly 4 arguments: path_knn_references(node_model, "
                            "edge_model, k, min_score), got {} (PathKNN E-9/E-10)",
                            "path_knn_references requires a single linear path-aware pattern with at least one "
                            "relationship (PathKNN E-9/E-10)",
                            kTexts, kind, query);
    }
    if (name == "path_anomaly_score") {
        // The empty first text allows the function in WHERE as well as in FIND; the other three
        // clauses refuse it. An added clause text must keep the field order of ClauseTexts.
        static constexpr ClauseTexts kTexts{
            "",
            "path_anomaly_score cannot be used directly in ORDER BY in PathAnomaly E-10; project it with an alias in "
            "FIND",
            "path_anomaly_score cannot be used in GROUP BY in PathAnomaly E-10",
            "path_anomaly_score cannot be used in HAVING in PathAnomaly E-10"};
        return counted_call(call, 2,
                            "path_anomaly_score requires exactly 2 arguments: path_anomaly_score(node_model, "
                            "edge_model), got {} (PathAnomaly E-10)",
                            "path_anomaly_score requires a single linear path-aware pattern with at least one "
                            "relationship (PathAnomaly E-10)",
                            kTexts, kind, query);
    }
    if (name == "path_embedding_similarity") {
        // Same shape as for path_anomaly_score: WHERE and FIND accept, the rest refuse.
        static constexpr ClauseTexts kTexts{
            "",
            "path_embedding_similarity cannot be used directly in ORDER BY in PathSimilarity E-8; project it with an "
            "alias in FIND and ORDER BY the alias",
            "path_embedding_similarity cannot be used in GROUP BY in PathSimilarity E-8",
            "path_embedding_similarity cannot be used in HAVING in PathSimilarity E-8"};
        return counted_call(call, 3,
                            "path_embedding_similarity requires exactly 3 arguments: path_embedding_similarity("
                            "ref_name, node_model, edge_model), got {}. The old 1- or 2-argument form is no longer "
                            "valid — see PathSimilarity E-8.",
                            "path_embedding_similarity requires a single linear path-aware pattern with at least one "
                            "relationship (PathSimilarity E-8)",
                            kTexts, kind, query);
    }
    return {};
}

base::Result<void, DbError> pattern_embedding_call(const Expression::FunctionCall& call, ClauseKind kind,
                                                   const Query& query) {
    const std::string name = ascii_lower(call.name);
    // Refused outright, before pattern, clause or arguments are considered, so the answer is the
    // same wherever the call stands.
    if (name == "pattern_embedding_similarity") {
        return base::fail(
            refuse("pattern_embedding_similarity(...) is no longer the official PatternEmbedding surface in E-3; use "
                   "pattern_embedding(node_model, edge_model)"));
    }
    if (name == "pattern_embedding" || name == "pattern_has_embeddings") {
        return two_model_call(call, name, "PatternEmbedding E-3", name == "pattern_has_embeddings", kPatternPatternB,
                              kind, query);
    }
    return {};
}

// Runs `check` on every call of the tree in walk order; the first refusal ends the walk.
template <class Check>
base::Result<void, DbError> each_call(const Expression& expr, Check check) {
    // The callback can return only a walk step, so the error is carried out through this variable.
    std::optional<DbError> refused;
    walk_expression(expr, [&](const Expression& e) {
        const auto* call = e.as<Expression::FunctionCall>();
        // A node that is no call may still hold calls further down, for example a comparison with
        // a call on one side.
        if (call == nullptr) return Walk::Descend;
        auto outcome = check(*call);
        // An accepted call does not end the search: its arguments are walked too, and calls nested
        // in them face the same clause rule.
        if (outcome) return Walk::Descend;
        refused = std::move(outcome).error();
        return Walk::Stop;
    });
    if (refused) return base::fail(std::move(*refused));
    return {};
}

// The one table of known names: both path_metadata_property and unknown_path_property go through
// it, so a new entry changes what is collected and what is refused. Raise the array size along
// with it; a size larger than the list would leave a default entry with an empty name.
constexpr std::array<std::pair<std::string_view, PathProperty>, 7> kPathProperties = {{
    {"depth", PathProperty::Depth},
    {"nodes", PathProperty::Nodes},
    {"edges", PathProperty::Edges},
    {"start", PathProperty::Start},
    {"end", PathProperty::End},
    {"state", PathProperty::State},
    {"result", PathProperty::Result},
}};

// The match is exact and respects case, unlike that of function names: "depth" is found, "Depth"
// is not.
std::optional<PathProperty> known_path_property(std::string_view name) {
    for (const auto& [text, kind] : kPathProperties) {
        if (text == name) return kind;
    }
    return std::nullopt;
}

// True if either kind occurs at least once; duplicates in the list do no harm.
bool has_kind(const std::vector<PathProperty>& kinds, PathProperty a, PathProperty b) {
    for (PathProperty k : kinds) {
        if (k == a || k == b) return true;
    }
    return false;
}

// Counterpart of refuse for check_path_metadata. The two helpers give different error kinds, so
// swapping them changes what the caller sees.
DbError path_error(std::string message) { return DbError::query_execution(std::move(message)); }

}  // namespace

// Walks the condition and judges properties and calls; other nodes are just walked through. With
// GROUP BY n.city, a condition on n.city passes, while one on n.age is refused by name.
base::Result<void, DbError> validate_having(const Expression& expr, const std::vector<Expression>& group_by) {
    std::optional<DbError> refused;
    walk_expression(expr, [&](const Expression& e) {
        if (const auto* prop = e.as<Expression::Property>()) {
            // An empty property name marks a bare variable, which needs no GROUP BY entry.
            if (prop->property.empty()) return Walk::Descend;
            for (const Expression& g : group_by) {
                // Compares whole expressions, so a property matches only if an item of the GROUP
                // BY list is that same property, not if it merely occurs inside a larger item.
                if (g == e) return Walk::Descend;
            }
            refused = refuse(
                fmt::format("Column {}.{} must appear in GROUP BY to use in HAVING", prop->variable, prop->property));
            return Walk::Stop;
        }
        const auto* call = e.as<Expression::FunctionCall>();
        if (call == nullptr) return Walk::Descend;
        const std::string name = ascii_lower(call->name);
        // The arguments of an algorithm call are not walked, so properties and calls inside them
        // escape the rules of this function.
        if (is_algorithm_name(name)) return Walk::SkipChildren;
        if (name == "sum" || name == "avg" || name == "min" || name == "max" || name == "count" || name == "knn_nodes" ||
            name == "embedding_similarity") {
            return Walk::Descend;
        }
        // Shows the name as the query spelled it, although the match above used the lower-cased
        // form.
        refused = refuse(fmt::format("HAVING can only use aggregation or algorithm functions, got: {}", call->name));
        return Walk::Stop;
    });
    if (refused) return base::fail(std::move(*refused));
    return {};
}

base::Result<void, DbError> validate_where_no_aggregates(const Expression& expr) {
    // The walk returns true when the callback stopped it, so the result alone says whether an
    // aggregate was found at any depth.
    const bool found = walk_expression(expr, [](const Expression& e) {
        return is_aggregate_function(e) ? Walk::Stop : Walk::Descend;
    });
    if (found) return base::fail(refuse("Aggregation functions not allowed in WHERE clause. Use HAVING instead."));
    return {};
}

base::Result<void, DbError> validate_path_embedding_calls(const Expression& expr, ClauseKind kind, const Query& query) {
    return each_call(expr, [&](const Expression::FunctionCall& call) { return path_embedding_call(call, kind, query); });
}

base::Result<void, DbError> validate_pattern_embedding_calls(const Expression& expr, ClauseKind kind,
                                                             const Query& query) {
    return each_call(expr,
                     [&](const Expression::FunctionCall& call) { return pattern_embedding_call(call, kind, query); });
}

base::Result<void, DbError> validate_query(const Query& query) {
    const bool has_having = query.having.has_value();
    const bool has_group = query.group_by.has_value();
    const bool has_return = query.return_expr.has_value();
    // Computed once for the INIT/GATHER, RETURN and semantic filter rules. The embedding checks
    // ask again through the query they are given.
    const bool path_pattern = single_path_pattern(query);
    // Null stands for a missing WHERE, so each use below tests the pointer first.
    const Expression* where = query.filter ? &query.filter->condition : nullptr;
    const auto projections = projection_expressions(query);
    const auto orders = order_expressions(query);
    const auto groups = group_expressions(query);

    // 1-3: HAVING and WHERE.
    if (has_having && !has_group && !having_is_algorithm_only(query.having->condition)) {
        // HAVING without GROUP BY gets past this point only if the condition is made of algorithm
        // calls alone; validate_having still runs on it afterwards.
        return base::fail(refuse("HAVING clause requires GROUP BY"));
    }
    if (has_having) {
        // An lvalue of the same const type as the GROUP BY list, so the conditional below binds a
        // reference instead of copying the vector. Without groups, each named property that the
        // walk reaches is refused.
        static const std::vector<Expression> kNoGroups;
        TRY(validate_having(query.having->condition, has_group ? query.group_by->expressions : kNoGroups));
    }
    if (where) TRY(validate_where_no_aggregates(*where));
    // 4-6: the path program and the reducers.
    if ((!query.init.empty() || !query.gather.empty()) && !path_pattern) {
        // Either INIT or GATHER alone is enough to demand the path pattern.
        return base::fail(
            refuse("INIT/GATHER are only supported for a single pattern with at least one relationship in Path Queries "
                   "F4-B"));
    }
    // The next three tests cover ORDER BY, GROUP BY and HAVING. path_eval in FIND or WHERE is not
    // refused by them.
    if (any_of(orders, calls_path_eval)) {
        return base::fail(refuse("path_eval(\"...\") is not supported in ORDER BY in Path Queries F4-B"));
    }
    if (any_of(groups, calls_path_eval)) {
        return base::fail(refuse("path_eval(\"...\") is not supported in GROUP BY in Path Queries F4-B"));
    }
    if (has_having && calls_path_eval(query.having->condition)) {
        return base::fail(refuse("path_eval(\"...\") is not supported in HAVING in Path Queries F4-B"));
    }
    // Shared start of the two messages below, each of which adds its clause name.
    constexpr std::string_view kReducers = "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in";
    if (any_of(orders, contains_path_reducer)) {
        return base::fail(refuse(fmt::format("{} ORDER BY in Path Queries F3", kReducers)));
    }
    if (any_of(groups, contains_path_reducer)) {
        return base::fail(refuse(fmt::format("{} GROUP BY in Path Queries F3", kReducers)));
    }
    // 7-10: RETURN and path.result, path.start/end/state.
    if (has_return) {
        // RETURN needs the path pattern and excludes ORDER BY, GROUP BY and HAVING, tested in that
        // order.
        if (!path_pattern) {
            return base::fail(
                refuse("RETURN requires a path pattern with at least one relationship in Path Queries F4-C"));
        }
        if (query.order_by) return base::fail(refuse("RETURN is not supported with ORDER BY in Path Queries F4-C"));
        if (has_group) return base::fail(refuse("RETURN is not supported with GROUP BY in Path Queries F4-C"));
        if (has_having) return base::fail(refuse("RETURN is not supported with HAVING in Path Queries F4-C"));
    } else if (any_of(projections, contains_path_result) || (where && contains_path_result(*where))) {
        // Reached only without RETURN, for path.result in FIND or WHERE.
        return base::fail(refuse("path.result requires a RETURN clause in Path Queries F4-C"));
    }
    if (where) {
        // The list order picks the message: a WHERE with both path.state and path.start is refused
        // for path.start. Other path names, such as depth, are not judged by this loop.
        for (std::string_view name : {"start", "end", "state"}) {
            if (references_path_property(*where, name)) {
                return base::fail(
                    refuse(fmt::format("path.{} is not allowed in WHERE in Path Queries F4-C; use it in FIND", name)));
            }
        }
    }
    // A query with RETURN has already been refused for having ORDER BY or GROUP BY, so this test
    // and the next decide only queries without RETURN.
    if (any_of(orders, contains_path_result)) {
        return base::fail(refuse("path.result is not supported in ORDER BY in Path Queries F4-C"));
    }
    if (any_of(groups, contains_path_result)) {
        return base::fail(refuse("path.result is not supported in GROUP BY in Path Queries F4-C"));
    }
    // 11: semantic path filters.
    constexpr std::string_view kSemantic = "Semantic path filters are";
    // WHERE is the one clause where these filters may stand, and there only with a path pattern.
    // The tests that follow refuse them in the other four clauses whatever the pattern.
    if (where && calls_semantic_filter(*where) && !path_pattern) {
        return base::fail(refuse(fmt::format(
            "{} only supported for a single path pattern with at least one relationship in Path Queries F4-D.1",
            kSemantic)));
    }
    if (any_of(projections, calls_semantic_filter)) {
        return base::fail(refuse(fmt::format("{} only supported in WHERE in Path Queries F4-D.1", kSemantic)));
    }
    if (any_of(orders, calls_semantic_filter)) {
        return base::fail(refuse(fmt::format("{} not supported in ORDER BY in Path Queries F4-D.1", kSemantic)));
    }
    if (any_of(groups, calls_semantic_filter)) {
        return base::fail(refuse(fmt::format("{} not supported in GROUP BY in Path Queries F4-D.1", kSemantic)));
    }
    if (has_having && calls_semantic_filter(query.having->condition)) {
        return base::fail(refuse(fmt::format("{} not supported in HAVING in Path Queries F4-D.1", kSemantic)));
    }
    // 12: embedding functions, clause by clause.
    const auto embedding_calls = [&query](const Expression& e, ClauseKind kind) -> base::Result<void, DbError> {
        // The whole tree is checked for pattern functions first. If an expression breaks both sets
        // of rules, the pattern message wins even if the path call comes earlier in the tree.
        TRY(validate_pattern_embedding_calls(e, kind, query));
        return validate_path_embedding_calls(e, kind, query);
    };
    // Clauses are taken in the order FIND, WHERE, ORDER BY, GROUP BY, HAVING, and the kind passed
    // along must fit the list being looped over, since it selects the rule.
    for (const Expression* e : projections) TRY(embedding_calls(*e, ClauseKind::Find));
    if (where) TRY(embedding_calls(*where, ClauseKind::Where));
    for (const Expression* e : orders) TRY(embedding_calls(*e, ClauseKind::OrderBy));
    for (const Expression* e : groups) TRY(embedding_calls(*e, ClauseKind::GroupBy));
    if (has_having) TRY(embedding_calls(query.having->condition, ClauseKind::Having));
    return {};
}

// Appends without clearing, which check_path_metadata uses to gather several expressions into one
// list. Repeated accesses give repeated entries.
void path_metadata_property(const Expression& expr, std::vector<PathProperty>& out) {
    walk_expression(expr, [&out](const Expression& e) {
        const auto* prop = e.as<Expression::Property>();
        if (prop != nullptr && prop->variable == "path") {
            // Unknown names are passed over in silence here; unknown_path_property is the one that
            // reports them.
            if (auto kind = known_path_property(prop->property)) out.push_back(*kind);
        }
        return Walk::Descend;
    });
}

std::optional<std::string> unknown_path_property(const Expression& expr) {
    std::optional<std::string> found;
    walk_expression(expr, [&found](const Expression& e) {
        const auto* prop = e.as<Expression::Property>();
        // Other variables and known names keep the walk going; only an unknown name on "path" ends
        // it.
        if (prop == nullptr || prop->variable != "path" || known_path_property(prop->property)) return Walk::Descend;
        // Copied into a string of its own, so the result does not depend on the tree staying
        // alive.
        found = prop->property;
        return Walk::Stop;
    });
    return found;
}

base::Result<void, DbError> check_path_metadata(const Query& query) {
    const auto projections = projection_expressions(query);
    const auto orders = order_expressions(query);
    const auto groups = group_expressions(query);
    const Expression* where = query.filter ? &query.filter->condition : nullptr;
    const Expression* having = query.having ? &query.having->condition : nullptr;

    // One list for each clause with its own rule. GROUP BY and HAVING share group_kinds because
    // they share one refusal.
    std::vector<PathProperty> find_kinds;
    std::vector<PathProperty> where_kinds;
    std::vector<PathProperty> order_kinds;
    std::vector<PathProperty> group_kinds;
    for (const Expression* e : projections) {
        // A fresh list for each projection. One kind is enough to keep, since find_kinds is only
        // asked whether it is empty.
        std::vector<PathProperty> kinds;
        path_metadata_property(*e, kinds);
        if (!kinds.empty()) find_kinds.push_back(kinds.front());  // the first kind of each projection
    }
    if (where) path_metadata_property(*where, where_kinds);
    for (const Expression* e : orders) path_metadata_property(*e, order_kinds);
    for (const Expression* e : groups) path_metadata_property(*e, group_kinds);
    if (having) path_metadata_property(*having, group_kinds);
    // Unknown names do not count here. A query whose only access is path.foo leaves through this
    // return, while one that also uses path.depth goes on and is refused for path.foo.
    if (find_kinds.empty() && where_kinds.empty() && order_kinds.empty() && group_kinds.empty()) return {};

    // The order of this list decides which unknown name is reported when several clauses hold one:
    // FIND first, HAVING last.
    std::vector<const Expression*> all = projections;
    if (where) all.push_back(where);
    all.insert(all.end(), orders.begin(), orders.end());
    all.insert(all.end(), groups.begin(), groups.end());
    if (having) all.push_back(having);
    for (const Expression* e : all) {
        if (auto name = unknown_path_property(*e)) {
            return base::fail(path_error(fmt::format("Unknown path metadata property 'path.{}' in Path Queries F2", *name)));
        }
    }
    // Comes after the name check, so a misspelled property is reported before an unsuitable
    // pattern.
    if (!single_path_pattern(query)) {
        return base::fail(path_error(
            "path.* is only supported for a single linear pattern with at least one relationship in Path Queries F2"));
    }
    // Only nodes and edges are refused here. Rules for start, end and state in WHERE belong to
    // validate_query.
    if (has_kind(where_kinds, PathProperty::Nodes, PathProperty::Edges)) {
        return base::fail(
            path_error("path.nodes and path.edges are only supported in FIND projections in Path Queries F2"));
    }
    if (has_kind(order_kinds, PathProperty::Nodes, PathProperty::Edges)) {
        return base::fail(path_error("path.nodes and path.edges are not supported in ORDER BY in Path Queries F2"));
    }
    // Any known kind is refused here, even path.depth, which the ORDER BY test above lets through.
    if (!group_kinds.empty()) {
        return base::fail(path_error("path.* is not supported in GROUP BY or HAVING in Path Queries F2"));
    }
    return {};
}

}  // namespace vetchdb::query::vtql::executor
