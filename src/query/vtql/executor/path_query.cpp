// Path query execution: the road choice for patterns matched as whole paths, the multi-pattern
// join road, the linear-bindings road, and the per-path program, WHERE, projection and row steps.
#include "query/vtql/executor/path_query.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/functions.hpp"
#include "query/vtql/executor/path_embedding.hpp"
#include "query/vtql/executor/path_vm.hpp"
#include "query/vtql/executor/rows.hpp"
#include "query/vtql/executor/value_ops.hpp"
#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

// Turns matched paths into result rows. execute_path_road refuses clauses the road does not
// support, expands the FROM patterns into PathBindings and offers them one by one to a PathRows.
// For each path the program runs first, then PathWhere decides with the program's state at hand,
// and a kept path is held with that state until finish. There the FIND list becomes PathSpecs,
// each kept path is projected into a Row, and DISTINCT, sorting and LIMIT follow. The calls must
// go begin, offer, finish, and the query must outlive the PathRows, which refers to it.
constexpr std::string_view kTarget = "vetchdb::query::vtql::executor";

using parser::BinaryOperator;
using parser::ProjectionAll;
using parser::ProjectionExpression;
using parser::ProjectionWildcard;

DbError path_error(std::string text) { return DbError::query_execution(std::move(text)); }

// The path reducer (eval_path_reducer) over any sequence of edges: a path's shared edges or a
// plain list.
template <typename Edges>
base::Result<PropertyValue, DbError> reduce_path_edges(const Edges& edges, std::string_view function,
                                                       const std::string& property) {
    // An empty edge list has no smallest value or mean, so a path of a single node is an error
    // here, not zero or null.
    if (edges.empty()) return base::fail(path_error("path reducers require at least one traversed edge in the path"));
    // The pointers refer to property values inside the edges, so the range must yield references
    // to edges that live until the reduction is done, not temporaries.
    std::vector<const PropertyValue*> values;
    bool any_float = false;
    for (const Edge& edge : edges) {
        const auto it = edge.properties.find(property);
        // One edge without the property fails the whole reduction; it is not skipped, so a sum or
        // mean cannot silently cover just part of the path.
        if (it == edge.properties.end()) {
            return base::fail(path_error(
                fmt::format("path reducer: property '{}' missing on edge {}", property, edge.id.to_string())));
        }
        const ValueTag tag = it->second.tag();
        if (tag != ValueTag::Int && tag != ValueTag::Float) {
            return base::fail(path_error(
                fmt::format("path reducer: property '{}' on edge {} is not numeric", property, edge.id.to_string())));
        }
        // A single Float among the values moves path_sum, path_min and path_max to doubles for the
        // whole path: Int 2 and Int 3 sum to Int 5, while adding a Float 0.5 gives Float 5.5.
        any_float = any_float || tag == ValueTag::Float;
        values.push_back(&it->second);
    }
    // Integers beyond 2^53 in magnitude may be rounded by this conversion; the branch for paths
    // with Int values throughout avoids it for sum, min and max.
    auto as_double = [](const PropertyValue* v) {
        return v->tag() == ValueTag::Int ? static_cast<double>(v->as_int()) : v->as_float();
    };
    const std::string name = ascii_lower(function);
    // The mean is taken before the Int and Float roads part, so it is a Float even for integers: 1
    // and 2 give 1.5. The division needs no zero check because empty edges were refused above.
    if (name == "path_avg") {
        double sum = 0.0;
        for (const PropertyValue* v : values) sum += as_double(v);
        return PropertyValue::floating(sum / static_cast<double>(values.size()));
    }
    if (!any_float) {
        if (name == "path_sum") {
            std::uint64_t sum = 0;  // two's complement wrapping, without signed overflow
            for (const PropertyValue* v : values) sum += static_cast<std::uint64_t>(v->as_int());
            return PropertyValue::integer(static_cast<std::int64_t>(sum));
        }
        // A name that is neither path_avg, path_sum nor path_min is treated as a maximum from here
        // on, so callers test the name with is_path_reducer before they come here.
        std::int64_t best = values.front()->as_int();
        for (const PropertyValue* v : values) best = name == "path_min" ? std::min(best, v->as_int()) : std::max(best, v->as_int());
        return PropertyValue::integer(best);
    }
    if (name == "path_sum") {
        double sum = 0.0;
        for (const PropertyValue* v : values) sum += as_double(v);
        return PropertyValue::floating(sum);
    }
    const bool min = name == "path_min";
    // The seed is the value that loses to every other number, so the first value that is not NaN
    // replaces it or equals it. Seeding with the first value instead would let a leading NaN stay
    // in the comparisons.
    double best = min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (const PropertyValue* v : values) {
        const double x = as_double(v);
        // NaN compares false with everything, so its effect in min and max would depend on its
        // place in the path. Skipping it makes the answer independent of edge order; when every
        // value is NaN the infinite seed is returned.
        if (std::isnan(x)) continue;
        best = min ? std::min(best, x) : std::max(best, x);
    }
    return PropertyValue::floating(best);
}

// Points into the expression, so the result is valid only while that expression lives. Null means
// the argument is not a string literal, which the callers turn into their own error text.
const std::string* string_argument(const Expression& e) {
    const auto* lit = e.as<Expression::Literal>();
    return lit != nullptr && lit->value.tag() == ValueTag::String ? &lit->value.as_string() : nullptr;
}

const Expression::FunctionCall* call_of(const Expression& e) { return e.as<Expression::FunctionCall>(); }

bool reads_path_member(const Expression& e) {
    // These are the members of the name path that the evaluators below answer. A query that
    // mentions one needs the whole path bound, which is what takes_path_road asks; a new member
    // has to be added here as well as in the evaluators.
    for (std::string_view member : {"depth", "nodes", "edges", "start", "end", "state", "result"}) {
        if (references_path_property(e, member)) return true;
    }
    return false;
}

bool is_reducer_call(const Expression& e) {
    const auto* call = call_of(e);
    return call != nullptr && is_path_reducer(call->name);
}

