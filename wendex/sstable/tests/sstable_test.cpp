// Sorted-string tables: golden layouts, round trips against std::map, ranges, ordinal lookups,
// the block index (shortening, groups of 128, ordinals), version-2 tables and damaged bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <random>
#include <string>

#include "wendex/fst/raw/builder.hpp"
#include "wendex/sstable/sstable.hpp"

namespace wendex::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes b(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a table in memory. The map iterates in unsigned byte order, which is the strictly
// increasing order that Writer::insert demands, and the size check ties the count returned by
// finish() to the bytes that really arrived.
Bytes write_table(const std::map<Bytes, ByteRange>& entries, ValueKind kind) {
    wendex::VectorSink sink;
    Writer w(sink, kind);
    for (const auto& [k, v] : entries) EXPECT_TRUE(w.insert(k, v));
    auto n = std::move(w).finish();
    EXPECT_TRUE(n);
    EXPECT_EQ(*n, sink.bytes().size());
    return sink.take();
}

Dictionary open(const Bytes& bytes, ValueKind kind) {
    auto d = Dictionary::open(OwnedBytes(bytes), kind);
    EXPECT_TRUE(d) << d.error().to_string();
    return std::move(*d);
}

// Drains the streamer into (key, ordinal) pairs. The key is copied because key() is a view of the
// streamer's own buffer, which changes as it advances.
std::vector<std::pair<Bytes, std::uint64_t>> collect(Streamer s) {
    std::vector<std::pair<Bytes, std::uint64_t>> out;
    while (true) {
        auto r = s.advance();
        EXPECT_TRUE(r);
        if (!r || !*r) break;
        out.emplace_back(Bytes(s.key().begin(), s.key().end()), s.term_ord());
    }
    return out;
}

// Reads n little-endian bytes starting at the given position, going from the highest byte down:
// 44, 1, 0, 0 gives 300.
std::uint64_t le(const Bytes& v, std::size_t at, int n) {
    std::uint64_t x = 0;
    for (int i = n - 1; i >= 0; --i) x = (x << 8) | v[at + static_cast<std::size_t>(i)];
    return x;
}

// Random distinct keys with shared prefixes, some long, some empty.
std::map<Bytes, ByteRange> random_entries(std::mt19937_64& rng, std::size_t n) {
    std::set<Bytes> keys;
    std::uniform_int_distribution<int> len(0, 40), byte(0, 255), small(0, 3);
    // Counts distinct keys rather than attempts, since the set drops duplicates.
    while (keys.size() < n) {
        Bytes k;
        const int l = len(rng);
        // Three times in four the byte is one of 'a' to 'd', which makes shared prefixes common;
        // otherwise it is any byte value, including 0x00 and 0xFF.
        for (int i = 0; i < l; ++i) k.push_back(static_cast<std::uint8_t>(small(rng) ? 'a' + small(rng) : byte(rng)));
        keys.insert(k);
    }
    std::map<Bytes, ByteRange> out;
    std::uint64_t at = 0;
    for (const auto& k : keys) {
        // Ranges follow each other without gaps, as the writer requires of a block's values. A
        // drawn length of 0 gives an empty range, which must survive the round trip too.
        const std::uint64_t l = static_cast<std::uint64_t>(len(rng)) * 1000;
        out[k] = {at, at + l};
        at += l;
    }
    return out;
}

TEST(SSTableGolden, EmptyTableIs32Bytes) {
    const Bytes bytes = write_table({}, ValueKind::Unit);
    // Four bytes of end marker, then FST length 0, index offset 4, term count 0 (eight bytes each)
    // and version 3 in four bytes: 4 + 28 = 32.
    const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    const Dictionary d = open(bytes, ValueKind::Unit);
    EXPECT_EQ(d.num_terms(), 0u);
    EXPECT_TRUE(collect(*d.stream()).empty());
    EXPECT_EQ(*d.ordinal_or_next("abc"), (OrdinalLookup{false, 0}));
}

TEST(SSTableGolden, OneBlockLayoutAndHeaders) {
    // Keys "", "ab", "abc", then one sharing 16 bytes and adding 16 (long header).
    const std::string long1(16, 'x');
    const std::string long2 = long1 + std::string(16, 'y');
    std::map<Bytes, ByteRange> m = {{b(""), {0, 5}}, {b("ab"), {5, 7}}, {b("abc"), {7, 7}},
                                    {b(long1), {7, 9}}, {b(long2), {9, 10}}};
    const Bytes bytes = write_table(m, ValueKind::ByteRange);
    // Block: len, flag 0, values: m=6, 0, 5, 2, 0, 2, 1; keys.
    Bytes block = {6, 0, 5, 2, 0, 2, 1};
    block.push_back(0x00);                       // "" : keep 0 add 0
    block.push_back(0x20); block.push_back('a'); block.push_back('b');
    block.push_back(0x12); block.push_back('c');  // keep 2 add 1
    // Nothing is shared with "abc", but 16 added bytes do not fit in four bits, so both counts
    // move to the escaped form after 0x01.
    block.push_back(0x01); block.push_back(0); block.push_back(16);
    block.insert(block.end(), long1.begin(), long1.end());
    block.push_back(0x01); block.push_back(16); block.push_back(16);
    block.insert(block.end(), 16, 'y');
    // The block holds 51 bytes, so the length field is 52 with the flag byte counted. It fits in
    // the first byte, which is why the other three can be written as zeros.
    Bytes expected = {static_cast<std::uint8_t>(block.size() + 1), 0, 0, 0, 0};
    expected.insert(expected.end(), block.begin(), block.end());
    // The index offset points just past the four-byte end marker: 5 header bytes + 51 + 4 = 60.
    const std::size_t index_offset = expected.size() + 4;
    expected.insert(expected.end(), {0, 0, 0, 0});           // end marker
    expected.insert(expected.end(), 8, 0);                   // FST length 0: no index
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(index_offset >> (8 * i)));
    expected.insert(expected.end(), {5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0});
    EXPECT_EQ(bytes, expected);

    const Dictionary d = open(bytes, ValueKind::ByteRange);
    auto s = *d.stream();
    std::vector<ByteRange> values;
    while (*s.advance()) values.push_back(s.value());
    EXPECT_EQ(values, (std::vector<ByteRange>{{0, 5}, {5, 7}, {7, 7}, {7, 9}, {9, 10}}));
    EXPECT_EQ(*d.ordinal_or_next(""), (OrdinalLookup{true, 0}));
    EXPECT_EQ(*d.ordinal_or_next("a"), (OrdinalLookup{false, 1}));   // proper prefix of "ab"
    EXPECT_EQ(*d.ordinal_or_next("abb"), (OrdinalLookup{false, 2}));
    EXPECT_EQ(*d.ordinal_or_next("abc"), (OrdinalLookup{true, 2}));
    EXPECT_EQ(*d.ordinal_or_next("zzz"), (OrdinalLookup{false, 5}));  // no index: num_terms
}

