// Expression values: structural equality (the table of literal kinds, case, order and
// arity), deep copy, the function-call test, and long chains: capped by the builder, and safe
// to copy, compare, print and destroy on a small thread stack at any length.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>

#include "query/vtql/parser/builder.hpp"

namespace {

// A worker thread's stack: 1 MiB, or 4 MiB under AddressSanitizer, whose redzones make every
// frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStackBytes = std::size_t{4} << 20;
#else
constexpr std::size_t kSmallStackBytes = std::size_t{1} << 20;
#endif

namespace parser = vetchdb::query::vtql::parser;
using parser::Expression;
using vetchdb::PropertyValue;

// Parses with the standalone expression entry point. A parse failure is recorded without stopping
// the test, and the wildcard stands in so that the caller's table can still be built.
Expression vm(std::string_view text) {
    auto built = parser::parse_vm_expression(text);
    EXPECT_TRUE(built) << text;
    return built ? std::move(*built) : Expression::wildcard();
}

// Reaches the statement parser's own expression ladder by wrapping the text as a projection:
// "n.age" becomes "find n.age from (n)". Only the first projection is taken, so a text with a
// top-level comma would lose its tail.
Expression query_expr(std::string_view text) {
    auto built = parser::parse_statement("find " + std::string(text) + " from (n)");
    EXPECT_TRUE(built) << text;
    // This has to come before the dereference below, because a failed parse holds no statement to
    // read.
    if (!built) return Expression::wildcard();
    // The expression is returned as a copy, since the statement that owns it dies with this
    // function.
    return std::get<parser::ProjectionExpression>(built->as<parser::Query>()->find.projections.at(0)).expr;
}

TEST(ExpressionEquality, Table) {
    // NaN differs from itself under IEEE comparison, so equality is not reflexive for an
    // expression that holds one.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Expression a;
        Expression b;
        bool equal;
        const char* what;
    };
    std::vector<Case> cases;
    // The literal's kind counts as well as its value. Comparing the bare numbers would call 2 and
    // 2.0 equal.
    cases.push_back({Expression::literal(PropertyValue::integer(2)), Expression::literal(PropertyValue::floating(2.0)),
                     false, "Int 2 vs Float 2.0"});
    cases.push_back({Expression::literal(PropertyValue::floating(nan)),
                     Expression::literal(PropertyValue::floating(nan)), false, "NaN vs NaN"});
    // Together with the NaN row this pins floating literals to numeric comparison; comparing bits
    // would reverse both results.
    cases.push_back({Expression::literal(PropertyValue::floating(0.0)),
                     Expression::literal(PropertyValue::floating(-0.0)), true, "0.0 vs -0.0"});
    cases.push_back({query_expr("n.age"), query_expr("N.age"), false, "n.age vs N.age"});
    // Equality keeps the case of function names, although expression_calls_any ignores it.
    cases.push_back({query_expr("count(*)"), query_expr("COUNT(*)"), false, "count vs COUNT"});
    cases.push_back({query_expr("count(*)"), query_expr("count(n)"), false, "count(*) vs count(n)"});
    cases.push_back({query_expr("count(*)"), query_expr("count( * )"), true, "count(*) twice"});
    cases.push_back({query_expr("a and b"), query_expr("b and a"), false, "no commutativity"});
    cases.push_back({query_expr("(a and b) and c"), query_expr("a and (b and c)"), false, "no associativity"});
    // Parentheses leave no trace in the tree, and an unbracketed chain groups from the left, so
    // both texts give the same shape.
    cases.push_back({query_expr("(a and b) and c"), query_expr("a and b and c"), true, "left fold"});
    cases.push_back({query_expr("n"), query_expr("n"), true, "bare names"});
    cases.push_back({query_expr("n"), query_expr("n.id"), false, "bare name vs property"});
    cases.push_back({Expression::wildcard(), Expression::wildcard(), true, "wildcards"});
    cases.push_back({Expression::wildcard(), Expression::literal(PropertyValue::null()), false, "wildcard vs literal"});
    // The shared argument matches, so only the argument count tells these calls apart.
    cases.push_back({query_expr("f(a)"), query_expr("f(a, b)"), false, "argument prefix"});
    cases.push_back({query_expr("-x"), vm("-x"), true, "Neg in both ladders"});
    cases.push_back({query_expr("!x"), vm("not x"), true, "Not in both ladders"});
    cases.push_back({query_expr("a * b % c"), vm("a * b % c"), true, "folds agree between ladders"});
    cases.push_back({query_expr("a - b"), query_expr("a + b"), false, "operator differs"});
    cases.push_back({query_expr("'a'"), query_expr("\"a\""), true, "quote styles"});
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        // The swapped comparison catches an equality that walks just one side's children: f(a)
        // against f(a, b) could pass in one direction and fail in the other.
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
}