// The reducer's property name, or the argument-count and literal texts.
base::Result<std::string, DbError> reducer_property(const Expression::FunctionCall& call) {
    // The count is tested before front() is read, which would be undefined on an empty argument
    // list.
    if (call.args.size() != 1) {
        return base::fail(path_error(
            fmt::format("path reducers require exactly 1 argument (property name), got {}", call.args.size())));
    }
    const std::string* property = string_argument(call.args.front());
    if (property == nullptr) {
        return base::fail(path_error("path reducer argument must be a string literal, e.g. path_sum(\"amount\")"));
    }
    return *property;
}

base::Result<std::string, DbError> path_eval_text(const Expression::FunctionCall& call) {
    if (call.args.size() != 1) {
        return base::fail(path_error(fmt::format("path_eval requires exactly 1 quoted expression, got {}", call.args.size())));
    }
    const std::string* text = string_argument(call.args.front());
    if (text == nullptr) {
        return base::fail(path_error("path_eval argument must be a quoted expression, e.g. path_eval(\"sum\")"));
    }
    return *text;
}

PropertyValue edge_map_value(const Edge& edge) {
    // Carries the edge's identity, type and both ends but not its properties, so path.edges stays
    // small; a property is reached through a named edge or a reducer.
    return PropertyValue::object({{"id", PropertyValue::string(edge.id.to_string())},
                                  {"type", PropertyValue::string(edge.edge_type)},
                                  {"source", PropertyValue::string(edge.source.to_string())},
                                  {"target", PropertyValue::string(edge.target.to_string())}});
}

// The value of a literal or a property access on one path; none when it cannot be found.
std::optional<PropertyValue> path_operand_value(const PathBinding& path, const Expression& expr) {
    // Shared by WHERE, plain projections and computed projections. An empty result means the value
    // is absent, which each caller handles its own way: WHERE treats it as not true, projections
    // leave the column out.
    if (const auto* lit = expr.as<Expression::Literal>()) return lit->value;
    const auto* prop = expr.as<Expression::Property>();
    if (prop == nullptr) return std::nullopt;
    const std::string& member = prop->property;
    if (prop->variable == "path") {
        // Depth counts edges, not nodes: a path of three nodes and two edges has depth 2, and a
        // lone node has depth 0.
        if (member == "depth") return PropertyValue::integer(static_cast<std::int64_t>(path.edges.size()));
        if (member == "nodes" || member == "edges") {
            ValueList values;
            if (member == "nodes") {
                for (const Node& node : path.nodes) values.push_back(node_map_value(node));
            } else {
                for (const Edge& edge : path.edges) values.push_back(edge_map_value(edge));
            }
            return PropertyValue::list(std::move(values));
        }
        // The members start, end, state and result are not answered here; PathWhere::value and
        // project_path handle them, since state and result need the program's state. This return
        // also keeps the name path from being looked up as a pattern variable.
        return std::nullopt;
    }
    if (const Node* node = path.node_binding(prop->variable)) {
        // A bare variable stands for its id, so n and n.id give the same text. The fixed names are
        // tested before the property map, so a stored property called id or label is hidden by
        // them.
        if (member.empty() || member == "id") return PropertyValue::string(node->id.to_string());
        if (member == "label") return PropertyValue::string(node->label);
        const auto it = node->properties.find(member);
        return it == node->properties.end() ? std::nullopt : std::optional<PropertyValue>(it->second);
    }
    // The order of the node and edge lookups does not matter for expanded paths, because bind_node
    // and bind_edge refuse a name that is already bound to the other kind.
    if (const Edge* edge = path.edge_binding(prop->variable)) {
        if (member.empty() || member == "id") return PropertyValue::string(edge->id.to_string());
        if (member == "type" || member == "edge_type") return PropertyValue::string(edge->edge_type);
        const auto it = edge->properties.find(member);
        return it == edge->properties.end() ? std::nullopt : std::optional<PropertyValue>(it->second);
    }
    return std::nullopt;
}

void expand_node_columns(Row& row, const std::string& variable, const Node& node) {
    // Properties go in first so that the fixed columns written after them win: a stored property
    // named label or id is overwritten, which agrees with what path_operand_value returns for the
    // same key.
    for (const auto& [name, value] : node.properties) row[fmt::format("{}.{}", variable, name)] = value;
    row[variable + ".label"] = PropertyValue::string(node.label);
    row[variable + ".id"] = PropertyValue::string(node.id.to_string());
}

void expand_edge_columns(Row& row, const std::string& variable, const Edge& edge) {
    // As for nodes, the fixed type and id columns are written last and replace stored properties
    // of those names.
    for (const auto& [name, value] : edge.properties) row[fmt::format("{}.{}", variable, name)] = value;
    row[variable + ".type"] = PropertyValue::string(edge.edge_type);
    row[variable + ".id"] = PropertyValue::string(edge.id.to_string());
}

// ---- the WHERE of a path query ----

// One evaluator for every path WHERE: comparisons keep the general value order of WHERE unless
// the clause calls a path function (then the path program's typing applies); NOT, literals and
// bare values are evaluated, never passed through; a call the path cannot compute was refused
// before the first path.
class PathWhere {
public:
    // The condition is kept by reference and its typing is settled once here, so the expression
    // must outlive this object and holds does not have to walk it again for each path.
    PathWhere(ExecutorContext& context, const Expression& condition, PathEvalTexts& texts)
        : context_(context), condition_(condition), texts_(texts), vm_typing_(needs_vm_typing(condition)) {}

    // The calls a path WHERE computes: reducers and path_eval; everything else is refused here,
    // naming the call.
    static base::Result<void, DbError> check(const Expression& condition) {
        // Runs without any path, so a query with an unsupported call fails even when the graph
        // holds no match.
        std::optional<std::string> refused;
        walk_expression(condition, [&refused](const Expression& e) {
            const auto* call = call_of(e);
            if (call == nullptr || is_path_reducer(call->name) || is_path_eval(call->name) ||
                is_path_embedding_function(call->name) || is_semantic_path_filter(call->name)) {
                // Descending past an allowed call means a refused call nested in the arguments of
                // an allowed one is found too.
                return Walk::Descend;
            }
            refused = call->name;
            return Walk::Stop;
        });
        if (refused) {
            return base::fail(path_error(
                fmt::format("Function '{}' is not supported in the WHERE of a path query", *refused)));
        }
        return {};
    }