TEST(SSTableIndex, ShorteningRule) {
    struct Case { std::string last, next, expected; };
    const std::vector<Case> cases = {
        {"abcdef", "abz", "abce"},
        {"ab", "abc", "ab"},                       // prefix: unchanged
        {"ab\xff\xff", "ac", "ab\xff\xff"},        // only 0xFF after the difference
        {"abc", "abd", "abc"},                     // |L| = c + 1
    };
    // The shortened key must stay at or above the block's last key and below the next block's
    // first key. For "abcdef" and "abz" the first difference is at 'c'; the 'd' after it is raised
    // to 'e' and the rest cut, and "abcdef" < "abce" < "abz" holds.
    for (const auto& c : cases) {
        Bytes last = b(c.last);
        shorten_index_key(last, b(c.next));
        EXPECT_EQ(last, b(c.expected)) << c.last;
    }
    // Keys in the wrong order end the process instead of yielding a wrong index key.
    Bytes bad = b("b");
    EXPECT_DEATH(shorten_index_key(bad, b("a")), "");
}

TEST(SSTableIndex, BestSlopeOfRegularGroups) {
    // The line is matched counting from one: 1 * 100, 2 * 100 and so on hit these values exactly.
    // The width is still 1, not 0, when there is nothing left to correct.
    const std::vector<std::uint64_t> starts = {100, 200, 300, 400};
    const auto fit = find_best_slope(starts);
    EXPECT_EQ(fit.slope, 100u);
    EXPECT_EQ(fit.width, 1);
    // A single value is its own slope, since it stands at position one.
    const auto one = find_best_slope(std::vector<std::uint64_t>{4005});
    EXPECT_EQ(one.slope, 4005u);
    EXPECT_EQ(one.width, 1);
    const auto none = find_best_slope({});
    EXPECT_EQ(none.slope, 0u);
    EXPECT_EQ(none.width, 1);
}

