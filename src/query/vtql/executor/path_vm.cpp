/*
 * Evaluates the small programs that run along one matched path. The INIT, GATHER and RETURN texts
 * are parsed once per query; a run over a path then folds INIT, and GATHER hop by hop, into an
 * ordered variable list, from which RETURN computes one scalar. One recursive evaluator serves
 * these phases and path_eval: it reads plain names from the variable list and the rest from a
 * context whose null pointers mark what the current phase may not read. The evaluator never writes
 * variables; the run does so between expressions. An undefined variable, a missing property or an
 * unsupported type comes back as a query execution error and ends the run.
 */
#include "query/vtql/executor/path_vm.hpp"

#include <fmt/format.h>

#include <cmath>

#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/value_ops.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::BinaryOperator;
using parser::UnaryOperator;

DbError vm_error(std::string text) { return DbError::query_execution(std::move(text)); }

// Null means the name was never assigned, which differs from a variable that holds Null. The
// pointer leads into the list itself, so the value must be copied out before the next assign,
// which may overwrite it or move the list.
const PropertyValue* find_variable(const VmVariables& variables, std::string_view name) {
    for (const auto& [key, value] : variables) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Overwriting in place keeps the position of the first assignment: when INIT sets a and then b, a
// GATHER that reassigns a leaves the order a, b.
void assign(VmVariables& variables, const std::string& name, PropertyValue value) {
    for (auto& [key, held] : variables) {
        if (key == name) {
            held = std::move(value);
            return;
        }
    }
    variables.emplace_back(name, std::move(value));
}

bool is_number(const PropertyValue& v) { return v.tag() == ValueTag::Int || v.tag() == ValueTag::Float; }
// The caller must have checked is_number first, because any tag other than Int is read as a Float.
double to_double(const PropertyValue& v) {
    return v.tag() == ValueTag::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// The order of Lt/Gt/LtEq/GtEq: negative, zero or positive; none when the pair is not ordered
// (a NaN) — every comparison is then false.
base::Result<std::optional<int>, DbError> vm_order(BinaryOperator op, const PropertyValue& a, const PropertyValue& b) {
    // False counts as 0 and true as 1, so false < true gives -1.
    if (a.tag() == ValueTag::Bool && b.tag() == ValueTag::Bool) {
        return std::optional<int>(static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool()));
    }
    // Two Ints are compared as integers before the mixed case below can convert them: as doubles,
    // 9007199254740993 and 9007199254740992 would come out equal, while here the order is 1.
    if (a.tag() == ValueTag::Int && b.tag() == ValueTag::Int) {
        return std::optional<int>(a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0));
    }
    // At least one side is a Float here, so Int 2 against Float 2.5 is compared as 2.0 against 2.5
    // and gives -1.
    if (is_number(a) && is_number(b)) {
        const double x = to_double(a);
        const double y = to_double(b);
        if (std::isnan(x) || std::isnan(y)) return std::optional<int>();
        return std::optional<int>(x < y ? -1 : (x > y ? 1 : 0));
    }
    if (a.tag() == ValueTag::String && b.tag() == ValueTag::String) {
        const int c = a.as_string().compare(b.as_string());
        return std::optional<int>(c < 0 ? -1 : (c > 0 ? 1 : 0));
    }
    // Null, lists, objects and mixed pairs such as Bool against Int end here, so ordering them
    // fails the query, whereas Eq and NotEq accept the same pairs.
    return base::fail(vm_error(fmt::format("VM comparison '{}' is not supported for values {} and {}",
                                           parser::binary_operator_name(op), a.to_debug_text(), b.to_debug_text())));
}

// Callers must pass only "id" or "label": any other member would silently give the label.
PropertyValue node_property_or_special(const Node& node, std::string_view member) {
    if (member == "id") return PropertyValue::string(node.id.to_string());
    return PropertyValue::string(node.label);
}

