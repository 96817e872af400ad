// Function classification: name tables, walkers and the WHERE split.
#include "query/vtql/executor/classify.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

// Classifies expressions by the functions and properties they mention, and splits a condition
// along its top-level Ands. The name tests look up lower-cased names in constant tables, and the
// contains_ functions apply those tests through any_call and walk_expression. and_conjuncts
// supplies the leaves that join_conjuncts_if filters and joins again, which gives
// algorithm_conjuncts and strip_algorithm_conjuncts complementary halves of one condition. The
// tree walks keep their own stacks of pointers, so long generated chains do not deepen the call
// stack, and the tree must stay unchanged while they run.
constexpr std::array<std::string_view, 8> kAlgorithmNames = {
    "degree", "leiden", "pagerank", "community", "clustering", "betweenness", "shortestpath", "community_fast"};
constexpr std::array<std::string_view, 5> kAggregateNames = {"sum", "avg", "min", "max", "count"};
constexpr std::array<std::string_view, 4> kPathReducers = {"path_sum", "path_min", "path_max", "path_avg"};
constexpr std::array<std::string_view, 8> kPathEmbeddingFunctions = {
    "path_embedding",      "pattern_embedding",      "path_anomaly_score",        "path_has_embeddings",
    "path_knn_references", "pattern_has_embeddings", "path_embedding_similarity", "pattern_embedding_similarity"};
constexpr std::array<std::string_view, 8> kSemanticPathFilters = {
    "path_start_instanceof",  "path_end_instanceof",  "path_any_instanceof",  "path_all_instanceof",
    "path_start_subclassof", "path_end_subclassof", "path_any_subclassof", "path_all_subclassof"};

template <std::size_t N>
bool lower_in(std::string_view name, const std::array<std::string_view, N>& table) {
    // Only the argument is lowered, so table entries have to be written in lower case or they can
    // never match.
    const std::string lowered = ascii_lower(name);
    return std::find(table.begin(), table.end(), lowered) != table.end();
}

// True when some call reached by the walk satisfies `test`; `into_arguments` false leaves the
// arguments of calls unsearched.
bool any_call(const Expression& expr, bool (*test)(std::string_view), bool into_arguments = true) {
    return walk_expression(expr, [&](const Expression& e) {
        const auto* call = e.as<Expression::FunctionCall>();
        if (call == nullptr) return Walk::Descend;
        // The name is tested before the arguments are considered, so a matching call counts even
        // when its arguments are to be skipped.
        if (test(call->name)) return Walk::Stop;
        return into_arguments ? Walk::Descend : Walk::SkipChildren;
    });
}

// The And of the leaves whose algorithm test equals `with_algorithms`, folded to the left.
std::optional<Expression> join_conjuncts(const Expression& condition, bool with_algorithms) {
    return join_conjuncts_if(condition, [&](const Expression& leaf) { return contains_algorithm_call(leaf) == with_algorithms; });
}

}  // namespace

// Returns an owned, left-nested condition built from clones; keeping a, b and c gives (a AND b)
// AND c. An empty result means no leaf was kept, which callers must read as no condition and not
// as false.
std::optional<Expression> join_conjuncts_if(const Expression& condition,
                                            const std::function<bool(const Expression&)>& keep) {
    std::optional<Expression> out;
    for (const Expression* leaf : and_conjuncts(condition)) {
        if (!keep(*leaf)) continue;
        if (out) {
            out = Expression::binary(std::move(*out), parser::BinaryOperator::And, leaf->clone());
        } else {
            out = leaf->clone();
        }
    }
    return out;
}

// Names the one pattern end a conjunct depends on. With source a and target b, a.x > 1 gives
// Source, while a.x = b.y gives none.
std::optional<PatternEnd> single_end_conjunct(const Expression& conjunct, std::string_view source,
                                              std::string_view target) {
    bool reads_source = false, reads_target = false, other = false;
    walk_expression(conjunct, [&](const Expression& e) {
        // A call or a wildcard disqualifies the conjunct whatever variables it reads.
        if (e.as<Expression::FunctionCall>() != nullptr || e.as<Expression::Wildcard>() != nullptr) {
            other = true;
        } else if (const auto* prop = e.as<Expression::Property>()) {
            reads_source |= prop->variable == source;
            reads_target |= prop->variable == target;
            other |= prop->variable != source && prop->variable != target;
        }
        return other ? Walk::Stop : Walk::Descend;
    });
    // Equal flags cover two cases at once: both ends are read, or neither is, as in 1 = 1. Equal
    // source and target names set both flags and so also give none.
    if (other || reads_source == reads_target) return std::nullopt;
    return reads_source ? PatternEnd::Source : PatternEnd::Target;
}

// Visits parents before children and left before right; true means the visitor stopped the walk,
// false that it ran to its end.
bool walk_expression(const Expression& root, const std::function<Walk(const Expression&)>& visit) {
    std::vector<const Expression*> pending{&root};
    while (!pending.empty()) {
        const Expression* e = pending.back();
        pending.pop_back();
        const Walk next = visit(*e);
        if (next == Walk::Stop) return true;
        if (next == Walk::SkipChildren) continue;
        if (const auto* bin = e->as<Expression::BinaryOp>()) {
            // The stack returns the last entry first, so the right side is pushed before the left
            // and arguments are pushed in reverse: a + f(b, c) is visited as +, a, f, b, c.
            pending.push_back(bin->right.get());
            pending.push_back(bin->left.get());
        } else if (const auto* un = e->as<Expression::UnaryOp>()) {
            pending.push_back(un->expr.get());
        } else if (const auto* call = e->as<Expression::FunctionCall>()) {
            for (auto it = call->args.rbegin(); it != call->args.rend(); ++it) pending.push_back(&*it);
        }
    }
    return false;
}