    // The state is null when the query has no path program to run; in that case path.state is
    // absent and path.result is an error.
    base::Result<bool, DbError> holds(const PathBinding& path, const PathVmState* state) {
        return boolean(condition_, path, state);
    }

private:
    static bool needs_vm_typing(const Expression& e) {
        return contains_path_reducer(e) || contains_path_eval(e) || contains_path_result(e) ||
               contains_semantic_path_filter(e) || contains_path_embedding_function(e);
    }

    base::Result<bool, DbError> boolean(const Expression& e, const PathBinding& path, const PathVmState* state) {
        // Without path functions a NOT holds where its operand does not, as on the other roads:
        // a comparison with a missing value is false, so its NOT is true.
        const auto* un = e.as<Expression::UnaryOp>();
        // With path functions in the clause this shortcut is skipped and NOT goes through value,
        // where an absent operand stays absent and counts as false. So for a node without age, NOT
        // n.age > 5 holds in a plain clause but not in one that also calls path_sum.
        if (un != nullptr && un->op == parser::UnaryOperator::Not && !vm_typing_) {
            return !TRY(boolean(*un->expr, path, state));
        }
        if (const auto* bin = e.as<Expression::BinaryOp>()) {
            if (bin->op == BinaryOperator::And) {
                // The right side is evaluated only when the left does not settle the answer, so an
                // error the right side would raise does not appear when the left of an AND is
                // false or the left of an OR is true.
                if (!TRY(boolean(*bin->left, path, state))) return false;
                return boolean(*bin->right, path, state);
            }
            if (bin->op == BinaryOperator::Or) {
                if (TRY(boolean(*bin->left, path, state))) return true;
                return boolean(*bin->right, path, state);
            }
        }
        // The member function needs this-> because the local variable of the same name hides it
        // from its own initializer.
        const std::optional<PropertyValue> value = TRY(this->value(e, path, state));
        // An absent value at the level of a condition counts as false, so a path that lacks a
        // compared property is dropped rather than failing the query.
        if (!value) return false;
        // There is no truthiness: a bare number or string used as a condition is an error, as in
        // WHERE path.depth without a comparison.
        if (value->tag() != ValueTag::Bool) {
            return base::fail(path_error(
                fmt::format("Path-aware WHERE expression must evaluate to Bool, got {}", value->to_debug_text())));
        }
        return value->as_bool();
    }

    base::Result<std::optional<PropertyValue>, DbError> value(const Expression& e, const PathBinding& path,
                                                              const PathVmState* state) {
        using Value = std::optional<PropertyValue>;
        if (const auto* bin = e.as<Expression::BinaryOp>()) {
            // AND and OR nested inside another operator go back to boolean, which keeps their
            // short circuit and their rule for absent operands; value and boolean call each other
            // until the leaves are reached.
            if (bin->op == BinaryOperator::And || bin->op == BinaryOperator::Or) {
                return Value(PropertyValue::boolean(TRY(boolean(e, path, state))));
            }
            // Both sides are evaluated before absence is checked, so an error on the right is
            // reported even if the left is absent.
            const Value left = TRY(value(*bin->left, path, state));
            const Value right = TRY(value(*bin->right, path, state));
            if (!left || !right) return Value();
            // Comparisons choose their rules by the typing of the whole clause, not of this one
            // comparison. In n.age > 5 AND path_sum("cost") > 3 both sides use vm_eval_binary,
            // because the reducer sets vm_typing_ for everything. Arithmetic goes to
            // vm_eval_binary in either case.
            if (!vm_typing_ && is_comparison(bin->op)) {
                return Value(PropertyValue::boolean(compare_with_op(*left, bin->op, *right)));
            }
            return Value(TRY(vm_eval_binary(bin->op, *left, *right)));
        }
        if (const auto* un = e.as<Expression::UnaryOp>()) {
            const Value operand = TRY(value(*un->expr, path, state));
            if (!operand) return Value();
            return Value(TRY(vm_eval_unary(un->op, *operand)));
        }
        if (const auto* prop = e.as<Expression::Property>()) {
            // A bare name is looked up among the program's variables before the pattern's
            // bindings, so a program variable hides a node or edge of the same name. A name with a
            // member, such as n.age, skips this lookup.
            if (prop->property.empty() && state != nullptr) {
                for (const auto& [name, held] : state->variables) {
                    if (name == prop->variable) return Value(held);
                }
            }
            if (prop->variable == "path") {
                if (prop->property == "start" || prop->property == "end") {
                    if (path.nodes.empty()) return Value();
                    return Value(node_map_value(prop->property == "start" ? path.nodes.front() : path.nodes.back()));
                }
                if (prop->property == "result") {
                    // Without a state there can be no result, and this is reported rather than
                    // taken as absent, since otherwise the condition would just drop every path.
                    // When the program ran but set no result, the empty optional returned below
                    // makes the comparison not true.
                    if (state == nullptr) return base::fail(path_error("path.result requires a RETURN clause in Path Queries F4-C"));
                    return state->result;
                }
                if (prop->property == "state") {
                    if (state == nullptr) return Value();
                    // Builds an object from a copy of the variables, so a condition that reads
                    // path.state pays for that copy on each path.
                    return Value(PropertyValue::object(ObjectPairs(state->variables.begin(), state->variables.end())));
                }
            }
            return path_operand_value(path, e);
        }
        if (const auto* call = call_of(e)) {
            if (is_path_reducer(call->name)) {
                const std::string property = TRY(reducer_property(*call));
                return Value(TRY(reduce_path_edges(path.edges, call->name, property)));
            }
            if (is_path_eval(call->name)) {
                const std::string text = TRY(path_eval_text(*call));
                // The evaluator is shared with the projections through PathRows, so the same texts
                // object serves path_eval in WHERE and in FIND.
                return Value(TRY(texts_.eval(text, state, path)));
            }
            if (is_path_embedding_function(call->name)) {
                return Value(TRY(eval_path_embedding_function(context_.graph(), path, call->name, call->args)));
            }
            if (is_semantic_path_filter(call->name)) return Value(PropertyValue::boolean(TRY(semantic_filter(*call, path))));
            // check refuses such calls before the first path; the error remains here so that a
            // call which reaches this point is not mistaken for an absent operand by the return
            // below.
            return base::fail(path_error(fmt::format("Function '{}' is not supported in the WHERE of a path query", call->name)));
        }
        return path_operand_value(path, e);  // a literal; a wildcard gives nothing
    }

