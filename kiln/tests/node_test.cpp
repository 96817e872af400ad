// Tree nodes: split points and halves, thresholds, prefix compression, delta application,
// parent splits and merges, including the worked examples.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "node.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::iv;

TreeNode leaf_with(std::vector<std::string> keys, std::string lo = "", std::string hi = "") {
    TreeNode n;
    n.lo = iv(lo);
    n.hi = iv(hi);
    n.prefix_len = hi.empty() ? 0 : common_prefix_len(n.lo.bytes(), n.hi.bytes());
    Leaf leaf;
    for (auto& k : keys) {
        leaf.keys.push_back(iv(std::string_view(k).substr(n.prefix_len)));
        leaf.values.push_back(iv("v" + k));
    }
    n.data = std::move(leaf);
    return n;
}

std::vector<std::string> strings(const std::vector<IVec>& v) {
    std::vector<std::string> out;
    for (auto& x : v) out.emplace_back(x.view());
    return out;
}

TEST(TreeNodeTest, SplitAndMergeThresholds) {
    struct Case {
        bool leaf;
        std::size_t keys;
        bool split;
        bool merge;
    };
    const Case cases[] = {
        {true, 3, false, true},    {true, 4, false, false},  {true, 16, false, false},
        {true, 17, true, false},   {false, 63, false, true}, {false, 64, false, false},
        {false, 256, false, false}, {false, 257, true, false},
    };
    for (const auto& c : cases) {
        TreeNode n;
        if (c.leaf) {
            Leaf l;
            for (std::size_t i = 0; i < c.keys; ++i) {
                l.keys.push_back(iv(fmt::format("{:04}", i)));
                l.values.push_back(iv("x"));
            }
            n.data = l;
        } else {
            Index x;
            for (std::size_t i = 0; i < c.keys; ++i) {
                x.keys.push_back(iv(fmt::format("{:04}", i)));
                x.pointers.push_back(i + 10);
            }
            n.data = x;
        }
        EXPECT_EQ(n.should_split(), c.split) << c.leaf << " " << c.keys;
        EXPECT_EQ(n.should_merge(), c.merge) << c.leaf << " " << c.keys;
    }
}

TEST(TreeNodeTest, LeafSplitKeyIsShortestSeparator) {
    struct Case {
        std::string left_last;
        std::string right_first;
        std::string split_key;
    };
    const Case cases[] = {
        {"apricot", "banana", "b"},
        {"abc", "abd", "abd"},
        {"ab", "abc", "abc"},
    };
    for (const auto& c : cases) {
        // Three keys: the left keeps two (the last of which is left_last), the right one.
        TreeNode n = leaf_with({"a", c.left_last, c.right_first});
        auto [right, at] = n.split();
        EXPECT_EQ(std::string(at.view()), c.split_key);
        EXPECT_EQ(std::string(n.hi.view()), c.split_key);
        EXPECT_EQ(std::string(right.lo.view()), c.split_key);
        EXPECT_EQ(strings(right.leaf().keys), std::vector<std::string>{c.right_first});
    }
}

TEST(TreeNodeTest, FreshLeafOfSeventeenUserKeysSplitsAfterUser1008) {
    std::vector<std::string> keys;
    for (int i = 1000; i <= 1016; ++i) keys.push_back("user:" + std::to_string(i));
    TreeNode n = leaf_with(keys);
    n.next = 77;
    ASSERT_TRUE(n.should_split());
    auto [right, at] = n.split();
    EXPECT_EQ(std::string(at.view()), "user:1009");
    EXPECT_EQ(n.key_count(), 9u);
    EXPECT_EQ(right.key_count(), 8u);
    EXPECT_EQ(std::string(n.hi.view()), "user:1009");
    EXPECT_EQ(n.prefix_len, 0);
    EXPECT_FALSE(n.next.has_value());
    EXPECT_EQ(std::string(right.lo.view()), "user:1009");
    EXPECT_TRUE(right.hi.empty());
    EXPECT_EQ(right.prefix_len, 0);
    EXPECT_EQ(right.next, std::optional<PageId>(77));
    EXPECT_EQ(std::string(right.leaf().keys.front().view()), "user:1009");
    EXPECT_EQ(std::string(n.leaf().keys.back().view()), "user:1008");
}

TEST(TreeNodeTest, IndexSplitsIntoHalvesAndUsesWholeFirstRightKey) {
    TreeNode n;
    Index x;
    for (int i = 0; i < 257; ++i) {
        x.keys.push_back(iv(i == 0 ? "" : fmt::format("k{:04}", i)));
        x.pointers.push_back(static_cast<PageId>(i + 100));
    }
    n.data = x;
    auto [right, at] = n.split();
    EXPECT_EQ(n.key_count(), 129u);
    EXPECT_EQ(right.key_count(), 128u);
    EXPECT_EQ(std::string(at.view()), "k0129");
    EXPECT_EQ(right.index().pointers.front(), 229u);
}