// A name without a member is looked up as a variable, even if it is spelled like one of the
// context objects. With a member, the name must be path, edge, source or target, and an absent
// property is an error rather than Null.
base::Result<PropertyValue, DbError> resolve_property(const std::string& name, const std::string& member,
                                                      const VmVariables& variables, const VmContext& context) {
    if (member.empty()) {
        if (const PropertyValue* value = find_variable(variables, name)) return *value;
        return base::fail(vm_error(fmt::format(
            "VM variable '{}' is not defined; initialize it with INIT or assign it earlier in GATHER", name)));
    }
    if (name == "path") {
        // Depth is the edge count of the whole path in each phase, not the hops walked so far: on
        // a path of three edges the first GATHER hop already reads 3.
        if (member == "depth") return PropertyValue::integer(context.depth);
        if (member == "start" || member == "end") {
            // Only the RETURN context carries the path. INIT, GATHER and path_eval leave the
            // pointer null and get this error.
            if (context.path == nullptr) {
                return base::fail(vm_error(fmt::format(
                    "path.{} is not available inside INIT or GATHER expressions; use it in RETURN or FIND", member)));
            }
            if (context.path->nodes.empty()) return base::fail(vm_error(fmt::format("path.{}: path has no nodes", member)));
            return node_map_value(member == "start" ? context.path->nodes.front() : context.path->nodes.back());
        }
        if (member == "state") {
            // This is a copy of the variables as they stand now, so inside GATHER it shows the
            // values gathered so far. A RETURN of path.state alone is evaluated here and then
            // refused by run, since an Object is not a scalar.
            ObjectPairs pairs(variables.begin(), variables.end());
            return PropertyValue::object(std::move(pairs));
        }
        if (member == "result") {
            return base::fail(vm_error("path.result cannot be used inside a RETURN expression in Path Queries F4-C"));
        }
        return base::fail(vm_error(fmt::format("VM path property 'path.{}' is not supported in Path Queries F4-B", member)));
    }
    if (name == "edge") {
        if (context.edge == nullptr) {
            return base::fail(vm_error("VM context 'edge' is only available while executing GATHER clauses"));
        }
        const Edge& edge = *context.edge;
        if (member == "id") return PropertyValue::string(edge.id.to_string());
        if (member == "type" || member == "edge_type") return PropertyValue::string(edge.edge_type);
        // Properties are searched after the built-in members, so an edge property called id, type
        // or edge_type is hidden by them.
        const auto it = edge.properties.find(member);
        if (it == edge.properties.end()) {
            return base::fail(
                vm_error(fmt::format("VM property 'edge.{}' is missing on edge {}", member, edge.id.to_string())));
        }
        return it->second;
    }
    if (name == "source" || name == "target") {
        const Node* node = name == "source" ? context.source : context.target;
        if (node == nullptr) {
            return base::fail(
                vm_error(fmt::format("VM context '{}' is only available while executing GATHER clauses", name)));
        }
        // The built-in members win here too: a stored property named id or label is not reached.
        if (member == "id" || member == "label") return node_property_or_special(*node, member);
        const auto it = node->properties.find(member);
        if (it == node->properties.end()) {
            return base::fail(vm_error(
                fmt::format("VM property '{}.{}' is missing on node {}", name, member, node->id.to_string())));
        }
        return it->second;
    }
    return base::fail(vm_error(fmt::format("VM object '{}' is not supported in Path Queries F4-B", name)));
}

// Parses every text of a list of assignments.
base::Result<std::vector<std::pair<std::string, parser::Expression>>, DbError> parse_assignments(
    const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, parser::Expression>> parsed;
    // The order of the texts is kept because a later assignment may read a variable set by an
    // earlier one. The first text that does not parse ends the list with its error.
    for (const std::string& text : texts) parsed.push_back(TRY(parser::parse_vm_assignment(text)));
    return parsed;
}

}  // namespace