    // path_{start,end,any,all}_{instanceof,subclassof}('Class') over the statement's one
    // taxonomy snapshot (taken once, waiting for a registry write in progress); false without a
    // taxonomy or when the class name resolves to none.
    base::Result<bool, DbError> semantic_filter(const Expression::FunctionCall& call, const PathBinding& path) {
        // The arguments are checked before the taxonomy is asked for, so a malformed call is an
        // error even where no taxonomy exists and the answer would otherwise be false.
        if (call.args.size() != 1) {
            return base::fail(path_error(
                fmt::format("{} requires exactly 1 string literal class name in Path Queries F4-D.1", call.name)));
        }
        const std::string* class_name = string_argument(call.args.front());
        if (class_name == nullptr) {
            return base::fail(
                path_error(fmt::format("{} requires a string literal class name in Path Queries F4-D.1", call.name)));
        }
        TaxonomyIndex* taxonomy = context_.taxonomy();
        if (taxonomy == nullptr) return false;
        const std::optional<Uuid> class_id = taxonomy->resolve_class(*class_name);
        if (!class_id) return false;
        const std::string name = ascii_lower(call.name);
        // Both relation names, instanceof and subclassof, are ten letters long, so the last ten
        // characters are the relation. For path_start_instanceof, 21 characters, the scope begins
        // after path_ at index 5 and has 21 - 10 - 5 - 1 = 5 letters: start. A relation name of
        // another length would break both cuts.
        const std::string relation = name.substr(name.size() - 10);
        const std::string scope = name.substr(5, name.size() - 10 - 5 - 1);  // path_<scope>_<relation>
        auto test = [&](const Node& node) { return node_in_class(node, relation, *taxonomy, *class_id); };
        // front() and back() need at least one node, so the empty test comes first and gives
        // false.
        if (scope == "start") return !path.nodes.empty() && test(path.nodes.front());
        if (scope == "end") return !path.nodes.empty() && test(path.nodes.back());
        if (scope == "any") return std::any_of(path.nodes.begin(), path.nodes.end(), test);
        // Any other scope means all nodes. Over an empty node list all_of is true while any_of is
        // false, but paths made by the expansion hold at least their start node.
        return std::all_of(path.nodes.begin(), path.nodes.end(), test);
    }

    ExecutorContext& context_;
    const Expression& condition_;
    PathEvalTexts& texts_;
    // True when the clause contains a path function or path.result anywhere; it decides both how
    // comparisons are typed and how NOT treats a missing value.
    bool vm_typing_;
};

// ---- projection specs ----

struct ReducerSpec {
    // The output name, either the alias or a text built from the call; the row entry is stored
    // under it directly, so reducers need no entry in the alias list.
    std::string column;
    std::string function;
    std::string property;
};
struct EvalSpec {
    std::string column;
    std::string text;
};
struct MemberSpec {
    std::string column;
    // One of start, end, state or result; project_path treats whatever is not one of the other
    // three as state.
    std::string member;
};
struct EmbeddingSpec {
    std::string column;
    std::string function;
    // Copied from the query and evaluated again for each path by eval_path_embedding_function.
    std::vector<Expression> args;
};
struct ComputedSpec {
    std::string column;
    Expression expr;
};

struct PathSpecs {
    // Keys read straight from the bindings: "*" for all named variables, "n.*" for one variable,
    // "n" for its id and "n.age" for one property.
    std::vector<std::string> plain;
    std::vector<ReducerSpec> reducers;
    std::vector<EvalSpec> evals;
    std::vector<EmbeddingSpec> embeddings;
    std::vector<MemberSpec> members;
    std::vector<ComputedSpec> computed;  // arithmetic over path operands, under the FIND name
    // Pairs of plain key and alias. The value is projected under the key and finish copies it to
    // the alias.
    std::vector<std::pair<std::string, std::string>> aliases;
    // Columns needed just for sorting; they are projected like the others, left out of the
    // DISTINCT key and removed before the result is returned.
    std::vector<std::string> extras;
    std::vector<std::string> columns;
};

