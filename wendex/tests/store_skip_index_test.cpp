// Skip index of the document store: run encoding, layer shapes by block count, seeks, walks
// and malformed index bytes.
#include <gtest/gtest.h>

#include <random>

#include "wendex/common/vint.hpp"
#include "wendex/store/skip_index.hpp"
#include "wendex/tests/fault_log.hpp"

namespace wendex::store {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each value below 128 becomes one byte with the high bit set, so 0 is 0x80 and 1 is 0x81.
// Expected regions can then be written as plain numbers.
Bytes vints(std::initializer_list<std::uint64_t> values) {
    Bytes out;
    for (auto v : values) vint::serialize_to_writer(v, out);
    return out;
}

// Checkpoints of `n` blocks, block i holding i % 3 + 1 documents and 10 + i bytes.
std::vector<StoreCheckpoint> blocks(std::size_t n) {
    std::vector<StoreCheckpoint> out;
    std::uint32_t doc = 0;
    std::uint64_t byte = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The first three checkpoints are docs [0, 1) bytes [0, 10), docs [1, 3) bytes [10, 21)
        // and docs [3, 6) bytes [21, 33). Each starts where the one before ended, as
        // add_checkpoint asserts.
        const StoreCheckpoint c{doc, doc + static_cast<std::uint32_t>(i % 3 + 1), byte, byte + 10 + i};
        out.push_back(c);
        doc = c.doc_end;
        byte = c.byte_end;
    }
    return out;
}

Bytes build(const std::vector<StoreCheckpoint>& checkpoints) {
    SkipIndexBuilder builder;
    for (const auto& c : checkpoints) builder.add_checkpoint(c);
    return std::move(builder).finish();
}

SkipIndex open(const Bytes& bytes) {
    auto index = SkipIndex::open(OwnedBytes(bytes));
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
}

std::vector<StoreCheckpoint> walk(const SkipIndex& index) {
    std::vector<StoreCheckpoint> out;
    auto cursor = index.checkpoints();
    while (true) {
        // The result has two levels: a failed decode is an error, while a success that holds
        // nothing is the end of the walk. Both stop the loop, but only the error fails the test.
        auto c = cursor.next();
        EXPECT_TRUE(c);
        if (!c || !*c) break;
        out.push_back(**c);
    }
    return out;
}

TEST(SkipIndex, RunEncodingGolden) {
    Bytes out;
    const std::vector<StoreCheckpoint> run = {{0, 5, 0, 100}, {5, 9, 100, 180}};
    encode_checkpoint_run(run, out);
    // A run is its count, first document and first byte, then one pair of document count and byte
    // length per checkpoint. Later starts are not stored: the second block's start at doc 5, byte
    // 100 comes from adding up the pair before it.
    EXPECT_EQ(out, vints({2, 0, 0, 5, 100, 4, 80}));
}

TEST(SkipIndex, EmptyIndex) {
    const Bytes bytes = build({});
    EXPECT_EQ(bytes, Bytes{0x80});
    const SkipIndex index = open(bytes);
    EXPECT_EQ(index.num_layers(), 0u);
    // The seek itself succeeds and holds nothing, so a document that no block covers is not an
    // error.
    EXPECT_EQ(*index.seek(0), std::nullopt);
    EXPECT_TRUE(walk(index).empty());
}

TEST(SkipIndex, LayerShapes) {
    // 3 blocks: one layer holding one run.
    {
        const auto cps = blocks(3);
        Bytes run;
        encode_checkpoint_run(cps, run);
        Bytes expected = vints({1, run.size()});
        expected.insert(expected.end(), run.begin(), run.end());
        EXPECT_EQ(build(cps), expected);
    }
    // 8 blocks: lowest layer one run of 8, highest one run of one checkpoint covering it.
    {
        const auto cps = blocks(8);
        Bytes low;
        encode_checkpoint_run(cps, low);
        Bytes high;
        // An upper checkpoint keeps real document ids, but its bytes address a run in the layer
        // below. That run takes 19 bytes here (3 leading values and 8 pairs, one byte each), so
        // the cover is docs [0, 15), bytes [0, 19).
        const StoreCheckpoint cover{0, cps.back().doc_end, 0, low.size()};
        encode_checkpoint_run(std::vector{cover}, high);
        // Layer ends are cumulative and the highest layer comes first: a 5-byte layer above the
        // 19-byte one gives the header 2, 5, 24.
        Bytes expected = vints({2, high.size(), high.size() + low.size()});
        expected.insert(expected.end(), high.begin(), high.end());
        expected.insert(expected.end(), low.begin(), low.end());
        EXPECT_EQ(build(cps), expected);
    }
    // 9 blocks: lowest runs of 8 and 1, highest a run of 2.
    {
        const auto cps = blocks(9);
        Bytes low;
        encode_checkpoint_run(std::span(cps).first(8), low);
        const std::size_t first_run = low.size();
        encode_checkpoint_run(std::span(cps).subspan(8), low);
        Bytes high;
        const std::vector<StoreCheckpoint> covers = {{0, cps[7].doc_end, 0, first_run},
                                                     {cps[7].doc_end, cps[8].doc_end, first_run, low.size()}};
        encode_checkpoint_run(covers, high);
        Bytes expected = vints({2, high.size(), high.size() + low.size()});
        expected.insert(expected.end(), high.begin(), high.end());
        expected.insert(expected.end(), low.begin(), low.end());
        EXPECT_EQ(build(cps), expected);
    }
    // The count steps up at 8, 64 and 512, when a run of 8 fills. With 63 blocks the eighth lowest
    // run has only 7 checkpoints, and closing it short does not start a third layer.
    const std::vector<std::pair<std::size_t, std::size_t>> layer_counts = {
        {1, 1}, {7, 1}, {8, 2}, {63, 2}, {64, 3}, {511, 3}, {512, 4}};
    for (const auto& [n, layers] : layer_counts) EXPECT_EQ(open(build(blocks(n))).num_layers(), layers) << n;
}

