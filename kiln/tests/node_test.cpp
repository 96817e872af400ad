// Tree nodes: split points and halves, thresholds, prefix compression, delta application,
// parent splits and merges, including the worked examples.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <random>

#include "node.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::iv;

// Takes whole keys and stores each without the prefix that lo and hi share, so every key must
// begin with that prefix. A key shorter than it makes substr throw. The sibling stays unset, which
// invariant_violation refuses once hi is given, so tests that call that check on a bounded leaf
// set next themselves.
TreeNode leaf_with(std::vector<std::string> keys, std::string lo = "", std::string hi = "") {
    TreeNode n;
    n.lo = iv(lo);
    n.hi = iv(hi);
    // An empty hi means no upper bound, and then keys need share nothing, so nothing may be
    // stripped. With "user:1" and "user:2" the length is 5, for "user:".
    n.prefix_len = hi.empty() ? 0 : common_prefix_len(n.lo.bytes(), n.hi.bytes());
    Leaf leaf;
    for (auto& k : keys) {
        // With a prefix of 5, "user:10" is stored as "10". The value keeps the whole key,
        // "vuser:10", so entries stay recognisable after a split re-encodes the keys.
        leaf.keys.push_back(iv(std::string_view(k).substr(n.prefix_len)));
        leaf.values.push_back(iv("v" + k));
    }
    n.data = std::move(leaf);
    return n;
}

// Copies the keys as they are stored, without the node's prefix, so expectations written against
// this list must leave the prefix out too.
std::vector<std::string> strings(const NodeKeys& v) {
    std::vector<std::string> out;
    for (auto& x : v) out.emplace_back(x.view());
    return out;
}

// Each limit is tried on both sides. A leaf of small entries splits above 16 keys and merges below
// 4; an index splits above 256 and merges below 64. Counts exactly at a limit ask for neither.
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
                // Padding to four digits makes byte order equal to numeric order up to the largest
                // count used, 257, so the keys are appended already sorted.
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

// The split key is the shortest beginning of the right half's first key that still sorts above the
// left half's last key. "b" is enough between "apricot" and "banana". Between "ab" and "abc" the
// beginning "ab" would equal the left key, so all of "abc" is needed.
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
        // split turns n itself into the left half and returns the right half with the split key.
        // That one key becomes both n.hi and right.lo, so the halves meet without a gap or an
        // overlap.
        auto [right, at] = n.split();
        EXPECT_EQ(std::string(at.view()), c.split_key);
        EXPECT_EQ(std::string(n.hi.view()), c.split_key);
        EXPECT_EQ(std::string(right.lo.view()), c.split_key);
        // The right half has no upper bound and so no prefix, which is why its key is stored
        // whole. Only the separator is shortened, never the entry's key.
        EXPECT_EQ(strings(right.leaf().keys), std::vector<std::string>{c.right_first});
    }
}

TEST(TreeNodeTest, FreshLeafOfSeventeenUserKeysSplitsAfterUser1008) {
    std::vector<std::string> keys;
    // Both ends are included, which gives 17 keys, one more than a leaf may hold.
    for (int i = 1000; i <= 1016; ++i) keys.push_back("user:" + std::to_string(i));
    TreeNode n = leaf_with(keys);
    // Set only to follow where the sibling goes. The right half must inherit it, and the left half
    // must end up without one, because split does not know the page number the right half will
    // get. The caller fills that in.
    n.next = 77;
    ASSERT_TRUE(n.should_split());
    auto [right, at] = n.split();
    // "user:1008" and "user:1009" differ only in their last byte, so no shorter separator exists.
    EXPECT_EQ(std::string(at.view()), "user:1009");
    EXPECT_EQ(n.key_count(), 9u);
    EXPECT_EQ(right.key_count(), 8u);
    EXPECT_EQ(std::string(n.hi.view()), "user:1009");
    // The left half now has an upper bound, but its lo is empty and shares no bytes with it, so
    // the prefix stays at 0.
    EXPECT_EQ(n.prefix_len, 0);
    EXPECT_FALSE(n.next.has_value());
    EXPECT_EQ(std::string(right.lo.view()), "user:1009");
    EXPECT_TRUE(right.hi.empty());
    EXPECT_EQ(right.prefix_len, 0);
    EXPECT_EQ(right.next, std::optional<PageId>(77));
    EXPECT_EQ(std::string(right.leaf().keys.front().view()), "user:1009");
    EXPECT_EQ(std::string(n.leaf().keys.back().view()), "user:1008");
}

TEST(TreeNodeTest, LeafOfLargeValuesSplitsByBytesAndKeepsALargeLeafUnmerged) {
    // Small keys with large values at one end or the other, or in the middle: the split leaves
    // the large values apart from the small run, and a leaf of one large value stays as it is.
    struct Case {
        // Value sizes in key order. Every case has 17 entries, so should_split holds by count
        // alone and the cases differ only in where the bytes lie.
        std::vector<std::size_t> value_sizes;
        std::size_t keep;
    };
    const std::size_t big = 40'000;
    // The first two lists end up as 16 small values with one large one after or before them. The
    // third has 8 small, 2 large and 7 small values, so the middle of its bytes falls between the
    // large ones.
    std::vector<std::size_t> small_then_big(16, 10), big_then_small(16, 10), two_big(15, 10);
    small_then_big.push_back(big);
    big_then_small.insert(big_then_small.begin(), big);
    two_big.insert(two_big.begin() + 8, {big, big});
    // With the large value last, the left half keeps the 16 small ones; with it first, the left
    // half keeps that one alone. With two in the middle it keeps 8 small and 1 large, 9 in all.
    // Equal small values give 9 and 8, as a split by count does.
    const Case cases[] = {{small_then_big, 16}, {big_then_small, 1}, {two_big, 9}, {std::vector<std::size_t>(17, 10), 9}};
    for (const auto& c : cases) {
        TreeNode n;
        Leaf leaf;
        for (std::size_t i = 0; i < c.value_sizes.size(); ++i) {
            leaf.keys.push_back(iv(fmt::format("k{:03}", i)));
            leaf.values.push_back(iv(std::string(c.value_sizes[i], 'v')));
        }
        n.data = std::move(leaf);
        ASSERT_TRUE(n.should_split());
        auto [right, at] = n.split();
        EXPECT_EQ(n.key_count(), c.keep);
        EXPECT_EQ(n.key_count() + right.key_count(), c.value_sizes.size());
        // Some halves hold a single key, below the limit of 4, and still must not ask for a merge,
        // because their bytes count as well. Otherwise a split would at once call for the merge
        // that undoes it.
        EXPECT_FALSE(n.should_merge());
        EXPECT_FALSE(right.should_merge());
    }
    // The same single key is tried with a large value and with a small one, so the size of the
    // value alone decides whether the leaf wants to merge.
    TreeNode one = leaf_with({"a"});
    std::get<Leaf>(one.data).values[0] = iv(std::string(big, 'v'));
    EXPECT_FALSE(one.should_merge());
    EXPECT_TRUE(leaf_with({"a"}).should_merge());
}

