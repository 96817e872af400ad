// WHERE evaluation: the comparison and arithmetic tables, conditions on one node (the edge
// cases, the mended Not / literal / bare property / arithmetic forms, class and embedding
// tests), conditions on a one-hop match, and a generated chain of 100,000 alternatives.
#include <gtest/gtest.h>

#include "query/vtql/executor/tests/fixtures.hpp"
#include "query/vtql/executor/value_ops.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::agent_taxonomy;
using testing::memory_graph;

// Parses a bare condition by placing it behind a fixed FIND. It throws on a parse error because it
// has no condition to return; gtest reports the exception as a failure of the running test, with
// the text and the parser's message.
Expression condition(const std::string& text) {
    auto statement = parser::parse_statement("find * from (n) where " + text);
    if (!statement) throw std::runtime_error(text + ": " + statement.error().to_string());
    return statement->as<parser::Query>()->filter->condition;
}

// Short makers that keep the variant visible in the tables, where Int 2 and Float 2.0 give
// different results.
PropertyValue I(std::int64_t v) { return PropertyValue::integer(v); }
PropertyValue F(double v) { return PropertyValue::floating(v); }
PropertyValue S(std::string v) { return PropertyValue::string(std::move(v)); }

// Equality compares the variant as well as the number, while ordering compares across variants. So
// Int 2 and Float 2.0 are both <= and >= each other and still not equal. Strings order above
// numbers and null below booleans. Operators that are no comparison, such as And and Add, give
// false instead of an error.
TEST(CompareWithOp, EqualityNeedsTheVariantOrderDoesNot) {
    struct Case {
        PropertyValue left;
        BinaryOperator op;
        PropertyValue right;
        bool expected;
    };
    const Case cases[] = {
        {I(2), BinaryOperator::Eq, F(2.0), false},   {I(2), BinaryOperator::NotEq, F(2.0), true},
        {I(2), BinaryOperator::LtEq, F(2.0), true},  {I(2), BinaryOperator::GtEq, F(2.0), true},
        {S("abc"), BinaryOperator::Gt, I(5), true},  {S("abc"), BinaryOperator::Lt, I(5), false},
        {PropertyValue::null(), BinaryOperator::Lt, PropertyValue::boolean(false), true},
        {PropertyValue::null(), BinaryOperator::Eq, PropertyValue::null(), true},
        {I(1), BinaryOperator::And, I(1), false},    {I(1), BinaryOperator::Add, I(1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_with_op(c.left, c.op, c.right), c.expected)
            << c.left.to_debug_text() << " " << parser::binary_operator_name(c.op) << " " << c.right.to_debug_text();
    }
}

TEST(ValueArithmetic, TypingWrappingAndErrors) {
    struct Case {
        BinaryOperator op;
        PropertyValue left;
        PropertyValue right;
        std::string expected;  // the debug text, or the error's message
    };
    // The limits drive the wrapping rows: max + 1 becomes min, and max * 2 is 2^64 - 2, which
    // wraps to -2.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Division gives a Float even for two Ints, so 7 / 2 is 3.5, while Mod stays Int and takes the
    // sign of the left operand, so -7 % 2 is -1. min % -1 must give 0 without running the plain
    // C++ operator, which is undefined for that pair. Float -0.0 equals zero and is refused as a
    // divisor too.
    const Case cases[] = {
        {BinaryOperator::Div, I(7), I(2), "Float(3.5)"},
        {BinaryOperator::Mod, I(7), I(2), "Int(1)"},
        {BinaryOperator::Mod, I(-7), I(2), "Int(-1)"},
        {BinaryOperator::Mod, F(7.5), I(2), "Float(1.5)"},
        {BinaryOperator::Add, I(max), I(1), "Int(" + std::to_string(min) + ")"},
        {BinaryOperator::Mul, I(max), I(2), "Int(-2)"},
        {BinaryOperator::Mod, I(min), I(-1), "Int(0)"},
        {BinaryOperator::Add, I(1), F(0.5), "Float(1.5)"},
        {BinaryOperator::Div, I(1), I(0), "VM division by zero"},
        {BinaryOperator::Mod, I(1), I(0), "VM modulo by zero"},
        {BinaryOperator::Div, F(1.0), F(-0.0), "VM division by zero"},
        {BinaryOperator::Add, S("a"), S("b"),
         "VM arithmetic operator 'Add' requires numeric operands, got String(\"a\") and String(\"b\")"},
    };
    for (const Case& c : cases) {
        auto result = arithmetic(c.op, c.left, c.right);
        // Result and error share one column, since an error message cannot be mistaken for a debug
        // text such as Int(1).
        EXPECT_EQ(result ? result->to_debug_text() : result.error().message(), c.expected);
    }
    // The positive counterpart of min does not fit in 64 bits, so negation wraps back to min.
    EXPECT_EQ(unary(UnaryOperator::Neg, I(min))->to_debug_text(), "Int(" + std::to_string(min) + ")");
    EXPECT_EQ(unary(UnaryOperator::Neg, F(1.5))->to_debug_text(), "Float(-1.5)");
    EXPECT_EQ(unary(UnaryOperator::Neg, S("x")).error().message(), "VM unary '-' requires numeric operand, got String(\"x\")");
    EXPECT_EQ(unary(UnaryOperator::Not, I(1)).error().message(), "VM operator 'not' requires Bool, got Int(1)");
}

// Builds a node that differs between tests in its age and kind. Each call makes a new id, so two
// calls never give the same node; tests that compare ids must keep the one they built.
Node person(PropertyValue age, NodeKind kind = NodeKind::Individual) {
    Node node;
    node.id = Uuid::new_v4();
    node.label = "Person";
    node.kind = kind;
    node.properties = {{"age", std::move(age)}, {"name", S("Ann")}, {"active", PropertyValue::boolean(true)},
                       {"count", I(1)}};
    return node;
}

TEST(NodeCondition, EdgeCasesAndMendedForms) {
    const Graph graph = memory_graph();
    ExecutorContext context(graph);
    context.taxonomy_source = agent_taxonomy;
    // The same person with age 30 as Int and as Float. Each condition runs on both, and the rows
    // where the results differ are those that depend on the variant.
    const Node int_node = person(I(30));
    const Node float_node = person(F(30.0));
    const Node class_node = person(I(30), NodeKind::Class);
    struct Case {
        const char* condition;
        bool on_int;
        bool on_float;
    };
    // A missing property makes a comparison false whatever the operator, so both = null and !=
    // null fail. A bare n reads as the node's id. A value that is not a Bool, such as 1 or n.name,
    // counts as false. For n.age % 7 = 2, Int 30 gives Int 2 and matches, while Float 30.0 gives
    // Float 2.0 and does not. Division by zero is an error in arithmetic(), but here it makes the
    // condition false.
    const Case cases[] = {
        {"n.age = 30", true, false},
        {"n.age >= 30 and n.age <= 30", true, true},
        {"n.name > 5", true, true},
        {"n.name < 5", false, false},
        {"n.missing = null", false, false},
        {"n.missing != null", false, false},
        {"m.age = 30", false, false},
        {"n.label = 'Person'", true, true},
        {"n = n.id", true, true},
        // mended: Not negates; a literal or property alone is its Bool value; arithmetic computes
        {"!(n.age > 26)", false, false},
        {"!(n.age > 40)", true, true},
        {"NOT (n.age > 40)", true, true},
        {"true", true, true},
        {"false", false, false},
        {"1", false, false},
        {"n.active", true, true},
        {"n.name", false, false},
        {"n.age + 1 > 30", true, true},
        {"n.age + 1 = 31", true, false},
        {"n.age + 1", false, false},
        {"-n.age < 0", true, true},
        {"n.age % 7 = 2", true, false},
        {"n.age / 0 > 1", false, false},
        {"n.missing + 1 < 100", false, false},
        {"n.age * 2 - 60 = 0 or false", true, false},
        // class and embedding tests read the node their first argument names
        {"instanceof(n, 'Agent')", true, true},
        {"instanceof(n, 'Robot')", false, false},
        {"instanceof(n, 'Nothing')", false, false},
        {"instanceof(m, 'Agent')", false, false},
        {"subclassof(n, 'Agent')", false, false},
        {"has_embedding(n, 'm1')", false, false},
        {"has_embedding(n)", false, false},
    };
    for (const Case& c : cases) {
        const Expression cond = condition(c.condition);
        auto on_int = eval_node_condition(context, int_node, cond, "n");
        auto on_float = eval_node_condition(context, float_node, cond, "n");
        // Stops before the dereferences below: an evaluation that fails is a different outcome
        // from one that yields false.
        ASSERT_TRUE(on_int && on_float) << c.condition;
        EXPECT_EQ(*on_int, c.on_int) << c.condition;
        EXPECT_EQ(*on_float, c.on_float) << c.condition;
    }
    // A class node: subclassof holds, instanceof does not.
    EXPECT_TRUE(*eval_node_condition(context, class_node, condition("subclassof(n, 'Agent')"), "n"));
    EXPECT_FALSE(*eval_node_condition(context, class_node, condition("instanceof(n, 'Agent')"), "n"));
    // The label of this node is Person, and a class does not count as a subclass of itself.
    EXPECT_FALSE(*eval_node_condition(context, class_node, condition("subclassof(n, 'Person')"), "n"));
}

TEST(NodeCondition, WithoutTaxonomyClassTestsAreFalse) {
    const Graph graph = memory_graph();
    // No taxonomy_source is set, and the class test then answers false without an error.
    ExecutorContext context(graph);
    EXPECT_FALSE(*eval_node_condition(context, person(I(1)), condition("instanceof(n, 'Agent')"), "n"));
}

TEST(NodeCondition, OneTaxonomySnapshotPerStatement) {
    const Graph graph = memory_graph();
    ExecutorContext context(graph);
    int snapshots = 0;
    // Counts how often the context asks for a taxonomy. Five nodes are tested on one context and
    // the count must stay at 1, so the first class test fetches the snapshot and later ones reuse
    // it.
    context.taxonomy_source = [&snapshots](const Graph& g) {
        ++snapshots;
        return agent_taxonomy(g);
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(*eval_node_condition(context, person(I(i)), condition("instanceof(n, 'Agent')"), "n"));
    }
    EXPECT_EQ(snapshots, 1);
}

TEST(NodeCondition, EmbeddingTestReadsStorage) {
    const Graph graph = memory_graph();
    const Node node = person(I(3));
    // The node is stored before its embedding is added under the same id. The test is per model
    // name: m1 is found, m2 is not.
    ASSERT_TRUE(graph.batch_insert_nodes(std::vector<Node>{node}));
    ASSERT_TRUE(graph.add_node_embedding(node.id, {1.0f, 2.0f}, "m1"));
    ExecutorContext context(graph);
    EXPECT_TRUE(*eval_node_condition(context, node, condition("has_embedding(n, 'm1')"), "n"));
    EXPECT_FALSE(*eval_node_condition(context, node, condition("has_embedding(n, 'm2')"), "n"));
}

TEST(NodeCondition, UnknownCallsFailAndReferenceCallsFollowTheRoad) {
    const Graph graph = memory_graph();
    ExecutorContext context(graph);
    const Node node = person(I(3));
    // Age 3 makes the left side true, so the result depends on the call. An unknown function fails
    // the whole evaluation instead of counting as false.
    auto unknown = eval_node_condition(context, node, condition("n.age > 1 and frobnicate(n)"), "n");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "Query execution error: Function 'frobnicate' is not supported in WHERE");
    // similar_to is not computed here; the caller's choice decides its value. Pass makes it true
    // and Reject makes it false.
    EXPECT_TRUE(*eval_node_condition(context, node, condition("similar_to(n, 'x')"), "n", ReferenceCalls::Pass));
    EXPECT_FALSE(*eval_node_condition(context, node, condition("similar_to(n, 'x')"), "n", ReferenceCalls::Reject));
    testing::run(graph, testing::kF2);
    EXPECT_EQ(testing::error_of(graph, "find n from (n:Person) where frobnicate(n)"),
              "Query execution error: Function 'frobnicate' is not supported in WHERE");
}