TEST(SkipIndex, SeeksAndWalksMatchTheBlocks) {
    for (std::size_t n : {1, 2, 7, 8, 9, 63, 64, 65, 100, 600}) {
        const auto cps = blocks(n);
        const SkipIndex index = open(build(cps));
        EXPECT_EQ(walk(index), cps) << n;
        for (const auto& c : cps) {
            for (std::uint32_t d = c.doc_start; d < c.doc_end; ++d) {
                const auto found = index.seek(d);
                ASSERT_TRUE(found);
                ASSERT_EQ(*found, c) << "blocks " << n << " doc " << d;
            }
        }
        EXPECT_EQ(*index.seek(cps.back().doc_end), std::nullopt);
    }
}

TEST(SkipIndex, MalformedBytesAreErrorsNotCrashes) {
    // Truncated region: no layer count.
    EXPECT_EQ(SkipIndex::open(OwnedBytes(Bytes{})).error().message(), "Reach end of buffer while reading VInt");
    // A layer end beyond the region.
    EXPECT_FALSE(SkipIndex::open(OwnedBytes(vints({1, 50}))));
    // A layer count far beyond the region.
    EXPECT_FALSE(SkipIndex::open(OwnedBytes(vints({1000000}))));
    // A run of count 0.
    {
        // The layer end matches these 3 bytes, so open succeeds and the bad count only shows when
        // seek or the walk decodes the run.
        Bytes layer = vints({0, 0, 0});
        Bytes region = vints({1, layer.size()});
        region.insert(region.end(), layer.begin(), layer.end());
        const SkipIndex index = open(region);
        EXPECT_FALSE(index.seek(0));
        EXPECT_FALSE(index.checkpoints().next());
    }
    // A run announcing more pairs than it holds.
    {
        // Document 0 lies in the one pair that is present, yet the seek must fail: a run cut short
        // gives no partial answer.
        Bytes layer = vints({5, 0, 0, 3, 10});
        Bytes region = vints({1, layer.size()});
        region.insert(region.end(), layer.begin(), layer.end());
        EXPECT_FALSE(open(region).seek(0));
    }
    // Random damage of a real index: every outcome is a value or an error.
    std::mt19937_64 rng(3);
    const Bytes good = build(blocks(100));
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = good;
        for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
        damaged.resize(rng() % 4 == 0 ? rng() % damaged.size() : damaged.size());
        auto index = SkipIndex::open(OwnedBytes(damaged));
        if (!index) continue;
        // The undamaged index covers 199 documents, so the later ids also probe past its end.
        for (std::uint32_t d = 0; d < 250; d += 7) (void)index->seek(d);
        auto cursor = index->checkpoints();
        for (int i = 0; i < 1000; ++i) {
            auto c = cursor.next();
            if (!c || !*c) break;
        }
    }
}

TEST(SkipIndexDeathTest, CheckpointThatDoesNotFollowIsAProgramFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second checkpoint skips document 5 while its bytes continue at 100, so the document gap
    // alone must trip the assertion. The fault log is sent to stderr because EXPECT_DEATH matches
    // its pattern against that stream of the child process.
    EXPECT_DEATH(
        {
            testing::route_fault_log_to_stderr();
            SkipIndexBuilder builder;
            builder.add_checkpoint({0, 5, 0, 100});
            builder.add_checkpoint({6, 9, 100, 180});
        },
        "assertion failed: checkpoint.follows\\(prev_checkpoint\\)");
}

}  // namespace
}  // namespace wendex::store
