// Accept/reject behaviour of the search-text grammar and the exact trees it builds, including
// the operator precedence table, escapes, every leaf form and the nesting bound.
#include "wendex/query-grammar/query_grammar.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wendex::query_grammar {
namespace {

// Each table row runs through check_cases into parse_debug, which calls parse_query and prints the
// result, so one string comparison covers both the tree's shape and a rejected text. In the
// printed trees "-" marks an entry without an occur. The word `error` cannot serve as a query text
// here, because its tree would print just like a failed parse. Tests that need more than the
// printed form, such as where a field name ends, read the tree's members directly.
struct Case {
    std::string text;
    std::string tree;  // debug text of the parsed tree; "error" when the parse must fail
};

std::string parse_debug(const std::string& text) {
    auto tree = parse_query(text);
    return tree ? tree->debug() : "error";
}

// EXPECT rather than ASSERT lets the rest of a table run after a mismatch. The text goes into the
// message because every row fails at the same source line.
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(parse_debug(c.text), c.tree) << "text: `" << c.text << "`";
    }
}

// A lone "-a" stays a one-entry list, since a bare leaf has no place for MustNot, while "+a"
// collapses to the leaf. "a a" loses its repeat but remains a list. Lower-case "and" is an
// ordinary word.
TEST(QueryGrammar, EmptyAndSingleClauses) {
    check_cases({
        {"", "[]"},
        {"   \t\r\n ", "[]"},
        {"a", "a"},
        {"  a  ", "a"},
        {"+a", "a"},
        {"-a", "[(MustNot, a)]"},
        {"NOT a", "[(MustNot, a)]"},
        {"a b", "[(-, a), (-, b)]"},
        {"a a", "[(-, a)]"},
        {"(a)", "a"},
        {"((a))", "a"},
        {"( a b )", "[(-, a), (-, b)]"},
        {"x a(b)", "[(-, x), (-, a), (-, b)]"},
        {"a and b", "[(-, a), (-, and), (-, b)]"},
    });
}

// An AND run becomes an inner list that enters the outer one as Should, so "a AND b OR c" gives
// two Should entries; when the run is the whole text, its entries form the top list. "-b" in an
// AND run puts MustNot straight on the entry, but "NOT b" is a leaf that is already a list, so it
// is wrapped as (Must, [(MustNot, b)]). An OR operand with "-" is wrapped in a list of its own.
TEST(QueryGrammar, OperatorPrecedenceAndSigns) {
    check_cases({
        {"a AND b", "[(Must, a), (Must, b)]"},
        {"a OR b", "[(Should, a), (Should, b)]"},
        {"a AND b OR c", "[(Should, [(Must, a), (Must, b)]), (Should, c)]"},
        {"a OR b AND c", "[(Should, a), (Should, [(Must, b), (Must, c)])]"},
        {"a b AND c", "[(-, a), (Should, [(Must, b), (Must, c)])]"},
        {"a AND b c", "[(Should, [(Must, a), (Must, b)]), (-, c)]"},
        {"-a OR b", "[(Should, [(MustNot, a)]), (Should, b)]"},
        {"-a AND b", "[(MustNot, a), (Must, b)]"},
        {"+a OR b", "[(Must, a), (Should, b)]"},
        {"a AND NOT b", "[(Must, a), (Must, [(MustNot, b)])]"},
        {"a NOT b", "[(-, a), (MustNot, b)]"},
        {"a OR -b", "[(Should, a), (Should, [(MustNot, b)])]"},
        {"a OR -b AND c", "[(Should, a), (Should, [(MustNot, b), (Must, c)])]"},
        {"a -b OR c", "[(-, a), (Should, [(MustNot, b)]), (Should, c)]"},
        {"a OR b OR c", "[(Should, a), (Should, b), (Should, c)]"},
        {"a AND b AND c", "[(Must, a), (Must, b), (Must, c)]"},
        {"a  AND  b", "[(Must, a), (Must, b)]"},
    });
}

