// Parse errors: the furthest-failure position, the expected rules (recording rule, ordering,
// atomic suppression) and the six-line text form, byte for byte; and the nesting guard.
#include <gtest/gtest.h>

#include <string>

#include "parser_test_support.hpp"

namespace {

using namespace vtql_test;

TEST(ParseErrorText, GoldenTexts) {
    struct Golden {
        std::string text;
        Rule start;
        std::string error;
    };
    const std::vector<Golden> cases = {
        {"", Rule::statement,
         " --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected statement"},
        {"commit", Rule::statement,
         " --> 1:7\n  |\n1 | commit\n  |       ^---\n  |\n  = expected identifier"},
        {"CREATE INDEX ON Person(name) TYPE hashmap", Rule::statement,
         " --> 1:39\n  |\n1 | CREATE INDEX ON Person(name) TYPE hashmap\n"
         "  |                                       ^---\n  |\n  = expected EOI or index_options"},
        // a leading tab is copied into the marker line
        {"\tcommit", Rule::statement,
         " --> 1:8\n  |\n1 | \tcommit\n  | \t      ^---\n  |\n  = expected identifier"},
        // a two-digit line number widens the gutter
        {"\n\n\n\n\n\n\n\n\ndrop index", Rule::statement,
         "  --> 10:11\n   |\n10 | drop index\n   |           ^---\n   |\n   = expected identifier"},
        // three names: "a, b, or c"
        {"find n from (", Rule::statement,
         " --> 1:14\n  |\n1 | find n from (\n  |              ^---\n  |\n"
         "  = expected label_spec, property_map, or identifier"},
        // columns count characters, not bytes
        {"find é", Rule::statement,
         " --> 1:6\n  |\n1 | find é\n  |      ^---\n  |\n  = expected distinct_kw or unary_expression"},
        // CR LF ends a line; the line text loses its line break
        {"find n\r\nfrom (n)\r\nlimit x\r\n", Rule::statement,
         " --> 3:7\n  |\n3 | limit x\n  |       ^---\n  |\n  = expected number"},
        // a lone carriage return is a character and is removed from the shown line
        {"find n\rfrom (n) limit x", Rule::statement,
         " --> 1:23\n  |\n1 | find nfrom (n) limit x\n  |                       ^---\n  |\n"
         "  = expected number"},
        // at a line break the break stays visible
        {"\nx", Rule::identifier,
         " --> 1:1\n  |\n1 | \u240A\n  | ^---\n  |\n  = expected identifier"},
        {"\r\nx", Rule::identifier,
         " --> 1:1\n  |\n1 | \u240D\u240A\n  | ^---\n  |\n  = expected identifier"},
        {"DROP INDEX\r\n", Rule::statement,
         " --> 2:1\n  |\n2 | \n  | ^---\n  |\n  = expected identifier"},
    };
    for (const Golden& g : cases) EXPECT_EQ(error_text(g.text, g.start), g.error) << g.text;
}

TEST(ParseErrorText, ExpectedRules) {
    struct ExpectedCase {
        const char* text;
        std::size_t position;
        std::vector<Rule> expected;
    };
    const std::vector<ExpectedCase> cases = {
        {"CREATE INDEX ON Person(name) WITH (stemming = true) TYPE btree", 52, {Rule::EOI}},
        {"CREATE INDEX ON Person(name) WITH (threshold = 5)", 47, {Rule::string, Rule::boolean}},
        {"CREATE INDEX ON Person(name) TYPE foo", 34, {Rule::index_type_keyword}},
        // the only failure is a symbol, which is never recorded
        {"CREATE INDEX ON Person", 0, {Rule::statement}},
        {"DROP INDEX", 10, {Rule::identifier}},
        {"UPDATE (n) SET age = 1", 15, {Rule::assignment}},
        {"find n from (n) /* unterminated", 16,
         {Rule::EOI, Rule::relationship, Rule::where_clause, Rule::init_clause,
          Rule::gather_clause, Rule::return_clause, Rule::group_clause, Rule::having_clause,
          Rule::order_clause, Rule::limit_clause, Rule::time_clause, Rule::export_clause}},
        {"find n from (n);", 15,
         {Rule::EOI, Rule::relationship, Rule::where_clause, Rule::init_clause,
          Rule::gather_clause, Rule::return_clause, Rule::group_clause, Rule::having_clause,
          Rule::order_clause, Rule::limit_clause, Rule::time_clause, Rule::export_clause}},
        // inside the atomic string rule nothing is recorded: the string itself is expected
        {"find n from (n {a: 'x\\q'})", 19, {Rule::value}},
        {"find n from (n) init 'a", 21, {Rule::string}},
    };
    for (const ExpectedCase& c : cases) {
        auto parsed = VtqlParser::parse(Rule::statement, c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().position, c.position) << c.text;
        EXPECT_EQ(parsed.error().expected, c.expected) << c.text << "\n" << parsed.error().to_string();
        EXPECT_FALSE(parsed.error().nesting_too_deep);
    }
    // `find n` fails at its end with from_clause among the expected rules, listed by id.
    auto find_only = VtqlParser::parse(Rule::statement, "find n");
    ASSERT_FALSE(find_only);
    EXPECT_EQ(find_only.error().position, 6u);
    const auto& expected = find_only.error().expected;
    EXPECT_NE(std::find(expected.begin(), expected.end(), Rule::from_clause), expected.end());
    EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
    EXPECT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());
}

