// The user query tree's value semantics and the grammar's tree operations: set_field,
// apply_group_field and rewrite (repeat dropping and one-entry lifting).
#include "wendex/query-grammar/user_input_ast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wendex::query_grammar {
namespace {

// The tests build trees by hand from lit, entry and clause, without the parser, so a failure
// points at the tree operations themselves. Most results are compared through debug text;
// equality, hashing and set_field are checked directly. Lists built this way stay exactly as
// given, repeats included, until rewrite is called.
UserInputAst lit(std::string text, std::optional<std::string> field = std::nullopt) {
    UserInputLiteral l;
    l.phrase = std::move(text);
    l.field_name = std::move(field);
    return UserInputAst(UserInputLeaf(std::move(l)));
}

ClauseEntry entry(std::optional<Occur> occur, UserInputAst ast) { return {occur, std::move(ast)}; }

UserInputAst clause(std::vector<ClauseEntry> entries) {
    return UserInputAst::clause(std::move(entries));
}

// This is the one-entry list that lifting works on: its MustNot can move to the outer entry only
// when that entry has no occur of its own.
UserInputAst not_a() { return clause({entry(Occur::MustNot, lit("a"))}); }

// Repeats are entries equal in both occur and tree, so Must a and Should a both stay. A one-entry
// inner list is replaced by its entry when the outer entry has no occur; under Must it stays,
// since lifting would lose one of the two occurs.
TEST(UserInputAst, RewriteDropsRepeatsAndLiftsOneEntryLists) {
    struct Case {
        UserInputAst input;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({clause({entry({}, lit("a")), entry({}, lit("a"))}), "[(-, a)]"});
    cases.push_back({clause({entry(Occur::Must, lit("a")), entry(Occur::Should, lit("a"))}),
                     "[(Must, a), (Should, a)]"});
    cases.push_back({clause({entry({}, lit("x")), entry({}, not_a())}), "[(-, x), (MustNot, a)]"});
    cases.push_back({clause({entry(Occur::Must, lit("x")), entry(Occur::Must, not_a())}),
                     "[(Must, x), (Must, [(MustNot, a)])]"});
    // Repeats are dropped before lists are lifted. The two entries differ when compared and become
    // equal only after lifting, so both remain.
    cases.push_back({clause({entry({}, not_a()), entry(Occur::MustNot, lit("a"))}),
                     "[(MustNot, a), (MustNot, a)]"});
    // The two equal inner lists shrink to one, and the remaining one-entry lists then collapse
    // level by level into (MustNot, a).
    cases.push_back(
        {clause({entry({}, lit("x")),
                 entry({}, clause({entry({}, clause({entry({}, not_a())})),
                                   entry({}, clause({entry({}, not_a())}))}))}),
         "[(-, x), (MustNot, a)]"});
    // A boost at the top stops the rewrite, so even a plain repeat below it survives.
    cases.push_back({UserInputAst::boosted(clause({entry({}, lit("a")), entry({}, lit("a"))}), 2.0),
                     "([(-, a), (-, a)])^2"});
    // The top of the tree stays a clause list even with one entry.
    cases.push_back({clause({entry({}, not_a())}), "[(MustNot, a)]"});
    // Inner lists below a boost are left alone at any depth.
    cases.push_back({clause({entry({}, UserInputAst::boosted(
                                           clause({entry({}, not_a()), entry({}, not_a())}), 3.0))}),
                     "[(-, ([(-, [(MustNot, a)]), (-, [(MustNot, a)])])^3)]"});
    for (auto& c : cases) {
        // The text is taken first because the next line moves the tree away, and a failure message
        // could no longer print it.
        const std::string before = c.input.debug();
        EXPECT_EQ(rewrite(std::move(c.input)).debug(), c.expected) << before;
    }
}

TEST(UserInputAst, EqualityCoversEveryMember) {
    UserInputLiteral base;
    base.phrase = "a";
    // Changes one member of a copy of base, so each resulting tree differs from a in exactly that
    // member. A member left out of the equality would make one of them compare equal.
    auto variant = [&](auto change) {
        UserInputLiteral l = base;
        change(l);
        return UserInputAst(UserInputLeaf(l));
    };
    const UserInputAst a(UserInputLeaf{base});
    const std::vector<UserInputAst> different = {
        variant([](UserInputLiteral& l) { l.delimiter = Delimiter::DoubleQuotes; }),
        variant([](UserInputLiteral& l) { l.slop = 1; }),
        variant([](UserInputLiteral& l) { l.prefix = true; }),
        variant([](UserInputLiteral& l) { l.field_name = "f"; }),
        variant([](UserInputLiteral& l) { l.phrase = "b"; }),
    };
    for (const auto& d : different) {
        EXPECT_FALSE(a == d) << d.debug();
        EXPECT_TRUE(d == UserInputAst(d));
    }
    const UserInputAst incl(UserInputLeaf(LeafRange{"f", UserInputBound::inclusive("1"), {}}));
    const UserInputAst excl(UserInputLeaf(LeafRange{"f", UserInputBound::exclusive("1"), {}}));
    EXPECT_FALSE(incl == excl);

    // Repeats that differ only in one member are both kept by the rewrite.
    auto kept = rewrite(clause({entry({}, a), entry({}, different[0]), entry({}, a)}));
    // The third entry is dropped although it does not stand next to the first, and the quoted
    // variant between them stays: three entries become two.
    EXPECT_EQ(kept.as_clause()->entries.size(), 2u);
}

TEST(UserInputAst, BoostEqualityAndHashTreatNanAndZeroAlike) {
    const double nan1 = std::numeric_limits<double>::quiet_NaN();
    // Negating flips the sign bit, so the two NaNs have different bits. NaN also never equals
    // itself under ==, so both equality and hash need to treat it specially.
    const double nan2 = -std::numeric_limits<double>::quiet_NaN();
    const auto b1 = UserInputAst::boosted(lit("a"), nan1);
    const auto b2 = UserInputAst::boosted(lit("a"), nan2);
    EXPECT_TRUE(b1 == b2);
    EXPECT_EQ(hash_value(b1), hash_value(b2));
    const auto z1 = UserInputAst::boosted(lit("a"), 0.0);
    // 0.0 and -0.0 compare equal but have different bits, so a hash of the raw bits would break
    // the rule that equal trees hash alike.
    const auto z2 = UserInputAst::boosted(lit("a"), -0.0);
    EXPECT_TRUE(z1 == z2);
    EXPECT_EQ(hash_value(z1), hash_value(z2));
    EXPECT_FALSE(z1 == UserInputAst::boosted(lit("a"), 2.0));
    EXPECT_FALSE(z1 == UserInputAst::boosted(lit("b"), 0.0));
}

// The field passes through the boost and the list without changing any occur. The match-everything
// leaf turns into an existence test on the group's field, while a leaf with its own field keeps
// it.
TEST(UserInputAst, ApplyGroupFieldFillsMissingFieldsOnly) {
    auto tree = UserInputAst::boosted(
        clause({entry({}, lit("a")), entry(Occur::Must, UserInputAst(UserInputLeaf(LeafAll{}))),
                entry({}, lit("b", "u"))}),
        2.0);
    apply_group_field(tree, "t");
    EXPECT_EQ(tree.debug(), "([(-, t:a), (Must, t:EXISTS), (-, u:b)])^2");

    UserInputAst exists(UserInputLeaf(LeafExists{"own"}));
    apply_group_field(exists, "t");
    EXPECT_EQ(exists.debug(), "own:EXISTS");

    // A default range has no field and no bound on either side, so it prints as (* TO *) once the
    // field is filled in.
    UserInputAst leaves = clause({entry({}, UserInputAst(UserInputLeaf(LeafRange{})))
                                  , entry({}, UserInputAst(UserInputLeaf(LeafSet{"s", {"x"}}))),
                                  entry({}, UserInputAst(UserInputLeaf(LeafRegex{{}, "p"})))});
    apply_group_field(leaves, "t");
    EXPECT_EQ(leaves.debug(), "[(-, t:(* TO *)), (-, s:IN[\"x\"]), (-, t:/p/)]");
}

// Unlike apply_group_field, set_field replaces a field that is already there, and an empty
// optional clears it.
TEST(UserInputAst, SetFieldOverwritesAndRefusesFieldlessExists) {
    UserInputLeaf l = UserInputLiteral{"old", "a", Delimiter::None, 0, false};
    ASSERT_TRUE(set_field(l, std::nullopt));
    EXPECT_FALSE(std::get<UserInputLiteral>(l).field_name);
    UserInputLeaf e = LeafExists{};
    // An existence test means nothing without a field, so clearing it is refused and reported by
    // false.
    EXPECT_FALSE(set_field(e, std::nullopt));
    EXPECT_TRUE(set_field(e, "f"));
    EXPECT_EQ(std::get<LeafExists>(e).field, "f");
    UserInputLeaf all = LeafAll{};
    // The call succeeds but changes nothing, since this leaf has no field to hold; only
    // apply_group_field turns it into an existence test.
    EXPECT_TRUE(set_field(all, "f"));
    EXPECT_TRUE(std::holds_alternative<LeafAll>(all));
    UserInputLeaf r = LeafRegex{"x", "p"};
    EXPECT_TRUE(set_field(r, std::nullopt));
    EXPECT_FALSE(std::get<LeafRegex>(r).field);
}

TEST(UserInputAst, CopiesAreDeep) {
    auto original = UserInputAst::boosted(clause({entry({}, lit("a"))}), 2.0);
    UserInputAst copy = original;
    // copy is a boost, so as_clause() gives null and the second branch runs: boost, inner list,
    // first entry, leaf. The write happens below the boost because a pointer shared between the
    // copies would show up there as a change in original.
    std::get<UserInputLiteral>(std::get<UserInputLeaf>(
                                   copy.as_clause() ? copy.node()
                                                    : std::get<UserInputBoost>(copy.node())
                                                          .ast->as_clause()
                                                          ->entries[0]
                                                          .ast.node()))
        .phrase = "changed";
    EXPECT_EQ(original.debug(), "([(-, a)])^2");
    EXPECT_EQ(copy.debug(), "([(-, changed)])^2");
}

}  // namespace
}  // namespace wendex::query_grammar