TEST(SSTableIndex, GroupsOf128Blocks) {
    // Fixed-size keys of 100 bytes: 41 keys per block. 129 blocks need > 128 * 41 keys.
    std::map<Bytes, ByteRange> m;
    const std::size_t n = 41 * 129 * 2;
    for (std::size_t i = 0; i < n; ++i) {
        // Starting at 1000000 keeps the number at seven digits for every i, so byte order equals
        // numeric order and key i has ordinal i.
        std::string k = std::to_string(1000000 + i);
        k.resize(100, static_cast<char>('a' + i % 26));
        m[b(k)] = {i, i + 1};
    }
    const Bytes bytes = write_table(m, ValueKind::ByteRange);
    const Dictionary d = open(bytes, ValueKind::ByteRange);
    ASSERT_FALSE(d.index().is_empty_index());
    // Every block reachable by number, contiguous, ordinals ascending.
    std::uint64_t blocks = 0, prev_end = 0, prev_ord = 0;
    // get_block() gives nothing past the last block, which ends the loop and leaves the block
    // count in blocks.
    while (auto a = d.index().get_block(blocks)) {
        // The first block starts at 0 and every later one where its predecessor ended, so the
        // addresses cover the data without holes.
        EXPECT_EQ(a->start, prev_end);
        if (blocks > 0) {
            EXPECT_GT(a->first_ordinal, prev_ord);
        }
        prev_end = a->end;
        prev_ord = a->first_ordinal;
        EXPECT_EQ(d.index().locate_with_ord(a->first_ordinal), blocks);
        // The second ordinal of a block must still resolve to that block, not to the following
        // one.
        EXPECT_EQ(d.index().locate_with_ord(a->first_ordinal + 1), blocks);
        ++blocks;
    }
    EXPECT_GE(blocks, 129u);
    // An ordinal far beyond the last term resolves to the last block rather than failing.
    EXPECT_EQ(d.index().locate_with_ord(1u << 30), blocks - 1);
    std::uint64_t ord = 0;
    for (const auto& [k, v] : m) {
        ASSERT_EQ(*d.ordinal_or_next(k), (OrdinalLookup{true, ord})) << ord;
        ++ord;
    }
    // "9" sorts after every key here, since they start with '1'. With a block index, a key past
    // the end yields the all-ones ordinal, unlike the single-block table above, which yields its
    // term count.
    EXPECT_EQ(*d.ordinal_or_next("9"), (OrdinalLookup{false, ~std::uint64_t{0}}));
    EXPECT_EQ(*d.ordinal_or_next(""), (OrdinalLookup{false, 0}));
}