// Takes operands that are already computed, so it cannot short-circuit. For that reason vm_eval
// settles And and Or itself and sends only the other operators here.
base::Result<PropertyValue, DbError> vm_eval_binary(BinaryOperator op, const PropertyValue& left,
                                                    const PropertyValue& right) {
    switch (op) {
        // Equality tells the variants apart while the ordering below does not: Int 2 == Float 2.0
        // is false, yet 2 <= 2.0 is true.
        case BinaryOperator::Eq: return PropertyValue::boolean(left == right);
        case BinaryOperator::NotEq: return PropertyValue::boolean(!(left == right));
        case BinaryOperator::Lt:
        case BinaryOperator::Gt:
        case BinaryOperator::LtEq:
        case BinaryOperator::GtEq: {
            const std::optional<int> order = TRY(vm_order(op, left, right));
            if (!order) return PropertyValue::boolean(false);
            const int c = *order;
            const bool answer = op == BinaryOperator::Lt   ? c < 0
                                : op == BinaryOperator::Gt ? c > 0
                                : op == BinaryOperator::LtEq ? c <= 0
                                                             : c >= 0;
            return PropertyValue::boolean(answer);
        }
        case BinaryOperator::And:
        case BinaryOperator::Or: {
            const std::string_view word = op == BinaryOperator::And ? "and" : "or";
            if (left.tag() != ValueTag::Bool || right.tag() != ValueTag::Bool) {
                return base::fail(vm_error(fmt::format("VM operator '{}' requires Bool operands", word)));
            }
            return PropertyValue::boolean(op == BinaryOperator::And ? left.as_bool() && right.as_bool()
                                                                    : left.as_bool() || right.as_bool());
        }
        default: return arithmetic(op, left, right);
    }
}

base::Result<PropertyValue, DbError> vm_eval_unary(UnaryOperator op, const PropertyValue& value) {
    return unary(op, value);
}

// Walks the expression tree depth first, left operand before right, so when both sides would fail
// the error of the left one is reported.
base::Result<PropertyValue, DbError> vm_eval(const parser::Expression& expr, const VmVariables& variables,
                                             const VmContext& context) {
    if (const auto* lit = expr.as<parser::Expression::Literal>()) return lit->value;
    if (const auto* prop = expr.as<parser::Expression::Property>()) {
        return resolve_property(prop->variable, prop->property, variables, context);
    }
    if (const auto* bin = expr.as<parser::Expression::BinaryOp>()) {
        // The right side is evaluated only if the left one leaves the answer open. A guard such as
        // a false left side of `and` therefore keeps a missing edge property on the right from
        // failing the query.
        if (bin->op == BinaryOperator::And || bin->op == BinaryOperator::Or) {
            const bool is_and = bin->op == BinaryOperator::And;
            const std::string text =
                fmt::format("VM operator '{}' requires Bool operands", is_and ? "and" : "or");
            const PropertyValue left = TRY(vm_eval(*bin->left, variables, context));
            if (left.tag() != ValueTag::Bool) return base::fail(vm_error(text));
            if (left.as_bool() != is_and) return left;  // false and ..., true or ...
            // The left side is now the neutral value (true for and, false for or), so the answer
            // is simply the right side, which must still be a Bool.
            PropertyValue right = TRY(vm_eval(*bin->right, variables, context));
            if (right.tag() != ValueTag::Bool) return base::fail(vm_error(text));
            return right;
        }
        const PropertyValue left = TRY(vm_eval(*bin->left, variables, context));
        const PropertyValue right = TRY(vm_eval(*bin->right, variables, context));
        return vm_eval_binary(bin->op, left, right);
    }
    if (const auto* un = expr.as<parser::Expression::UnaryOp>()) {
        const PropertyValue value = TRY(vm_eval(*un->expr, variables, context));
        return vm_eval_unary(un->op, value);
    }
    if (expr.as<parser::Expression::FunctionCall>() != nullptr) {
        return base::fail(vm_error("Function calls are not supported inside quoted VM expressions in Path Queries F4-B"));
    }
    return base::fail(vm_error("Wildcard is not supported inside quoted VM expressions in Path Queries F4-B"));
}

// ---- PathProgram ----

base::Result<PathProgram, DbError> PathProgram::parse(const parser::Query& query) {
    PathProgram program;
    // This can be true with all three parts empty, when the query merely calls path_eval; run then
    // gives a state without variables or result.
    program.runs_ = uses_path_vm(query);
    program.init_ = TRY(parse_assignments(query.init));
    program.gather_ = TRY(parse_assignments(query.gather));
    if (query.return_expr) program.return_ = TRY(parser::parse_vm_expression(*query.return_expr));
    return program;
}

