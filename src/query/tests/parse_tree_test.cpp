// The parse tree the builders read: golden span dumps, node extents (where skipped whitespace
// and comments land), leaf texts, the shapes of the expression ladders, and start rules that
// accept a leading part of the text.
#include <gtest/gtest.h>

#include "parser_test_support.hpp"

namespace {

using namespace vtql_test;

// Dumps print each node as name[start,end] with its children in braces. Offsets count from zero
// and the end is exclusive, so identifier[11,14] in "DROP INDEX idx" is the three characters
// "idx", and EOI is the empty span at the end of the text. In "  COMMIT s1 " the outer spaces
// belong to the statement [0,12], while commit_stmt [2,11] starts at its keyword and ends with its
// name.
TEST(ParseTree, GoldenSpanDumps) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DROP INDEX idx",
         "statement[0,14]{drop_index_stmt[0,14]{identifier[11,14]}, EOI[14,14]}"},
        {"  COMMIT s1 ", "statement[0,12]{commit_stmt[2,11]{identifier[9,11]}, EOI[12,12]}"},
        {"dropindexidx", "statement[0,12]{drop_index_stmt[0,12]{identifier[9,12]}, EOI[12,12]}"},
        // optional elements at the end: the node keeps the whitespace skipped before them
        {"DELETE (n:Temp)  ",
         "statement[0,17]{delete_stmt[0,17]{pattern[7,17]{node[7,15]{identifier[8,9], "
         "label_spec[9,14]{identifier[10,14]}}}}, EOI[17,17]}"},
        {"CREATE INDEX ON P(x) TYPE Hash",
         "statement[0,30]{create_index_stmt[0,30]{identifier[16,17], identifier[18,19], "
         "index_type_spec[21,30]{index_type_keyword[26,30]}}, EOI[30,30]}"},
        {"find * from (a)-[r:T]->{2,}(b)",
         "statement[0,30]{query[0,30]{query_body[0,30]{find_clause[0,6]{projection_list[5,6]}, "
         "from_clause[7,30]{pattern_list[12,30]{pattern[12,30]{node[12,15]{identifier[13,14]}, "
         "relationship[15,27]{arrow_with_spec[15,27]{arrow_left[15,16], "
         "relationship_spec[17,20]{identifier[17,18], identifier[19,20]}, arrow_right[21,23], "
         "quantifier[23,27]{number[24,25]}}}, node[27,30]{identifier[28,29]}}}}}}, EOI[30,30]}"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(spans(text), expected) << text;
}

// shape() compares the tree without offsets. Layout may move node boundaries, but it must not add,
// drop or reorder nodes, or a builder would give different results for the same query written
// differently.
TEST(ParseTree, WhitespaceAndCommentsMoveOnlyTheSpans) {
    const std::string plain = "find n.name from (n:Person) where n.age > 3 limit 5";
    const std::string padded =
        "/* head */\n  find n.name\t// c\n from (n : Person)\r\n where n.age>3 limit /*x*/ 5 // end";
    // Equality alone would also hold if both texts were rejected, so the check after it makes sure
    // that the common shape is a real tree.
    EXPECT_EQ(shape(plain), shape(padded));
    EXPECT_NE(shape(plain), "ERROR");
    // The statement node begins at offset 0 even when the text begins with a comment.
    auto parsed = VtqlParser::parse(Rule::statement, padded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed->roots().begin()).start(), 0u);
    // The leading comment lands in the statement node only: the query node inside it starts at its
    // first keyword.
    EXPECT_EQ(texts_of(Rule::query, padded).at(0).substr(0, 4), "find");
}

