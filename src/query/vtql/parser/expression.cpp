// Expression construction, deep copy, structural equality, debugging text and the
// function-call test.
#include "query/vtql/parser/expression.hpp"

#include <algorithm>

#include "types/text_format.hpp"

namespace vetchdb::query::vtql::parser {

// Builds expression nodes bottom-up and supplies the tree-wide operations on them. Each factory
// takes its operands by value, moves them into heap nodes and derives the cached height and
// nesting from theirs, so operands must be complete before their parent is built. Copying,
// comparison, printing and searching then step from node to node through spine_child(), while
// teardown uses its moving twin detach_spine_child(). Right operands and call arguments are
// handled by calling the same operation again on them.
std::string_view binary_operator_name(BinaryOperator op) noexcept {
    switch (op) {
        case BinaryOperator::Eq: return "Eq";
        case BinaryOperator::NotEq: return "NotEq";
        case BinaryOperator::Lt: return "Lt";
        case BinaryOperator::Gt: return "Gt";
        case BinaryOperator::LtEq: return "LtEq";
        case BinaryOperator::GtEq: return "GtEq";
        case BinaryOperator::And: return "And";
        case BinaryOperator::Or: return "Or";
        case BinaryOperator::Add: return "Add";
        case BinaryOperator::Sub: return "Sub";
        case BinaryOperator::Mul: return "Mul";
        case BinaryOperator::Div: return "Div";
        case BinaryOperator::Mod: return "Mod";
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return "Eq";
}

std::string_view unary_operator_name(UnaryOperator op) noexcept {
    return op == UnaryOperator::Not ? "Not" : "Neg";
}

Expression Expression::literal(PropertyValue value) { return {Literal{std::move(value)}, 1, 1}; }

Expression Expression::property(std::string variable, std::string property) {
    return {Property{std::move(variable), std::move(property)}, 1, 1};
}

Expression Expression::binary(Expression left, BinaryOperator op, Expression right) {
    const std::uint32_t height = std::max(left.height_, right.height_) + 1;
    // The operator is read through a pointer into left, so this and the nesting below must be
    // worked out before left is moved into its node.
    const auto* left_bin = std::get_if<BinaryOp>(&left.node_);
    // Extending a left chain of the same operator adds no level, but the right operand still sits
    // one level down. With leaves, "a or b" has nesting 2; adding "or c" gives max(2, 1 + 1) = 2
    // although the height is 3. "a or (b or c)" has a leaf on the left, so it gets max(1, 2) + 1 =
    // 3.
    const std::uint32_t nesting = left_bin != nullptr && left_bin->op == op
                                      ? std::max(left.nesting_, right.nesting_ + 1)
                                      : std::max(left.nesting_, right.nesting_) + 1;
    return {BinaryOp{std::make_unique<Expression>(std::move(left)), op,
                     std::make_unique<Expression>(std::move(right))},
            height, nesting};
}

Expression Expression::unary(UnaryOperator op, Expression expr) {
    const std::uint32_t height = expr.height_ + 1;
    const std::uint32_t nesting = expr.nesting_ + 1;
    return {UnaryOp{op, std::make_unique<Expression>(std::move(expr))}, height, nesting};
}

Expression Expression::function_call(std::string name, std::vector<Expression> args) {
    // Starting from zero makes a call without arguments come out as 1 and 1, like a leaf; a call
    // takes the maximum over its arguments, not their sum.
    std::uint32_t height = 0;
    std::uint32_t nesting = 0;
    for (const Expression& arg : args) {
        height = std::max(height, arg.height_);
        nesting = std::max(nesting, arg.nesting_);
    }
    return {FunctionCall{std::move(name), std::move(args)}, height + 1, nesting + 1};
}

Expression Expression::wildcard() { return {Wildcard{}, 1, 1}; }

// Calls return null here although they have arguments, so a call ends the spine just as a leaf
// does. This choice of child must match detach_spine_child() and the linking step of the copy
// constructor.
const Expression* Expression::spine_child() const {
    if (const auto* bin = std::get_if<BinaryOp>(&node_)) return bin->left.get();
    if (const auto* un = std::get_if<UnaryOp>(&node_)) return un->expr.get();
    return nullptr;
}

// The node keeps its alternative but holds a null child afterwards, so a second detach yields null
// and the node's own destructor finds no spine left to walk.
std::unique_ptr<Expression> Expression::detach_spine_child() noexcept {
    if (auto* bin = std::get_if<BinaryOp>(&node_)) return std::move(bin->left);
    if (auto* un = std::get_if<UnaryOp>(&node_)) return std::move(un->expr);
    return nullptr;
}

void Expression::release_spine() noexcept {
    std::unique_ptr<Expression> next = detach_spine_child();
    while (next) {
        // The next link has to be taken out first, because resetting the node would otherwise
        // destroy everything below it recursively.
        std::unique_ptr<Expression> after = next->detach_spine_child();
        next.reset();  // its own spine is already detached: only its right side goes with it
        next = std::move(after);
    }
}

Expression& Expression::operator=(Expression&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this tree: take it out before tearing the tree down.
        Node incoming = std::move(other.node_);
        // These are copied out now because other may be destroyed along with the old tree, either
        // by release_spine() or when node_ is overwritten.
        const std::uint32_t height = other.height_;
        const std::uint32_t nesting = other.nesting_;
        release_spine();
        node_ = std::move(incoming);
        height_ = height;
        nesting_ = nesting;
    }
    return *this;
}

namespace {

// Copies one node without its spine child (which the caller links in).
Expression::Node copy_node_shallow(const Expression::Node& node) {
    return std::visit(
        [](const auto& n) -> Expression::Node {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Expression::BinaryOp>) {
                // The null left operand is a placeholder until the copy constructor links the real
                // one. The right operand goes through the full copy constructor, so stack depth
                // grows with right-nesting.
                return Expression::BinaryOp{nullptr, n.op, std::make_unique<Expression>(*n.right)};
            } else if constexpr (std::is_same_v<T, Expression::UnaryOp>) {
                return Expression::UnaryOp{n.op, nullptr};
            } else {
                return n;  // leaves and calls (arguments copy recursively)
            }
        },
        node);
}

}  // namespace

