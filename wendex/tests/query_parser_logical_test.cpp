// The logical query tree's whole-tree operations (is_only_excluding, simplify, trim), its debug
// text, and the conversion of simplified trees into query descriptions.
#include "wendex/query/query_parser/logical_ast.hpp"

#include <gtest/gtest.h>

#include "wendex/query/query_parser/query_parser.hpp"

namespace wendex::query_parser {
namespace {

// Field 0 is fixed here, which is why the expected texts below print field=0.
LogicalAst leaf(std::string_view text) {
    return LogicalAst::leaf(TermLiteral{Term::from_field_text(Field(0), text)});
}

using Entries = std::vector<std::pair<Occur, LogicalAst>>;

LogicalAst clause(Entries entries) { return LogicalAst::clause(std::move(entries)); }

// The comma fold pushes the arguments from left to right, so the list keeps the order written in
// the test, and the expected debug texts depend on that order.
template <class... T>
Entries entries(T&&... e) {
    Entries out;
    (out.push_back(std::forward<T>(e)), ...);
    return out;
}

std::pair<Occur, LogicalAst> e(Occur o, LogicalAst a) { return {o, std::move(a)}; }

constexpr auto Should = Occur::Should;
constexpr auto Must = Occur::Must;
constexpr auto MustNot = Occur::MustNot;

TEST(LogicalAst, IsOnlyExcluding) {
    EXPECT_FALSE(leaf("a").is_only_excluding());
    // A list without entries counts as excluding, since it holds nothing that could select a
    // document.
    EXPECT_TRUE(clause({}).is_only_excluding());
    // A boost hands the question on to the tree it wraps, so its factor does not matter.
    EXPECT_TRUE(LogicalAst::boost(clause(entries(e(MustNot, leaf("a")), e(MustNot, leaf("b")))), 2.0f)
                    .is_only_excluding());
    // The Should entry is itself an empty list, which counts as excluding, so it does not rescue
    // the outer list.
    EXPECT_TRUE(clause(entries(e(MustNot, leaf("a")), e(Should, clause({})))).is_only_excluding());
    EXPECT_FALSE(clause(entries(e(MustNot, leaf("a")), e(Should, leaf("b")))).is_only_excluding());
    // Here the boost wraps a positive leaf, and one positive entry is enough to make the whole
    // list selective.
    EXPECT_FALSE(clause(entries(e(MustNot, leaf("a")), e(Must, LogicalAst::boost(leaf("b"), 2.0f))))
                     .is_only_excluding());
}

TEST(LogicalAst, SimplifyFlattensMatchingOccurrencesBottomUp) {
    // The inner entries are all Must, like the occurrence of the list that holds them, so a and b
    // move up in place and c keeps its position after them.
    auto t1 = clause(entries(e(Must, clause(entries(e(Must, leaf("a")), e(Must, leaf("b"))))),
                             e(Should, leaf("c"))));
    EXPECT_EQ(std::move(t1).simplify().debug(),
              "[(Must, Term(field=0, type=Str, \"a\")), (Must, Term(field=0, type=Str, \"b\")), "
              "(Should, Term(field=0, type=Str, \"c\"))]");
    // The inner list mixes Should and Must. Lifting its entries would change how they combine, so
    // the nesting stays although one of them matches the parent's Must.
    auto t2 = clause(entries(e(Must, clause(entries(e(Should, leaf("a")), e(Must, leaf("b")))))));
    EXPECT_EQ(std::move(t2).simplify().debug(),
              "[(Must, [(Should, Term(field=0, type=Str, \"a\")), (Must, Term(field=0, type=Str, "
              "\"b\"))])]");
    // Equal occurrences are not enough for MustNot: excluding a list that excludes a is a double
    // negation, and lifting the leaf would turn it into a plain exclusion of a.
    auto t3 = clause(entries(e(MustNot, clause(entries(e(MustNot, leaf("a")))))));
    EXPECT_EQ(std::move(t3).simplify().debug(), "[(MustNot, [(MustNot, Term(field=0, type=Str, \"a\"))])]");
    // The empty Should list has no entry that could disagree, so it dissolves into nothing, while
    // the empty MustNot list stays because MustNot is never flattened.
    auto t4 = clause(entries(e(Should, clause({})), e(MustNot, clause({})), e(Must, leaf("x"))));
    EXPECT_EQ(std::move(t4).simplify().debug(), "[(MustNot, []), (Must, Term(field=0, type=Str, \"x\"))]");
    // The innermost pair a, b joins c first, giving a middle list of three Must entries, which
    // then dissolves into the outer list. Three levels end as one.
    auto t5 = clause(entries(e(
        Must, clause(entries(e(Must, clause(entries(e(Must, leaf("a")), e(Must, leaf("b"))))),
                             e(Must, leaf("c")))))));
    EXPECT_EQ(std::move(t5).simplify().debug(),
              "[(Must, Term(field=0, type=Str, \"a\")), (Must, Term(field=0, type=Str, \"b\")), "
              "(Must, Term(field=0, type=Str, \"c\"))]");
    // A boost's subtree is left as it is.
    auto t6 = LogicalAst::boost(clause(entries(e(Must, clause(entries(e(Must, leaf("a"))))))), 2.0f);
    EXPECT_EQ(std::move(t6).simplify().debug(), "([(Must, [(Must, Term(field=0, type=Str, \"a\"))])])^2");
}

TEST(LogicalAst, TrimDropsEmptyLists) {
    auto t1 = clause(entries(e(Must, clause({})), e(Should, leaf("a"))));
    EXPECT_EQ(std::move(t1).trim()->debug(), "[(Should, Term(field=0, type=Str, \"a\"))]");
    // Trimming returns an optional, which is empty when the root itself has nothing left.
    EXPECT_FALSE(clause({}).trim());
    EXPECT_FALSE(clause(entries(e(Should, clause({})))).trim());
    // The inner list becomes empty only after its own entry is dropped, so children have to be
    // trimmed before their parent is judged.
    auto inner = clause(entries(e(Must, clause({}))));
    EXPECT_FALSE(clause(entries(e(Should, std::move(inner)))).trim());
    // A boost is kept even around an empty list. The caller therefore still gets a tree, and the
    // conversion test below shows the boost surviving there too.
    auto boosted = LogicalAst::boost(clause({}), 2.0f).trim();
    ASSERT_TRUE(boosted);
    EXPECT_EQ(boosted->debug(), "([])^2");
}

TEST(LogicalAst, DebugTextOfEveryLiteral) {
    const Field f(1);
    EXPECT_EQ(LogicalAst::leaf(AllLiteral{}).debug(), "All");
    EXPECT_EQ(LogicalAst::leaf(SetLiteral{{Term::from_field_u64(f, 1), Term::from_field_u64(f, 2)}})
                  .debug(),
              "Set(Term(field=1, type=U64, 1), Term(field=1, type=U64, 2))");
    // A square bracket marks an included bound and a brace an excluded one; an open side prints as
    // `*` with a round bracket.
    EXPECT_EQ(LogicalAst::leaf(RangeLiteral{RangeBound<Term>::included(Term::from_field_u64(f, 1)),
                                            RangeBound<Term>::unbounded()})
                  .debug(),
              "Range([Term(field=1, type=U64, 1) TO *))");
    EXPECT_EQ(LogicalAst::leaf(RangeLiteral{RangeBound<Term>::unbounded(),
                                            RangeBound<Term>::excluded(Term::from_field_u64(f, 9))})
                  .debug(),
              "Range((* TO Term(field=1, type=U64, 9)})");
    auto regex = fst::Regex::compile("ab+");
    ASSERT_TRUE(regex);
    EXPECT_EQ(LogicalAst::leaf(RegexLiteral{*regex, f}).debug(), "Regex(field=1, /ab+/)");
}

TEST(LogicalAst, ConversionToQueryDescriptions) {
    // Left at its defaults, so the leaves converted below become plain term queries and not fuzzy
    // ones.
    FieldFuzzy fuzzy;
    // Phrase terms are ordered by position (stable) and the last becomes the prefix.
    PhraseLiteral phrase{{{2, Term::from_field_text(Field(0), "c")},
                          {0, Term::from_field_text(Field(0), "a")},
                          {2, Term::from_field_text(Field(0), "d")}},
                         1,
                         true};
    // The positions 2, 0, 2 sort to a, c, d. As c and d share position 2, their input order
    // decides that d is the prefix. The literal's slop of 1 does not show up in the prefix query.
    EXPECT_EQ(QueryParser::logical_ast_to_query(fuzzy, LogicalAst::leaf(phrase)).debug(),
              "PhrasePrefixQuery { field: 0, phrase_terms: [(0, Term(field=0, type=Str, \"a\")), "
              "(2, Term(field=0, type=Str, \"c\"))], prefix: (2, Term(field=0, type=Str, \"d\")), "
              "max_expansions: 50 }");
    // With the flag off, the same literal keeps all three terms as phrase terms and its slop is
    // carried over.
    phrase.prefix = false;
    EXPECT_EQ(QueryParser::logical_ast_to_query(fuzzy, LogicalAst::leaf(phrase)).debug(),
              "PhraseQuery { field: 0, phrase_terms: [(0, Term(field=0, type=Str, \"a\")), (2, "
              "Term(field=0, type=Str, \"c\")), (2, Term(field=0, type=Str, \"d\"))], slop: 1 }");
    // Term sets group by field, sort and drop repeats.
    SetLiteral set{{Term::from_field_u64(Field(2), 5), Term::from_field_u64(Field(1), 3),
                    Term::from_field_u64(Field(2), 5), Term::from_field_u64(Field(2), 4)}};
    // Field 2 receives 5, 5 and 4 and ends as 4, 5; field 1 is printed first although its term
    // came second in the input.
    EXPECT_EQ(QueryParser::logical_ast_to_query(fuzzy, LogicalAst::leaf(set)).debug(),
              "TermSetQuery { 1: [Term(field=1, type=U64, 3)], 2: [Term(field=2, type=U64, 4), "
              "Term(field=2, type=U64, 5)] }");
    // A boost over a list that trims away keeps its boost around the empty query.
    EXPECT_EQ(QueryParser::logical_ast_to_query(fuzzy, LogicalAst::boost(clause({}), 2.0f)).debug(),
              "BoostQuery(EmptyQuery, 2)");
    // The minimum is 0 here although there is a Should clause, because a MustNot stands beside it.
    // A list made of Should clauses alone gets 1, as the parser tests show.
    EXPECT_EQ(QueryParser::logical_ast_to_query(
                  fuzzy, clause(entries(e(Should, leaf("a")), e(MustNot, leaf("b")))))
                  .debug(),
              "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), "
              "(MustNot, TermQuery(Term(field=0, type=Str, \"b\")))], "
              "minimum_number_should_match: 0 }");
}

}  // namespace
}  // namespace wendex::query_parser
