// The matching runtime's bookkeeping beyond what whole-grammar parses reach: expected-rule
// lists longer than the inline list (order, truncation by an enclosing failure) and node
// buffers grown past their first size.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "query/vtql/parser/peg_state.hpp"

namespace {

namespace parser = vetchdb::query::vtql::parser;
using parser::Rule;
using parser::RuleKind;
using parser::peg::State;

bool fails(State&) { return false; }

// `count` failing rules at position 0, cycling through a few rule ids.
std::vector<Rule> fail_many(State& s, std::size_t count) {
    std::vector<Rule> made;
    for (std::size_t i = 0; i < count; ++i) {
        const auto rule = static_cast<Rule>(static_cast<std::size_t>(Rule::statement) + i % 7);
        s.rule(rule, RuleKind::Normal, fails);
        made.push_back(rule);
    }
    return made;
}

TEST(PegState, LongExpectedListsKeepEveryEntryInOrder) {
    for (std::size_t count : {1u, 63u, 64u, 65u, 200u}) {
        State s("x");
        std::vector<Rule> made;
        ASSERT_TRUE(s.rule(Rule::query, RuleKind::Normal, [&](State& st) {
            made = fail_many(st, count);
            return true;
        }));
        EXPECT_EQ(s.attempt_pos(), 0u);
        EXPECT_EQ(s.take_attempts(), made) << count;
    }
}

TEST(PegState, EnclosingFailureReplacesALongList) {
    State s("x");
    EXPECT_FALSE(s.rule(Rule::query, RuleKind::Normal, [](State& st) {
        fail_many(st, 150);
        return false;
    }));
    EXPECT_EQ(s.take_attempts(), std::vector<Rule>{Rule::query});
    // The list keeps working after it has outgrown the inline entries.
    EXPECT_TRUE(s.rule(Rule::statement, RuleKind::Normal, [](State& st) {
        fail_many(st, 100);
        st.rule(Rule::where_clause, RuleKind::Normal, fails);
        return true;
    }));
    const std::vector<Rule> attempts = s.take_attempts();
    ASSERT_EQ(attempts.size(), 102u);
    EXPECT_EQ(attempts.front(), Rule::query);
    EXPECT_EQ(attempts.back(), Rule::where_clause);
}

TEST(PegState, NodeBufferGrowsPastItsFirstSize) {
    // A one-byte input starts with room for 17 nodes; 1000 nested empty rules need more.
    State s("x");
    std::function<bool(State&, int)> nest = [&](State& st, int depth) {
        if (depth == 0) return st.literal("x");
        return st.rule(Rule::expression, RuleKind::Normal,
                       [&](State& inner) { return nest(inner, depth - 1); });
    };
    ASSERT_TRUE(nest(s, 1000));
    const parser::ParseNodeBuffer nodes = s.take_nodes();
    ASSERT_EQ(nodes.count, 1000u);
    for (std::size_t i = 0; i < nodes.count; ++i) {
        EXPECT_EQ(nodes.records[i].subtree_size, 1000 - i);
        EXPECT_EQ(nodes.records[i].start, 0u);
        EXPECT_EQ(nodes.records[i].end, 1u);
    }
}

}  // namespace