// Keywords include their trailing space, so a tab after AND does not count. A sign must touch a
// word or "*", though a blank is accepted before a comparison or a set ("- >5" parses). Slop stops
// at 4294967295, the largest 32-bit unsigned value, so one more fails.
TEST(QueryGrammar, SyntaxErrors) {
    check_cases({
        {"a AND\tb", "error"},
        {"a AND", "error"},
        {"OR a", "error"},
        {"NOT", "error"},
        {"IN", "error"},
        {"a(b)", "error"},
        {"()", "error"},
        {"(a b", "error"},
        {"a^", "error"},
        {"a^x", "error"},
        {"a^.5", "error"},
        {"a^2.", "error"},
        {"NOT -a", "error"},
        {"a:b:c", "error"},
        {"\"a b\"~", "error"},
        {"\"a b\"~4294967296", "error"},
        {"don't", "error"},
        {"[1TO 5]", "error"},
        {"[1 TO5]", "error"},
        {"[1 to 5]", "error"},
        {"tag:IN [a ]", "error"},
        {"tag:IN[a]", "error"},
        {"*:", "error"},
        {"*^2", "error"},
        {"+ *", "error"},
        {"- a", "error"},
        {"a\u00a0", "error"},
        {"\u00a0a", "error"},
        {"title:", "error"},
        {"\"abc", "error"},
        {"/abc", "/abc"},  // an unclosed pattern reads as a word
        {"a\\", "error"},
    });
}

// "-a^2" and "NOT a^2" differ: the sign stands outside the boost, so only the leaf is boosted,
// while NOT belongs to the leaf and the whole negated list is boosted. A boost of 1 leaves no
// node, but a boost of 0 does.
TEST(QueryGrammar, Boosts) {
    check_cases({
        {"a^2", "(a)^2"},
        {"a^1", "a"},
        {"a^1.0", "a"},
        {"a^0", "(a)^0"},
        {"a^2.5", "(a)^2.5"},
        {"(a b)^3", "([(-, a), (-, b)])^3"},
        {"NOT a^2", "([(MustNot, a)])^2"},
        {"/ab/^2", "(/ab/)^2"},
        {"-a^2", "[(MustNot, (a)^2)]"},
    });
    // Too many digits for a double: infinity, not a parse failure.
    auto huge = parse_query("a^" + std::string(400, '9'));
    ASSERT_TRUE(huge);
    ASSERT_NE(huge->as_boost(), nullptr);
    EXPECT_TRUE(std::isinf(huge->as_boost()->boost));
    // The value is 1e-401, below the smallest positive double (about 4.9e-324), so it reads as 0.
    // The boost node stays because 0 is not close to 1.
    auto tiny = parse_query("a^0." + std::string(400, '0') + "1");
    ASSERT_TRUE(tiny);
    ASSERT_NE(tiny->as_boost(), nullptr);
    EXPECT_EQ(tiny->as_boost()->boost, 0.0);
    // 1 + 2^-52 differs from 1 by exactly the machine epsilon: no boost node.
    EXPECT_EQ(parse_debug("a^1.0000000000000002"), "a");
    // This rounds to 1 + 2^-51, two epsilons above 1, so the node is kept, and the printed number
    // has enough digits to tell it from 1.
    EXPECT_EQ(parse_debug("a^1.0000000000000004"), "(a)^1.0000000000000004");
}

// A backslash disappears before a colon, space, quote or leading minus, but stays in front of
// characters such as "+" or a letter. A keyword needs its trailing space, which is why ANDY, INK
// and NOTE are words.
TEST(QueryGrammar, FieldNamesAndEscapes) {
    check_cases({
        {"title:a", "title:a"},
        {"title : a", "title:a"},
        {"a\\:b:c", "a:b:c"},
        {"my\\ field:x", "my field:x"},
        {"my\tfield:x", "my\tfield:x"},
        {"a\\b:c", "a\\b:c"},
        {"don\\'t", "don't"},
        {"c\\+\\+", "c\\+\\+"},
        {"\\-a", "-a"},
        {"a\\ b", "a b"},
        {"\\AND", "\\AND"},
        {"AND\\", "error"},
        {"ANDY OR INK", "[(Should, ANDY), (Should, INK)]"},
        {"NOTE", "NOTE"},
        {"TO", "TO"},
    });
}