// 257 children are one too many, and the left half keeps 129 of them. The right half starts at
// position 129, whose key is "k0129" and whose child is 129 + 100 = 229, so keys and pointers must
// be cut at the same place.
TEST(TreeNodeTest, IndexSplitsIntoHalvesAndUsesWholeFirstRightKey) {
    TreeNode n;
    Index x;
    for (int i = 0; i < 257; ++i) {
        // The first separator of an index may not lie above its lo, which is empty here, so
        // position 0 gets the empty key.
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
    // The bounds differ at their sixth byte, so the stored keys start out as "10", "11", "15" and
    // "16".
    ASSERT_EQ(n.prefix_len, 5);
    auto [right, at] = n.split();
    // The left half keeps half the keys plus one, here 3 of 4, just as it keeps 9 of 17, so the
    // cut falls before "user:16".
    EXPECT_EQ(std::string(at.view()), "user:16");
    EXPECT_EQ(n.prefix_len, 6);  // "user:1"
    // The left half's bounds are now "user:1" and "user:16", which share one byte more than
    // before. Each stored key must lose that byte too, "10" becoming "0". Keys left as they were
    // would be read back as "user:110".
    EXPECT_EQ(strings(n.leaf().keys), (std::vector<std::string>{"0", "1", "5"}));
    EXPECT_EQ(right.prefix_len, 5);  // common("user:16", "user:2")
    EXPECT_EQ(strings(right.leaf().keys), (std::vector<std::string>{"16"}));
}

TEST(TreeNodeTest, PrefixCompressionOfBoundedNode) {
    // The bounds alone fix the prefix, so it is already 5 while the leaf is still empty.
    TreeNode n = leaf_with({}, "user:1000", "user:2000");
    EXPECT_EQ(n.prefix_len, 5);
    auto key = iv("user:1500");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.prefix_encode(key.bytes()).data()),
                          n.prefix_encode(key.bytes()).size()),
              "1500");
    // A delta carries its key in stored form, "1500", while leaf_pair_for_key takes the whole key
    // and strips the prefix itself. Passing a whole key in a delta would store it under
    // "user:user:1500".
    n.apply(Link{Link::Set{iv("1500"), iv("x")}});
    auto pair = n.leaf_pair_for_key(key.bytes());
    ASSERT_TRUE(pair.has_value());
    // The pair holds the key as stored, so a caller that needs the whole key has to put the prefix
    // back.
    EXPECT_EQ(pair->first, iv("1500"));
    EXPECT_EQ(pair->second, iv("x"));
    EXPECT_FALSE(n.leaf_pair_for_key(iv("user:1501").bytes()).has_value());
}

TEST(TreeNodeTest, SetReplacesAndDelOfAbsentKeyChangesNothing) {
    TreeNode n = leaf_with({"a", "c"});
    // The first set inserts between "a" and "c", and the second finds "b" already there and must
    // replace its value. A second insertion would break the rule that keys are strictly ascending.
    n.apply(Link{Link::Set{iv("b"), iv("1")}});
    n.apply(Link{Link::Set{iv("b"), iv("2")}});
    EXPECT_EQ(strings(n.leaf().keys), (std::vector<std::string>{"a", "b", "c"}));
    // Keys and values are parallel lists, so the value of "b" sits at the position of "b", which
    // is 1.
    EXPECT_EQ(n.leaf().values[1], iv("2"));
    // Comparing whole nodes shows that removing an absent key also leaves bounds, sibling and
    // values alone. "zz" sorts after every key, so the search for it ends past the last entry.
    TreeNode before = n;
    n.apply(Link{Link::Del{iv("zz")}});
    EXPECT_EQ(n, before);
    n.apply(Link{Link::Del{iv("a")}});
    EXPECT_EQ(strings(n.leaf().keys), (std::vector<std::string>{"b", "c"}));
}

// The one-pass copy of a write must build exactly what a copy followed by `apply` builds.
TEST(TreeNodeTest, AppliedCopyEqualsCopyThenApply) {
    TreeNode bounded = leaf_with({"user:1100", "user:1300", "user:1500"}, "user:1000", "user:2000");
    // Gives the copy a sibling to carry over. A one-pass copy that built only the entries would
    // lose it, and the comparison of whole nodes would tell.
    bounded.next = 9;
    bounded.merging_child = std::nullopt;
    TreeNode index;
    index.data = Index{{iv(""), iv("g"), iv("p")}, {10, 11, 12}};
    const struct {
        const char* name;
        // A reference, so the rows share the two nodes above. The temporary leaf in the "empty
        // leaf" row is bound during brace initialization of an aggregate and therefore lives as
        // long as the array.
        const TreeNode& node;
        Link link;
    } cases[] = {
        {"set before every key", bounded, Link{Link::Set{iv("1000"), iv("x")}}},
        {"set between keys", bounded, Link{Link::Set{iv("1200"), iv("x")}}},
        {"set after every key", bounded, Link{Link::Set{iv("1900"), iv("x")}}},
        {"set of a stored key", bounded, Link{Link::Set{iv("1300"), iv("x")}}},
        {"del of a stored key", bounded, Link{Link::Del{iv("1100")}}},
        {"del of the last key", bounded, Link{Link::Del{iv("1500")}}},
        {"del of an absent key", bounded, Link{Link::Del{iv("1400")}}},
        {"set in an empty leaf", leaf_with({}), Link{Link::Set{iv("a"), iv("x")}}},
        {"merge intention on an index", index, Link{Link::ParentMergeIntention{11}}},
        {"merge cap on a leaf", bounded, Link{Link::ChildMergeCap{}}},
    };
    for (const auto& c : cases) {
        // apply changes a node in place and applied leaves its node alone, so the expected result
        // is built on a copy and c.node stays usable for the second way.
        TreeNode expected = c.node;
        expected.apply(c.link);
        EXPECT_EQ(c.node.applied(c.link), expected) << c.name;
    }
}