TEST(SSTableModel, RandomTablesAgainstStdMap) {
    std::mt19937_64 rng(7);
    for (std::size_t n : {0u, 1u, 10u, 300u, 3000u, 20000u}) {
        const auto m = random_entries(rng, n);
        const Bytes bytes = write_table(m, ValueKind::ByteRange);
        const Dictionary d = open(bytes, ValueKind::ByteRange);
        ASSERT_EQ(d.num_terms(), n);
        std::vector<Bytes> keys;
        for (const auto& [k, v] : m) keys.push_back(k);
        // Whole stream: keys, values and ordinals.
        auto s = *d.stream();
        std::size_t i = 0;
        for (const auto& [k, v] : m) {
            ASSERT_TRUE(*s.advance());
            ASSERT_EQ(Bytes(s.key().begin(), s.key().end()), k);
            ASSERT_EQ(s.value(), v);
            ASSERT_EQ(s.term_ord(), i);
            ++i;
        }
        // After the last key the stream must report its end, so extra keys would be noticed as
        // well as missing ones.
        ASSERT_FALSE(*s.advance());
        // Lookups of present and absent keys, and ranges with every bound kind.
        std::uniform_int_distribution<std::size_t> pick(0, n ? n - 1 : 0);
        for (int q = 0; q < 60 && n > 0; ++q) {
            // Three kinds of probe by q % 3: a present key, that key with 0x00 appended (its
            // immediate successor in byte order), and that key without its last byte (a prefix,
            // which sorts before it). The last two are usually absent but may be present by
            // chance.
            Bytes probe = keys[pick(rng)];
            if (q % 3 == 1) probe.push_back(0x00);
            if (q % 3 == 2 && !probe.empty()) probe.pop_back();
            const auto it = m.lower_bound(probe);
            const auto lookup = *d.ordinal_or_next(probe);
            // The distance to the map's lower bound is the expected ordinal: the position of the
            // key itself or of the next larger one.
            const std::uint64_t pos = static_cast<std::uint64_t>(std::distance(m.begin(), it));
            if (it != m.end() && it->first == probe) {
                EXPECT_EQ(lookup, (OrdinalLookup{true, pos}));
            } else if (it != m.end()) {
                // A probe beyond the last key has no expectation here, because that result depends
                // on whether the table has a block index.
                EXPECT_EQ(lookup, (OrdinalLookup{false, pos}));
            }
            Bytes hi = keys[pick(rng)];
            // Keeps the lower bound at or below the upper one. They may be equal, and then only
            // the pair of included bounds can match a key.
            if (hi < probe) std::swap(hi, probe);
            // Bit 0 excludes the lower bound and bit 1 the upper one: kinds = 2 means probe <= key
            // < hi.
            for (int kinds = 0; kinds < 4; ++kinds) {
                const KeyBound lo = kinds & 1 ? KeyBound::excluded(probe) : KeyBound::included(probe);
                const KeyBound up = kinds & 2 ? KeyBound::excluded(hi) : KeyBound::included(hi);
                std::vector<std::pair<Bytes, std::uint64_t>> expected;
                std::uint64_t o = 0;
                for (const auto& [k, v] : m) {
                    const bool lo_ok = kinds & 1 ? k > probe : k >= probe;
                    const bool up_ok = kinds & 2 ? k < hi : k <= hi;
                    if (lo_ok && up_ok) expected.emplace_back(k, o);
                    // Counts skipped keys too, so the expected ordinals are positions in the whole
                    // table and not within the range.
                    ++o;
                }
                EXPECT_EQ(collect(*d.range(lo, up)), expected);
            }
        }
    }
}

TEST(SSTableModel, TermBoundsToOrd) {
    std::map<Bytes, ByteRange> m = {{b("b"), {}}, {b("d"), {}}, {b("f"), {}}};
    const Dictionary d = open(write_table(m, ValueKind::Unit), ValueKind::Unit);
    using K = KeyBound;
    using O = OrdBound;
    auto bounds = [&](K lo, K hi) { return *d.term_bounds_to_ord(lo, hi); };
    // The keys b, d and f have ordinals 0, 1 and 2. A bound on a present key keeps its kind and
    // only trades the key for its ordinal.
    EXPECT_EQ(bounds(K::included(b("d")), K::included(b("d"))), std::pair(O::included(1), O::included(1)));
    EXPECT_EQ(bounds(K::excluded(b("d")), K::excluded(b("d"))), std::pair(O::excluded(1), O::excluded(1)));
    // "c" is absent and the next key "d" has ordinal 1. Everything above "c" therefore starts at 1
    // inclusive, and everything up to "c" stops before 1, so the kinds flip and the range is
    // empty.
    EXPECT_EQ(bounds(K::excluded(b("c")), K::included(b("c"))), std::pair(O::included(1), O::excluded(1)));
    // No key follows "z", so the upper bound becomes the term count, 3, excluded.
    EXPECT_EQ(bounds(K::unbounded(), K::included(b("z"))), std::pair(O::unbounded(), O::excluded(3)));
}

