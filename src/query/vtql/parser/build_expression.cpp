// The expression builders: query expressions (or, and, comparison, additive and multiplicative
// chains, unary prefixes, primaries), literal conversion, property access, function calls,
// path programs and their two text entries, clause payloads and quote stripping.
//
// Chains fold to the left in loops; recursion follows only the nesting of the parse tree,
// which the parser bounds. Every node made is checked against kMaxExpressionHeight (by its
// nesting, so flat chains of one operator pass at any length).
#include <fmt/format.h>

#include "query/vtql/parser/build_support.hpp"
#include "query/vtql/parser/builder.hpp"
#include "query/vtql/parser/vtql_parser.hpp"

namespace vetchdb::query::vtql::parser {

using detail::parse_failure;

namespace {

// Gate for newly made composite nodes: it measures the finished node and either hands it on or
// replaces it with a parse failure. The comparison is strict, so a node whose nesting equals
// kMaxExpressionHeight still passes. Leaves such as literals, property accesses and the wildcard
// are returned without coming through here.
BuildResult<Expression> checked(Expression&& expr) {
    if (expr.nesting() > kMaxExpressionHeight) return parse_failure(std::string(kExpressionTooDeepMessage));
    return std::move(expr);
}

// Consumes both operands and returns the joined node, which callers feed back in as the next left
// operand. That is how `a - b - c` becomes (a - b) - c. A new binary node should be made through
// this function so that the height check is not skipped.
BuildResult<Expression> fold(Expression&& left, BinaryOperator op, Expression&& right) {
    return checked(Expression::binary(std::move(left), op, std::move(right)));
}

// Declared ahead because the builders are mutually recursive: build_from dispatches to
// build_unary, which reaches build_primary, which can lead through a function argument or a nested
// expression back to build_from.
BuildResult<Expression> build_function_call(const ParseNode& node);
BuildResult<Expression> build_unary(const ParseNode& node);
BuildResult<Expression> build_from(ParseNode node);

// The operator between two factors of a multiplicative_expression: the first character of
// the text between their spans that is not whitespace or part of a comment.
std::optional<BinaryOperator> factor_operator(std::string_view input, std::size_t from, std::size_t to) {
    // `from` and `to` are byte offsets into the whole input, normally the end of one factor and
    // the start of the next.
    std::size_t i = from;
    while (i < to) {
        const char c = input[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (input.substr(i, 2) == "//") {
            // Comments have to be recognised before the operator switch, because a lone "/" means
            // Div. The index stops on the line feed, which the whitespace branch then skips.
            // Without a line feed the index jumps to `to`, which ends the loop with no operator
            // found.
            const std::size_t lf = input.find('\n', i);
            i = lf == std::string_view::npos ? to : lf;
        } else if (input.substr(i, 2) == "/*") {
            const std::size_t close = input.find("*/", i + 2);
            if (close == std::string_view::npos) return std::nullopt;
            i = close + 2;
        } else {
            switch (c) {
                case '*': return BinaryOperator::Mul;
                case '/': return BinaryOperator::Div;
                case '%': return BinaryOperator::Mod;
                default: return std::nullopt;
            }
        }
    }
    // The gap held nothing but whitespace and comments, or was empty.
    return std::nullopt;
}

// Folds the unary_expression children from left to right. Unlike build_additive, it does not look
// for operator nodes but recovers each operator from the source text between two neighbouring
// factors. `8 / 4 * 2` has the factors 8, 4 and 2 with "/" and "*" in the gaps, giving (8 / 4) *
// 2.
BuildResult<Expression> build_multiplicative(const ParseNode& node) {
    std::optional<Expression> result;
    std::size_t previous_end = 0;
    for (ParseNode child : node.children()) {
        if (child.rule() != Rule::unary_expression) continue;
        Expression factor = TRY(build_from(child));
        if (!result) {
            result = std::move(factor);
        } else {
            // The spans of the children index into the text that input() returns, so this must be
            // the node's full input and not its own text().
            const auto op = factor_operator(node.input(), previous_end, child.start());
            if (!op) return parse_failure("Invalid expression");
            result = TRY(fold(std::move(*result), *op, std::move(factor)));
        }
        // Must follow each factor, including the first, so that the next scan starts behind it.
        // With a stale value the scan would run into an earlier factor and stop at its first
        // character. The initial 0 is never used, since the first factor needs no operator.
        previous_end = child.end();
    }
    if (!result) return parse_failure("Invalid expression");
    return std::move(*result);
}

// The first child with a known rule decides the result. A nested expression is built and returned
// without a wrapper node, so its grouping survives only in the shape of the tree.
BuildResult<Expression> build_primary(const ParseNode& node) {
    for (ParseNode child : node.children()) {
        switch (child.rule()) {
            case Rule::property_access: return build_property_access(child);
            case Rule::function_call: return build_function_call(child);
            case Rule::value: return build_literal(child);
            case Rule::expression: return build_expression(child);
            default: break;
        }
    }
    return parse_failure("Invalid primary expression");
}

// A "-" before a literal is kept as Neg of the literal, except before the integer literal that
// only the negative reading fits in an Int (9223372036854775808, the magnitude of the smallest
// Int): read on its own it is out of range, so the two are read together as that Int. `operand`
// is the primary node under the "-"; none when it is not such a literal.
std::optional<Expression> smallest_int_literal(const std::optional<ParseNode>& operand) {
    // Each empty result sends the caller back to the ordinary route, where the operand is built
    // and wrapped in Neg.
    if (!operand) return std::nullopt;
    // The literal must sit directly under the primary node. In `-(9223372036854775808)` the child
    // is an expression instead, so the joint reading does not apply and the inner literal fails as
    // out of range.
    const auto value = operand->first_child();
    if (!value || value->rule() != Rule::value) return std::nullopt;
    const auto number = value->first_child(Rule::number);
    if (!number) return std::nullopt;
    const std::string_view digits = number->text();
    // Floats and integers that fit on their own leave here, so `-5` stays Neg of 5.
    // 9223372036854775808 fails this read but succeeds with the minus sign in front.
    // 9223372036854775809 fails both reads, and convert_value later reports it as an invalid
    // integer.
    if (digits.find('.') != std::string_view::npos || detail::read_i64(digits)) return std::nullopt;
    const auto negative = detail::read_i64("-" + std::string(digits));
    if (!negative) return std::nullopt;
    return Expression::literal(PropertyValue::integer(*negative));
}

BuildResult<Expression> build_unary(const ParseNode& node) {
    const auto primary = node.first_child(Rule::primary_expression);
    if (!primary) return parse_failure("Invalid expression");
    const bool negated = node.first_child(Rule::neg_op).has_value();
    // This has to come before build_primary, which would reject the digits of the smallest Int
    // before the sign could be taken into account.
    if (negated) {
        if (auto smallest = smallest_int_literal(primary)) return std::move(*smallest);
    }
    Expression operand = TRY(build_primary(*primary));
    if (negated) return checked(Expression::unary(UnaryOperator::Neg, std::move(operand)));
    // Not is recognised by the node's text because the "!" has no node of its own, whereas the
    // minus sign is found as a neg_op child.
    if (node.text().starts_with('!')) return checked(Expression::unary(UnaryOperator::Not, std::move(operand)));
    return operand;
}

BuildResult<Expression> build_function_call(const ParseNode& node) {
    std::optional<std::string> name;
    std::vector<Expression> args;
    for (ParseNode child : node.children()) {
        // The first identifier is the function name; a later one directly under this node is
        // ignored.
        if (child.rule() == Rule::identifier) {
            if (!name) name = std::string(child.text());
        } else if (child.rule() == Rule::function_arg) {
            std::string_view text = child.text();
            // Trims the argument so that " * " is still recognised as the wildcard. For blank text
            // `first` is npos and the view becomes empty; find_last_not_of then also returns npos,
            // and adding 1 wraps it to 0, so the last substr yields an empty view instead of
            // throwing.
            const auto first = text.find_first_not_of(" \t\n\r");
            text = first == std::string_view::npos ? std::string_view() : text.substr(first);
            text = text.substr(0, text.find_last_not_of(" \t\n\r") + 1);
            if (text == "*") {
                args.push_back(Expression::wildcard());
            } else if (auto inner = child.first_child(); inner && inner->rule() == Rule::expression) {
                args.push_back(TRY(build_expression(*inner)));
            }
        } else if (child.rule() == Rule::expression) {
            args.push_back(TRY(build_expression(child)));
        }
    }
    if (!name) return parse_failure("Missing function name");
    // The grammar has no NOT keyword: `NOT (x)` parses as a call; it means the unary Not.
    if (args.size() == 1 && detail::ascii_lower(*name) == "not") {
        // Applies to any letter case but only with exactly one argument: `Not(x)` becomes the
        // unary node, while `not(a, b)` remains a function call with two arguments.
        return checked(Expression::unary(UnaryOperator::Not, std::move(args.front())));
    }
    // The name keeps the case in which it was written; only the comparison with "not" used a
    // lower-cased copy.
    return checked(Expression::function_call(std::move(*name), std::move(args)));
}

// Shared by build_literal and build_property_value, which differ only in the message for a value
// node without a recognised child. The first recognised child supplies the result.
BuildResult<PropertyValue> convert_value(const ParseNode& value, std::string_view missing_message) {
    for (ParseNode child : value.children()) {
        switch (child.rule()) {
            case Rule::string: return PropertyValue::string(strip_quotes(child.text()));
            case Rule::number: {
                const std::string_view text = child.text();
                // The decimal point alone chooses the type: `3.0` becomes a floating value and `3`
                // an integer. An integer that does not fit is an error and does not fall back to
                // floating point.
                if (text.find('.') != std::string_view::npos) {
                    const auto f = detail::read_f64(text);
                    if (!f) return parse_failure("Invalid float");
                    return PropertyValue::floating(*f);
                }
                const auto i = detail::read_i64(text);
                if (!i) return parse_failure("Invalid integer");
                return PropertyValue::integer(*i);
            }
            // The comparison ignores case, and any spelling other than "true" is read as false, so
            // this relies on the parser to let through only boolean words.
            case Rule::boolean: return PropertyValue::boolean(detail::ascii_lower(child.text()) == "true");
            case Rule::null: return PropertyValue::null();
            default: break;
        }
    }
    return parse_failure(std::string(missing_message));
}

// Builds a comparison node of either ladder: `operand_rule` children are operands built by
// `build_operand`, a comparison_op child the operator.
template <class BuildOperand>
BuildResult<Expression> build_comparison_of(const ParseNode& node, Rule operand_rule,
                                            BuildOperand&& build_operand, std::string_view invalid) {
    // The grammar gives an operand, or an operand, an operator and an operand; they are built
    // in that order, and the operands stay in their results until folded.
    std::optional<ParseNode> left_node;
    std::optional<ParseNode> op_node;
    std::optional<ParseNode> right_node;
    for (ParseNode child : node.children()) {
        if (child.rule() == Rule::comparison_op) {
            op_node = child;
        } else if (child.rule() == operand_rule) {
            (left_node ? right_node : left_node) = child;
        }
    }
    // The checks run in a fixed order, which decides the message when several things are wrong:
    // left operand, overall shape, operator, then right operand.
    if (!left_node) return parse_failure(std::string(invalid));
    BuildResult<Expression> left = build_operand(*left_node);
    // Covers two cases with one return: an error from the left operand, and a lone operand without
    // an operator, which passes through unchanged.
    if (!left || (!op_node && !right_node)) return left;
    // Here at least one of operator and right operand is present, so a missing partner means that
    // the comparison is incomplete.
    if (!op_node || !right_node) return parse_failure(std::string(invalid));
    const BinaryOperator op = TRY(parse_comparison_op(op_node->text()));
    BuildResult<Expression> right = build_operand(*right_node);
    if (!right) return right;
    return fold(std::move(*left), op, std::move(*right));
}

// Folds the children of `rule` under `node` to the left with `op`; `build_operand` builds each.
template <class BuildOperand>
BuildResult<Expression> fold_children(const ParseNode& node, Rule rule, BinaryOperator op,
                                      BuildOperand&& build_operand, std::string_view empty_message) {
    // Stays empty until the first matching child. One child is returned as it is, and three
    // children a, b, c with And give And(And(a, b), c).
    std::optional<Expression> result;
    for (ParseNode child : node.children()) {
        if (child.rule() != rule) continue;
        Expression operand = TRY(build_operand(child));
        if (!result) {
            result = std::move(operand);
        } else {
            // The old left side is moved out before the assignment. That is harmless because a
            // successful fold replaces it and a failed one leaves the function at once.
            result = TRY(fold(std::move(*result), op, std::move(operand)));
        }
    }
    if (!result) return parse_failure(std::string(empty_message));
    return std::move(*result);
}

// An additive or multiplicative node of the path-program ladder: operand, then pairs of an
// operator child and an operand child.
struct VmChainRules {
    // Message for a node without children.
    std::string_view empty;
    // Message for an operator with no operand after it.
    std::string_view missing_rhs;
    // Message for a child in operator position whose rule the level's operator function does not
    // accept.
    std::string_view bad_operator;
};

// Steps through the children by position and not by rule. `a + b - c` arrives as a, add_op, b,
// sub_op, c and becomes (a + b) - c. The function pointer `operator_of` is what tells the additive
// level from the multiplicative one.
BuildResult<Expression> build_vm_chain(const ParseNode& node, const VmChainRules& texts,
                                       std::optional<BinaryOperator> (*operator_of)(Rule)) {
    auto it = node.children().begin();
    const auto end = node.children().end();
    if (it == end) return parse_failure(std::string(texts.empty));
    Expression result = TRY(build_vm_expression(*it));
    ++it;
    while (it != end) {
        const ParseNode op_node = *it;
        ++it;
        // The operand's presence is checked before the operator is looked up, so a trailing child
        // is reported as a missing right-hand side even if it is not a valid operator.
        if (it == end) return parse_failure(std::string(texts.missing_rhs));
        const auto op = operator_of(op_node.rule());
        if (!op) return parse_failure(std::string(texts.bad_operator));
        Expression operand = TRY(build_vm_expression(*it));
        ++it;
        result = TRY(fold(std::move(result), *op, std::move(operand)));
    }
    return result;
}

// An empty result is not an error in itself; build_vm_chain turns it into the level's own message.
// The same holds for multiplicative_operator.
std::optional<BinaryOperator> additive_operator(Rule rule) {
    if (rule == Rule::add_op) return BinaryOperator::Add;
    if (rule == Rule::sub_op) return BinaryOperator::Sub;
    return std::nullopt;
}

std::optional<BinaryOperator> multiplicative_operator(Rule rule) {
    if (rule == Rule::mul_op) return BinaryOperator::Mul;
    if (rule == Rule::div_op) return BinaryOperator::Div;
    if (rule == Rule::mod_op) return BinaryOperator::Mod;
    return std::nullopt;
}

// An `expression` or `or_expression` node: its and_expression children joined by Or.
BuildResult<Expression> build_or_level(const ParseNode& node) {
    std::optional<Expression> result;
    for (ParseNode child : node.children()) {
        // Both rules are accepted because the function serves two kinds of node: an expression
        // holds an or_expression, and an or_expression holds and_expression children. Other
        // children are skipped.
        if (child.rule() != Rule::or_expression && child.rule() != Rule::and_expression) continue;
        if (!result) {
            result = TRY(build_from(child));
        } else {
            Expression operand = TRY(build_from(child));
            result = TRY(fold(std::move(*result), BinaryOperator::Or, std::move(operand)));
        }
    }
    if (!result) return parse_failure("Invalid expression");
    return std::move(*result);
}

// The first level at or below `node` that does more than pass its operand on: a level with
// one operand and no operator builds to that operand unchanged, so a bare `n.age` skips the
// seven levels above its primary_expression. `node` is a node of one of the ladder's rules.
ParseNode deciding_level(ParseNode node) {
    for (;;) {
        // A node with several children has an operator or prefix to apply, so the descent ends
        // there. `1 + 2` passes the expression, or, and and comparison levels and stops at
        // additive_expression, which has three children.
        const auto child = node.only_child();
        if (!child) return node;
        Rule next;
        switch (node.rule()) {
            case Rule::expression: next = Rule::or_expression; break;
            case Rule::or_expression: next = Rule::and_expression; break;
            case Rule::and_expression: next = Rule::comparison_expression; break;
            case Rule::comparison_expression: next = Rule::additive_expression; break;
            case Rule::additive_expression: next = Rule::multiplicative_expression; break;
            case Rule::multiplicative_expression: next = Rule::unary_expression; break;
            case Rule::unary_expression:
                // Without this test `!x` would look like a level with a single operand, and the
                // Not would be lost. A minus sign needs no such test, because its neg_op child
                // makes the node have more than one child.
                if (node.text().starts_with('!')) return node;  // a "!" leaves no node
                next = Rule::primary_expression;
                break;
            default: return node;
        }
        // Descends only to the exact next level. A single child of another rule leaves the
        // decision, and any error, to the builder of the current level.
        if (child->rule() != next) return node;
        node = *child;
    }
}

// A node of the query-expression ladder (expression down to primary_expression), built by its
// level's builder after passing over the levels that only hand their operand on.
BuildResult<Expression> build_from(ParseNode node) {
    node = deciding_level(node);
    switch (node.rule()) {
        case Rule::and_expression: return build_and_expression(node);
        case Rule::comparison_expression: return build_comparison(node);
        case Rule::additive_expression: return build_additive(node);
        case Rule::multiplicative_expression: return build_multiplicative(node);
        case Rule::unary_expression: return build_unary(node);
        case Rule::primary_expression: return build_primary(node);
        // Takes expression and or_expression nodes, and also any rule outside the ladder; the
        // latter fails with "Invalid expression" unless it has a child that build_or_level
        // accepts.
        default: return build_or_level(node);
    }
}

}  // namespace

// Entry to the query-expression ladder from its top two levels. A node of another rule goes
// straight to build_or_level without the descent, so an and_expression passed here fails, because
// its children are comparison levels. Use build_and_expression for such a node.
BuildResult<Expression> build_expression(const ParseNode& node) {
    if (node.rule() == Rule::expression || node.rule() == Rule::or_expression) return build_from(node);
    return build_or_level(node);
}

// Each operand is built through build_from, so an operand that is a plain value or property skips
// its empty levels here as well.
BuildResult<Expression> build_and_expression(const ParseNode& node) {
    return fold_children(node, Rule::comparison_expression, BinaryOperator::And,
                         [](const ParseNode& n) { return build_from(n); }, "Invalid expression");
}

// Handles one comparison at most; the operand may be a whole additive chain, so `a + 1 < b`
// becomes Lt(Add(a, 1), b).
BuildResult<Expression> build_comparison(const ParseNode& node) {
    return build_comparison_of(node, Rule::additive_expression,
                               [](const ParseNode& n) { return build_from(n); },
                               "Invalid comparison expression");
}

// Used by both ladders. The match is exact, so the text must arrive without surrounding
// whitespace.
BuildResult<BinaryOperator> parse_comparison_op(std::string_view text) {
    if (text == "=") return BinaryOperator::Eq;
    if (text == "!=") return BinaryOperator::NotEq;
    if (text == "<") return BinaryOperator::Lt;
    if (text == ">") return BinaryOperator::Gt;
    if (text == "<=") return BinaryOperator::LtEq;
    if (text == ">=") return BinaryOperator::GtEq;
    return parse_failure(fmt::format("Unknown operator: {}", text));
}

BuildResult<Expression> build_additive(const ParseNode& node) {
    // Children alternate: term, operator, term, ... (operators are add_op / sub_op nodes).
    std::optional<Expression> result;
    // True between an operator and the term that completes it. `pending` has meaning only while
    // this is set, so its initial Add is never applied by accident.
    bool operator_pending = false;
    BinaryOperator pending = BinaryOperator::Add;
    for (ParseNode child : node.children()) {
        if (child.rule() == Rule::add_op || child.rule() == Rule::sub_op) {
            // Rejects an operator before the first term and two operators in a row.
            if (!result || operator_pending) return parse_failure("Invalid expression");
            pending = child.rule() == Rule::add_op ? BinaryOperator::Add : BinaryOperator::Sub;
            operator_pending = true;
        } else if (child.rule() == Rule::multiplicative_expression) {
            Expression term = TRY(build_from(child));
            if (!result) {
                result = std::move(term);
            } else {
                // Rejects two terms with no operator between them.
                if (!operator_pending) return parse_failure("Invalid expression");
                // For `1 - 2 + 3` the first fold gives 1 - 2, and the second gives (1 - 2) + 3.
                result = TRY(fold(std::move(*result), pending, std::move(term)));
                operator_pending = false;
            }
        }
    }
    // Catches a node without terms as well as an operator left without its right-hand term.
    if (!result || operator_pending) return parse_failure("Invalid expression");
    return std::move(*result);
}

BuildResult<Expression> build_property_access(const ParseNode& node) {
    std::string_view names[2];
    std::size_t count = 0;
    for (ParseNode child : node.children()) {
        if (child.rule() != Rule::identifier) continue;
        // Only two names are stored, but counting goes on, so a third identifier ends in an error
        // and is not silently dropped.
        if (count < 2) names[count] = child.text();
        ++count;
    }
    // A lone name such as `n` uses the same node kind with an empty property part; `n.age` gives
    // "n" and "age".
    if (count == 1) return Expression::property(std::string(names[0]), std::string());
    if (count == 2) return Expression::property(std::string(names[0]), std::string(names[1]));
    return parse_failure("Invalid property access");
}

BuildResult<Expression> build_literal(const ParseNode& value) {
    return Expression::literal(TRY(convert_value(value, "Invalid value")));
}

// Same conversion as build_literal, for callers that need the bare value and not an expression
// node.
BuildResult<PropertyValue> build_property_value(const ParseNode& value) {
    return convert_value(value, "Invalid property value");
}

// Builds the path-program ladder by recursion, one switch case per level. It does not use
// deciding_level, so each level is entered in turn, and a level with a single operand returns it
// unchanged. Leaves and comparisons share their helpers with the query ladder, so both produce the
// same kinds of node.
BuildResult<Expression> build_vm_expression(const ParseNode& node) {
    switch (node.rule()) {
        case Rule::vm_expression: {
            const auto first = node.first_child();
            if (!first) return parse_failure("Invalid VM expression");
            return build_vm_expression(*first);
        }
        case Rule::vm_or_expression:
            return fold_children(node, Rule::vm_and_expression, BinaryOperator::Or,
                                 [](const ParseNode& n) { return build_vm_expression(n); },
                                 "Invalid VM OR expression");
        case Rule::vm_and_expression:
            return fold_children(node, Rule::vm_comparison_expression, BinaryOperator::And,
                                 [](const ParseNode& n) { return build_vm_expression(n); },
                                 "Invalid VM AND expression");
        case Rule::vm_comparison_expression:
            return build_comparison_of(node, Rule::vm_additive_expression,
                                       [](const ParseNode& n) { return build_vm_expression(n); },
                                       "Invalid VM comparison expression");
        case Rule::vm_additive_expression:
            return build_vm_chain(node,
                                  {"Invalid VM additive expression", "Missing RHS in VM additive expression",
                                   "Invalid additive operator in VM expression"},
                                  additive_operator);
        case Rule::vm_multiplicative_expression:
            return build_vm_chain(node,
                                  {"Invalid VM multiplicative expression",
                                   "Missing RHS in VM multiplicative expression",
                                   "Invalid multiplicative operator in VM expression"},
                                  multiplicative_operator);
        case Rule::vm_unary_expression: {
            // With a prefix, `first` is the operator node if it has one and `last` is the operand.
            // Without a prefix both are the same child.
            std::optional<ParseNode> first;
            std::optional<ParseNode> last;
            for (ParseNode child : node.children()) {
                if (!first) first = child;
                last = child;
            }
            if (!last) return parse_failure("Invalid VM unary expression");
            // Tried before the operand is built, for the same reason as in build_unary. Here the
            // operand is another unary level, so the primary is looked up one level further down.
            // With a double minus that lookup finds no primary at the outer level, and the inner
            // level handles the literal.
            if (first->rule() == Rule::neg_op && last->rule() == Rule::vm_unary_expression) {
                if (auto smallest = smallest_int_literal(last->first_child(Rule::vm_primary_expression)))
                    return std::move(*smallest);
            }
            Expression operand = TRY(build_vm_expression(*last));
            // The keyword form is known by its own child node, the "!" form by the node's text.
            // Both give the same Not.
            if (first->rule() == Rule::vm_not_kw || node.text().starts_with('!')) {
                return checked(Expression::unary(UnaryOperator::Not, std::move(operand)));
            }
            if (node.text().starts_with('-')) {
                return checked(Expression::unary(UnaryOperator::Neg, std::move(operand)));
            }
            return operand;
        }
        case Rule::vm_primary_expression: {
            const auto first = node.first_child();
            if (!first) return parse_failure("Invalid VM primary expression");
            switch (first->rule()) {
                case Rule::property_access: return build_property_access(*first);
                // A nested expression starts again at the top of this ladder, so any operator can
                // appear inside it.
                case Rule::vm_expression: return build_vm_expression(*first);
                case Rule::value: return build_literal(*first);
                default: return parse_failure("Invalid VM primary expression");
            }
        }
        default:
            return parse_failure("Invalid VM expression");
    }
}

// Parses a text of its own, separate from any statement's tree, and returns the target name with
// the built expression. The name is copied, so the result does not depend on `text` staying alive.
BuildResult<std::pair<std::string, Expression>> parse_vm_assignment(std::string_view text) {
    auto parsed = VtqlParser::parse_whole(Rule::vm_assignment, text);
    if (!parsed) return parse_failure(fmt::format("VM assignment parse error: {}", parsed.error().to_string()));
    // Must come before the next line, which dereferences the first root.
    if (parsed->roots().empty()) return parse_failure("Invalid VM assignment");
    const ParseNode root = *parsed->roots().begin();
    std::optional<std::string> target;
    std::optional<Expression> value;
    for (ParseNode child : root.children()) {
        // The first identifier directly under the root is the target. Names inside the expression
        // sit deeper in the tree and are not seen by this loop.
        if (child.rule() == Rule::identifier) {
            if (!target) target = std::string(child.text());
        } else if (child.rule() == Rule::vm_expression) {
            value = TRY(build_vm_expression(child));
        }
    }
    if (!target) return parse_failure("Missing target variable in VM assignment");
    if (!value) return parse_failure("Missing expression in VM assignment");
    return std::pair<std::string, Expression>(std::move(*target), std::move(*value));
}

// Counterpart of parse_vm_assignment for a text that is just an expression. A syntax error is
// wrapped with a prefix that tells it apart from the failures of build_vm_expression.
BuildResult<Expression> parse_vm_expression(std::string_view text) {
    auto parsed = VtqlParser::parse_whole(Rule::vm_expression, text);
    if (!parsed) return parse_failure(fmt::format("VM expression parse error: {}", parsed.error().to_string()));
    if (parsed->roots().empty()) return parse_failure("Invalid VM expression");
    return build_vm_expression(*parsed->roots().begin());
}

// `clause` must be the clause node itself, not its parent. The rule is checked first, and
// `clause_name` serves only the messages. The payload comes back as text and is not parsed here.
BuildResult<std::string> build_clause_payload(const ParseNode& clause, Rule rule, std::string_view clause_name) {
    if (clause.rule() != rule) return parse_failure(fmt::format("Invalid {} clause", clause_name));
    const auto string = clause.first_child(Rule::string);
    if (!string) return parse_failure(fmt::format("Missing string payload in {} clause", clause_name));
    return strip_quotes(string->text());
}

// Removes one matching pair of quotes and nothing more. `"abc"` gives abc and `""` gives an empty
// string, while `"abc'` comes back unchanged because its ends differ. Backslashes and quotes
// inside the text are kept as written; no escapes are resolved.
std::string strip_quotes(std::string_view text) {
    // Both delimiters are ASCII, so comparing bytes compares characters; a one-character text
    // such as «"» keeps its only character.
    if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') ||
                             (text.front() == '\'' && text.back() == '\''))) {
        return std::string(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

}  // namespace vetchdb::query::vtql::parser
