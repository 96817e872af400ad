// FST goldens: the exact bytes the builder writes for small maps, the node kinds the reader
// decodes from them, and the texts of the open and insert errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wendex/fst/raw/builder.hpp"
#include "wendex/fst/raw/fst.hpp"

namespace wendex::fst {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Items must come in strictly ascending key order. A rejected insert is reported with its key, but
// the build still runs to the end.
Bytes build(const std::vector<std::pair<std::string, std::uint64_t>>& items) {
    raw::Builder builder;
    for (const auto& [k, v] : items) EXPECT_TRUE(builder.insert(k, v).has_value()) << k;
    return std::move(builder).finish().value();
}

// Drops the 16-byte header and the 16-byte trailer, leaving just the compiled nodes.
Bytes node_area(const Bytes& fst) { return Bytes(fst.begin() + 16, fst.end() - 16); }

// Reads one of the two 8-byte integers that end the file. The memcpy takes host byte order, so the
// expected values match on a little-endian machine.
std::uint64_t trailer(const Bytes& fst, int which) {  // 0: len, 1: root
    std::uint64_t v = 0;
    std::memcpy(&v, fst.data() + fst.size() - 16 + 8 * which, 8);
    return v;
}

FstMap open(const Bytes& bytes) { return FstMap::open(OwnedBytes(bytes)).value(); }

TEST(FstGolden, Header) {
    const Bytes fst = build({});
    ASSERT_GE(fst.size(), 16u);
    EXPECT_EQ(Bytes(fst.begin(), fst.begin() + 16),
              (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FstGolden, SmallMaps) {
    // The root address is the file offset of the root node's last byte: three node bytes after the
    // 16-byte header occupy 16 to 18, giving 18. Address 0 is special: it stands for a final node
    // with no output and no transitions, which takes no bytes, so the map holding just the empty
    // key with value 0 has no node area.
    struct Case {
        std::vector<std::pair<std::string, std::uint64_t>> items;
        Bytes nodes;
        std::uint64_t len;
        std::uint64_t root;
    } cases[] = {
        {{}, {0x00, 0x00, 0x00}, 0, 18},
        {{{"", 0}}, {}, 1, 0},
        {{{"", 5}}, {0x05, 0x01, 0x00, 0x40}, 1, 19},
        {{{"a", 0}}, {0x00, 0x10, 0x85}, 1, 18},
        {{{"a", 7}}, {0x07, 0x00, 0x11, 0x85}, 1, 19},
        {{{"abc", 0}}, {0x00, 0x10, 0x8A, 0xDA, 0xC5}, 1, 20},
    };
    for (const auto& c : cases) {
        const Bytes fst = build(c.items);
        EXPECT_EQ(fst.size(), 32 + c.nodes.size());
        EXPECT_EQ(node_area(fst), c.nodes);
        EXPECT_EQ(trailer(fst, 0), c.len);
        EXPECT_EQ(trailer(fst, 1), c.root);
        const FstMap map = open(fst);
        EXPECT_EQ(map.len(), c.len);
        for (const auto& [k, v] : c.items) EXPECT_EQ(map.get(k), v) << k;
    }
}

TEST(FstGolden, LookupsOnTinyMaps) {
    const FstMap empty_key = open(build({{"", 0}}));
    // A stored 0 must come back as a present value, distinct from the empty result for a missing
    // key.
    EXPECT_EQ(empty_key.get(""), 0u);
    EXPECT_FALSE(empty_key.get("a"));
    const FstMap a = open(build({{"a", 0}}));
    EXPECT_EQ(a.get("a"), 0u);
    // The misses differ: the root is not final, it has no transition on b, and for "aa" the node
    // reached after a has no way on.
    EXPECT_FALSE(a.get(""));
    EXPECT_FALSE(a.get("b"));
    EXPECT_FALSE(a.get("aa"));
    const auto root = a.root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kind(), raw::NodeKind::OneTransition);
    EXPECT_EQ(root->addr(), 18u);
    // Target 0 is the unwritten empty final node, so the single transition leads straight to it.
    EXPECT_EQ(root->transition(0)->target, 0u);
}

TEST(FstGolden, OutputsPushedDownTheSharedPrefix) {
    const FstMap map = open(build({{"a", 5}, {"ab", 3}}));
    EXPECT_EQ(map.get("a"), 5u);
    EXPECT_EQ(map.get("ab"), 3u);
    const auto root = map.root();
    ASSERT_TRUE(root && root->len() == 1);
    const auto to_a = root->transition(0);
    // The transition on a carries 3, the smaller of the two values, as both keys pass through it.
    // The surplus of "a" becomes a final output of 2 (3 + 2 = 5), while "ab" adds nothing more (3
    // + 0 = 3).
    EXPECT_EQ(to_a->output, 3u);
    const auto after_a = map.node(to_a->target);
    EXPECT_TRUE(after_a->is_final());
    EXPECT_EQ(after_a->final_output(), 2u);
    EXPECT_EQ(after_a->transition(0)->output, 0u);
}

TEST(FstGolden, SharedSuffixesAreWrittenOnce) {
    const FstMap map = open(build({{"xab", 0}, {"xb", 1}, {"yab", 2}, {"yb", 3}}));
    const auto root = map.root();
    ASSERT_EQ(root->len(), 2u);
    const auto x = root->transition(0);
    const auto y = root->transition(1);
    // After the first letter both branches accept ab with 0 and b with 1 once the prefix output is
    // taken off, so one node serves both. The y transition adds 2, which makes "yb" 2 + 1 = 3.
    EXPECT_EQ(x->target, y->target);
    EXPECT_EQ(x->output, 0u);
    EXPECT_EQ(y->output, 2u);
    for (auto [k, v] : {std::pair{"xab", 0}, {"xb", 1}, {"yab", 2}, {"yb", 3}}) {
        EXPECT_EQ(map.get(k), std::uint64_t(v)) << k;
    }
}

// A map large enough that its compiled nodes overflow the registry's buckets again and again,
// so which suffixes get shared depends on its bucket order and evictions: the bytes written are
// fixed (their length and FNV-1a hash).
TEST(FstGolden, ManyKeysEvictingFromTheRegistry) {
    // The C++ standard fixes this engine's sequence for a given seed, and plain modulo replaces
    // the library distributions, whose results vary between implementations. Changing the seed or
    // the order of the draws changes the keys and so the expected hash.
    std::mt19937_64 rng(89);
    std::vector<std::string> keys;
    for (int i = 0; i < 60'000; ++i) {
        // Lengths run from 3 to 11 and letters from a to l, few enough that many prefixes and
        // suffixes repeat.
        std::string key(3 + rng() % 9, 'a');
        for (char& c : key) c = static_cast<char>('a' + rng() % 12);
        keys.push_back(std::move(key));
    }
    // The builder accepts strictly ascending keys only, so random keys must be sorted and stripped
    // of duplicates first.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::pair<std::string, std::uint64_t>> items;
    // Values do not rise with the keys: index 142 gives 994 and index 143 wraps to 1. Outputs
    // therefore have to be redistributed along shared prefixes.
    for (std::size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], (i * 7) % 1000);
    const Bytes fst = build(items);
    std::uint64_t hash = 14695981039346656037ull;
    // The product wraps modulo 2^64, as unsigned arithmetic guarantees.
    for (const std::uint8_t b : fst) hash = (hash ^ b) * 1099511628211ull;
    EXPECT_EQ(fst.size(), 446'041u);
    EXPECT_EQ(hash, 17'606'433'412'078'653'935ull);
}

TEST(FstGolden, WideNodes) {
    // The low six bits of the state byte hold the transition count from 1 to 63. At 64 they are 0
    // and the count moves to the byte just before the state byte. 256 does not fit there and is
    // written as 1, which is free because a real count of 1 stays in the state byte. Above 32
    // transitions a 256-byte index is added.
    struct Case {
        int n;
        bool index;
        std::uint8_t state_low;
        int count_byte;  // -1: none
    } cases[] = {{32, false, 32, -1}, {33, true, 33, -1}, {63, true, 63, -1},
                 {64, true, 0, 64},   {256, true, 0, 1}};
    for (const auto& c : cases) {
        raw::Builder builder;
        for (int b = 0; b < c.n; ++b) {
            // Keys order as unsigned bytes: from 128 on, char may be negative, yet the insert must
            // still succeed.
            ASSERT_TRUE(builder.insert(std::string(1, char(b)), std::uint64_t(b)).has_value());
        }
        const Bytes fst = std::move(builder).finish().value();
        const FstMap map = open(fst);
        const std::uint64_t root = map.root_addr();
        EXPECT_EQ(fst[root] & 0x3F, c.state_low) << c.n;
        if (c.count_byte >= 0) {
            EXPECT_EQ(fst[root - 1], c.count_byte) << c.n;
        }
        // Outputs 0..n-1 fit one byte, deltas one byte: n inputs + n deltas + n outputs.
        const std::size_t body = 3 * c.n + 1 + (c.count_byte >= 0 ? 1 : 0) + (c.index ? 256 : 0);
        EXPECT_EQ(fst.size(), 32 + body + 1) << c.n;  // +1: the state byte
        for (int b = 0; b < c.n; ++b) {
            EXPECT_EQ(map.get(std::string(1, char(b))), std::uint64_t(b)) << c.n << " " << b;
        }
        // With n = 256 the cast wraps to byte 0, which is a stored key, so the miss is required
        // for smaller n only.
        EXPECT_FALSE(map.get(std::string(1, char(c.n))) && c.n < 256);
    }
}

TEST(FstGolden, VersionOneWideNodeIsScanned) {
    // A version-1 FST: 40 transitions from the root and no transition index.
    Bytes fst = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const int n = 40;
    // The arrays are stored back to front: the entry for transition 0 comes last, nearest the
    // state byte that the reader starts from.
    for (int i = n - 1; i >= 0; --i) fst.push_back(std::uint8_t(i));        // outputs
    for (int i = n - 1; i >= 0; --i) fst.push_back(0);                      // deltas -> addr 0
    for (int i = n - 1; i >= 0; --i) fst.push_back(std::uint8_t('A' + i));  // inputs
    fst.push_back(0x11);
    fst.push_back(40);
    // The state byte, 40, was pushed last, so its offset is the root address: 16 + 3 * 40 + 2 - 1
    // = 137.
    const std::uint64_t root = fst.size() - 1;
    // The trailer holds the key count and then the root address, each with its low byte first.
    for (int k = 0; k < 8; ++k) fst.push_back(std::uint8_t(std::uint64_t(n) >> (8 * k)));
    for (int k = 0; k < 8; ++k) fst.push_back(std::uint8_t(root >> (8 * k)));
    const FstMap map = open(fst);
    EXPECT_EQ(map.version(), 1u);
    for (int i = 0; i < n; ++i) EXPECT_EQ(map.get(std::string(1, char('A' + i))), std::uint64_t(i));
    // "@" is the byte just below 'A', so the scan has to end without a match.
    EXPECT_FALSE(map.get("@"));
}

TEST(FstErrors, OpenChecks) {
    const Bytes valid = build({{"", 0}});
    ASSERT_EQ(valid.size(), 32u);
    const std::string format =
        "Error opening FST: An unknown error occurred. This usually means you're trying\n"
        "to read data that isn't actually an encoded FST.";
    EXPECT_EQ(format.size(), 127u);

    // 32 bytes, header plus trailer, is the smallest file that opens; one byte less gives the
    // general format error.
    auto short_input = FstMap::open(OwnedBytes(Bytes(valid.begin(), valid.end() - 1)));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().to_string(), format);
    EXPECT_EQ(short_input.error().debug(), "Fst(" + format + ")");

    // Tries one version on each side of the accepted 1 and 2.
    for (std::uint8_t version : {0, 3}) {
        Bytes bad = valid;
        bad[0] = version;
        auto r = FstMap::open(OwnedBytes(bad));
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        const std::string first_line = text.substr(0, text.find('\n'));
        EXPECT_EQ(first_line, "Error opening FST: expected API version 2, got API version " +
                                  std::to_string(version) + ".");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    }

    Bytes longer = valid;
    // Inserting after the header leaves the trailer as the last 16 bytes. Root address 0 promises
    // an empty node area, so the extra byte makes the file inconsistent.
    longer.insert(longer.begin() + 16, 0);  // 33 bytes, root address still 0
    auto r33 = FstMap::open(OwnedBytes(longer));
    ASSERT_FALSE(r33);
    EXPECT_EQ(r33.error().to_string(), format);

    Bytes typed = valid;
    // Byte 8 is the low byte of the type field, which open hands through without rejecting
    // unfamiliar values.
    typed[8] = 7;
    auto t = FstMap::open(OwnedBytes(typed));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->fst_type(), 7u);
}