TEST(ExpressionCopy, DeepAndIndependent) {
    // The sample mixes binary operators, nested calls, a wildcard, properties and literals, so the
    // copy has to handle each of them.
    Expression original = query_expr("f(n.a + 1, *, g(x)) and n.b = 'x'");
    Expression copy = original.clone();
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.debug_text(), original.debug_text());
    copy = Expression::wildcard();  // the copy owns its tree: replacing it leaves the original
    EXPECT_NE(copy, original);
    // The first 23 characters end inside the left child's type name, enough to show that "and" is
    // still the root with the call on its left.
    EXPECT_EQ(original.debug_text().substr(0, 23), "BinaryOp { left: Functi");
}

TEST(ExpressionCalls, AnyDepthAnyCase) {
    const std::vector<std::string_view> community = {"community", "community_fast"};
    EXPECT_TRUE(parser::expression_calls_any(query_expr("Community(n)"), community));
    // The call sits below a binary operator, a unary minus and another call's argument, so the
    // search must descend through all three.
    EXPECT_TRUE(parser::expression_calls_any(query_expr("1 + -f(COMMUNITY_FAST(n))"), community));
    // Names must match whole; sharing the prefix "community" is not enough. The next row shows
    // that a property of that name is no call either.
    EXPECT_FALSE(parser::expression_calls_any(query_expr("communityx(n)"), community));
    EXPECT_FALSE(parser::expression_calls_any(query_expr("n.community"), community));
}

// A chain "a op a op ... a" of `operands` operands.
std::string chain(std::size_t operands, std::string_view op) {
    // The first operand is already in place, so the loop adds operands - 1 more: chain(3, " + ")
    // gives "a + a + a". The operator must bring its own spaces, or " or " would melt into the
    // names.
    std::string text = "a";
    for (std::size_t i = 1; i < operands; ++i) {
        text += op;
        text += "a";
    }
    return text;
}