TEST(SSTableCompression, LargeBlocksUseZstdOnlyWhenSmaller) {
    // Compressible keys: the block is stored with flag 1.
    std::map<Bytes, ByteRange> m;
    for (int i = 0; i < 300; ++i) m[b(fmt::format("{:06}-repeated-suffix-text", i))] = {};
    Bytes bytes = write_table(m, ValueKind::Unit);
    // Byte 4 is the compression flag, right behind the four-byte length of the first block.
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(collect(*open(bytes, ValueKind::Unit).stream()).size(), 300u);
    // Random keys that zstd cannot shrink: flag 0 even above 2048 bytes.
    std::mt19937_64 rng(3);
    std::map<Bytes, ByteRange> r;
    while (r.size() < 120) {
        Bytes k(30);
        for (auto& x : k) x = static_cast<std::uint8_t>(rng());
        r[k] = {};
    }
    bytes = write_table(r, ValueKind::Unit);
    // The length field includes the flag byte, so a value above 2049 means more than 2048 bytes of
    // content. That shows compression was tried and rejected, not skipped for a small block.
    EXPECT_GT(le(bytes, 0, 4), 2049u);
    EXPECT_EQ(bytes[4], 0);
}

// A version-2 table: the same data blocks, with an index region that is itself a block
// sequence of block addresses (LEB128 n, start, then (length, ordinal delta) pairs).
TEST(SSTableV2, OpensAndStreamsLikeVersion3) {
    std::map<Bytes, ByteRange> m;
    // The zero-padded number decides the order, while the run of 0 to 12 'q' characters varies the
    // key length.
    for (int i = 0; i < 2000; ++i) m[b(fmt::format("key-{:08}-{}", i * 7, std::string(i % 13, 'q')))] = {};
    const Bytes v3 = write_table(m, ValueKind::Unit);
    const Dictionary d3 = open(v3, ValueKind::Unit);
    std::vector<BlockAddr> addrs;
    for (std::uint64_t i = 0; auto a = d3.index().get_block(i); ++i) addrs.push_back(*a);
    // At least two blocks are needed, otherwise the table would have no index addresses to carry
    // over.
    ASSERT_GE(addrs.size(), 2u);
    // The last 20 bytes are index offset, term count and version (8 + 8 + 4), so the offset starts
    // 20 bytes before the end.
    const std::uint64_t index_offset = le(v3, v3.size() - 20, 8);
    // The cut keeps the data blocks together with their end marker, which lies just before the
    // index offset. Block addresses therefore stay valid unchanged.
    Bytes v2(v3.begin(), v3.begin() + static_cast<std::ptrdiff_t>(index_offset));
    // One index block: values, then the block keys (last key of each block, unshortened).
    Bytes block;
    auto leb = [&](std::uint64_t v) { while (v >= 0x80) { block.push_back(static_cast<std::uint8_t>(v | 0x80)); v >>= 7; } block.push_back(static_cast<std::uint8_t>(v)); };
    leb(addrs.size());
    leb(addrs[0].start);
    std::uint64_t prev_ord = 0;
    // Only lengths are stored after the first start, because each block begins where the previous
    // one ends. Ordinals are differences as well, and the first is 0.
    for (const auto& a : addrs) { leb(a.end - a.start); leb(a.first_ordinal - prev_ord); prev_ord = a.first_ordinal; }
    std::vector<Bytes> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        // A block's last key is the one just before the next block's first ordinal; the final
        // block ends with the table's last key.
        const std::size_t last = i + 1 < addrs.size() ? addrs[i + 1].first_ordinal - 1 : keys.size() - 1;
        const Bytes& k = keys[last];
        // Each key uses the escaped header with keep 0 and is written whole, which is valid for
        // any key length and saves computing shared prefixes.
        block.push_back(0x01); leb(0); leb(k.size());
        block.insert(block.end(), k.begin(), k.end());
    }
    // The index block has the same framing as a data block: length plus one for the flag, then
    // flag 0 for uncompressed content.
    for (int i = 0; i < 4; ++i) v2.push_back(static_cast<std::uint8_t>((block.size() + 1) >> (8 * i)));
    v2.push_back(0);
    v2.insert(v2.end(), block.begin(), block.end());
    v2.insert(v2.end(), {0, 0, 0, 0});
    // The version-2 footer has no FST length: just the index offset, the term count and the
    // version.
    for (int i = 0; i < 8; ++i) v2.push_back(static_cast<std::uint8_t>(index_offset >> (8 * i)));
    for (int i = 0; i < 8; ++i) v2.push_back(static_cast<std::uint8_t>(m.size() >> (8 * i)));
    v2.insert(v2.end(), {2, 0, 0, 0});
    const Dictionary d2 = open(v2, ValueKind::Unit);
    EXPECT_EQ(collect(*d2.stream()), collect(*d3.stream()));
    std::uint64_t ord = 0;
    for (const auto& k : keys) EXPECT_EQ(*d2.ordinal_or_next(k), (OrdinalLookup{true, ord++}));
    // Leaves out key 777 itself, so both tables must stream the keys with ordinals 778 to 900,
    // starting from the right ordinal.
    const auto lo = KeyBound::excluded(keys[777]);
    EXPECT_EQ(collect(*d2.range(lo, KeyBound::included(keys[900]))),
              collect(*d3.range(lo, KeyBound::included(keys[900]))));
}