Expression::Expression(const Expression& other)
    : node_(copy_node_shallow(other.node_)), height_(other.height_), nesting_(other.nesting_) {
    // Copy the spine top-down, linking each copied node under the previous one.
    Expression* copy = this;
    for (const Expression* source = other.spine_child(); source != nullptr; source = source->spine_child()) {
        // Plain new is used because the constructor taking height and nesting is private, out of
        // reach of std::make_unique.
        auto child = std::unique_ptr<Expression>(
            new Expression(copy_node_shallow(source->node_), source->height_, source->nesting_));
        // The raw pointer stays valid after child is moved into its parent, since only ownership
        // changes hands and not the node's address.
        Expression* next = child.get();
        if (auto* bin = std::get_if<BinaryOp>(&copy->node_)) {
            bin->left = std::move(child);
        } else {
            // The source node had a spine child, so its copy is one of the two operator kinds; not
            // being binary, it must be unary.
            std::get<UnaryOp>(copy->node_).expr = std::move(child);
        }
        copy = next;
    }
}

Expression& Expression::operator=(const Expression& other) {
    // The copy is finished before this tree is touched, so an exception while copying leaves the
    // target unchanged, and other may be a subtree of the target.
    if (this != &other) *this = Expression(other);
    return *this;
}

// Height and nesting are not compared. Operator nodes check their own fields and continue down the
// spine, while a leaf or call decides the result on the spot.
bool operator==(const Expression& a, const Expression& b) {
    const Expression* x = &a;
    const Expression* y = &b;
    // Walk both spines together; right operands and calls compare recursively.
    while (x != nullptr && y != nullptr) {
        // Equal indexes guarantee that each std::get on y below names the alternative it holds and
        // cannot throw.
        if (x->node_.index() != y->node_.index()) return false;
        if (const auto* bx = std::get_if<Expression::BinaryOp>(&x->node_)) {
            const auto& by = std::get<Expression::BinaryOp>(y->node_);
            if (bx->op != by.op || !(*bx->right == *by.right)) return false;
        } else if (const auto* ux = std::get_if<Expression::UnaryOp>(&x->node_)) {
            if (ux->op != std::get<Expression::UnaryOp>(y->node_).op) return false;
        } else if (const auto* lx = std::get_if<Expression::Literal>(&x->node_)) {
            return lx->value == std::get<Expression::Literal>(y->node_).value;
        } else if (const auto* px = std::get_if<Expression::Property>(&x->node_)) {
            const auto& py = std::get<Expression::Property>(y->node_);
            return px->variable == py.variable && px->property == py.property;
        } else if (const auto* fx = std::get_if<Expression::FunctionCall>(&x->node_)) {
            const auto& fy = std::get<Expression::FunctionCall>(y->node_);
            return fx->name == fy.name && fx->args == fy.args;
        } else {
            return true;  // Wildcard
        }
        x = x->spine_child();
        y = y->spine_child();
    }
    // Reached only when an operator node has no spine child left, as leaves and calls return
    // inside the loop.
    return x == nullptr && y == nullptr;
}