TEST(FstErrors, InsertOrder) {
    // The second key of each case must be refused. A prefix sorts before its extensions, so "a"
    // after "ab" is out of order, and the empty key can only come first. The last key is not valid
    // UTF-8 and is printed as a list of byte values.
    struct Case {
        std::vector<std::string> keys;
        std::string message;
    } cases[] = {
        {{"ba", "b"},
         "Error inserting out-of-order key: b. (Previous key was ba.) Keys must be\n"
         "inserted in lexicographic order."},
        {{"ab", "a"},
         "Error inserting out-of-order key: a. (Previous key was ab.) Keys must be\n"
         "inserted in lexicographic order."},
        {{"a", "a"}, "Error inserting duplicate key: a."},
        {{"a", ""},
         "Error inserting out-of-order key: . (Previous key was a.) Keys must be\n"
         "inserted in lexicographic order."},
        {{"\xff\x01", "\xff\x01"}, "Error inserting duplicate key: [255, 1]."},
    };
    for (const auto& c : cases) {
        raw::Builder builder;
        ASSERT_TRUE(builder.insert(c.keys[0], 1).has_value());
        auto r = builder.insert(c.keys[1], 2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.message);
        // The builder is unchanged and goes on.
        ASSERT_TRUE(builder.insert(c.keys[0] + "z", 3).has_value());
        const FstMap map = open(std::move(builder).finish().value());
        EXPECT_EQ(map.len(), 2u);
        EXPECT_EQ(map.get(c.keys[0]), 1u);
        EXPECT_EQ(map.get(c.keys[0] + "z"), 3u);
    }
}