// A node keeps the whitespace that was skipped while looking for a further element that turned out
// to be missing. Code that reads such a node's text has to expect trailing spaces or comments, and
// these cases fix which rules have them.
TEST(ParseTree, ExtentsFollowTheSkipRules) {
    EXPECT_EQ(texts_of(Rule::projection, "find n.name  from (n)"),
              (std::vector<std::string>{"n.name  "}));
    // Parsing starts at `expression` here, so LIMIT is not an error: the parse stops in front of
    // it and the two skipped spaces stay in the node.
    EXPECT_EQ(texts_of(Rule::expression, "x = 1  LIMIT 5", Rule::expression),
              (std::vector<std::string>{"x = 1  "}));
    const std::string sum = "x = 1 + y  LIMIT 5";
    // Each operand looked for another operator after itself and kept the skipped space: one after
    // "x" and "1", two after "y".
    EXPECT_EQ(texts_of(Rule::multiplicative_expression, sum, Rule::expression),
              (std::vector<std::string>{"x ", "1 ", "y  "}));
    // Two entries, not three, because the operand "1" is a number and makes no property_access
    // node.
    EXPECT_EQ(texts_of(Rule::property_access, sum, Rule::expression),
              (std::vector<std::string>{"x ", "y  "}));
    // The "=" separates two additive expressions. The "+" stays inside the second one, so addition
    // binds tighter than comparison.
    EXPECT_EQ(texts_of(Rule::additive_expression, sum, Rule::expression),
              (std::vector<std::string>{"x ", "1 + y  "}));
    // A rule ending in a symbol or an atomic rule ends exactly there.
    EXPECT_EQ(texts_of(Rule::node, "find n from ( n )  "), (std::vector<std::string>{"( n )"}));
    // A further repetition that fails gives its skip back, so the pattern ends after its last
    // node; the skip before the pattern list's own repetition stays in the pattern list.
    const std::string chain = "find n from (a)-[]->(b)-[]->(c)  ";
    // A pattern with no hop differs: in the DELETE dump above, the pattern runs to 17 although its
    // node ends at 15, because the skip before the first attempt is kept when there is no
    // repetition at all.
    EXPECT_EQ(texts_of(Rule::pattern, chain), (std::vector<std::string>{"(a)-[]->(b)-[]->(c)"}));
    EXPECT_EQ(texts_of(Rule::pattern_list, chain),
              (std::vector<std::string>{"(a)-[]->(b)-[]->(c)  "}));
}

// A leaf's text is the exact source slice. Quotes, backslashes, letter case and leading zeros are
// all still there, so whoever reads the tree has to unescape strings and compare keywords without
// regard to case.
TEST(ParseTree, LeafTexts) {
    EXPECT_EQ(texts_of(Rule::string, R"(find n from (n {a: 'it\'s', b: "x\\y"}))"),
              (std::vector<std::string>{R"('it\'s')", R"("x\\y")"}));
    // The minus sign is part of the number inside a property map, where no operator can stand in
    // front of a value.
    EXPECT_EQ(texts_of(Rule::number, "find n from (n {a: -0.50, b: 007})"),
              (std::vector<std::string>{"-0.50", "007"}));
    EXPECT_EQ(texts_of(Rule::boolean, "find n from (n {a: TRUE, b: False})"),
              (std::vector<std::string>{"TRUE", "False"}));
    EXPECT_EQ(texts_of(Rule::null, "find n from (n {a: Null})"), (std::vector<std::string>{"Null"}));
    EXPECT_EQ(texts_of(Rule::index_type_keyword, "create index on P(x) type BTREE"),
              (std::vector<std::string>{"BTREE"}));
    EXPECT_EQ(texts_of(Rule::order_direction, "find n from (n) order by n.a DeSc"),
              (std::vector<std::string>{"DeSc"}));
    // A quantifier ends in its closing brace, so spaces inside the braces are in the text and
    // nothing after them is.
    EXPECT_EQ(texts_of(Rule::quantifier, "find n from (a)-[]->{2}(b), (c)-[]->{ 2 , }(d)"),
              (std::vector<std::string>{"{2}", "{ 2 , }"}));
    EXPECT_EQ(texts_of(Rule::arrow_pattern, "find n from (a)<->(b)--(c)->(d)<-(e)"),
              (std::vector<std::string>{"<->", "--", "->", "<-"}));
    // The quoted-string rules reached through `string` leave no nodes.
    EXPECT_TRUE(texts_of(Rule::double_quoted_string, R"(find n from (n {a: "x"}))").empty());
    // The keyword needs no word boundary after it: "distinctx" reads as the keyword followed by
    // the name "x", just as "dropindexidx" is accepted as a whole statement above.
    EXPECT_EQ(shape("find distinctx from (n)").find("distinct_kw") != std::string::npos, true);
}