// The leaves come in written order and there is at least one. a AND (b OR c) AND d gives a, b OR
// c, d; NOT (a AND b) stays a single leaf because only And nodes are opened.
std::vector<const Expression*> and_conjuncts(const Expression& condition) {
    std::vector<const Expression*> leaves;
    std::vector<const Expression*> pending{&condition};
    while (!pending.empty()) {
        const Expression* e = pending.back();
        pending.pop_back();
        const auto* bin = e->as<Expression::BinaryOp>();
        if (bin != nullptr && bin->op == parser::BinaryOperator::And) {
            pending.push_back(bin->right.get());
            pending.push_back(bin->left.get());
        } else {
            leaves.push_back(e);
        }
    }
    return leaves;
}

// True for shortestPath as well, so a match does not mean that AlgorithmCache can hold a value for
// the name.
bool is_algorithm_name(std::string_view name) { return lower_in(name, kAlgorithmNames); }

bool is_algorithm_function(const Expression& expr) {
    const auto* call = expr.as<Expression::FunctionCall>();
    return call != nullptr && is_algorithm_name(call->name);
}

// Looks at the top node only: sum(n.x) matches, sum(n.x) + 1 does not.
bool is_aggregate_function(const Expression& expr) {
    const auto* call = expr.as<Expression::FunctionCall>();
    return call != nullptr && lower_in(call->name, kAggregateNames);
}

bool is_path_eval(std::string_view name) { return ascii_lower(name) == "path_eval"; }
// The path tables hold ASCII names only, so full Unicode lowering and ASCII lowering agree on
// every name that can match.
bool is_path_reducer(std::string_view name) { return lower_in(name, kPathReducers); }
bool is_path_embedding_function(std::string_view name) { return lower_in(name, kPathEmbeddingFunctions); }
bool is_semantic_path_filter(std::string_view name) { return lower_in(name, kSemanticPathFilters); }

// The span views a constant table that lives as long as the program, so callers may keep it.
std::span<const std::string_view> semantic_path_filter_names() { return kSemanticPathFilters; }

bool contains_algorithm_call(const Expression& expr) { return any_call(expr, is_algorithm_name); }
bool contains_path_eval(const Expression& expr) { return any_call(expr, is_path_eval); }
// Arguments are not searched: path_sum(x) + 1 counts, but a reducer nested inside a call to some
// other function does not.
bool contains_path_reducer(const Expression& expr) { return any_call(expr, is_path_reducer, false); }
bool contains_path_embedding_function(const Expression& expr) { return any_call(expr, is_path_embedding_function); }
bool contains_semantic_path_filter(const Expression& expr) { return any_call(expr, is_semantic_path_filter); }

// Both the variable "path" and the property name are compared exactly, unlike function names,
// which match in any case.
bool references_path_property(const Expression& expr, std::string_view name) {
    return walk_expression(expr, [&](const Expression& e) {
        const auto* prop = e.as<Expression::Property>();
        return prop != nullptr && prop->variable == "path" && prop->property == name ? Walk::Stop : Walk::Descend;
    });
}

bool contains_path_result(const Expression& expr) { return references_path_property(expr, "result"); }

// Accepts literals, operators and algorithm calls: degree(n) > 3 passes, n.age > 3 does not. A
// condition of literals alone also passes, so true does not prove that an algorithm is called.
bool having_is_algorithm_only(const Expression& expr) {
    // (expression, whether a property access is accepted there: only as a call's argument)
    std::vector<std::pair<const Expression*, bool>> pending{{&expr, false}};
    while (!pending.empty()) {
        const auto [e, property_ok] = pending.back();
        pending.pop_back();
        if (e->as<Expression::Literal>()) continue;
        if (e->as<Expression::Property>()) {
            if (!property_ok) return false;
            continue;
        }
        if (const auto* bin = e->as<Expression::BinaryOp>()) {
            // Operands lose the permission even inside an argument, so degree(n) is accepted but
            // degree(n + 1) is not.
            pending.emplace_back(bin->right.get(), false);
            pending.emplace_back(bin->left.get(), false);
        } else if (const auto* un = e->as<Expression::UnaryOp>()) {
            pending.emplace_back(un->expr.get(), false);
        } else if (const auto* call = e->as<Expression::FunctionCall>()) {
            if (!is_algorithm_name(call->name)) return false;
            for (const Expression& arg : call->args) pending.emplace_back(&arg, true);
        } else {
            return false;  // a wildcard
        }
    }
    return true;
}

// A leaf moves as a whole: n.age > 3 OR pagerank(n) > 0.1 is one conjunct and lands here entirely,
// including its ordinary half.
std::optional<Expression> algorithm_conjuncts(const Expression& condition) {
    if (!contains_algorithm_call(condition)) return std::nullopt;
    return join_conjuncts(condition, true);
}

// The complement of algorithm_conjuncts: joining both results by And keeps every conjunct exactly
// once. None is returned when each conjunct calls an algorithm; a condition without such calls is
// cloned with its nesting intact.
std::optional<Expression> strip_algorithm_conjuncts(const Expression& condition) {
    if (!contains_algorithm_call(condition)) return condition.clone();
    return join_conjuncts(condition, false);
}

}  // namespace vetchdb::query::vtql::executor