TEST(ExpressionChains, FlatChainsPassAndNestingIsCapped) {
    // A flat chain of one operator is one level however long it is.
    for (std::string_view op : {" or ", " and ", " + ", " * "}) {
        auto long_chain = parser::parse_statement("find * from (n) where " + chain(100000, op));
        ASSERT_TRUE(long_chain) << op << long_chain.error().to_string();
        // Height counts each node on the longest path: 99999 operators plus one leaf. Nesting
        // counts the whole run of one operator as a single level, plus the leaf, which gives 2.
        EXPECT_EQ(long_chain->as<parser::Query>()->filter->condition.height(), 100000u);
        EXPECT_EQ(long_chain->as<parser::Query>()->filter->condition.nesting(), 2u);
    }
    auto program = parser::parse_vm_expression(chain(100000, " - "));
    ASSERT_TRUE(program) << program.error().to_string();
    // A left chain that changes operator at every step nests one level per operand.
    const std::size_t most = parser::kMaxExpressionHeight;
    // Odd steps add "+" and even steps "-", so mixed(4) is "a + a - a + a". The two operators
    // share a precedence, which keeps this one left chain whose neighbouring operators always
    // differ.
    auto mixed = [](std::size_t operands) {
        std::string text = "a";
        for (std::size_t i = 1; i < operands; ++i) text += i % 2 ? " + a" : " - a";
        return text;
    };
    auto fits = parser::parse_statement("find * from (n) where " + mixed(most));
    ASSERT_TRUE(fits) << fits.error().to_string();
    // The chain has most - 1 operators, each its own level, plus the leaf. The cap is therefore
    // inclusive, and the single extra operand below crosses it.
    EXPECT_EQ(fits->as<parser::Query>()->filter->condition.nesting(), most);
    auto too_deep = parser::parse_statement("find * from (n) where " + mixed(most + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().to_string(), "Query parse error: Expression nested too deeply");
    auto vm_too_deep = parser::parse_vm_expression(mixed(most + 1));
    ASSERT_FALSE(vm_too_deep);
    // message() is the bare text, while to_string() above also carries the "Query parse error: "
    // prefix.
    EXPECT_EQ(vm_too_deep.error().message(), "Expression nested too deeply");
}

TEST(ExpressionCalls, OneArgumentNotIsUnaryNot) {
    // These spellings look like calls with one argument. They must still become the unary operator
    // in any case, with or without a space before the parenthesis.
    for (std::string_view text : {"NOT (n.a = 1)", "not(n.a = 1)", "Not (n.a = 1)"}) {
        auto built = parser::parse_statement("find * from (n) where " + std::string(text));
        ASSERT_TRUE(built) << text;
        const Expression& cond = built->as<parser::Query>()->filter->condition;
        const auto* un = cond.as<Expression::UnaryOp>();
        ASSERT_NE(un, nullptr) << text;
        EXPECT_EQ(un->op, parser::UnaryOperator::Not);
        // The operand is the comparison itself, with no node for the parentheses.
        EXPECT_NE(un->expr->as<Expression::BinaryOp>(), nullptr);
    }
    // With two arguments the same word stays an ordinary function call.
    auto two = parser::parse_statement("find * from (n) where not(n.a, n.b)");
    ASSERT_TRUE(two);
    EXPECT_NE(two->as<parser::Query>()->filter->condition.as<Expression::FunctionCall>(), nullptr);
}

// Chains far beyond the builder's cap, made directly: the expression's own operations walk them
// without recursion.
bool long_chains_are_safe() {
    // At 200000 levels a 1 MiB stack leaves about 5 bytes per level, and 4 MiB about 21, so an
    // operation that used one stack frame per level would overflow.
    constexpr int kLength = 200000;
    Expression sum = Expression::property("a", "");
    Expression negations = Expression::property("x", "");
    for (int i = 0; i < kLength; ++i) {
        // Even steps use Or and odd ones Add, so neighbouring operators differ throughout. Moving
        // the old tree into the new root avoids copying the growing chain at each step.
        sum = Expression::binary(std::move(sum), i % 2 ? parser::BinaryOperator::Add : parser::BinaryOperator::Or,
                                 Expression::literal(PropertyValue::integer(i)));
        negations = Expression::unary(parser::UnaryOperator::Not, std::move(negations));
    }
    // The copy constructor is exercised here and clone() on the next line, so both ways of copying
    // meet a long chain.
    Expression sum_copy = sum;
    Expression negations_copy = negations.clone();
    bool fine = sum_copy == sum && negations_copy == negations && !(sum == negations);
    fine = fine && sum.height() == kLength + 1 && sum_copy.height() == kLength + 1;
    const std::string text = negations.debug_text();
    std::string closing;
    // Each UnaryOp closes its brace after its operand, so the text ends in one " }" per negation,
    // following the leaf's own brace.
    for (int i = 0; i < kLength; ++i) closing += " }";
    fine = fine && text.starts_with("UnaryOp { op: Not, expr: UnaryOp { op: Not, expr: ") &&
           text.ends_with("expr: Property { variable: \"x\", property: \"\" }" + closing);
    const std::string sum_text = sum.debug_text();
    // This fragment covers the two innermost steps: i = 0 gives Or with 0, and i = 1 wraps it in
    // Add with 1.
    fine = fine && sum_text.find("op: Or, right: Literal(Int(0)) }, op: Add, right: Literal(Int(1)) }") != std::string::npos;
    const std::vector<std::string_view> names = {"f"};
    fine = fine && !parser::expression_calls_any(sum, names);
    // Replace the deepest operand of the copy by a call and find it.
    Expression with_call = Expression::binary(std::move(sum_copy), parser::BinaryOperator::Add,
                                              Expression::function_call("F", {}));
    fine = fine && parser::expression_calls_any(with_call, names);
    return fine;  // all chains are destroyed here, on this thread's stack
}

// The highest chain the builder makes, and the deepest nesting the parser follows, built and
// copied on the same small stack.
bool deepest_built_trees_are_safe() {
    auto chain_statement = parser::parse_statement("find * from (n) where " + chain(parser::kMaxExpressionHeight, " + "));
    bool fine = chain_statement.has_value();
    if (fine) {
        const parser::Statement copy = *chain_statement;
        fine = copy.debug_text() == chain_statement->debug_text();
    }
    std::string nested;
    int depth = 0;
    // Finds the parser's limit by adding one pair of parentheses per round. It ends only when a
    // text is refused; nested then holds the last accepted text, and depth is its number of pairs.
    for (;; ++depth) {
        std::string candidate = std::string(depth + 1, '(') + "f(a, -b)" + std::string(depth + 1, ')');
        if (!parser::parse_statement("find * from (n) where " + candidate)) break;
        nested = std::move(candidate);
    }
    auto nested_statement = parser::parse_statement("find * from (n) where " + nested);
    // The lower bound on depth keeps the check from passing on a trivially shallow tree if the
    // parser refuses early.
    fine = fine && depth > 100 && nested_statement.has_value();
    if (fine) {
        const parser::Statement copy = *nested_statement;
        fine = copy.debug_text() == nested_statement->debug_text();
    }
    return fine;
}

// The argument points to a bool in the test's frame, which stays valid because the test joins the
// thread before returning.
void* exercise_on_small_stack(void* ok) {
    *static_cast<bool*>(ok) = long_chains_are_safe() && deepest_built_trees_are_safe();
    return nullptr;
}

TEST(ExpressionChains, LongChainsAndDeepestTreesFitInASmallThreadStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The size must be set before pthread_create, which reads the attributes when it makes the
    // thread.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStackBytes), 0);
    // Starts false, so a result that was never written counts as a failure. A stack overflow would
    // end the whole process instead of reaching the check.
    bool ok = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, exercise_on_small_stack, &ok), 0);
    // The join also orders the thread's write to ok before the read below.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok);
}

}  // namespace