TEST(SSTableErrors, FooterAndVersion) {
    auto err = [](Bytes bytes) { return Dictionary::open(OwnedBytes(bytes), ValueKind::Unit).error(); };
    Bytes empty = write_table({}, ValueKind::Unit);
    Bytes bad = empty;
    // The empty table has 32 bytes and its version field is the last four, so byte 28 is the
    // version's low byte.
    bad[28] = 4;
    EXPECT_EQ(err(bad), IoError::custom(IoErrorKind::Other, "Unsupported sstable version, expected one of [2, 3], found 4"));
    // Ten bytes cannot hold even the 20 bytes of index offset, term count and version.
    EXPECT_EQ(err(Bytes(10, 0)).kind(), IoErrorKind::InvalidData);
    bad = empty;
    bad[12] = 200;  // index offset beyond the table
    EXPECT_EQ(err(bad).kind(), IoErrorKind::InvalidData);
    // Version-3 index region too short for its u64.
    bad = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
    bad[0] = 4;  // index_offset 4 leaves 0 index bytes
    Bytes shifted = {0, 0, 0, 0};
    shifted.insert(shifted.end(), bad.begin(), bad.end());
    EXPECT_EQ(err(shifted), IoError::custom(IoErrorKind::InvalidData, "SSTable corruption"));
}

TEST(SSTableErrors, BlockErrors) {
    std::map<Bytes, ByteRange> m = {{b("a"), {}}, {b("b"), {}}};
    Bytes bytes = write_table(m, ValueKind::Unit);
    // Announce a block longer than the data.
    Bytes bad = bytes;
    bad[0] = 200;
    // Opening succeeds because the block itself is not read then; the wrong length only shows on
    // the first advance().
    auto s = *open(bad, ValueKind::Unit).stream();
    EXPECT_EQ(s.advance().error(), IoError::custom(IoErrorKind::UnexpectedEof, "failed to read block content"));
    // Block length 1 ends the sequence like the end marker.
    bad = bytes;
    bad[0] = 1;
    EXPECT_FALSE(*open(bad, ValueKind::Unit).stream()->advance());
}

// Every single-byte change and every truncation of real tables opens or fails cleanly, and
// streams and lookups never read outside the bytes (run under ASan to see it).
TEST(SSTableFuzz, DamagedTablesNeverCrash) {
    std::mt19937_64 rng(11);
    const auto small = random_entries(rng, 40);
    std::map<Bytes, ByteRange> big;
    // Values are contiguous one-unit ranges, and the padding of 0 to 49 'z' characters makes the
    // table large enough for several blocks.
    for (int i = 0; i < 1500; ++i) big[b(fmt::format("k{:05}{}", i, std::string(i % 50, 'z')))] = {static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i + 1)};
    for (const std::map<Bytes, ByteRange>* m : std::vector<const std::map<Bytes, ByteRange>*>{&small, &big}) {
        const Bytes good = write_table(*m, ValueKind::ByteRange);
        for (int iter = 0; iter < 400; ++iter) {
            Bytes bytes = good;
            if (iter % 4 == 0) {
                // A quarter of the rounds truncate, to any length from 0 up to one byte short of
                // the full table.
                bytes.resize(rng() % bytes.size());
            } else {
                // The other rounds hit one to three positions. The XOR value is between 1 and 255,
                // so one hit always changes its byte, though two hits on the same byte can cancel
                // out.
                for (int k = 0; k < 1 + iter % 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            }
            auto d = Dictionary::open(OwnedBytes(bytes), ValueKind::ByteRange);
            // A refused table is a good outcome; only tables that still open go on to streaming
            // and lookups.
            if (!d) continue;
            if (auto s = d->stream()) {
                // The cap is well above the 40 and 1500 keys of the intact tables and bounds the
                // walk if damage makes the stream longer.
                for (int steps = 0; steps < 5000; ++steps) {
                    auto r = s->advance();
                    if (!r || !*r) break;
                }
            }
            (void)d->ordinal_or_next(m->begin()->first);
            (void)d->range(KeyBound::included(b("k0")), KeyBound::excluded(b("k1")));
        }
    }
}

}  // namespace
}  // namespace wendex::sstable