void add_unique(std::vector<std::string>& list, const std::string& text) {
    // Keeps the first position of a repeated text, so the column order follows the FIND list. The
    // linear search suits the short lists of a query.
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

std::optional<std::string> all_variable(const Expression& e) {
    const auto* call = call_of(e);
    // Recognizes all(n) in any case, with exactly one argument that is a bare variable; all(n.age)
    // or all(n, m) is no match and goes on to the later tests of build_specs.
    if (call == nullptr || ascii_lower(call->name) != "all" || call->args.size() != 1) return std::nullopt;
    const auto* prop = call->args.front().as<Expression::Property>();
    if (prop == nullptr || !prop->property.empty()) return std::nullopt;
    return prop->variable;
}

// The column of an unaliased embedding projection: the name as written and its literal
// arguments, "path_embedding(\"n\", \"e\")".
base::Result<std::string, DbError> canonical_projection_key(const std::string& function,
                                                            const std::vector<Expression>& args) {
    std::vector<std::string> texts;
    for (const Expression& arg : args) {
        const auto* lit = arg.as<Expression::Literal>();
        // The key must be fixed before any path is seen, and only a literal has a text that is the
        // same for each row. An aliased projection does not come here, so this refusal does not
        // apply to it.
        if (lit == nullptr) {
            return base::fail(path_error(fmt::format("{} requires literal arguments for canonical projection keys; got {}",
                                                     function, arg.debug_text())));
        }
        const PropertyValue& v = lit->value;
        switch (v.tag()) {
            case ValueTag::Null: texts.emplace_back("null"); break;
            case ValueTag::Bool: texts.emplace_back(v.as_bool() ? "true" : "false"); break;
            case ValueTag::Int: texts.push_back(fmt::format("{}", v.as_int())); break;
            case ValueTag::Float: {
                std::string text = fmt::format("{}", v.as_float());
                // Drops a trailing ".0" if the formatter writes one, so the float 2.0 appears as 2
                // in the column name.
                if (text.ends_with(".0")) text.resize(text.size() - 2);
                texts.push_back(std::move(text));
                break;
            }
            case ValueTag::String: {
                std::string quoted = "\"";
                for (char c : v.as_string()) {
                    // Backslashes and quotes are escaped so that different arguments cannot
                    // produce the same column name: the text a"b is written as "a\"b".
                    if (c == '\\' || c == '"') quoted.push_back('\\');
                    quoted.push_back(c);
                }
                texts.push_back(quoted + "\"");
                break;
            }
            default:
                return base::fail(path_error(fmt::format(
                    "{} uses unsupported projection literal {} in path/pattern embedding projections", function,
                    v.to_debug_text())));
        }
    }
    return fmt::format("{}({})", function, fmt::join(texts, ", "));
}

// Sorts each projection into the list that knows how to compute it. The order of the tests
// matters: property keys and all(...) come first, then the calls with their own lists, and what is
// left is arithmetic. finish calls this even when no path was kept, so a bad projection is an
// error for an empty result too.
base::Result<PathSpecs, DbError> build_specs(const Query& query) {
    PathSpecs specs;
    const auto& projections = query.find.projections;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        const Projection& projection = projections[i];
        if (std::holds_alternative<ProjectionWildcard>(projection)) {
            specs.plain.push_back("*");
            specs.columns.push_back("*");
            continue;
        }
        if (const auto* all = std::get_if<ProjectionAll>(&projection)) {
            specs.plain.push_back(all->variable + ".*");
            specs.columns.push_back(all->variable + ".*");
            continue;
        }
        const auto& pe = std::get<ProjectionExpression>(projection);
        const Expression& e = pe.expr;
        std::optional<std::string> column;
        if (auto key = property_key(e)) {
            const auto* prop = e.as<Expression::Property>();
            const std::string& member = prop->property;
            // These members need the path's ends or the program's state, which path_operand_value
            // does not supply, so they go to their own list; path.depth, path.nodes and path.edges
            // stay plain keys.
            if (prop->variable == "path" && (member == "start" || member == "end" || member == "state" || member == "result")) {
                specs.members.push_back({pe.alias.value_or(*key), member});
            } else {
                specs.plain.push_back(*key);
                // The row is filled under the original key and only the alias becomes a column.
                // FIND n.name AS who gives the plain key n.name, the alias pair (n.name, who) and
                // the column who.
                if (pe.alias) specs.aliases.emplace_back(*key, *pe.alias);
            }
            column = pe.alias.value_or(*key);
        } else if (auto variable = all_variable(e)) {
            specs.plain.push_back(*variable + ".*");
            column = pe.alias.value_or(*variable + ".*");
        } else if (const auto* call = call_of(e); call != nullptr && is_path_reducer(call->name)) {
            const std::string property = TRY(reducer_property(*call));
            // The function name is lowercased in the default column, so PATH_SUM("cost") and
            // path_sum("cost") share the column path_sum("cost").
            column = pe.alias.value_or(fmt::format("{}(\"{}\")", ascii_lower(call->name), property));
            specs.reducers.push_back({*column, call->name, property});
        } else if (call != nullptr && is_path_eval(call->name)) {
            const std::string text = TRY(path_eval_text(*call));
            column = pe.alias.value_or(fmt::format("path_eval(\"{}\")", text));
            specs.evals.push_back({*column, text});
        } else if (call != nullptr && is_path_embedding_function(call->name)) {
            column = pe.alias ? *pe.alias : TRY(canonical_projection_key(call->name, call->args));
            specs.embeddings.push_back({*column, call->name, call->args});
        } else {
            std::optional<std::string> refused;
            // Calls are computed only as whole projections by the branches above. One inside
            // arithmetic, such as path_sum("cost") + 1, is refused here by name, because
            // computed_value has no branch for calls.
            walk_expression(e, [&refused](const Expression& sub) {
                const auto* c = call_of(sub);
                if (c == nullptr) return Walk::Descend;
                refused = c->name;
                return Walk::Stop;
            });
            if (refused) {
                return base::fail(path_error(
                    fmt::format("Function '{}' cannot be computed in the projection of a path query", *refused)));
            }
            column = projection_column(projection, i);
            specs.computed.push_back({*column, e});
        }
        // Two projections with the same column name give one column; their values are written to
        // the same row entry, so the later write is the one that stays.
        add_unique(specs.columns, *column);
    }
    for (const std::string& extra : order_by_extra_columns(query)) {
        // A sort key that is already an output column needs no helper column. One projected under
        // an alias does: with FIND n.name AS who, the key n.name is not among the columns although
        // it is among the plain keys, hence add_unique for those.
        if (std::find(specs.columns.begin(), specs.columns.end(), extra) != specs.columns.end()) continue;
        add_unique(specs.plain, extra);
        specs.extras.push_back(extra);
        specs.columns.push_back(extra);
    }
    return specs;
}

// The ORDER BY keys of a path query: a property access sorts on its key; another expression on
// the column of the projection that computes it.
base::Result<std::vector<SortKey>, DbError> path_order_keys(const Query& query) {
    std::vector<SortKey> keys;
    if (!query.order_by) return keys;
    for (const auto& item : query.order_by->items) {
        std::optional<std::string> column = property_key(item.expression);
        const auto& projections = query.find.projections;
        // Runs only when the item is not a property access, and takes the first projection whose
        // expression is equal in structure; the loop condition stops it once a column is found.
        for (std::size_t i = 0; i < projections.size() && !column; ++i) {
            const auto* pe = std::get_if<ProjectionExpression>(&projections[i]);
            if (pe == nullptr || !(pe->expr == item.expression)) continue;
            column = pe->alias ? *pe->alias : projection_column(projections[i], i);
        }
        if (!column) {
            return base::fail(path_error(
                fmt::format("ORDER BY item {} matches no projected column", item.written())));
        }
        keys.push_back({std::move(*column), item.order});
    }
    return keys;
}