TEST(FstErrors, SinkErrorsPassThrough) {
    struct FailingSink : ByteSink {
        std::size_t budget;
        explicit FailingSink(std::size_t b) : budget(b) {}
        base::Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
            // A write is taken whole or refused whole, so the budget never drops below zero.
            if (bytes.size() > budget) {
                return base::fail(IoError::custom(IoErrorKind::Other, "disk full"));
            }
            budget -= bytes.size();
            return {};
        }
    };
    FailingSink none(0);
    // Creating the builder already writes to the sink, so a sink with no room fails here, before
    // any insert.
    auto b0 = raw::Builder::over(none);
    ASSERT_FALSE(b0);
    EXPECT_EQ(b0.error().debug(), "Io(disk full)");

    // 20 bytes cover creation and the insert, but the complete file for "abc" needs 16 + 5 + 16 =
    // 37, so the failure surfaces in finish.
    FailingSink some(20);
    auto b1 = raw::Builder::over(some);
    ASSERT_TRUE(b1);
    ASSERT_TRUE(b1->insert("abc", 0).has_value());
    auto finished = std::move(*b1).finish();
    ASSERT_FALSE(finished);
    // to_string gives the sink's own text unchanged; the Io(...) wrapper appears in debug.
    EXPECT_EQ(finished.error().to_string(), "disk full");
}

}  // namespace
}  // namespace wendex::fst