namespace wendex::sstable {
namespace {

TEST(SSTableContract, KeysMustIncrease) {
    wendex::VectorSink sink;
    Writer w(sink, ValueKind::Unit);
    ASSERT_TRUE(w.insert(std::string_view("b")));
    // Both keys fall in the same block, so the writer's own comparison with the previous key stops
    // the process. The statement runs in a child process, as gtest death tests do.
    EXPECT_DEATH((void)w.insert(std::string_view("a")), "");
}

TEST(SSTableCompression, DamagedFrameIsAnError) {
    std::map<Bytes, ByteRange> m;
    for (int i = 0; i < 400; ++i) m[b(fmt::format("{:06}-repeated-suffix-text", i))] = {};
    Bytes bytes = write_table(m, ValueKind::Unit);
    ASSERT_EQ(bytes[4], 1);
    // Frame magic broken: zstd reports an error, returned as kind Other.
    bytes[5] ^= 0xFF;
    // The table still opens, since the damage lies inside a data block; decompression happens on
    // the first advance().
    auto s = *open(bytes, ValueKind::Unit).stream();
    auto r = s.advance();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
}

TEST(SSTableRange, KeyLimitOnlyNarrowsTheBytes) {
    std::map<Bytes, ByteRange> m;
    for (int i = 0; i < 5000; ++i) m[b(fmt::format("key{:08}", i * 3))] = {};
    const Dictionary d = open(write_table(m, ValueKind::Unit), ValueKind::Unit);
    auto limited = collect(*d.range(KeyBound::included(b("key00000300")), KeyBound::unbounded(), 10));
    // The limit selects how much data is handed to the streamer, not how many keys it returns, so
    // more than ten may come back but not fewer.
    ASSERT_GE(limited.size(), 10u);
    EXPECT_EQ(limited[0].first, b("key00000300"));
    // The numbers go up in steps of 3, so 300 belongs to i = 100. The ordinal counts from the
    // start of the table although the stream begins later.
    EXPECT_EQ(limited[0].second, 100u);
}

}  // namespace
}  // namespace wendex::sstable

namespace wendex::sstable {
namespace {

TEST(SSTableIndex, AddressStoreGroupsGolden) {
    BlockAddrStoreWriter store;
    // 128 blocks fill the first group and the last one opens a second. Blocks are 100 bytes long
    // and hold 10 ordinals apiece.
    for (std::uint64_t i = 0; i < 129; ++i) store.push(BlockAddr{100 * i, 100 * i + 100, 10 * i});
    wendex::VectorSink sink;
    ASSERT_TRUE(store.serialize(sink));
    const Bytes& bytes = sink.bytes();
    ASSERT_EQ(le(bytes, 0, 8), 72u);  // two metas of 36 bytes
    // Group 0: 128 equal blocks fit both lines exactly: slopes 100 and 10, widths 1, every
    // residual 2^0 = 1, so the packed bits are all ones.
    EXPECT_EQ(le(bytes, 8 + 24, 4), 100u);
    EXPECT_EQ(le(bytes, 8 + 28, 4), 10u);
    EXPECT_EQ(bytes[8 + 32], 1);
    EXPECT_EQ(bytes[8 + 33], 1);
    // The count leaves out the group's first block, whose start and ordinal are in the meta
    // itself: 128 blocks give 127, and the single block of group 1 gives 0.
    EXPECT_EQ(le(bytes, 8 + 34, 2), 127u);
    // Group 1: one block at 12800 with first ordinal 1280, its length as range slope.
    const std::size_t g1 = 8 + 36;
    EXPECT_EQ(le(bytes, g1 + 8, 8), 12800u);
    EXPECT_EQ(le(bytes, g1 + 16, 8), 1280u);
    EXPECT_EQ(le(bytes, g1 + 24, 4), 100u);
    // With no second block there is no ordinal to fit, so the slope is 0, while the width stays at
    // its minimum of 1.
    EXPECT_EQ(le(bytes, g1 + 28, 4), 0u);
    EXPECT_EQ(bytes[g1 + 32], 1);
    EXPECT_EQ(bytes[g1 + 33], 1);
    EXPECT_EQ(le(bytes, g1 + 34, 2), 0u);
    // Group 0 packs 127 pairs and a last start residual: 255 bits of ones in 32 bytes.
    const std::size_t packed = 8 + 72;
    EXPECT_EQ(le(bytes, 8, 8), 0u);    // group 0's residuals start the packed part
    // 255 bits round up to 32 bytes, so group 1 begins on a byte boundary.
    EXPECT_EQ(le(bytes, g1, 8), 32u);  // group 1's follow them
    for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ(bytes[packed + i], 0xFF) << i;
    // 31 full bytes hold 248 of the 255 bits; the remaining 7 fill the low bits of the last byte,
    // giving 0x7F.
    EXPECT_EQ(bytes[packed + 31], 0x7F);
}

}  // namespace
}  // namespace wendex::sstable