// A leaf's writes applied at once must build what their deltas applied one by one build.
TEST(TreeNodeTest, WritesAppliedAtOnceEqualTheirDeltasOneByOne) {
    // The prefix is 5, so this leaf stores "1100", "1300" and "1500", while the writes below name
    // whole keys.
    TreeNode bounded = leaf_with({"user:1100", "user:1300", "user:1500"}, "user:1000", "user:2000");
    bounded.next = 9;
    using W = std::vector<std::pair<std::string, std::optional<std::string>>>;
    const struct {
        const char* name;
        TreeNode node;
        // A missing value stands for a removal. In each case the keys ascend and no key comes
        // twice.
        W writes;
    } cases[] = {
        {"sets around, between and over stored keys", bounded,
         {{"user:1000", "a"}, {"user:1200", "b"}, {"user:1300", "c"}, {"user:1900", "d"}}},
        {"removals of stored and absent keys", bounded,
         {{"user:1100", std::nullopt}, {"user:1400", std::nullopt}, {"user:1500", std::nullopt}}},
        {"everything removed and one key set", bounded,
         {{"user:1100", std::nullopt}, {"user:1300", std::nullopt}, {"user:1400", "x"}, {"user:1500", std::nullopt}}},
        {"into an empty leaf", leaf_with({}), {{"a", "1"}, {"b", std::nullopt}, {"c", "3"}}},
    };
    for (const auto& c : cases) {
        // Filled completely before the next loop takes addresses of its elements. Adding to it
        // while writes already pointed into it could move the elements and leave those pointers
        // dangling.
        std::vector<std::optional<IVec>> values;
        for (const auto& [key, value] : c.writes) values.push_back(value ? std::optional<IVec>(iv(*value)) : std::nullopt);
        std::vector<LeafWrite> writes;
        TreeNode expected = c.node;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            const std::string& key = c.writes[i].first;
            // A view of the string held in c.writes, not a copy, so the write stays valid only as
            // long as that case does.
            const std::span bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
            writes.push_back({bytes, &values[i]});
            // with_writes takes whole keys but a delta wants the stored form, so the prefix is cut
            // off here: "user:1200" becomes "1200".
            const IVec stored(bytes.subspan(c.node.prefix_len));
            expected.apply(values[i] ? Link{Link::Set{stored, *values[i]}} : Link{Link::Del{stored}});
        }
        EXPECT_EQ(c.node.with_writes(writes), expected) << c.name;
    }
}

// Shares of the shared buffers held by `nodes`' leaf entries and `links`' keys and values: each
// buffer's count must equal the number of handles to it, or a version would free an entry
// another still reads (too few) or keep it for ever (too many).
std::vector<std::string> share_mismatches(std::vector<const TreeNode*> nodes, std::span<const Link> links) {
    // Keyed by the address of the buffer, not its contents, because two equal strings in separate
    // buffers have separate counts. Each entry keeps one handle to read the count from and the
    // number of handles met.
    std::map<const std::uint8_t*, std::pair<const IVec*, std::uint64_t>> handles;
    auto count = [&](const IVec& v) {
        // An inline value holds its bytes in the handle itself, so there is no shared buffer to
        // count.
        if (v.is_inline()) return;
        auto& [any, n] = handles[v.data()];
        // Any handle will do, since all handles to one buffer report the same count. The last one
        // met replaces the earlier ones.
        any = &v;
        ++n;
    };
    // Only entries are visited, not lo and hi. A bound that shared a buffer with an entry would
    // show up as a mismatch, so the nodes passed in must have bounds that do not. They must also
    // be leaves.
    for (const TreeNode* node : nodes)
        for (std::size_t i = 0; i < node->leaf().keys.size(); ++i) {
            count(node->leaf().keys[i]);
            count(node->leaf().values[i]);
        }
    for (const Link& link : links) {
        // A link that is not a Set is taken to be a Del, and std::get throws for other kinds.
        if (const auto* set = std::get_if<Link::Set>(&link.v)) {
            count(set->key);
            count(set->value);
        } else {
            count(std::get<Link::Del>(link.v).key);
        }
    }
    std::vector<std::string> out;
    // An empty result means that every count agrees. This holds only if the caller passes every
    // node and link that still has a handle to these buffers.
    for (const auto& [data, held] : handles)
        if (held.first->use_count() != held.second)
            out.push_back(fmt::format("{}: {} shares, {} handles", held.first->view().substr(0, 8),
                                      held.first->use_count(), held.second));
    return out;
}

