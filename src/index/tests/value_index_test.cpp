// HashIndex and BTreeIndex: key identity across Int and Float, entry lists, the query table with
// its error texts, the NaN keys of the hash index, and the interface defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index/btree_index.hpp"
#include "index/hash_index.hpp"

namespace vetchdb {
namespace {

using PV = PropertyValue;

// The id whose last eight bytes hold n, big-endian.
Uuid id(std::uint64_t n) {
    Uuid u;
    // Byte 15 takes the lowest eight bits of n and byte 8 the highest, so n = 0x0102 gives
    // bytes[14] = 1 and bytes[15] = 2.
    for (int i = 0; i < 8; ++i) u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return u;
}
const Uuid A = id(1), B = id(2), C = id(3), D = id(4);
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A failed lookup is recorded as a test failure and then treated as an empty list, so the calling
// test goes on to its other checks.
IdList ids(const GraphIndex& index, const IndexQuery& q) {
    auto r = index.lookup(q);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(IdList{});
}

TEST(ValueIndex, IntAndFloatOneAreTwoHashKeysAndOneOrderedKey) {
    HashIndex hash;
    BTreeIndex tree;
    // The casts give both elements the same pointer type, which the braced list needs; both
    // indexes then run through the shared interface.
    for (GraphIndex* index : {static_cast<GraphIndex*>(&hash), static_cast<GraphIndex*>(&tree)}) {
        ASSERT_TRUE(index->insert(PV::integer(1), A));
        ASSERT_TRUE(index->insert(PV::floating(1.0), B));
    }
    EXPECT_EQ(hash.len(), 2u);
    // Each form finds only its own id, since the hash index keeps the variant as part of the key.
    EXPECT_EQ(ids(hash, IndexQuery::equals(PV::floating(1.0))), IdList{B});
    EXPECT_EQ(ids(hash, IndexQuery::equals(PV::integer(1))), IdList{A});
    EXPECT_EQ(tree.len(), 1u);
    // Both ids sit under the single key, in the order they were inserted.
    EXPECT_EQ(ids(tree, IndexQuery::equals(PV::floating(1.0))), (IdList{A, B}));
    // The key keeps the value that created it: Int 1, so a GreaterThan Float 0.5 still walks it
    // and Equals of either form finds the same list.
    EXPECT_EQ(ids(tree, IndexQuery::equals(PV::integer(1))), (IdList{A, B}));
}

TEST(ValueIndex, EntryListsHoldEachIdOnceAndLoseEmptyKeys) {
    HashIndex hash;
    BTreeIndex tree;
    for (GraphIndex* index : {static_cast<GraphIndex*>(&hash), static_cast<GraphIndex*>(&tree)}) {
        ASSERT_TRUE(index->insert(PV::string("x"), A));
        // Inserting a held id again reports success, and the list checked below still holds A
        // once.
        ASSERT_TRUE(index->insert(PV::string("x"), A));
        ASSERT_TRUE(index->insert(PV::string("x"), B));
        EXPECT_EQ(ids(*index, IndexQuery::equals(PV::string("x"))), (IdList{A, B}));
        // Absent id and absent value change nothing.
        ASSERT_TRUE(index->remove(PV::string("x"), C));
        ASSERT_TRUE(index->remove(PV::string("nope"), A));
        // `len` counts keys, not ids: the key still holds A and B here.
        EXPECT_EQ(index->len(), 1u);
        ASSERT_TRUE(index->remove(PV::string("x"), A));
        EXPECT_EQ(ids(*index, IndexQuery::equals(PV::string("x"))), IdList{B});
        ASSERT_TRUE(index->remove(PV::string("x"), B));
        // Removing the last id drops the key itself, so keys do not pile up as values change.
        EXPECT_EQ(index->len(), 0u);
        EXPECT_TRUE(ids(*index, IndexQuery::equals(PV::string("x"))).empty());
    }
}

// A key that many nodes share (a status, a flag) keeps one list of every id; adding to it or
// removing from it must not scan or shift the list. Duplicates stay out, removals keep the order,
// a re-added id goes last, and 200,000 ids added to one key and removed again scan or move a few
// ids per edit (a scan per add and a shift per removal took minutes).
TEST(ValueIndex, AKeySharedByManyNodesStaysCheapAndExact) {
    const auto nth = [](std::uint64_t n) { return id(1 + n); };
    // kStep is 200000 / 300 = 666 in integer division. The removal loop below then visits 0, 666,
    // ... 199800, which is 301 ids spread over the whole list.
    constexpr std::uint64_t kIds = 200000, kStep = kIds / 300;
    HashIndex hash;
    BTreeIndex tree;
    for (GraphIndex* index : {static_cast<GraphIndex*>(&hash), static_cast<GraphIndex*>(&tree)}) {
        const PV key = PV::string("active");
        // The expected list, kept in step by simple means. Its own linear erases do not count
        // towards the limit at the end.
        IdList model;
        // The counter is a running total for this thread, so only its growth from here on belongs
        // to this index.
        const std::uint64_t touched_before = EntryList::ids_touched_on_this_thread();
        std::uint64_t edits = 0;
        // Edits that change nothing, such as adding a held id or removing an absent one, are
        // counted too, so they must be cheap as well.
        const auto insert = [&](const Uuid& node) {
            ++edits;
            return index->insert(key, node);
        };
        const auto remove = [&](const Uuid& node) {
            ++edits;
            return index->remove(key, node);
        };
        for (std::uint64_t i = 0; i < kIds; ++i) {
            ASSERT_TRUE(insert(nth(i)));
            model.push_back(nth(i));
            // Runs 200 times; at i = 999 it re-adds id number 499. The model stays as it is,
            // because a held id keeps its place.
            if (i % 1000 == 999) ASSERT_TRUE(insert(nth(i / 2)));  // already held
        }
        for (std::uint64_t i = 0; i < kIds; i += kStep) {
            ASSERT_TRUE(remove(nth(i)));
            std::erase(model, nth(i));
            ASSERT_TRUE(remove(nth(i)));  // gone already
        }
        // A step of six removals, 3996, lands only on removed ids: 0, 3996, ... 199800, or 51 of
        // them. The model appends them, since a returning id does not get its old position back.
        for (std::uint64_t i = 0; i < kIds; i += kStep * 6) {  // removed above
            ASSERT_TRUE(insert(nth(i)));
            model.push_back(nth(i));
        }
        EXPECT_EQ(ids(*index, IndexQuery::equals(key)), model);
        // Removed from the front, as a mass delete in insertion order does.
        const std::size_t cut = model.size() * 3 / 4;
        for (std::size_t i = 0; i < cut; ++i) ASSERT_TRUE(remove(model[i]));
        EXPECT_EQ(ids(*index, IndexQuery::equals(key)), IdList(model.begin() + static_cast<std::ptrdiff_t>(cut), model.end()));
        for (std::size_t i = cut; i < model.size(); ++i) ASSERT_TRUE(remove(model[i]));
        EXPECT_EQ(index->len(), 0u);
        const std::uint64_t touched = EntryList::ids_touched_on_this_thread() - touched_before;
        // About 400,600 edits allow roughly 1.6 million touched ids. Scanning the list on each add
        // alone would touch about 20 billion, so the limit separates the two clearly without
        // fixing an exact cost.
        EXPECT_LE(touched, 4 * edits) << touched << " ids scanned or moved by " << edits << " edits";
    }
}

TEST(ValueIndex, OrderedQueriesWalkKeysInOrderAcrossVariants) {
    BTreeIndex tree;
    // Inserted out of key order, so the expected lists can only come from the tree's own ordering:
    // null (D), 5.0 (B), 7 (A), "a" (C).
    ASSERT_TRUE(tree.insert(PV::string("a"), C));
    ASSERT_TRUE(tree.insert(PV::floating(5.0), B));
    ASSERT_TRUE(tree.insert(PV::integer(7), A));
    ASSERT_TRUE(tree.insert(PV::null(), D));
    struct Case {
        const char* name;
        IndexQuery query;
        IdList expected;
    };
    // Bounds compare by value across variants: Int 5 ties with the stored Float 5.0, so "gt"
    // leaves out B and "ge" includes it. An open side does not stop at the variant of its bound,
    // which is why "gt" 5 reaches the string and "lt" "a" reaches null. Ranges include both ends,
    // so 7.0 to 7 yields the one key. A crossed range starts beyond its stop and must give an
    // empty list, not an error or a walk past the end.
    const Case cases[] = {
        {"gt", IndexQuery::greater_than(PV::integer(5)), {A, C}},
        {"ge", IndexQuery::greater_than_or_equal(PV::integer(5)), {B, A, C}},
        {"lt", IndexQuery::less_than(PV::string("a")), {D, B, A}},
        {"le", IndexQuery::less_than_or_equal(PV::floating(5.0)), {D, B}},
        {"range", IndexQuery::range(PV::integer(5), PV::integer(7)), {B, A}},
        {"range one key", IndexQuery::range(PV::floating(7.0), PV::integer(7)), {A}},
        {"range crossed", IndexQuery::range(PV::integer(8), PV::integer(5)), {}},
        {"range crossed variants", IndexQuery::range(PV::string("a"), PV::null()), {}},
        {"eq absent", IndexQuery::equals(PV::integer(6)), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(tree, c.query), c.expected) << c.name;
}

TEST(ValueIndex, UnsupportedQueriesFailWithTheirTextsAndChangeNothing) {
    HashIndex hash;
    BTreeIndex tree;
    ASSERT_TRUE(hash.insert(PV::integer(1), A));
    ASSERT_TRUE(tree.insert(PV::integer(1), A));
    // The range 0 to 2 covers the stored key 1, so an empty answer would hide a match; the index
    // has to report an error instead.
    const IndexQuery hash_refused[] = {
        IndexQuery::greater_than(PV::integer(0)), IndexQuery::greater_than_or_equal(PV::integer(0)),
        IndexQuery::less_than(PV::integer(0)),    IndexQuery::less_than_or_equal(PV::integer(0)),
        IndexQuery::range(PV::integer(0), PV::integer(2)), IndexQuery::full_text("x")};
    for (const auto& q : hash_refused) {
        auto r = hash.lookup(q);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "Index error: Hash index only supports equality queries");
        EXPECT_EQ(r.error().kind(), DbErrorKind::Index);
        // The scored form must refuse with the same text and not return an empty success.
        auto scored = hash.lookup_scored(q);
        ASSERT_FALSE(scored.has_value());
        EXPECT_EQ(scored.error().to_string(), r.error().to_string());
    }
    // Full text is the one query kind that the tree is shown to refuse; comparisons and ranges are
    // served.
    auto r = tree.lookup(IndexQuery::full_text("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Index error: BTree index does not support full-text search");
    EXPECT_EQ(hash.len(), 1u);
    EXPECT_EQ(tree.len(), 1u);
    EXPECT_EQ(ids(hash, IndexQuery::equals(PV::integer(1))), IdList{A});
}

TEST(ValueIndex, ScoredLookupIsLookupWithoutScores) {
    BTreeIndex tree;
    HashIndex hash;
    // Twenty ids over seven keys: key 3 holds ids 3, 10 and 17, and "greater than 2" covers keys 3
    // to 6 with 11 ids in all. Key 30 is never inserted and gives the empty case.
    for (std::uint8_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(tree.insert(PV::integer(i % 7), id(i)));
        ASSERT_TRUE(hash.insert(PV::integer(i % 7), id(i)));
    }
    const std::pair<const GraphIndex*, IndexQuery> cases[] = {
        {&tree, IndexQuery::greater_than(PV::integer(2))},
        {&tree, IndexQuery::equals(PV::integer(3))},
        {&hash, IndexQuery::equals(PV::integer(3))},
        {&hash, IndexQuery::equals(PV::integer(30))},
    };
    for (const auto& [index, q] : cases) {
        // The plain lookup is the reference, compared position by position, so the scored form
        // must keep its order too and leave each score unset.
        const IdList plain = ids(*index, q);
        auto scored = index->lookup_scored(q);
        ASSERT_TRUE(scored.has_value());
        ASSERT_EQ(scored->size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ((*scored)[i], (ScoredId{plain[i], std::nullopt}));
    }
}

TEST(ValueIndex, HashNaNKeysAreRemovableButNeverFound) {
    HashIndex hash;
    // Updating a NaN-valued property many times (remove old, insert new) keeps one key.
    for (int round = 0; round < 100; ++round) {
        // The first round removes from an empty index, which must succeed. If keys were matched
        // with ==, NaN would never match itself, each removal would miss and the rounds would pile
        // up entries.
        ASSERT_TRUE(hash.remove(PV::floating(kNaN), A));
        ASSERT_TRUE(hash.insert(PV::floating(kNaN), A));
    }
    ASSERT_TRUE(hash.insert(PV::list({PV::floating(kNaN)}), B));
    ASSERT_TRUE(hash.insert(PV::list({PV::floating(kNaN)}), C));
    // One key for the plain NaN and one for the list, which B and C share.
    EXPECT_EQ(hash.len(), 2u);
    // Lookup follows numeric equality, where NaN equals nothing, while insert and remove match the
    // stored bits. The entries are therefore held and removable, but no equality query returns
    // them.
    EXPECT_TRUE(ids(hash, IndexQuery::equals(PV::floating(kNaN))).empty());
    EXPECT_TRUE(ids(hash, IndexQuery::equals(PV::list({PV::floating(kNaN)}))).empty());
    // Another NaN bit pattern is another key.
    const double other_nan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kNaN) | 1);
    ASSERT_TRUE(hash.remove(PV::floating(other_nan), A));
    // Removing under the other pattern succeeded without touching the stored key.
    EXPECT_EQ(hash.len(), 2u);
    ASSERT_TRUE(hash.remove(PV::floating(kNaN), A));
    ASSERT_TRUE(hash.remove(PV::list({PV::floating(kNaN)}), B));
    ASSERT_TRUE(hash.remove(PV::list({PV::floating(kNaN)}), C));
    EXPECT_EQ(hash.len(), 0u);
}

TEST(ValueIndex, HashZeroAndNegativeZeroAreOneKey) {
    HashIndex hash;
    ASSERT_TRUE(hash.insert(PV::floating(0.0), A));
    ASSERT_TRUE(hash.insert(PV::floating(-0.0), B));
    ASSERT_TRUE(hash.insert(PV::list({PV::floating(-0.0)}), C));
    // One key for zero and one for the list holding zero.
    EXPECT_EQ(hash.len(), 2u);
    EXPECT_EQ(ids(hash, IndexQuery::equals(PV::floating(-0.0))), (IdList{A, B}));
    // Stored with -0.0 and found with 0.0, so the zeros are also treated alike inside a list.
    EXPECT_EQ(ids(hash, IndexQuery::equals(PV::list({PV::floating(0.0)}))), IdList{C});
}

TEST(ValueIndex, ClearEmptiesAndDefaultsHold) {
    HashIndex hash;
    BTreeIndex tree;
    for (GraphIndex* index : {static_cast<GraphIndex*>(&hash), static_cast<GraphIndex*>(&tree)}) {
        ASSERT_TRUE(index->insert(PV::integer(1), A));
        // The default accepts the call and stores nothing; the key count below stays 1.
        ASSERT_TRUE(index->add_subclass(A, B));
        EXPECT_EQ(index->len(), 1u);
        // A null result is how a caller learns that this index has no taxonomy side, and likewise
        // no analyzer.
        EXPECT_EQ(index->as_taxonomy(), nullptr);
        EXPECT_EQ(index->analyzer(), nullptr);
        ASSERT_TRUE(index->clear());
        EXPECT_EQ(index->len(), 0u);
        EXPECT_TRUE(ids(*index, IndexQuery::equals(PV::integer(1))).empty());
        // Clearing must leave the index usable, not just empty: the same key is inserted and found
        // again.
        ASSERT_TRUE(index->insert(PV::integer(1), A));
        EXPECT_EQ(ids(*index, IndexQuery::equals(PV::integer(1))), IdList{A});
    }
}

TEST(IndexTypeNumbers, CatalogueNumbers) {
    // These numbers are written to the catalogue file, so renumbering the enum would make existing
    // files name a different index type.
    EXPECT_EQ(index_type_from_number(0), IndexType::Hash);
    EXPECT_EQ(index_type_from_number(1), IndexType::BTree);
    EXPECT_EQ(index_type_from_number(2), IndexType::FullText);
    EXPECT_EQ(index_type_from_number(3), IndexType::Taxonomy);
    // The first number past the known types gives no value instead of an enum value outside the
    // declared set.
    EXPECT_EQ(index_type_from_number(4), std::nullopt);
}

}  // namespace
}  // namespace vetchdb