// The printed form `a:b:c` does not show whether the field is `a` or `a:b`, so these cases compare
// field and phrase separately.
TEST(QueryGrammar, EscapedFieldNamesKeepTheirCharacters) {
    struct FieldCase {
        std::string text;
        std::string field;
        std::string phrase;
    };
    for (const auto& c : std::vector<FieldCase>{{"a\\:b:c", "a:b", "c"},
                                                {"my\\ field:x", "my field", "x"},
                                                {"\\(x:y", "(x", "y"},
                                                {"a\\b:c", "a\\b", "c"},
                                                {"f\u00e9:x", "f\u00e9", "x"}}) {
        auto tree = parse_query(c.text);
        ASSERT_TRUE(tree) << c.text;
        const auto& lit = std::get<UserInputLiteral>(*tree->as_leaf());
        // field_name is optional, and an empty optional equals no string, so this also proves that
        // a field was set.
        EXPECT_EQ(lit.field_name, c.field) << c.text;
        EXPECT_EQ(lit.phrase, c.phrase) << c.text;
    }
    // Only the space is special among white space: a tab after the name is part of it, while
    // a no-break space after '*' ends an existence test and is then left over.
    EXPECT_EQ(parse_debug("title:*\u00a0"), "error");
    // The ")" ends the existence test but closes no group here, so it is left over and the parse
    // fails. Inside parentheses the same character closes the group.
    EXPECT_EQ(parse_debug("title:*)"), "error");
    EXPECT_EQ(parse_debug("(title:*)"), "title:EXISTS");
}

// Slop and the prefix star apply to quoted phrases; after a bare word they are part of the word. A
// leading "-" is a sign at the start of a clause but part of the number after a field, so "-5"
// excludes 5 while "x:-5" searches for -5.
TEST(QueryGrammar, PhrasesSlopAndPrefix) {
    check_cases({
        {"title:\"a b\"~2", "title:\"a b\"~2"},
        {"'a b'*", "'a b'*"},
        {"abc*", "abc*"},
        {"abc~2", "abc~2"},
        {"x:-5*", "x:-5*"},
        {"\"\"", "\"\""},
        {"-5", "[(MustNot, 5)]"},
        {"x:-5", "x:-5"},
        {"x:-5.25", "x:-5.25"},
        {"\"a b\"~4294967295", "\"a b\"~4294967295"},
    });
    auto tree = parse_query("\"a\\\"b\"");
    ASSERT_TRUE(tree);
    const auto& lit = std::get<UserInputLiteral>(*tree->as_leaf());
    EXPECT_EQ(lit.phrase, "a\"b");
    EXPECT_EQ(lit.delimiter, Delimiter::DoubleQuotes);
    EXPECT_FALSE(lit.field_name);

    // The printed text would be the same if ~2 had been read as slop, so the members are checked
    // one by one.
    auto word = parse_query("abc~2");
    ASSERT_TRUE(word);
    const auto& w = std::get<UserInputLiteral>(*word->as_leaf());
    EXPECT_EQ(w.phrase, "abc~2");
    EXPECT_EQ(w.slop, 0u);
    EXPECT_FALSE(w.prefix);
    EXPECT_EQ(w.delimiter, Delimiter::None);

    auto single = parse_query("'a b'*");
    ASSERT_TRUE(single);
    const auto& s = std::get<UserInputLiteral>(*single->as_leaf());
    EXPECT_EQ(s.delimiter, Delimiter::SingleQuotes);
    EXPECT_TRUE(s.prefix);
}

// A comparison is a range with one open side. "*" means unbounded inside brackets, but after ">"
// it is literal text. An unbounded side prints with a round bracket whatever bracket was typed.
// The blank in "a >b" starts a second clause, while "a>b" is one word.
TEST(QueryGrammar, Ranges) {
    check_cases({
        {"price:>=10", "price:[\"10\" TO *)"},
        {"price:> 10", "price:{\"10\" TO *)"},
        {"price:<=10", "price:(* TO \"10\"]"},
        {"price:<10", "price:(* TO \"10\"}"},
        {"price:>*", "price:{\"*\" TO *)"},
        {"price:>=", "price:>="},
        {"a >b", "[(-, a), (-, {\"b\" TO *))]"},
        {"a>b", "a>b"},
        {"[1 TO 5}", "[\"1\" TO \"5\"}"},
        {"{1 TO 5]", "{\"1\" TO \"5\"]"},
        {"[* TO *]", "(* TO *)"},
        {"[ -1 TO 5 ]", "[\"-1\" TO \"5\"]"},
        {"f:[a:b TO c^d]", "f:[\"a:b\" TO \"c^d\"]"},
        {"- >5", "[(MustNot, {\"5\" TO *))]"},
        {"x:[-5.x TO 3]", "error"},
    });
}