// Several deltas of one leaf applied together into a copy that aliases the kept entries build
// what the deltas applied one by one build, and each way the copy goes (published, after which
// the older version gives up what it took; given up unpublished, owning its entries; or
// published while the older version is held, which takes its shares back) leaves every shared
// buffer with one share per handle. Keys and values are long enough to be shared.
TEST(TreeNodeTest, DeltasAppliedTogetherByAliasingEqualThemOneByOneAndKeepEveryShare) {
    // For -1 the format gives "key--1-", and '-' sorts before '0', so that key comes before the
    // one for 0. From 0 to 17 the two digits keep byte order equal to numeric order.
    auto key = [](int i) { return fmt::format("key-{:02}-{}", i, std::string(24, 'k')); };
    auto value = [](int i, char fill) { return fmt::format("value-{:02}-{}", i, std::string(32, fill)); };
    TreeNode node;
    Leaf entries;
    // Stores the eight even numbers from 0 to 14, which leaves the odd ones free as new or absent
    // keys. No case adds more than four, so the results stay within 16 entries.
    for (int i = 0; i < 16; i += 2) {
        entries.keys.push_back(iv(key(i)));
        entries.values.push_back(iv(value(i, 'a')));
    }
    node.data = std::move(entries);
    // Sets use 'z' where the stored values use 'a', so a replaced value can be told from a kept
    // one. Each call makes new buffers, never handles to the ones in node.
    auto set = [&](int i) { return Link{Link::Set{iv(key(i)), iv(value(i, 'z'))}}; };
    auto del = [&](int i) { return Link{Link::Del{iv(key(i))}}; };
    const struct {
        const char* name;
        std::vector<Link> links;
    } cases[] = {
        {"one set of a stored key", {set(4)}},
        {"a stored key set, one removed, a new one", {set(2), del(6), set(9)}},
        {"new keys before, between and after every key", {set(-1), set(7), set(15), set(17)}},
        {"removals of the first, an absent and the last key", {del(0), del(5), del(14)}},
        {"every kind at the ends", {del(0), set(1), set(12), set(14)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays alive through all three ways and holds shares of node's entries and of the links'
        // values, so it has to be among the nodes counted below.
        TreeNode expected = node;
        for (const Link& link : c.links) expected.apply(link);
        std::vector<const Link*> links;
        for (const Link& link : c.links) links.push_back(&link);
        enum Way { Published, Unpublished, PublishedWhileHeld };
        for (Way way : {Published, Unpublished, PublishedWhileHeld}) {
            SCOPED_TRACE(way);
            // On the heap so that it can be destroyed while the copy lives on. It shares its
            // buffers with node, which outlasts both and would show a share released once too
            // often.
            auto older = std::make_unique<TreeNode>(node);
            TreeNode::Dropped taken;
            TreeNode::Owned own;
            // The copy reads the older version's kept entries without taking shares of its own.
            // Until one of the three calls below settles who holds them, both nodes have handles
            // and there are too few shares, so neither may be destroyed yet.
            std::optional<TreeNode> copy = older->applied_aliasing(links, taken, own);
            ASSERT_TRUE(copy.has_value());
            // Checked before the shares are settled, since the contents of the copy do not depend
            // on that.
            EXPECT_EQ(*copy, expected);
            if (way == Unpublished) {
                // Gives the copy shares of its own. Both versions are then complete, and dropping
                // the copy must leave the older one readable.
                copy->own_aliased(own);
                EXPECT_EQ(share_mismatches({&node, &expected, older.get(), &*copy}, c.links), std::vector<std::string>{});
                copy.reset();
            } else if (way == PublishedWhileHeld) {
                // Here the older version is the one that gets shares again, leaving those it had
                // to the copy. The two can then be destroyed in either order.
                older->add_taken_shares(taken);
                EXPECT_EQ(share_mismatches({&node, &expected, older.get(), &*copy}, c.links), std::vector<std::string>{});
            } else {
                // The older version leaves the shares of the entries the copy took to the copy,
                // and its destruction may release only what remains. The two are not counted
                // together on this path, only after the older one is gone.
                older->forget_taken(taken);
            }
            // In all three ways the older version goes here, after the settling call. Without that
            // call it would release buffers the copy still reads.
            older.reset();
            std::vector<const TreeNode*> alive{&node, &expected};
            // In the unpublished way the copy is already gone, and a handle counted for it would
            // be one too many.
            if (copy) alive.push_back(&*copy);
            EXPECT_EQ(share_mismatches(alive, c.links), std::vector<std::string>{});
        }
    }
    // Nothing aliased for links of other kinds, keys out of order, or a leaf past 16 entries.
    TreeNode::Dropped taken;
    TreeNode::Owned own;
    // Key 3 comes before key 1 when the two are passed in this order, which makes the out-of-order
    // case. The cap is a link of another kind and carries no entry.
    const Link cap{Link::ChildMergeCap{}}, first = set(3), second = set(1);
    EXPECT_FALSE(node.applied_aliasing(std::vector<const Link*>{&cap}, taken, own));
    EXPECT_FALSE(node.applied_aliasing(std::vector<const Link*>{&first, &second}, taken, own));
    TreeNode full = node;
    // Ten odd keys on top of the eight stored ones make 18 entries. Key 3 is then already present,
    // so the set tried next would only replace a value, and it is the size of the leaf that rules
    // out aliasing.
    for (int i = 1; i < 20; i += 2) full.apply(set(i));
    EXPECT_FALSE(full.applied_aliasing(std::vector<const Link*>{&first}, taken, own));
}

// An oversized leaf is cut into even leaves of at most 16 keys (or of 16 KiB), bounded and
// prefix-encoded as splits make them, holding all the entries in order.
TEST(TreeNodeTest, OversizedLeafIsCutIntoEvenBoundedLeaves) {
    const struct {
        const char* name;
        std::size_t keys;
        std::size_t value_bytes;
        // The fewest and most keys a piece may hold. 17 keys give 9 and 8, and 64 give four leaves
        // of 16. Of the 6000-byte values two make 12,000 bytes, below 16 KiB, and the third brings
        // the leaf to 18,000 and ends it. A value of 20,000 bytes fills a leaf alone.
        std::size_t min_keys, max_keys;
    } cases[] = {
        {"17 keys", 17, 4, 8, 9},
        {"1041 keys", 1041, 4, 8, 16},
        {"64 keys", 64, 4, 16, 16},
        {"large values", 40, 6000, 3, 3},
        {"few keys of large values", 8, 20000, 1, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        // The largest number is 1040 * 7 = 7280, which fits the five digits, so the keys are made
        // in ascending order.
        for (std::size_t i = 0; i < c.keys; ++i) keys.push_back(fmt::format("user:1{:05}", i * 7));
        TreeNode n = leaf_with(keys, "user:1", "user:2");
        n.next = 9;
        for (auto& v : std::get<Leaf>(n.data).values) v = iv(std::string(c.value_bytes, 'v'));
        // cut_leaves turns n into the leftmost piece, so the outer bounds to compare with have to
        // be saved first.
        const TreeNode whole = n;
        // Returns only the pieces to the right of n, each with the split key it starts at.
        auto pieces = n.cut_leaves();
        ASSERT_FALSE(pieces.empty()) << c.name;
        // As with a split, the old sibling goes to the rightmost piece. The others are left
        // without one because their right neighbours have no page numbers yet.
        EXPECT_FALSE(n.next.has_value()) << c.name;
        EXPECT_EQ(pieces.back().first.next, std::optional<PageId>(9)) << c.name;
        std::vector<TreeNode> all{n};
        for (auto& [piece, at] : pieces) {
            EXPECT_EQ(piece.lo, at) << c.name;
            all.push_back(piece);
        }
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < all.size(); ++i) {
            TreeNode& leaf = all[i];
            if (i + 1 < all.size()) {
                EXPECT_EQ(leaf.hi, all[i + 1].lo) << c.name;
                // The check refuses a leaf that has an upper bound but no sibling, so every piece
                // except the last is given one before it is called. The last already carries 9.
                leaf.next = 100 + i;
            }
            EXPECT_EQ(leaf.invariant_violation(), std::nullopt) << c.name << " piece " << i;
            // The last piece may hold the rest after leaves cut by bytes.
            if (i + 1 < all.size() || c.value_bytes < 1000) {
                EXPECT_GE(leaf.key_count(), c.min_keys) << c.name << " piece " << i;
                EXPECT_LE(leaf.key_count(), c.max_keys) << c.name << " piece " << i;
            }
            for (std::size_t k = 0; k < leaf.key_count(); ++k) {
                // The prefix is the beginning of lo, so lo supplies the stripped bytes: "user:1"
                // with a prefix of 5 gives "user:", and the stored rest follows.
                std::string full(leaf.lo.view().substr(0, leaf.prefix_len));
                full += leaf.leaf().keys[k].view();
                seen.push_back(full);
                EXPECT_EQ(leaf.leaf().values[k].size(), c.value_bytes);
            }
        }
        EXPECT_EQ(all.front().lo, whole.lo) << c.name;
        EXPECT_EQ(all.back().hi, whole.hi) << c.name;
        // Comparing the rebuilt keys with the whole input list shows a lost, doubled or misplaced
        // entry at any cut.
        EXPECT_EQ(seen, keys) << c.name;
    }
    // Nothing to cut gives an empty list, which callers can tell from a real cut.
    TreeNode fits = leaf_with({"a", "b"});
    EXPECT_TRUE(fits.cut_leaves().empty());
    // Few keys are cut by their bytes alone once they pass 64 KiB (a node logged past a quarter
    // of a segment goes to a blob file): 6 values of 10,000 bytes stay whole, 7 do not; one key
    // alone is never cut.
    for (const auto& [count, cut] : {std::pair<std::size_t, bool>{6, false}, {7, true}, {1, false}}) {
        std::vector<std::string> few;
        for (std::size_t i = 0; i < count; ++i) few.push_back(fmt::format("k{}", i));
        TreeNode leaf = leaf_with(few);
        // 6 values make 60,000 bytes, below 65,536, and 7 make 70,000. The single key gets 200,000
        // bytes, far over the limit, to show that size alone cannot cut a leaf with one entry.
        for (auto& v : std::get<Leaf>(leaf.data).values) v = iv(std::string(count == 1 ? 200000 : 10000, 'v'));
        // The test for splitting and the cut must agree. If they did not, a leaf could ask for a
        // split and come back in one piece.
        EXPECT_EQ(leaf.should_split_with(0), cut) << count;
        EXPECT_EQ(!leaf.cut_leaves().empty(), cut) << count;
    }
}

TEST(TreeNodeTest, OversizedLeafCutEqualsSplittingOffOnePieceAfterAnother) {
    // The cut builds every piece at once; splitting the pieces off from the right, one split
    // each, must give the same nodes, bounds and stored keys.
    const struct {
        const char* name;
        std::size_t keys;
        // The bounds decide how much is stripped. "user:" and "user;" share 4 bytes, and the long
        // bounds share 29 of their 30. The rows with an empty lo or hi share none.
        std::string key_head, lo, hi;
        std::size_t value_bytes;
    } cases[] = {
        {"prefix grows in every piece", 300, "user:", "user:", "user;", 4},
        {"root leaf without bounds", 100, "k", "", "", 4},
        {"keys longer than fit inline", 90, std::string(30, 'p'), std::string(30, 'p'), std::string(29, 'p') + "q", 4},
        {"pieces cut by bytes", 40, "v", "v", "w", 6000},
        {"leftmost leaf", 50, "a", "", "b", 4},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < c.keys; ++i) keys.push_back(fmt::format("{}{:06}", c.key_head, i * i * 37 + i));
        // The sort is needed once numbers outgrow six digits. In the first case i = 164 gives
        // 995316 and i = 165 gives 1007490, which sorts before it as text.
        std::sort(keys.begin(), keys.end());
        TreeNode cut = leaf_with(keys, c.lo, c.hi);
        // A leaf with an upper bound needs a sibling and one without it has none, so next follows
        // hi.
        if (!c.hi.empty()) cut.next = 9;
        for (auto& v : std::get<Leaf>(cut.data).values) v = iv(std::string(c.value_bytes, 'v'));
        // Copied before the cut, since both ways change the leaf they work on.
        TreeNode peeled = cut;
        auto pieces = cut.cut_leaves();
        ASSERT_GE(pieces.size(), 2u) << c.name;
        // Where the pieces start, from their first keys.
        std::vector<std::size_t> starts;
        // Positions in the uncut leaf, found by adding up the sizes: a first leaf of 9 keys and a
        // piece of 8 put the starts at 9 and 17.
        std::size_t at = cut.key_count();
        for (const auto& [piece, lo] : pieces) {
            starts.push_back(at);
            at += piece.key_count();
        }
        std::vector<std::pair<TreeNode, IVec>> expected;
        // Goes from the right because split_at keeps everything before the position in place, so
        // the smaller positions still hold. From the left, each split would shift the ones that
        // follow.
        for (auto it = starts.rbegin(); it != starts.rend(); ++it) expected.push_back(peeled.split_at(*it));
        // The pieces were collected from last to first and are turned round to match the order of
        // the cut.
        std::reverse(expected.begin(), expected.end());
        // What remains after the last split is the leftmost leaf, which the cut left in its own
        // node.
        EXPECT_EQ(cut, peeled) << c.name;
        ASSERT_EQ(pieces.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].first, expected[i].first) << c.name << " piece " << i + 1;
            EXPECT_EQ(pieces[i].second, expected[i].second) << c.name << " piece " << i + 1;
        }
    }
}