// Fills one row from one kept path. An absent value writes no entry, so a row may hold fewer names
// than the result has columns; errors from reducers, path_eval and embeddings end the query.
// Aliases and computed columns are added afterwards by finish.
base::Result<Row, DbError> project_path(const Graph& graph, const PathBinding& path, const PathVmState* state, const PathSpecs& specs,
                                        PathEvalTexts& texts) {
    Row row;
    for (const std::string& text : specs.plain) {
        if (text == "*") {
            // Only named variables are expanded; a pattern node or edge without a variable is part
            // of the path but adds no column here.
            for (const auto& [name, node] : path.node_bindings) expand_node_columns(row, name, *node);
            for (const auto& [name, edge] : path.edge_bindings) expand_edge_columns(row, name, *edge);
            continue;
        }
        // The key is cut at its first dot into variable and member: "n.age" becomes n and age,
        // while a key without a dot is a bare variable and yields its id.
        const auto dot = text.find('.');
        if (dot == std::string::npos) {
            if (auto value = path_operand_value(path, Expression::property(text, ""))) row[text] = std::move(*value);
            continue;
        }
        const std::string variable = text.substr(0, dot);
        const std::string member = text.substr(dot + 1);
        if (member.find('.') != std::string::npos) continue;
        if (member == "*") {
            if (const Node* node = path.node_binding(variable)) {
                expand_node_columns(row, variable, *node);
            } else if (const Edge* edge = path.edge_binding(variable)) {
                expand_edge_columns(row, variable, *edge);
            }
            continue;
        }
        if (auto value = path_operand_value(path, Expression::property(variable, member))) row[text] = std::move(*value);
    }
    for (const ReducerSpec& spec : specs.reducers) {
        row[spec.column] = TRY(reduce_path_edges(path.edges, spec.function, spec.property));
    }
    for (const EvalSpec& spec : specs.evals) row[spec.column] = TRY(texts.eval(spec.text, state, path));
    for (const EmbeddingSpec& spec : specs.embeddings) {
        row[spec.column] = TRY(eval_path_embedding_function(graph, path, spec.function, spec.args));
    }
    for (const MemberSpec& spec : specs.members) {
        if (spec.member == "start" || spec.member == "end") {
            if (!path.nodes.empty()) {
                row[spec.column] = node_map_value(spec.member == "start" ? path.nodes.front() : path.nodes.back());
            }
        } else if (spec.member == "result") {
            // The entry is missing both when no program ran and when it ran without producing a
            // result.
            if (state != nullptr && state->result) row[spec.column] = *state->result;
        } else if (state != nullptr) {
            row[spec.column] = PropertyValue::object(ObjectPairs(state->variables.begin(), state->variables.end()));
        }
    }
    return row;
}

// Arithmetic projections: operands from the path, the shared arithmetic; an absent operand
// leaves the column out.
base::Result<std::optional<PropertyValue>, DbError> computed_value(const Expression& e, const PathBinding& path) {
    using Value = std::optional<PropertyValue>;
    if (const auto* bin = e.as<Expression::BinaryOp>()) {
        const Value left = TRY(computed_value(*bin->left, path));
        const Value right = TRY(computed_value(*bin->right, path));
        if (!left || !right) return Value();
        // Comparisons in a projection use the general value order, unlike those in a WHERE with
        // path functions; the remaining binary operators go to vm_eval_binary, which evaluates
        // both sides with no short circuit.
        if (is_comparison(bin->op)) return Value(PropertyValue::boolean(compare_with_op(*left, bin->op, *right)));
        return Value(TRY(vm_eval_binary(bin->op, *left, *right)));
    }
    if (const auto* un = e.as<Expression::UnaryOp>()) {
        const Value operand = TRY(computed_value(*un->expr, path));
        if (!operand) return Value();
        return Value(TRY(vm_eval_unary(un->op, *operand)));
    }
    return path_operand_value(path, e);
}

// ---- the roads ----

base::Result<void, DbError> check_multi_pattern(const Query& query) {
    // Gathers just the expression projections; wildcards and all-projections contain nothing these
    // checks could refuse. The order of the checks decides which text a query with several
    // unsupported parts receives.
    std::vector<const Expression*> projections;
    for (const auto& projection : query.find.projections) {
        if (const auto* pe = std::get_if<ProjectionExpression>(&projection)) projections.push_back(&pe->expr);
    }
    const Expression* where = query.filter ? &query.filter->condition : nullptr;
    for (const Expression* e : projections) {
        if (is_aggregate_or_algorithm_call(*e)) {
            return base::fail(path_error("Pattern aggregations for multi-pattern queries are not supported yet"));
        }
    }
    if (query.group_by) return base::fail(path_error("Pattern aggregations for multi-pattern queries are not supported yet"));
    const std::string reducers =
        "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in multi-pattern queries in Path "
        "Queries F3";
    for (const Expression* e : projections) {
        // Looks at whole projections only; a reducer nested in arithmetic is refused later by
        // build_specs, with its own text.
        if (is_reducer_call(*e)) return base::fail(path_error(reducers));
    }
    if (where != nullptr && contains_path_reducer(*where)) return base::fail(path_error(reducers));
    if (where != nullptr && contains_semantic_path_filter(*where)) {
        return base::fail(path_error("Semantic path filters are not supported in multi-pattern queries in Path Queries F4-D.1"));
    }
    const std::string embeddings = "Path embedding functions are not supported in multi-pattern queries in Path Queries F4-D";
    for (const Expression* e : projections) {
        if (contains_path_embedding_function(*e)) return base::fail(path_error(embeddings));
    }
    if (where != nullptr && contains_path_embedding_function(*where)) return base::fail(path_error(embeddings));
    if (query.return_expr) {
        return base::fail(path_error("RETURN clause is not supported in multi-pattern queries in Path Queries F4-C"));
    }
    if (uses_path_vm(query)) {
        return base::fail(path_error("INIT/GATHER/path_eval are not supported in multi-pattern queries in Path Queries F4-B"));
    }
    return {};
}

// Called before the expansion, so a refused query reads no path. ORDER BY is searched in depth,
// which finds a reducer or path_eval nested inside a larger sort expression.
base::Result<void, DbError> check_linear(const Query& query) {
    for (const auto& projection : query.find.projections) {
        const auto* pe = std::get_if<ProjectionExpression>(&projection);
        if (pe != nullptr && is_aggregate_or_algorithm_call(pe->expr)) {
            return base::fail(path_error("Pattern aggregations for multi-hop queries are not supported yet"));
        }
    }
    if (query.group_by) return base::fail(path_error("Pattern aggregations for multi-hop queries are not supported yet"));
    if (query.order_by) {
        for (const auto& item : query.order_by->items) {
            if (contains_path_reducer(item.expression)) {
                return base::fail(path_error(
                    "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in ORDER BY in Path "
                    "Queries F3"));
            }
            if (contains_path_eval(item.expression)) {
                return base::fail(path_error("path_eval(\"...\") is not supported in ORDER BY in Path Queries F4-B"));
            }
        }
    }
    return {};
}