// Each call starts from a fresh state, so one parsed program serves many paths without carry-over.
// If INIT sets total to 0 and GATHER adds edge.w, a path with weights 2 and 3 takes total through
// 0, 2 and 5, and RETURN total gives 5.
base::Result<PathVmState, DbError> PathProgram::run(const PathBinding& path) const {
    PathVmState state;
    const auto depth = static_cast<std::int64_t>(path.edges.size());
    const VmContext init_context{.depth = depth};
    // Each assignment is stored before the next is evaluated, so later ones can read it. The
    // context holds the depth alone; edge, source and target fail here.
    for (const auto& [name, expr] : init_) assign(state.variables, name, TRY(vm_eval(expr, state.variables, init_context)));
    if (!gather_.empty()) {
        // The second condition guards the read of nodes[hop + 1]. Three nodes and two edges run
        // hops 0 and 1; a path without edges runs none and keeps its INIT values.
        for (std::size_t hop = 0; hop < path.edges.size() && hop + 1 < path.nodes.size(); ++hop) {
            // Source and target are neighbours in path order, so the target of one hop is the
            // source of the next.
            const VmContext hop_context{.source = &path.nodes[hop],
                                        .target = &path.nodes[hop + 1],
                                        .edge = &path.edges[hop],
                                        .depth = depth};
            for (const auto& [name, expr] : gather_) {
                assign(state.variables, name, TRY(vm_eval(expr, state.variables, hop_context)));
            }
        }
    }
    if (return_) {
        const VmContext return_context{.depth = depth, .path = &path};
        PropertyValue result = TRY(vm_eval(*return_, state.variables, return_context));
        if (result.tag() == ValueTag::Object || result.tag() == ValueTag::List) {
            return base::fail(vm_error(
                "RETURN must produce a scalar value (Int, Float, Bool, String, or Null) in Path Queries F4-C"));
        }
        // Without RETURN the result stays empty, which a reader can tell from a RETURN that
        // produced Null.
        state.result = std::move(result);
    }
    return state;
}

// ---- PathEvalTexts ----

base::Result<const parser::Expression*, DbError> PathEvalTexts::get(const std::string& text) {
    // The returned pointer stays valid while further texts are added, because a std::map does not
    // move its entries. A text that fails to parse leaves no entry, so it fails again on the next
    // use.
    auto it = parsed_.find(text);
    if (it == parsed_.end()) it = parsed_.emplace(text, TRY(parser::parse_vm_expression(text))).first;
    return &it->second;
}

base::Result<PropertyValue, DbError> PathEvalTexts::eval(const std::string& text, const PathVmState* state,
                                                         const PathBinding& path) {
    const parser::Expression* expr = TRY(get(text));
    // With a null state the expression sees no variables: path.depth and literals still work, and
    // reading a variable gives the "not defined" error.
    static const VmVariables kNone;
    const VmContext context{.depth = static_cast<std::int64_t>(path.edges.size())};
    return vm_eval(*expr, state != nullptr ? state->variables : kNone, context);
}

bool uses_path_vm(const parser::Query& query) {
    if (!query.init.empty() || !query.gather.empty() || query.return_expr) return true;
    // Projections that hold no expression, such as wildcards, cannot contain a path_eval call and
    // are passed over.
    for (const auto& projection : query.find.projections) {
        const auto* e = std::get_if<parser::ProjectionExpression>(&projection);
        if (e != nullptr && contains_path_eval(e->expr)) return true;
    }
    if (query.filter && contains_path_eval(query.filter->condition)) return true;
    if (query.having && contains_path_eval(query.having->condition)) return true;
    if (query.order_by) {
        for (const auto& item : query.order_by->items) {
            if (contains_path_eval(item.expression)) return true;
        }
    }
    if (query.group_by) {
        for (const auto& e : query.group_by->expressions) {
            if (contains_path_eval(e)) return true;
        }
    }
    return false;
}

}  // namespace vetchdb::query::vtql::executor