// Lexical rules take the longest start of the text that fits and leave the rest. "5." gives 1
// because a dot needs a digit after it, "1e3" gives 1 because there is no exponent form, and
// "café" gives 3 because names are ASCII.
TEST(ParseTree, LexicalPrefixes) {
    struct PrefixCase {
        Rule rule;
        const char* text;
        // Number of bytes taken from the start of the text; no value means that the rule does not
        // match there at all, as for "- 5", where no space may follow the sign.
        std::optional<std::size_t> consumed;
    };
    const std::vector<PrefixCase> cases = {
        {Rule::number, "42", 2},        {Rule::number, "-7", 2},       {Rule::number, "3.14", 4},
        {Rule::number, "-0.50", 5},     {Rule::number, "007", 3},      {Rule::number, ".5", {}},
        {Rule::number, "+1", {}},       {Rule::number, "- 5", {}},     {Rule::number, "5.", 1},
        {Rule::number, "1e3", 1},       {Rule::value, "trueish", 4},   {Rule::value, "nULL", 4},
        {Rule::identifier, "X9", 2},    {Rule::identifier, "first_name", 10},
        {Rule::identifier, "_x", {}},   {Rule::identifier, "9x", {}},  {Rule::identifier, "café", 3},
        {Rule::string, R"('a\'b')", 6}, {Rule::string, R"('a\qb')", {}},
        {Rule::string, "'unterminated", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(consumed(c.rule, c.text), c.consumed)
            << parser::rule_name(c.rule) << " on [" << c.text << "]";
    }
}

// The end offsets show where the ladder gives up. "x = 1 AND" ends at 6: the operator has no right
// operand, so it is handed back while the space before it stays. "a < b < c" also ends at 6, since
// one comparison level takes a single operator. "f(a,)" ends at 1, because the failed call falls
// back to the plain name "f".
TEST(ParseTree, QueryExpressionLadder) {
    // Where the expression ends (start rule `expression` accepts a leading part).
    const std::vector<std::pair<const char*, std::size_t>> ends = {
        {"a orange", 2},   {"a or(b)", 7},     {"x = 1 ORDER BY x", 6}, {"x = 1 AND", 6},
        {"a == b", 2},     {"a <> b", 2},      {"a && b", 2},           {"a || b", 2},
        {"a < b < c", 6},  {"f(a,)", 1},       {"n.f(x)", 3},           {"a // b", 6},
        {"!!a", 0},        {"not a", 4},       {"n . age", 7},
    };
    for (const auto& [text, end] : ends) {
        // Zero in the table stands for a failed parse, not for an empty match. "!!a" fails because
        // this ladder allows one prefix operator per operand, whereas "not a" ends at 4 since
        // "not" is just a name here.
        if (end == 0) {
            EXPECT_EQ(consumed(Rule::expression, text), std::nullopt) << text;
        } else {
            EXPECT_EQ(consumed(Rule::expression, text), end) << text;
        }
    }

    // "and" binds tighter than "or": the text splits into the two operands of "or", and the second
    // one holds both "b" and "c".
    EXPECT_EQ(texts_of(Rule::and_expression, "a or b and c", Rule::expression),
              (std::vector<std::string>{"a ", "b and c"}));
    EXPECT_EQ(texts_of(Rule::or_kw, "a OR b Or c", Rule::expression),
              (std::vector<std::string>{"OR", "Or"}));
    EXPECT_EQ(texts_of(Rule::comparison_expression, "a = 1 and b = 2 or c = 3", Rule::expression),
              (std::vector<std::string>{"a = 1 ", "b = 2 ", "c = 3"}));
    EXPECT_EQ(texts_of(Rule::comparison_op, "a<=b", Rule::expression),
              (std::vector<std::string>{"<="}));
    // After an operand the minus is read as an operator before a number is tried, so "a-1" is a
    // subtraction and not "a" followed by "-1".
    EXPECT_EQ(shape("a-1", Rule::expression), shape("a -1", Rule::expression));
    EXPECT_NE(shape("a-1", Rule::expression).find("sub_op"), std::string::npos);

    // a + b - c * d % e / f: three additive operands, the last with four unary operands and no
    // operator nodes.
    auto additive = texts_of(Rule::additive_expression, "a + b - c * d % e / f", Rule::expression);
    ASSERT_EQ(additive.size(), 1u);
    std::string s = shape("a + b - c * d % e / f", Rule::expression);
    // Which of *, % and / joins two operands cannot be read from the nodes; it shows only in the
    // source text between them. Additive operators do get nodes of their own.
    const std::string last_operand =
        "multiplicative_expression{unary_expression{primary_expression{property_access{"
        "identifier}}}, unary_expression{primary_expression{property_access{identifier}}}, "
        "unary_expression{primary_expression{property_access{identifier}}}, "
        "unary_expression{primary_expression{property_access{identifier}}}}";
    EXPECT_NE(s.find("add_op, multiplicative_expression{unary_expression{primary_expression{"
                     "property_access{identifier}}}}, sub_op, " + last_operand),
              std::string::npos)
        << s;

    // The prefix operator is tried before the number, so a single minus becomes a neg_op node and
    // the number under it is "5" without a sign.
    EXPECT_EQ(shape("-5", Rule::expression),
              "expression{or_expression{and_expression{comparison_expression{additive_expression{"
              "multiplicative_expression{unary_expression{neg_op, primary_expression{value{"
              "number}}}}}}}}}");
    // With two signs the unary rule takes one and the number rule takes the other, which leaves
    // one neg_op and the number "-5". The path program ladder below splits the same text
    // differently.
    EXPECT_EQ(texts_of(Rule::number, "--5", Rule::expression), (std::vector<std::string>{"-5"}));
    EXPECT_EQ(texts_of(Rule::neg_op, "--5", Rule::expression), (std::vector<std::string>{"-"}));
    EXPECT_EQ(texts_of(Rule::unary_expression, "! a", Rule::expression),
              (std::vector<std::string>{"! a"}));
    EXPECT_EQ(texts_of(Rule::identifier, "n.address.city", Rule::property_access),
              (std::vector<std::string>{"n", "address", "city"}));
    EXPECT_EQ(texts_of(Rule::function_arg, "f(a, *, b + 1)", Rule::expression),
              (std::vector<std::string>{"a", "*", "b + 1"}));
    EXPECT_EQ(texts_of(Rule::function_call, "f()", Rule::expression),
              (std::vector<std::string>{"f()"}));
    // A comment in front of an operator belongs to the left operand, and the operator node holds
    // the bare symbol.
    EXPECT_EQ(texts_of(Rule::multiplicative_expression, "a /* c */ + b", Rule::expression),
              (std::vector<std::string>{"a /* c */ ", "b"}));
    EXPECT_EQ(texts_of(Rule::add_op, "a /* c */ + b", Rule::expression),
              (std::vector<std::string>{"+"}));
}

// Path programs have their own ladder, which differs from the query ladder: prefix operators may
// be stacked, "not" is an operator, multiplicative operators have nodes, and there are no function
// calls.
TEST(ParseTree, PathProgramLadder) {
    // Success does not mean that the whole text was used: "x = 1 " is six bytes and the "y" is
    // left over. A caller that needs a complete program has to compare the consumed length with
    // the text.
    EXPECT_EQ(consumed(Rule::vm_assignment, "x = 1 y"), 6u);
    EXPECT_EQ(spans("x = 1 y", Rule::vm_assignment).substr(0, 40),
              "vm_assignment[0,6]{identifier[0,1], vm_e");
    EXPECT_EQ(consumed(Rule::vm_assignment, "acc += 1"), std::nullopt);
    EXPECT_EQ(texts_of(Rule::vm_expression, "acc = acc + 1 junk", Rule::vm_assignment),
              (std::vector<std::string>{"acc + 1 "}));
    EXPECT_EQ(consumed(Rule::vm_assignment, "acc = acc + 1 junk"), 14u);

    // Here the unary rule calls itself, so both signs become operators and the number keeps none.
    EXPECT_EQ(texts_of(Rule::neg_op, "--5", Rule::vm_expression),
              (std::vector<std::string>{"-", "-"}));
    EXPECT_EQ(texts_of(Rule::number, "--5", Rule::vm_expression), (std::vector<std::string>{"5"}));
    // Each prefix wraps another unary node, so two bangs give three nested nodes. This is why a
    // long run of bangs counts against the nesting limit.
    EXPECT_EQ(texts_of(Rule::vm_unary_expression, "!!a", Rule::vm_expression),
              (std::vector<std::string>{"!!a", "!a", "a"}));
    EXPECT_EQ(texts_of(Rule::vm_not_kw, "NOT not(a)", Rule::vm_expression),
              (std::vector<std::string>{"NOT", "not"}));
    // "not" is the operator only as a whole word, so names that begin with it stay names, while
    // "not(a)" still counts.
    EXPECT_TRUE(texts_of(Rule::vm_not_kw, "nothing", Rule::vm_expression).empty());
    EXPECT_EQ(texts_of(Rule::identifier, "notes", Rule::vm_expression),
              (std::vector<std::string>{"notes"}));
    // Without function calls, the name is taken and the parenthesis ends the parse.
    EXPECT_EQ(consumed(Rule::vm_expression, "f(x)"), 1u);
    EXPECT_EQ(texts_of(Rule::mod_op, "a * b % c / d", Rule::vm_expression),
              (std::vector<std::string>{"%"}));

    const char* program = "(x + 1) * 2 >= limit and not done";
    // A parenthesis restarts the whole ladder: vm_primary_expression holds a complete
    // vm_expression, so "(x + 1)" is one operand of the multiplication. "not done" sits at the
    // unary level, below "and", so the negation covers "done" alone.
    EXPECT_EQ(shape(program, Rule::vm_expression),
              "vm_expression{vm_or_expression{vm_and_expression{vm_comparison_expression{"
              "vm_additive_expression{vm_multiplicative_expression{vm_unary_expression{"
              "vm_primary_expression{vm_expression{vm_or_expression{vm_and_expression{"
              "vm_comparison_expression{vm_additive_expression{vm_multiplicative_expression{"
              "vm_unary_expression{vm_primary_expression{property_access{identifier}}}}, "
              "add_op, vm_multiplicative_expression{vm_unary_expression{vm_primary_expression{"
              "value{number}}}}}}}}}}}, mul_op, vm_unary_expression{vm_primary_expression{value{"
              "number}}}}}, comparison_op, vm_additive_expression{vm_multiplicative_expression{"
              "vm_unary_expression{vm_primary_expression{property_access{identifier}}}}}}, "
              "and_kw, vm_comparison_expression{vm_additive_expression{"
              "vm_multiplicative_expression{vm_unary_expression{vm_not_kw, vm_unary_expression{"
              "vm_primary_expression{property_access{identifier}}}}}}}}}}");
}

TEST(ParseTree, AnyRuleCanStartAParse) {
    // Rule ids run without gaps from 0 to kRuleCount - 1. Turning a name back into the same id
    // also proves that no two rules share a name.
    for (std::size_t id = 0; id < parser::kRuleCount; ++id) {
        const auto rule = static_cast<Rule>(id);
        EXPECT_EQ(parser::rule_by_name(parser::rule_name(rule)), rule);
        // Must not crash or loop on inputs that every rule sees differently.
        for (const char* text : {"", "x", "(", "// c", "find n from (n)", "'s'"}) {
            (void)VtqlParser::parse(rule, text);
        }
    }
    // Silent start rules match without leaving nodes.
    auto comment = VtqlParser::parse(Rule::block_comment, "/* a /* b */ c */");
    ASSERT_TRUE(comment);
    // An empty root list is therefore not a sign of failure; only the result itself tells whether
    // the text matched.
    EXPECT_TRUE(comment->roots().empty());
    EXPECT_FALSE(VtqlParser::parse(Rule::block_comment, "/* a"));
    // A line comment has to match at the start only, so the following "x" does no harm.
    EXPECT_TRUE(VtqlParser::parse(Rule::line_comment, "// c\nx"));
}

}  // namespace