TEST(TreeNodeTest, SplitReencodesKeysWhenThePrefixGrows) {
    // lo "user:1" .. hi "user:2" share "user:"; after the split the right half covers
    // [user:15, user:2) with the same prefix, the left [user:1, user:15) with "user:1".
    TreeNode n = leaf_with({"user:10", "user:11", "user:15", "user:16"}, "user:1", "user:2");
    ASSERT_EQ(n.prefix_len, 5);
    auto [right, at] = n.split();
    EXPECT_EQ(std::string(at.view()), "user:16");
    EXPECT_EQ(n.prefix_len, 6);  // "user:1"
    EXPECT_EQ(strings(n.leaf().keys), (std::vector<std::string>{"0", "1", "5"}));
    EXPECT_EQ(right.prefix_len, 5);  // common("user:16", "user:2")
    EXPECT_EQ(strings(right.leaf().keys), (std::vector<std::string>{"16"}));
}

TEST(TreeNodeTest, PrefixCompressionOfBoundedNode) {
    TreeNode n = leaf_with({}, "user:1000", "user:2000");
    EXPECT_EQ(n.prefix_len, 5);
    auto key = iv("user:1500");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.prefix_encode(key.bytes()).data()),
                          n.prefix_encode(key.bytes()).size()),
              "1500");
    n.apply(Link{Link::Set{iv("1500"), iv("x")}});
    auto pair = n.leaf_pair_for_key(key.bytes());
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->first, iv("1500"));
    EXPECT_EQ(pair->second, iv("x"));
    EXPECT_FALSE(n.leaf_pair_for_key(iv("user:1501").bytes()).has_value());
}

TEST(TreeNodeTest, SetReplacesAndDelOfAbsentKeyChangesNothing) {
    TreeNode n = leaf_with({"a", "c"});
    n.apply(Link{Link::Set{iv("b"), iv("1")}});
    n.apply(Link{Link::Set{iv("b"), iv("2")}});
    EXPECT_EQ(strings(n.leaf().keys), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(n.leaf().values[1], iv("2"));
    TreeNode before = n;
    n.apply(Link{Link::Del{iv("zz")}});
    EXPECT_EQ(n, before);
    n.apply(Link{Link::Del{iv("a")}});
    EXPECT_EQ(strings(n.leaf().keys), (std::vector<std::string>{"b", "c"}));
}

TEST(TreeNodeTest, ParentMergeIntentionAndConfirmRemoveTheChild) {
    TreeNode n;
    n.data = Index{{iv(""), iv("g"), iv("p")}, {10, 11, 12}};
    n.apply(Link{Link::ParentMergeIntention{11}});
    EXPECT_EQ(n.merging_child, std::optional<PageId>(11));
    n.apply(Link{Link::ParentMergeConfirm{}});
    EXPECT_FALSE(n.merging_child.has_value());
    EXPECT_EQ(strings(n.index().keys), (std::vector<std::string>{"", "p"}));
    EXPECT_EQ(n.index().pointers, (std::vector<PageId>{10, 12}));
}

TEST(TreeNodeTest, IndexNextNodeAndParentSplit) {
    TreeNode n;
    n.data = Index{{iv(""), iv("g"), iv("p")}, {10, 11, 12}};
    EXPECT_EQ(n.index_next_node(iv("g").bytes()), (std::pair<std::size_t, PageId>{1, 11}));
    EXPECT_EQ(n.index_next_node(iv("h").bytes()), (std::pair<std::size_t, PageId>{1, 11}));
    EXPECT_EQ(n.index_next_node(iv("a").bytes()), (std::pair<std::size_t, PageId>{0, 10}));
    EXPECT_EQ(n.index_next_node(iv("zz").bytes()), (std::pair<std::size_t, PageId>{2, 12}));
    EXPECT_TRUE(n.parent_split(iv("k").bytes(), 13));
    EXPECT_EQ(strings(n.index().keys), (std::vector<std::string>{"", "g", "k", "p"}));
    TreeNode before = n;
    EXPECT_FALSE(n.parent_split(iv("k").bytes(), 99));
    EXPECT_EQ(n, before);
}

TEST(TreeNodeTest, ReceiveMergeUndoesSplit) {
    std::vector<std::string> keys;
    for (int i = 10; i < 27; ++i) keys.push_back("user:" + std::to_string(i));
    TreeNode original = leaf_with(keys, "user:1", "user:3");
    TreeNode left = original;
    auto [right, at] = left.split();
    left.next = 5;
    left.receive_merge(right);
    EXPECT_EQ(left.prefix_len, original.prefix_len);
    EXPECT_EQ(left.leaf(), original.leaf());
    EXPECT_EQ(left.hi, original.hi);
    EXPECT_EQ(left.next, original.next);
}

TEST(TreeNodeDeathTest, MisusesAreFatal) {
    TreeNode index;
    index.data = Index{{iv("")}, {3}};
    EXPECT_DEATH(index.apply(Link{Link::Set{iv("a"), iv("b")}}), "");
    TreeNode merged = leaf_with({"a"});
    merged.apply(Link{Link::ChildMergeCap{}});
    EXPECT_DEATH(merged.apply(Link{Link::ChildMergeCap{}}), "");
    EXPECT_DEATH(merged.apply(Link{Link::Del{iv("a")}}), "");
}

TEST(ConcatKeyTest, DropsLeadingBytes) {
    auto prefix = iv("user:");
    EXPECT_EQ(concat_key(prefix.bytes(), iv("1500").bytes(), 5), iv("1500"));
    EXPECT_EQ(concat_key(prefix.bytes(), iv("1500").bytes(), 2), iv("er:1500"));
    EXPECT_EQ(concat_key(prefix.bytes(), iv("15").bytes(), 9), IVec());
}

}  // namespace
}  // namespace kiln