// A group of writes applied and cut into leaves at once builds the leaves that applying the
// writes one by one to one oversized leaf and cutting that leaf afterwards builds: every
// leaf's bounds, prefix, sibling, stored keys and values, and every split key. Random groups
// of sets of new and stored keys (with the stored value or another), removals of stored and
// absent keys, into empty and full leaves, bounded or not, with short keys, keys too long to
// be inline and values large enough to cut by bytes; groups that fit one leaf build exactly
// with_writes' leaf.
TEST(TreeNodeTest, WritesAppliedAndCutAtOnceEqualOneOversizedLeafCutAfterwards) {
    // A fixed seed, so every run tries the same groups and a failing round can be repeated from
    // its shape and number.
    std::mt19937_64 rng(87);
    const struct {
        const char* name;
        std::string head, lo, hi;
    } shapes[] = {
        {"bounded, prefix grows in the pieces", "user:", "user:", "user;"},
        {"root leaf without bounds", "k", "", ""},
        {"leftmost leaf", "a", "", "b"},
        {"keys too long to be inline", std::string(30, 'p'), std::string(30, 'p'), std::string(29, 'p') + "q"},
    };
    std::size_t cut_groups = 0, whole_groups = 0;
    for (const auto& shape : shapes) {
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE(fmt::format("{} round {}", shape.name, round));
            // Between 40 and 3039 possible keys. A small space makes writes meet stored keys
            // often, a large one rarely.
            const std::size_t space = 40 + rng() % 3000;
            // The largest number, 3038 * 7 = 21266, stays within six digits, so sorted numbers
            // give sorted keys and no key needs comparing.
            auto key = [&](std::size_t i) { return fmt::format("{}{:06}", shape.head, i * 7); };
            const bool large_values = rng() % 8 == 0;
            auto value = [&](std::size_t i, char fill) {
                // In about one round in eight, every third number gets a value of 5000 to 5999
                // bytes, so that bytes and not counts place the cuts. The result depends only on
                // the number and the fill, so asking again with 'a' gives the stored value again.
                return large_values && i % 3 == 0 ? std::string(5000 + i % 1000, fill) : fmt::format("{}{}", fill, i);
            };
            // The stored leaf: up to 16 keys of the space (none in some rounds).
            std::vector<std::size_t> stored_ids;
            const std::size_t stored_count = rng() % 3 == 0 ? 0 : rng() % 17;
            for (std::size_t i = 0; i < stored_count; ++i) stored_ids.push_back(rng() % space);
            std::sort(stored_ids.begin(), stored_ids.end());
            // Random picks can repeat, and keys in a leaf must be distinct. The sort above puts
            // equal ones side by side, as unique needs, so the leaf may end up with fewer keys
            // than were drawn.
            stored_ids.erase(std::unique(stored_ids.begin(), stored_ids.end()), stored_ids.end());
            std::vector<std::string> stored_keys;
            for (std::size_t i : stored_ids) stored_keys.push_back(key(i));
            TreeNode leaf = leaf_with(stored_keys, shape.lo, shape.hi);
            if (!shape.hi.empty()) leaf.next = 77;
            for (std::size_t j = 0; j < stored_ids.size(); ++j)
                std::get<Leaf>(leaf.data).values[j] = iv(value(stored_ids[j], 'a'));
            // The group: ascending keys, each a set (of the stored value again, or another) or a
            // removal; stored keys come up more often than their share.
            const std::size_t wanted = rng() % 4 == 0 ? rng() % 20 : rng() % 1100;
            std::vector<std::size_t> ids;
            for (std::size_t i = 0; i < wanted; ++i) ids.push_back(rng() % space);
            for (std::size_t i : stored_ids)
                if (rng() % 2 == 0) ids.push_back(i);
            // The group must ascend without repeats, and the stored numbers were appended at the
            // end, so the list is sorted again.
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            std::vector<std::string> keys;
            std::vector<std::optional<IVec>> values;
            for (std::size_t i : ids) {
                keys.push_back(key(i));
                const bool stored = std::binary_search(stored_ids.begin(), stored_ids.end(), i);
                // Two picks in ten remove the key, whether it is stored or not. For a stored key
                // two more set the value it already has. Everything else sets a new value.
                const auto pick = rng() % 10;
                if (pick < 2) values.emplace_back();
                else if (stored && pick < 4) values.emplace_back(iv(value(i, 'a')));
                else values.emplace_back(iv(value(i, 'z')));
            }
            std::vector<LeafWrite> writes;
            TreeNode oversized = leaf;
            // Starts only when keys and values are complete, because each write points into both
            // lists and a later addition could move their elements.
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const std::span bytes(reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size());
                writes.push_back({bytes, &values[i]});
                const IVec stored(bytes.subspan(leaf.prefix_len));
                oversized.apply(values[i] ? Link{Link::Set{stored, *values[i]}} : Link{Link::Del{stored}});
            }
            // Without cutting, the group must give the oversized leaf itself, however many entries
            // it has.
            EXPECT_EQ(leaf.with_writes(writes), oversized);
            const LeafCut cut = leaf.with_writes_cut(writes);
            // cut_leaves changes its node, and oversized is needed again below for the splits one
            // by one.
            TreeNode first = oversized;
            const auto pieces = first.cut_leaves();
            (pieces.empty() ? whole_groups : cut_groups) += 1;
            EXPECT_EQ(cut.first, first);
            ASSERT_EQ(cut.rest.size(), pieces.size());
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                EXPECT_EQ(cut.rest[i].first, pieces[i].first) << "piece " << i + 1;
                EXPECT_EQ(cut.rest[i].second, pieces[i].second) << "piece " << i + 1;
            }
            // And what splitting the pieces off the oversized leaf one by one gives.
            std::vector<std::size_t> starts;
            std::size_t at = cut.first.key_count();
            for (const auto& [piece, lo] : cut.rest) {
                starts.push_back(at);
                at += piece.key_count();
            }
            // Together the pieces account for every entry, so the positions gathered above are
            // valid places to split the oversized leaf.
            ASSERT_EQ(at, oversized.key_count());
            TreeNode peeled = oversized;
            std::vector<std::pair<TreeNode, IVec>> expected;
            for (auto it = starts.rbegin(); it != starts.rend(); ++it) expected.push_back(peeled.split_at(*it));
            std::reverse(expected.begin(), expected.end());
            if (!starts.empty()) EXPECT_EQ(cut.first, peeled);
            for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cut.rest[i], expected[i]) << "piece " << i + 1;
        }
    }
    // Both kinds of group came up, in numbers.
    EXPECT_GT(cut_groups, 100u);
    // Of 240 groups enough must fall on each side. If a change to the limits or to the random
    // choices made nearly all of them one kind, the other would go untested without any failure
    // above.
    EXPECT_GT(whole_groups, 20u);
}