// Calls no path road computes: the embedding functions, the semantic filters, HAVING.
base::Result<void, DbError> check_unsupported(const Query& query) {
    auto refuse = [](std::string_view what) {
        return path_error(fmt::format("{} in a path query is not supported by this executor yet", what));
    };
    if (query.filter) {
        TRY(PathWhere::check(query.filter->condition));
    }
    if (query.having) return base::fail(refuse("HAVING"));
    return {};
}

// The rows of a path query, built one path at a time: the program and WHERE decide which paths
// are kept, and `finish` projects them and applies DISTINCT, ORDER BY and LIMIT.
class PathRows {
public:
    // The only way to make a PathRows, so none exists whose clauses were not checked.
    // execute_path_road makes the same check earlier to avoid a useless expansion; the one here
    // covers callers that enter through execute_path_query.
    static base::Result<PathRows, DbError> begin(ExecutorContext& context, const Query& query) {
        // Everything parsed and checked once, before the first path.
        TRY(check_unsupported(query));
        PathRows rows(context, query, TRY(PathProgram::parse(query)));
        if (query.filter) rows.where_.emplace(context, query.filter->condition, *rows.texts_);
        return rows;
    }

    base::Result<void, DbError> offer(PathBinding path) {
        std::optional<PathVmState> state;
        // The program runs before the WHERE because the condition may read its variables or its
        // result, so it also runs for paths that are then dropped.
        if (program_.runs()) state = TRY(program_.run(path));
        // A dropped path is a success without effect. Callers that need to know whether it was
        // kept compare kept(), as the LIMIT visitor does.
        if (where_ && !TRY(where_->holds(path, state ? &*state : nullptr))) return {};
        // The state moves in beside its path, so the projection reads the values this path
        // produced without running the program again.
        kept_.emplace_back(std::move(path), std::move(state));
        return {};
    }

    std::size_t kept() const { return kept_.size(); }

    base::Result<QueryResult, DbError> finish() {
        // Counted before DISTINCT and LIMIT, so the metric is the number of paths that passed the
        // WHERE and can be larger than the number of rows returned.
        const std::uint64_t emitted = kept_.size();
        context_.update_path_metrics([emitted](PathMetrics& m) { m.bindings_emitted = emitted; });

        const PathSpecs specs = TRY(build_specs(query_));
        const std::vector<SortKey> keys = TRY(path_order_keys(query_));
        QueryResult result;
        result.columns = specs.columns;
        result.rows.reserve(kept_.size());
        for (const auto& [path, state] : kept_) {
            Row row = TRY(project_path(context_.graph(), path, state ? &*state : nullptr, specs, *texts_));
            for (const ComputedSpec& spec : specs.computed) {
                if (auto value = TRY(computed_value(spec.expr, path))) row[spec.column] = std::move(*value);
            }
            // The alias is added as a second entry and the original key stays, so DISTINCT can
            // read the alias column while the sort reads the original key.
            for (const auto& [key, alias] : specs.aliases) {
                if (const PropertyValue* value = row.get_named(key)) {
                    PropertyValue copy = *value;  // the row may grow under the alias
                    row[alias] = std::move(copy);
                }
            }
            result.rows.push_back(std::move(row));
        }
        if (query_.find.distinct) {
            // Sort helpers are kept out of the key because they are not part of the answer: with
            // FIND DISTINCT n.name ORDER BY n.age, two rows with one name and different ages must
            // still count as duplicates.
            std::vector<std::string> key_columns;
            for (const std::string& c : result.columns) {
                if (std::find(specs.extras.begin(), specs.extras.end(), c) == specs.extras.end()) key_columns.push_back(c);
            }
            apply_distinct(result.rows, key_columns);
        }
        // Must come after DISTINCT, since the limit counts distinct rows, and before the helper
        // columns are removed, since the keys may name them.
        sort_and_limit(result.rows, keys, query_.limit);
        if (!specs.extras.empty()) remove_columns(result, specs.extras);
        return result;
    }

private:
    PathRows(ExecutorContext& context, const Query& query, PathProgram program)
        : context_(context), query_(query), program_(std::move(program)) {}

    ExecutorContext& context_;
    // References, not copies: the context and the query have to outlive this object, and where_
    // points into the query's condition as well.
    const Query& query_;
    PathProgram program_;
    // Held apart: the WHERE keeps a reference to it, and the rows move.
    std::unique_ptr<PathEvalTexts> texts_ = std::make_unique<PathEvalTexts>();
    std::optional<PathWhere> where_;
    // Kept paths in the order they were offered, with an empty state when no program runs. Rows
    // are built from them in finish, so memory grows with the kept paths, not with the examined
    // ones.
    std::vector<std::pair<PathBinding, std::optional<PathVmState>>> kept_;
};

// When the rows of a linear path query are the first kept paths in expansion order (a LIMIT, and
// nothing that looks at every path first: no DISTINCT, ORDER BY, aggregate or algorithm), the
// number of kept paths that decides them: the offset plus the limit.
std::optional<std::uint64_t> rows_wanted_in_order(const Query& query) {
    // Each of these clauses can let a later path change the answer, so stopping early would be
    // wrong: a sort may bring the last path to the front, and DISTINCT may discard paths already
    // counted.
    if (!query.limit || query.order_by || query.find.distinct || query.group_by || query.having) return std::nullopt;
    for (const auto& projection : query.find.projections) {
        const auto* pe = std::get_if<ProjectionExpression>(&projection);
        if (pe != nullptr && (is_aggregate_or_algorithm_call(pe->expr) || contains_algorithm_call(pe->expr))) {
            return std::nullopt;
        }
    }
    if (query.filter && contains_algorithm_call(query.filter->condition)) return std::nullopt;
    // The offset rows have to be found too, as finish passes the same limit clause to
    // sort_and_limit: OFFSET 5 with LIMIT 10 needs 15 kept paths.
    const std::uint64_t offset = query.limit->offset.value_or(0);
    const std::uint64_t limit = query.limit->limit;
    // Tested by subtraction because the sum itself could wrap to a small number and end the
    // expansion too soon; such a query takes the full expansion instead.
    if (offset > UINT64_MAX - limit) return std::nullopt;
    return offset + limit;
}

}  // namespace

