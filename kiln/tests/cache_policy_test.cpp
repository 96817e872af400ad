// Cache policy: the segmented LRU's moves on tables of access sequences, and a full scan of a
// tree eight times the cache's size leaving the hot set of point reads resident, by counts of
// pages read back from the log.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db_harness.hpp"
#include "lru.hpp"
#include "pagecache/page_cache.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using testing::ScratchDir;
using namespace kiln::testing;

// Pages 1..9 of shard 0 (page id 256 × n), each accounted as 64 bytes, in a shard of 420 bytes
// whose protected list holds 336: six pages in all, five of them protected at most. Page 0
// (accounted as 1 byte, too little to move anything) pads each sequence so that it is drained
// whole: its accesses after the sequence fill the shard's block and push it.
struct PolicyCase {
    const char* name;
    std::vector<int> accesses;
    std::vector<int> probation;  // expected, by page number
    std::vector<int> protect;
    std::vector<int> evicted;  // in eviction order
};

TEST(CachePolicyTest, SegmentedLruMovesPagesAsTheTableSays) {
    const PolicyCase cases[] = {
        {"a page read once waits on probation", {1, 2, 3}, {1, 2, 3}, {}, {}},
        {"a second access protects, also after others", {1, 2, 3, 1}, {2, 3}, {1}, {}},
        {"new pages past the room evict the oldest probationary ones", {1, 2, 3, 4, 5, 6, 7, 8}, {3, 4, 5, 6, 7, 8}, {}, {1, 2}},
        {"a scan of new pages passes protected pages by",
         {1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {6, 7, 8, 9},
         {1, 2},
         {3, 4, 5}},
        {"a full protected list sends its oldest back to probation",
         {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6},
         {1},
         {2, 3, 4, 5, 6},
         {}},
        {"a demoted page is evicted before any protected one",
         {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7},
         {7},
         {2, 3, 4, 5, 6},
         {1}},
        {"a protected page read again goes to the newest end",
         {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 1, 6, 6},
         {2},
         {1, 3, 4, 5, 6},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EpochGuard guard;
        Lru lru(256 * 420);
        std::vector<PageId> evicted;
        auto access = [&](PageId pid, std::uint64_t size) {
            for (PageId p : lru.accessed(pid, size, guard)) evicted.push_back(p);
        };
        for (int n : c.accesses) access(256 * n, 64);
        for (std::size_t i = c.accesses.size(); i <= Lru::BATCH; ++i) access(0, 0);
        std::vector<int> out;
        for (PageId p : evicted) out.push_back(static_cast<int>(p / 256));
        EXPECT_EQ(out, c.evicted);
        std::vector<int> probation, protect;
        for (int n = 1; n <= 9; ++n) {
            const auto s = lru.segment_of(256 * n);
            if (s == Lru::Segment::Probation) probation.push_back(n);
            if (s == Lru::Segment::Protected) protect.push_back(n);
        }
        EXPECT_EQ(probation, c.probation);
        EXPECT_EQ(protect, c.protect);
        EXPECT_EQ(lru.segment_of(0), Lru::Segment::Protected);
    }
}

// A cache of 8 MiB, a tree of 64 MiB scanned whole, and a hot tree of about 2 MiB read key by
// key: after the scan, reading the hot set again reads nothing back from the log, though the
// scan itself read back many times the pages the cache can hold.
TEST(CachePolicyTest, FullScanOfATreeEightTimesTheCacheLeavesTheHotSetResident) {
    constexpr std::uint64_t kCache = 8 << 20;
    // Small values: a leaf splits by its count of keys, and the cache should hold several
    // leaves in each of its 256 shards.
    constexpr std::size_t kValue = 100;
    constexpr int kHotKeys = 18'000;   // ~2 MiB of keys and values
    constexpr int kBigKeys = 580'000;  // ~64 MiB
    ScratchDir dir;
    Config config;
    config.path(dir.path()).segment_size(1 << 20).flush_every_ms(std::nullopt).cache_capacity(kCache);
    Db db = open_db(config);
    Tree hot = *db.open_tree("hot");
    Tree big = *db.open_tree("big");
    // Values of random bytes, so that nothing on the way to the file makes them smaller.
    std::mt19937_64 rng(7);
    std::string value(kValue, ' ');
    auto fill = [&](const Tree& tree, const char* prefix, int keys) {
        for (int start = 0; start < keys; start += 1000) {
            Batch batch;
            for (int i = start; i < std::min(keys, start + 1000); ++i) {
                for (char& ch : value) ch = static_cast<char>(rng());
                batch.insert(fmt::format("{}{:07}", prefix, i), value);
            }
            ASSERT_TRUE(tree.apply_batch(batch).has_value());
        }
    };
    fill(hot, "h", kHotKeys);
    fill(big, "b", kBigKeys);
    ASSERT_TRUE(big.flush().has_value());

    const PageCache& pc = big.record()->pagecache();
    auto read_hot = [&] {
        const std::uint64_t before = pc.pages_read_back();
        for (int i = 0; i < kHotKeys; ++i) {
            auto got = hot.get(fmt::format("h{:07}", i));
            EXPECT_TRUE(got.has_value() && got->has_value()) << i;
        }
        return pc.pages_read_back() - before;
    };
    // The writes of the big tree pushed the hot tree out: the first pass reads it back, the
    // second protects it, the third finds it all resident.
    const std::uint64_t hot_pages = read_hot();
    read_hot();
    const std::uint64_t misses_before = read_hot();

    const std::uint64_t before_scan = pc.pages_read_back();
    std::uint64_t items = 0;
    auto it = big.iter_all();
    while (auto item = it.next()) {
        ASSERT_TRUE(item->has_value());
        ++items;
    }
    const std::uint64_t scan_misses = pc.pages_read_back() - before_scan;
    const std::uint64_t misses_after = read_hot();

    EXPECT_EQ(items, static_cast<std::uint64_t>(kBigKeys));
    EXPECT_GT(hot_pages, 100u);
    // The scan read back far more than the cache holds: 8 MiB of pages of the hot tree's size.
    EXPECT_GT(scan_misses, 4 * hot_pages) << "hot pages " << hot_pages;
    EXPECT_EQ(misses_before, 0u);
    EXPECT_EQ(misses_after, 0u) << "of " << hot_pages << " hot pages, after a scan reading back " << scan_misses;
}

}  // namespace
}  // namespace kiln