TEST(TreeNodeTest, ParentMergeIntentionAndConfirmRemoveTheChild) {
    TreeNode n;
    n.data = Index{{iv(""), iv("g"), iv("p")}, {10, 11, 12}};
    // The intention only marks the child by its page number, and keys and pointers stay as they
    // are until the confirm.
    n.apply(Link{Link::ParentMergeIntention{11}});
    EXPECT_EQ(n.merging_child, std::optional<PageId>(11));
    // The confirm names no child and relies on the mark, which it then clears. Separator "g" goes
    // together with pointer 11, so keys from "g" up to "p" now lead to the left neighbour, page
    // 10.
    n.apply(Link{Link::ParentMergeConfirm{}});
    EXPECT_FALSE(n.merging_child.has_value());
    EXPECT_EQ(strings(n.index().keys), (std::vector<std::string>{"", "p"}));
    EXPECT_EQ(n.index().pointers, (NodeChildren{10, 12}));
}

TEST(TreeNodeTest, IndexNextNodeAndParentSplit) {
    TreeNode n;
    n.data = Index{{iv(""), iv("g"), iv("p")}, {10, 11, 12}};
    // Picks the last separator that is not above the key and returns its position with the child.
    // "g" itself belongs to page 11, and so does "h", since the next separator is "p".
    EXPECT_EQ(n.index_next_node(iv("g").bytes()), (std::pair<std::size_t, PageId>{1, 11}));
    EXPECT_EQ(n.index_next_node(iv("h").bytes()), (std::pair<std::size_t, PageId>{1, 11}));
    EXPECT_EQ(n.index_next_node(iv("a").bytes()), (std::pair<std::size_t, PageId>{0, 10}));
    EXPECT_EQ(n.index_next_node(iv("zz").bytes()), (std::pair<std::size_t, PageId>{2, 12}));
    // The new child goes right after the one it was split from: "k" lies between "g" and "p", so
    // 13 lands between 11 and 12 in both lists.
    EXPECT_TRUE(n.parent_split(iv("k").bytes(), 13));
    EXPECT_EQ(strings(n.index().keys), (std::vector<std::string>{"", "g", "k", "p"}));
    EXPECT_EQ(n.index().pointers, (NodeChildren{10, 11, 13, 12}));
    EXPECT_TRUE(n.parent_split(iv("z").bytes(), 14));
    EXPECT_EQ(n.index().pointers, (NodeChildren{10, 11, 13, 12, 14}));
    TreeNode before = n;
    // A separator already present is refused with false and its pointer is kept, so recording the
    // same split twice does no harm.
    EXPECT_FALSE(n.parent_split(iv("k").bytes(), 99));
    EXPECT_EQ(n, before);

    // Several at once: the new ones in order; one already there and one outside the bounds
    // (below lo, at or above hi) are left out.
    TreeNode bounded;
    bounded.lo = iv("user:1000");
    bounded.hi = iv("user:2000");
    bounded.prefix_len = 5;
    bounded.next = 30;
    bounded.data = Index{{iv("1000"), iv("1500")}, {20, 21}};
    // Whole keys, though the node stores them stripped. "user:0999" is below lo, "user:1500" is
    // already there and "user:2000" equals hi, which is outside the range. The other three go in.
    const std::pair<IVec, PageId> children[] = {{iv("user:0999"), 90}, {iv("user:1200"), 22}, {iv("user:1500"), 91},
                                                {iv("user:1700"), 23}, {iv("user:1800"), 24}, {iv("user:2000"), 92}};
    auto grown = bounded.with_parent_splits(children);
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(strings(grown->index().keys), (std::vector<std::string>{"1000", "1200", "1500", "1700", "1800"}));
    EXPECT_EQ(grown->index().pointers, (NodeChildren{20, 22, 21, 23, 24}));
    EXPECT_EQ(grown->invariant_violation(), std::nullopt);
    // Only the "user:1500" entry is passed here. With nothing left to add the result is empty, not
    // an unchanged copy.
    EXPECT_FALSE(bounded.with_parent_splits(std::span(children).subspan(2, 1)).has_value());
}