// For "a or b or c" this writes the opening "BinaryOp { left: " twice, then a, then the operator
// and right operand b, then those for c. The pending nodes wait in a vector instead of on the call
// stack.
void Expression::append_debug_text(std::string& out) const {
    // Prefixes down the spine, the bottom node, then the suffixes back up.
    std::vector<const Expression*> spine;
    for (const Expression* e = this; e->spine_child() != nullptr; e = e->spine_child()) {
        spine.push_back(e);
        if (const auto* bin = std::get_if<BinaryOp>(&e->node_)) {
            (void)bin;
            out += "BinaryOp { left: ";
        } else {
            out += "UnaryOp { op: ";
            out += unary_operator_name(std::get<UnaryOp>(e->node_).op);
            out += ", expr: ";
        }
    }
    // The loop stores only nodes that have a spine child, so an empty vector means this node is
    // itself a leaf or a call.
    const Expression* bottom = spine.empty() ? this : spine.back()->spine_child();
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Literal>) {
                out += "Literal(";
                n.value.append_debug_text(out);
                out += ')';
            } else if constexpr (std::is_same_v<T, Property>) {
                out += "Property { variable: ";
                text::append_debug_quoted(out, n.variable);
                out += ", property: ";
                text::append_debug_quoted(out, n.property);
                out += " }";
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                out += "FunctionCall { name: ";
                text::append_debug_quoted(out, n.name);
                out += ", args: [";
                for (std::size_t i = 0; i < n.args.size(); ++i) {
                    if (i > 0) out += ", ";
                    n.args[i].append_debug_text(out);
                }
                out += "] }";
            } else if constexpr (std::is_same_v<T, Wildcard>) {
                out += "Wildcard";
            }
            // BinaryOp and UnaryOp always have a spine child, so they never end the spine.
        },
        bottom->node_);
    // Innermost first, because the last prefix opened is the first to be closed. Unary nodes wrote
    // their operator in the prefix and need only the closing brace.
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        if (const auto* bin = std::get_if<BinaryOp>(&(*it)->node_)) {
            out += ", op: ";
            out += binary_operator_name(bin->op);
            out += ", right: ";
            bin->right->append_debug_text(out);
        }
        out += " }";
    }
}

std::string Expression::debug_text() const {
    std::string out;
    append_debug_text(out);
    return out;
}

namespace {

// Folds only A to Z, on both sides, so the result does not depend on the locale and bytes outside
// ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Only call names are tested, so a property spelled like one of the names does not count, and an
// empty list gives false. For "a + COUNT(b)" and the name "count", the top node's right operand is
// searched first and matches, so a is not visited.
bool expression_calls_any(const Expression& expr, std::span<const std::string_view> names) {
    for (const Expression* e = &expr; e != nullptr; e = e->spine_child()) {
        if (const auto* call = e->as<Expression::FunctionCall>()) {
            for (std::string_view name : names) {
                if (ascii_iequals(call->name, name)) return true;
            }
            for (const Expression& arg : call->args) {
                if (expression_calls_any(arg, names)) return true;
            }
            // A call has no spine child, so once its name and arguments have failed to match there
            // is nothing further down to search.
            return false;
        }
        if (const auto* bin = e->as<Expression::BinaryOp>()) {
            if (expression_calls_any(*bin->right, names)) return true;
        }
    }
    return false;
}

}  // namespace vetchdb::query::vtql::parser