// In a pattern only the escaped slash loses its backslash; `\d` keeps it for the regex. "*" inside
// a field group becomes an existence test on that field. An empty set and an empty pattern are
// both valid.
TEST(QueryGrammar, SetsExistsRegexAndAll) {
    check_cases({
        {"tag:IN [a \"b c\" -1]", "tag:IN[\"a\", \"b c\", \"-1\"]"},
        {"tag:IN []", "tag:IN[]"},
        {"+ IN [a]", "IN[\"a\"]"},
        {"title:*", "title:EXISTS"},
        {"*", "*"},
        {"*foo", "*foo"},
        {"title:(*)", "title:EXISTS"},
        {"/ab+c/", "/ab+c/"},
        {"/a\\/b/", "/a/b/"},
        {"/a\\d/", "/a\\d/"},
        {"//", "//"},
        {"t:/x y/", "t:/x y/"},
        {"(/ab/)", "/ab/"},
    });
}

// The group's field reaches leaves of every form below lists and boosts, but a leaf with its own
// field keeps it, as body:a and u:* do.
TEST(QueryGrammar, TermGroups) {
    check_cases({
        {"title:(a OR b)", "[(Should, title:a), (Should, title:b)]"},
        {"title:(body:a b)", "[(-, body:a), (-, title:b)]"},
        {"title: ( a )", "title:a"},
        {"t:(a [1 TO 2] IN [x] /r/ u:*)",
         "[(-, t:a), (-, t:[\"1\" TO \"2\"]), (-, t:IN[\"x\"]), (-, t:/r/), (-, u:EXISTS)]"},
        {"t:((a b)^2)", "([(-, t:a), (-, t:b)])^2"},
    });
}

TEST(QueryGrammar, NestingIsBoundedNotAStackOverflow) {
    // 99 levels must parse and 105 must fail; the depths between are not pinned here.
    const std::size_t ok_depth = kMaxNestingDepth - 1;
    std::string nested = std::string(ok_depth, '(') + "a" + std::string(ok_depth, ')');
    EXPECT_EQ(parse_debug(nested), "a");
    std::string too_deep = std::string(kMaxNestingDepth + 5, '(') + "a" +
                           std::string(kMaxNestingDepth + 5, ')');
    EXPECT_EQ(parse_debug(too_deep), "error");
    // Each unit nests through a different construct. None of these texts is complete, so they
    // would be rejected anyway; what matters is that the call returns instead of running out of
    // stack.
    for (const std::string unit : {"(", "NOT ", "f:(", "-(", "((a OR "}) {
        std::string deep;
        for (int i = 0; i < 100000; ++i) deep += unit;
        EXPECT_EQ(parse_debug(deep), "error") << unit;
    }
}

// Arbitrary bytes and mixtures of the grammar's own tokens never crash the reader, and whatever
// parses gives a tree whose copy equals it and hashes alike.
TEST(QueryGrammar, RandomTextNeverCrashes) {
    // Drawing mostly from the grammar's own tokens makes many texts parse. "\xff" and the cut-off
    // "\xe2\x82" are invalid UTF-8.
    static const std::vector<std::string> tokens = {
        "a", "b", " ", "\t", "(", ")", "AND ", "OR ", "NOT ", "IN ", "[", "]", "{", "}", "TO",
        "\"", "'", "\\", "*", "~2", "^2", "^", ":", "-", "+", "/", ">=", "<", "f:", "\u00a0",
        "\xff", "\xe2\x82", "1", ".", "é"};
    // The fixed seed, with plain remainders instead of library distributions, gives the same texts
    // on every platform, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::size_t parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) {
            if (rng() % 8 == 0) {
                text.push_back(static_cast<char>(rng() % 256));
            } else {
                text += tokens[rng() % tokens.size()];
            }
        }
        auto tree = parse_query(text);
        if (!tree) continue;
        ++parsed;
        UserInputAst copy = *tree;
        ASSERT_TRUE(copy == *tree) << text;
        ASSERT_EQ(hash_value(copy), hash_value(*tree)) << text;
        (void)tree->debug();
    }
    // Without this floor the test could pass with nearly every text rejected and the copy and hash
    // checks hardly run.
    EXPECT_GT(parsed, 1000u);
}

}  // namespace
}  // namespace wendex::query_grammar