// The search array of an index picks the child index_next_node picks, for keys that tie on
// their first 8 bytes, short keys and keys ending in zero bytes, in a node with a prefix.
TEST(TreeNodeTest, IndexWordsPickTheChildTheKeysPick) {
    // The length has to be given, since a string made from the literal alone would end at its zero
    // byte and be empty.
    const std::string nul("\0", 1);
    // In ascending byte order, as an index needs. "a" with no, one or two zero bytes looks the
    // same once padded to 8 bytes, and the keys starting with "abcdefgh" agree on their first 8,
    // so only the full keys can settle these.
    const std::vector<std::string> separators = {"",         "a",         "a" + nul,  "a" + nul + nul, "abcdefgh",
                                                 "abcdefgh" + nul, "abcdefgh0", "abcdefgh1", "abcdefgi", "b",
                                                 "zzzzzzzzzz"};
    for (const std::string prefix : {"", "user:"}) {
        TreeNode n;
        n.lo = iv(prefix);
        // The upper bound must lie above every separator and probe. Twelve 0xff bytes do, since
        // even the probe made of a single 0xff is shorter and sorts first.
        n.hi = prefix.empty() ? IVec() : iv(prefix + std::string(12, '\xff'));
        n.prefix_len = static_cast<std::uint8_t>(prefix.size());
        if (!prefix.empty()) n.next = 40;
        Index index;
        for (std::size_t i = 0; i < separators.size(); ++i) {
            index.keys.push_back(iv(separators[i]));
            index.pointers.push_back(10 + i);
        }
        n.data = index;
        ASSERT_EQ(n.invariant_violation(), std::nullopt);
        // Built from this node's index, and next_node is given the same index again so that it can
        // go back to the keys where the words tie. The two must belong together.
        const IndexWords words(n.index());
        std::vector<std::string> probes;
        // Each separator is tried exactly and with a 0x00, 0x01 or 0xff byte appended, which lands
        // just above it, where an error in breaking a tie would pick a neighbour.
        for (const auto& sep : separators)
            for (const std::string& tail : {std::string(), nul, std::string("\x01"), std::string("\xff")})
                probes.push_back(sep + tail);
        probes.push_back("abcdefg");
        probes.push_back("abcdefgh" + nul + nul);
        probes.push_back("c");
        for (const auto& probe : probes) {
            const std::string key = prefix + probe;
            const IVec full(key);
            // The words work on stored keys, so the prefix is cut off here, while index_next_node
            // takes the whole key and does this itself.
            EXPECT_EQ(words.next_node(n.index(), full.bytes().subspan(n.prefix_len)), n.index_next_node(full.bytes()))
                << "prefix '" << prefix << "' probe of " << probe.size() << " bytes: " << full.debug();
        }
    }
}

TEST(TreeNodeTest, ReceiveMergeUndoesSplit) {
    std::vector<std::string> keys;
    // 17 keys from "user:10" to "user:26". The split falls before "user:19", so the left half's
    // prefix grows from 5 to 6 while the right half keeps 5.
    for (int i = 10; i < 27; ++i) keys.push_back("user:" + std::to_string(i));
    TreeNode original = leaf_with(keys, "user:1", "user:3");
    TreeNode left = original;
    auto [right, at] = left.split();
    // Gives the left half the sibling it would have after a real split. The merge has to replace
    // it with the right half's own sibling, which is none here.
    left.next = 5;
    left.receive_merge(right);
    // The merged range reaches up to "user:3" again, so the prefix must shrink back to 5 and the
    // left half's keys regain the byte the split took from them.
    EXPECT_EQ(left.prefix_len, original.prefix_len);
    EXPECT_EQ(left.leaf(), original.leaf());
    EXPECT_EQ(left.hi, original.hi);
    EXPECT_EQ(left.next, original.next);
}

TEST(TreeNodeDeathTest, MisusesAreFatal) {
    TreeNode index;
    index.data = Index{{iv("")}, {3}};
    // Each of these statements runs in a child process, so the abort does not end the test and the
    // nodes here stay unchanged.
    EXPECT_DEATH(index.apply(Link{Link::Set{iv("a"), iv("b")}}), "");
    TreeNode merged = leaf_with({"a"});
    // After the cap a node accepts no further link, neither a second cap nor a removal that was
    // valid before it.
    merged.apply(Link{Link::ChildMergeCap{}});
    EXPECT_DEATH(merged.apply(Link{Link::ChildMergeCap{}}), "");
    EXPECT_DEATH(merged.apply(Link{Link::Del{iv("a")}}), "");
}

TEST(ConcatKeyTest, DropsLeadingBytes) {
    auto prefix = iv("user:");
    // The count applies to prefix and key joined together. Dropping 5 removes just "user:", and
    // dropping 7 also takes the first two bytes of "1500".
    EXPECT_EQ(concat_key(prefix.bytes(), iv("1500").bytes(), 5), iv("1500"));
    EXPECT_EQ(concat_key(prefix.bytes(), iv("1500").bytes(), 2), iv("er:1500"));
    // Dropping 9 bytes from the 7 of "user:" and "15" gives an empty key and does not read past
    // the end.
    EXPECT_EQ(concat_key(prefix.bytes(), iv("15").bytes(), 9), IVec());
    EXPECT_EQ(concat_key(prefix.bytes(), iv("1500").bytes(), 0), iv("user:1500"));
    EXPECT_EQ(concat_key(prefix.bytes(), iv("1500").bytes(), 7), iv("00"));
    // 300 bytes with 4 of the prefix in front, to cover a result far longer than the short keys
    // above.
    const std::string long_stored(300, 's');
    EXPECT_EQ(concat_key(prefix.bytes(), iv(long_stored).bytes(), 1), iv("ser:" + long_stored));
}