PropertyValue node_map_value(const Node& node) {
    // Holds id and label without the properties, the same form in path.nodes, path.start and
    // path.end, so values from these members can be compared with each other.
    return PropertyValue::object(
        {{"id", PropertyValue::string(node.id.to_string())}, {"label", PropertyValue::string(node.label)}});
}

base::Result<PropertyValue, DbError> eval_path_reducer(const std::vector<Edge>& edges, std::string_view function,
                                                       const std::string& property) {
    return reduce_path_edges(edges, function, property);
}

bool takes_path_road(const Query& query) {
    const auto& patterns = query.from.patterns;
    if (patterns.size() > 1) return true;
    // A pattern lists nodes and relationships in turn, so three elements are one hop and five are
    // two. A lone node is not for this road, more than one hop is, and a single hop is decided by
    // the clauses tested below.
    if (patterns.empty() || patterns.front().elements.size() < 3) return false;
    if (patterns.front().elements.size() > 3) return true;
    for (const auto& projection : query.find.projections) {
        const auto* pe = std::get_if<ProjectionExpression>(&projection);
        // A single plain hop comes here only if some clause needs the path as a whole, such as
        // path.depth, a reducer or an embedding function.
        if (pe != nullptr && (reads_path_member(pe->expr) || is_reducer_call(pe->expr) ||
                              contains_path_embedding_function(pe->expr))) {
            return true;
        }
    }
    if (query.filter) {
        const Expression& w = query.filter->condition;
        if (reads_path_member(w) || contains_path_reducer(w) || contains_semantic_path_filter(w) ||
            contains_path_embedding_function(w)) {
            return true;
        }
    }
    if (query.group_by) {
        for (const auto& e : query.group_by->expressions) {
            if (reads_path_member(e)) return true;
        }
    }
    if (query.order_by) {
        for (const auto& item : query.order_by->items) {
            if (reads_path_member(item.expression)) return true;
        }
    }
    // This sends a HAVING that reads a path member here, where check_unsupported answers with its
    // error text for HAVING.
    if (query.having && reads_path_member(query.having->condition)) return true;
    const auto* rel = std::get_if<parser::RelationshipPattern>(&patterns.front().elements[1]);
    // A quantified hop can cover several edges, which only the path expansion can follow.
    if (rel != nullptr && rel->quantifier) return true;
    return uses_path_vm(query);
}

base::Result<QueryResult, DbError> execute_path_road(ExecutorContext& context, Query query) {
    VLOG_INFO(kTarget, "Executing streaming pattern matching query");
    if (query.from.patterns.size() > 1) {
        // All clause checks come before pattern_bindings, so a refused query does not scan the
        // graph.
        TRY(check_multi_pattern(query));
        TRY(check_unsupported(query));
        std::vector<PathBinding> joined = TRY(pattern_bindings(context, query.from.patterns.front()));
        for (std::size_t i = 1; i < query.from.patterns.size(); ++i) {
            std::vector<PathBinding> next = TRY(pattern_bindings(context, query.from.patterns[i]));
            // Joins from left to right. Paths that share a variable must bind it to the same node
            // or edge; patterns without a common name give every combination, so 3 paths and 4
            // paths become 12. The join fails once it exceeds its cap.
            joined = TRY(join_pattern_bindings(std::move(joined), std::move(next)));
        }
        return execute_path_query(context, std::move(joined), query);
    }
    VLOG_DEBUG(kTarget, "Pattern query execution mode selected: LinearBindings");
    TRY(check_linear(query));
    TRY(check_unsupported(query));
    // Must come before the expansion: its counters are added only to metrics the context already
    // holds, so without this line the frontier and depth counts would be lost.
    context.record_path_metrics(PathMetrics{});
    if (const std::optional<std::uint64_t> wanted = rows_wanted_in_order(query)) {
        // The first rows of the expansion are the answer: expand only until they are found.
        PathRows rows = TRY(PathRows::begin(context, query));
        std::uint64_t examined = 0;
        auto visit = [&](PathBinding path) -> base::Result<bool, DbError> {
            // Counts each path offered, kept or not. With an early stop this is the number of
            // paths reached so far, not the number the graph contains.
            ++examined;
            TRY(rows.offer(std::move(path)));
            // False ends the expansion. The count of kept paths is used, not of examined ones, so
            // a selective WHERE lets the search go on until enough paths pass or none are left.
            return rows.kept() < *wanted;
        };
        // With LIMIT 0 the expansion is skipped, as the visitor tests the count only after
        // offering a path. Stopping early is sound because the depth-first visit yields bindings
        // in the same order as expand_quantified_path. finish still runs, so the projections are
        // checked.
        if (*wanted > 0) TRY(visit_quantified_path(context, query.from.patterns.front().elements, visit));
        context.update_path_metrics([examined](PathMetrics& m) { m.bindings_examined = examined; });
        return rows.finish();
    }
    std::vector<PathBinding> bindings = TRY(expand_quantified_path(context, query.from.patterns.front().elements));
    // Read before the vector is moved into execute_path_query below.
    const std::uint64_t examined = bindings.size();
    context.update_path_metrics([examined](PathMetrics& m) { m.bindings_examined = examined; });
    return execute_path_query(context, std::move(bindings), query);
}

base::Result<QueryResult, DbError> execute_path_query(ExecutorContext& context, std::vector<PathBinding> bindings,
                                                      const Query& query) {
    PathRows rows = TRY(PathRows::begin(context, query));
    // Each path is moved out as it is offered, so a dropped one is freed at once; the first error
    // from the program or the WHERE ends the query without rows.
    for (PathBinding& path : bindings) TRY(rows.offer(std::move(path)));
    return rows.finish();
}

}  // namespace vetchdb::query::vtql::executor