namespace wendex::sstable {
namespace {

// A compressed block whose zstd frame declares a content size of 2^40 bytes but holds five: the
// reader neither trusts the declared size for its buffer nor returns a block.
TEST(SSTableCompression, FrameDeclaringAHugeSizeIsAnError) {
    Bytes frame = {0x28, 0xB5, 0x2F, 0xFD,  // magic
                   0xE0,                    // 8-byte content size, single segment
                   0, 0, 0, 0, 0, 1, 0, 0,  // 2^40
                   0x29, 0x00, 0x00,        // last block, raw, 5 bytes
                   'h', 'e', 'l', 'l', 'o'};
    Bytes source;
    // The frame is framed like any block: 21 bytes plus the flag byte make a length of 22,
    // followed by flag 1 for compressed.
    const std::uint32_t len = static_cast<std::uint32_t>(frame.size() + 1);
    for (int k = 0; k < 4; ++k) source.push_back(static_cast<std::uint8_t>(len >> (8 * k)));
    source.push_back(1);
    source.insert(source.end(), frame.begin(), frame.end());
    BlockReader reader{OwnedBytes(source)};
    auto read = reader.read_block();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), IoErrorKind::Other);
    // A failed read must not leave partly decoded bytes visible through block().
    EXPECT_TRUE(reader.block().empty());
}

// A group of the block-address store whose width byte says 57 bits: lookups in that group find
// nothing (no fault, no read past the packed bytes); the undamaged store finds every block.
TEST(SSTableIndex, AddressWidthAbove56IsRefused) {
    BlockAddrStoreWriter store;
    for (std::uint64_t i = 0; i < 129; ++i) store.push(BlockAddr{100 * i, 100 * i + 100, 10 * i});
    wendex::VectorSink sink;
    ASSERT_TRUE(store.serialize(sink));
    // An index region is the FST followed by the address store. An empty FST is enough here,
    // because get_block() is asked by number and not by key.
    auto fst = fst::raw::Builder().finish();
    ASSERT_TRUE(fst.has_value());
    const auto region_of = [&](std::uint8_t range_bits) {
        Bytes region = *fst;
        region.insert(region.end(), sink.bytes().begin(), sink.bytes().end());
        // Skips the FST and the store's eight-byte meta length; offset 33 within a group's 36-byte
        // meta is the range width.
        region[fst->size() + 8 + 33] = range_bits;  // group 0's range width
        return OwnedBytes(region);
    };
    auto good = Index::open_v3(region_of(1), fst->size());
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->get_block(5)->start, 500u);
    auto damaged = Index::open_v3(region_of(57), fst->size());
    // Opening accepts the damaged width; the refusal comes at lookup and is limited to the group
    // concerned.
    ASSERT_TRUE(damaged.has_value());
    // Block 0 is refused as well, although its start is stored directly in the meta. Block 127 is
    // the last of the damaged group.
    for (std::uint64_t block : {0, 1, 5, 127}) EXPECT_FALSE(damaged->get_block(block).has_value()) << block;
    EXPECT_EQ(damaged->get_block(128)->start, 12800u);  // group 1 is intact
}

}  // namespace
}  // namespace wendex::sstable