TEST(ParseErrorText, MessageJoinsNames) {
    parser::ParseError e;
    e.expected = {Rule::EOI};
    EXPECT_EQ(e.message(), "expected EOI");
    e.expected = {Rule::EOI, Rule::statement};
    EXPECT_EQ(e.message(), "expected EOI or statement");
    e.expected = {Rule::EOI, Rule::statement, Rule::query};
    EXPECT_EQ(e.message(), "expected EOI, statement, or query");
    e.expected = {Rule::EOI, Rule::statement, Rule::query, Rule::node};
    EXPECT_EQ(e.message(), "expected EOI, statement, query, or node");
}

// Deep nesting ends in a parse error, never in a stack overflow.
TEST(ParseNesting, DeepInputIsAParseError) {
    // Not nested at all for the grammar: plain parse errors at the first character that fails.
    for (const std::string& flat :
         {std::string(1 << 20, '('), "find n from (n) where " + std::string(200000, '!') + "x"}) {
        auto parsed = VtqlParser::parse(Rule::statement, flat);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().nesting_too_deep);
    }
    const std::vector<std::pair<std::string, Rule>> deep = {
        {"find " + std::string(1 << 20, '(') + "x from (n)", Rule::statement},
        {"find n from (n) where " + std::string(1 << 20, '(') + "x", Rule::statement},
        {std::string(100000, '!') + "x", Rule::vm_expression},
        {[] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "not ";
             return s + "x";
         }(),
         Rule::vm_expression},
        {std::string(100000, '-') + "1", Rule::vm_expression},
        {"x = " + std::string(100000, '(') + "1", Rule::vm_assignment},
        {[] {
             std::string s = "find ";
             for (int i = 0; i < 50000; ++i) s += "f(";
             return s + "x from (n)";
         }(),
         Rule::statement},
    };
    for (const auto& [text, rule] : deep) {
        auto parsed = VtqlParser::parse(rule, text);
        ASSERT_FALSE(parsed) << text.substr(0, 40);
        EXPECT_TRUE(parsed.error().nesting_too_deep);
        EXPECT_TRUE(parsed.error().to_string().ends_with("\n  = nesting too deep"))
            << parsed.error().to_string().substr(0, 200);
    }
    // The error frame points at the place where the nesting went too deep.
    auto parens = VtqlParser::parse(Rule::statement, "find " + std::string(5000, '(') + "x");
    ASSERT_FALSE(parens);
    EXPECT_GT(parens.error().position, 100u);
    EXPECT_LT(parens.error().position, 200u);
}

TEST(ParseNesting, RealisticNestingParses) {
    std::string text = "find n from (n) where ";
    for (int i = 0; i < 100; ++i) text += "(";
    text += "n.a + f(g(h(1)))";
    for (int i = 0; i < 100; ++i) text += ")";
    text += " > 0";
    EXPECT_TRUE(accepts(text));
    std::string program;
    for (int i = 0; i < 500; ++i) program += "!";
    EXPECT_TRUE(VtqlParser::parse(Rule::vm_expression, program + "x"));
}

}  // namespace

// The nesting limit keeps the deepest parse within a small thread stack (the async runtime's
// workers do not have the main thread's 8 MiB).
#include <pthread.h>

namespace {

// A worker thread's stack: 1 MiB, or 4 MiB under AddressSanitizer, whose redzones make every
// frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStackBytes = std::size_t{4} << 20;
#else
constexpr std::size_t kSmallStackBytes = std::size_t{1} << 20;
#endif

void* parse_deep_inputs(void* ok) {
    const std::string text = "find n from (n) where " + std::string(100000, '(') + "f(x, y)";
    const bool deep_query =
        !vtql_test::VtqlParser::parse(vtql_test::Rule::statement, text).has_value();
    const bool deep_program =
        !vtql_test::VtqlParser::parse(vtql_test::Rule::vm_expression, std::string(100000, '!') + "x")
             .has_value();
    *static_cast<bool*>(ok) = deep_query && deep_program;
    return nullptr;
}

TEST(ParseNesting, DeepestParseFitsInASmallThreadStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStackBytes), 0);
    bool ok = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, parse_deep_inputs, &ok), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok);
}

}  // namespace