// Nodes and deltas as they may arrive from disk with a valid checksum: each breaks exactly one
// invariant, and the check names it instead of letting a later step abort.
TEST(TreeNodeTest, InvariantViolationsOfDecodedNodesAreFoundAndSoundNodesPass) {
    auto index_with = [](std::vector<std::string> keys, NodeChildren children) {
        TreeNode n;
        Index x;
        for (auto& k : keys) x.keys.push_back(iv(k));
        x.pointers = std::move(children);
        n.data = std::move(x);
        return n;
    };
    // The bounds share "k", so the stored keys are "a", "b" and "c", and hi in stored form is "z".
    // The damages below write stored keys and rely on this.
    TreeNode sound_leaf = leaf_with({"ka", "kb", "kc"}, "ka", "kz");
    sound_leaf.next = 9;
    // Page 4 is the leftmost child and 5 the one after it. Both are ordinary pages, so the sound
    // index passes before anything is damaged.
    TreeNode sound_index = index_with({"", "m"}, {4, 5});
    ASSERT_EQ(sound_leaf.invariant_violation(), std::nullopt) << sound_leaf.debug();
    ASSERT_EQ(sound_index.invariant_violation(), std::nullopt);
    // A leaf without entries, bounds or sibling is sound, as an empty tree's root must be.
    ASSERT_EQ(leaf_with({}).invariant_violation(), std::nullopt);

    struct Case {
        const char* name;
        std::function<void(TreeNode&)> damage;
        // Chooses the node to damage. It has to match the kind the damage function reaches for,
        // since std::get throws on the other kind.
        bool index;
    };
    const Case cases[] = {
        {"lo above hi", [](TreeNode& n) { std::swap(n.lo, n.hi); }, false},
        {"prefix without hi", [](TreeNode& n) { n.hi = IVec(); n.next.reset(); }, false},
        {"prefix longer than lo", [](TreeNode& n) { n.prefix_len = 200; }, false},
        {"hi without a sibling", [](TreeNode& n) { n.next.reset(); }, false},
        {"sibling is the counter page", [](TreeNode& n) { n.next = COUNTER_PID; }, false},
        {"keys out of order", [](TreeNode& n) { std::swap(std::get<Leaf>(n.data).keys[0], std::get<Leaf>(n.data).keys[2]); }, false},
        {"duplicate keys", [](TreeNode& n) { std::get<Leaf>(n.data).keys[1] = std::get<Leaf>(n.data).keys[0]; }, false},
        {"key at hi", [](TreeNode& n) { std::get<Leaf>(n.data).keys[2] = iv("z"); }, false},
        {"key below lo", [](TreeNode& n) { std::get<Leaf>(n.data).keys[0] = iv("0"); }, false},
        {"fewer values than keys", [](TreeNode& n) { std::get<Leaf>(n.data).values.pop_back(); }, false},
        {"leaf with a merging child", [](TreeNode& n) { n.merging_child = 4; }, false},
        {"index without children", [](TreeNode& n) { n.data = Index{}; }, true},
        {"fewer children than keys", [](TreeNode& n) { std::get<Index>(n.data).pointers.pop_back(); }, true},
        {"first separator above lo", [](TreeNode& n) { std::get<Index>(n.data).keys[0] = iv("a"); }, true},
        {"child is META", [](TreeNode& n) { std::get<Index>(n.data).pointers[1] = META_PID; }, true},
        {"child beyond the page table", [](TreeNode& n) { std::get<Index>(n.data).pointers[1] = PAGE_ID_LIMIT; }, true},
        {"merging child not a child", [](TreeNode& n) { n.merging_child = 77; }, true},
        {"merging child is the leftmost", [](TreeNode& n) { n.merging_child = 4; }, true},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one damage cannot hide or cause the next.
        TreeNode n = c.index ? sound_index : sound_leaf;
        c.damage(n);
        // Checks only that some violation is reported. The wording is free to change.
        EXPECT_TRUE(n.invariant_violation().has_value()) << c.name << ": " << n.debug();
    }
}

TEST(TreeNodeTest, DeltasThatCannotFollowTheirNodeAreNamed) {
    TreeNode leaf = leaf_with({"ka", "kb"}, "ka", "kz");
    leaf.next = 9;
    TreeNode index;
    index.data = Index{{iv(""), iv("m")}, {4, 5}};
    TreeNode merged = leaf;
    // Set directly, which gives a leaf that has had its merge cap without applying one.
    merged.merging = true;
    TreeNode confirming = index;
    // Stands at the point between intention and confirm, so a second intention must be refused and
    // a confirm allowed.
    confirming.merging_child = 5;
    struct Case {
        const char* name;
        // Points at the nodes above, which therefore must not change while the cases run. Allowed
        // links are applied to a copy.
        const TreeNode* node;
        Link link;
        bool allowed;
    };
    const Case cases[] = {
        {"set inside the bounds", &leaf, Link{Link::Set{iv("c"), iv("v")}}, true},
        {"set at hi", &leaf, Link{Link::Set{iv("z"), iv("v")}}, false},
        {"set below lo", &leaf, Link{Link::Set{iv("0"), iv("v")}}, false},
        {"set on an index", &index, Link{Link::Set{iv("c"), iv("v")}}, false},
        {"del on an index", &index, Link{Link::Del{iv("c")}}, false},
        {"anything after the merge cap", &merged, Link{Link::Del{iv("a")}}, false},
        {"merge intention for a child after the first", &index, Link{Link::ParentMergeIntention{5}}, true},
        {"merge intention for the leftmost child", &index, Link{Link::ParentMergeIntention{4}}, false},
        {"merge intention for a stranger", &index, Link{Link::ParentMergeIntention{8}}, false},
        {"second merge intention", &confirming, Link{Link::ParentMergeIntention{5}}, false},
        {"confirm without intention", &index, Link{Link::ParentMergeConfirm{}}, false},
        {"confirm with intention", &confirming, Link{Link::ParentMergeConfirm{}}, true},
        {"merge intention on a leaf", &leaf, Link{Link::ParentMergeIntention{5}}, false},
    };
    for (const auto& c : cases) {
        // The check leaves the node alone and reports in advance what apply would treat as fatal,
        // so a link read from disk can be refused without ending the process.
        EXPECT_EQ(!c.node->link_violation(c.link).has_value(), c.allowed) << c.name;
        // A link the check lets through must also leave a sound node behind. Refused links are not
        // applied, because apply may abort on them.
        if (c.allowed) {
            TreeNode applied = *c.node;
            applied.apply(c.link);
            EXPECT_EQ(applied.invariant_violation(), std::nullopt) << c.name;
        }
    }
}

}  // namespace
}  // namespace kiln