TEST(NodeCondition, GeneratedChainOfAHundredThousandAlternatives) {
    // None of the 100,000 alternatives (-1, then 100000 to 199998) equals 30, so the false result
    // needs every one of them tested. In the second text the match comes last.
    std::string text = "n.age = -1";
    for (int i = 0; i < 99999; ++i) text += " or n.age = " + std::to_string(100000 + i);
    const Expression misses = condition(text);
    const Expression hits = condition(text + " or n.age = 30");
    const Graph graph = memory_graph();
    ExecutorContext context(graph);
    EXPECT_FALSE(*eval_node_condition(context, person(I(30)), misses, "n"));
    EXPECT_TRUE(*eval_node_condition(context, person(I(30)), hits, "n"));
    // The same depth for arithmetic: 30 plus 99,999 ones is 100029, and it stays Int, so it equals
    // the literal.
    std::string sum = "n.age";
    for (int i = 0; i < 99999; ++i) sum += " + 1";
    EXPECT_TRUE(*eval_node_condition(context, person(I(30)), condition(sum + " = 100029"), "n"));
}

TEST(RowCondition, OperandsOfAMatch) {
    const Graph graph = memory_graph();
    ExecutorContext context(graph);
    context.taxonomy_source = agent_taxonomy;
    Node robot = person(I(25));
    robot.label = "Robot";
    // The nodes are copied into shared const pointers, so the label has to be set on robot before
    // this line.
    PatternMatch match{std::make_shared<const Node>(person(I(30))), std::make_shared<const Node>(robot), Edge{}};
    match.edge->id = Uuid::new_v4();
    // The edge runs between the two nodes of the match, whose ids exist only once they are built.
    match.edge->source = match.source->id;
    match.edge->target = match.target->id;
    match.edge->edge_type = "KNOWS";
    match.edge->properties = {{"w", I(2)}};
    const std::string edge_id = match.edge->id.to_string();
    struct Case {
        std::string condition;
        bool expected;
    };
    // Only a and b are named as nodes in the call, so other variables, here r, x and zz, read the
    // edge, and a bare one reads the edge's id. a.w is false although the edge has a w, as a node
    // name does not fall back to the edge. 30 + 25 gives 55. r.w alone is Int 2, not a Bool, hence
    // false.
    const Case cases[] = {
        {"r.w > 1", true},
        {"x.w > 1", true},
        {"r.id = '" + edge_id + "'", true},
        {"r.type = 'KNOWS'", true},
        {"r.edge_type = 'KNOWS'", true},
        {"a = '" + match.source->id.to_string() + "'", true},
        {"zz = '" + edge_id + "'", true},
        {"a.w > 1", false},
        {"a.age > b.age", true},
        {"a.age + b.age = 55", true},
        {"!(a.age > b.age)", false},
        {"instanceof(a, 'Agent')", true},
        {"instanceof(b, 'Agent')", false},
        {"instanceof(r, 'Agent')", false},
        {"true", true},
        {"r.w", false},
    };
    for (const Case& c : cases) {
        auto result = eval_row_where(context, match, condition(c.condition), "a", "b");
        ASSERT_TRUE(result) << c.condition;
        EXPECT_EQ(*result, c.expected) << c.condition;
    }
    // Without an edge the operand has no value, and a comparison that reads it is false, not an
    // error.
    PatternMatch no_edge{match.source, match.target, std::nullopt};
    EXPECT_FALSE(*eval_row_where(context, no_edge, condition("r.w > 1"), "a", "b"));
    EXPECT_FALSE(row_operand_value(no_edge, condition("r"), "a", "b"));
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
