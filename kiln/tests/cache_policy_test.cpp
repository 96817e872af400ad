// Cache policy: the segmented LRU's moves on tables of access sequences, and a full scan of a
// tree eight times the cache's size leaving the hot set of point reads resident, by counts of
// pages read back from the log.
#include <gtest/gtest.h>

#include <vector>

#include <fmt/ranges.h>

#include "cache_policy_harness.hpp"
#include "lru.hpp"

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

// The page numbers n of pages 256 × n, 1 <= n <= 9, on probation and protected.
std::pair<std::vector<int>, std::vector<int>> segments_of_pages_1_to_9(const Lru& lru) {
    std::vector<int> probation, protect;
    for (int n = 1; n <= 9; ++n) {
        const auto s = lru.segment_of(256 * n);
        if (s == Lru::Segment::Probation) probation.push_back(n);
        if (s == Lru::Segment::Protected) protect.push_back(n);
    }
    return {probation, protect};
}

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
        {"a page read again after its eviction is protected",
         {1, 2, 3, 4, 5, 6, 7, 1},
         {3, 4, 5, 6, 7},
         {1},
         {1, 2}},
        {"so is one evicted second, read again before the next eviction",
         {1, 2, 3, 4, 5, 6, 7, 8, 2},
         {4, 5, 6, 7, 8},
         {2},
         {1, 2, 3}},
        {"so is one read again only after more evictions",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1},
         {},
         {1},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"one back at a full protected list whose oldest page was used as late waits on probation",
         {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 6},
         {6},
         {1, 2, 3, 4, 5},
         {6, 7, 8, 9, 10, 11, 12, 13}},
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
        const auto [probation, protect] = segments_of_pages_1_to_9(lru);
        EXPECT_EQ(probation, c.probation);
        EXPECT_EQ(protect, c.protect);
        EXPECT_EQ(lru.segment_of(0), Lru::Segment::Protected);
    }
}

// Pages back from eviction, with
// the protected list full (pages 1..5, protected by second reads at clock 1). The first comes
// back at clock 10 and its last use was at 4: it pushes page 1 out only if page 1 was not used
// since. Without uses reported, the last access is the last use (today's pages 1..5: clock 1).
TEST(CachePolicyTest, APageBackFromEvictionPushesOutOnlyAProtectedPageUnusedSinceItsLastUse) {
    struct Case {
        const char* name;
        std::uint32_t page1_used;  // page 1's last use reported by the reader, 0: none
        std::vector<int> protect;
        std::vector<int> probation;
    };
    const Case cases[] = {
        {"protected page unused since: pushed out", 0, {2, 3, 4, 5, 6}, {1}},
        {"used before the returning page's last use: pushed out", 3, {2, 3, 4, 5, 6}, {1}},
        {"used since: kept, and the returning page waits on probation", 7, {1, 2, 3, 4, 5}, {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EpochGuard guard;
        Lru lru(256 * 420);
        std::uint32_t page1_used = c.page1_used;
        auto last_use = [](const void* context, PageId pid) -> std::uint32_t {
            return pid == 256 ? *static_cast<const std::uint32_t*>(context) : 0;
        };
        // Each access drained at once: page 0's accesses fill the shard's block, and the first
        // access after a full block drains it.
        std::size_t made = 0;
        auto access = [&](int n, std::uint32_t now) {
            const Lru::Uses uses{now, last_use, &page1_used};
            lru.accessed(256 * n, 64, guard, nullptr, uses);
            ++made;
            do {
                lru.accessed(0, 0, guard, nullptr, uses);
            } while (++made % Lru::BATCH != 1);
        };
        for (int n = 1; n <= 5; ++n) access(n, 1), access(n, 1);
        access(6, 4);  // on probation, beside the five protected pages
        access(7, 5);
        access(8, 6);  // evicts 6, then 7
        access(6, 10);  // and page 8 goes to make room
        const auto [probation, protect] = segments_of_pages_1_to_9(lru);
        EXPECT_EQ(protect, c.protect);
        EXPECT_EQ(probation, c.probation);
    }
}

// A tree about three times the cache's size scanned again and again: the pages the protected
// list took stay, so each scan after the first reads back fewer pages than the tree has,
// instead of every page pushing out the one the next scan needs.
TEST(CachePolicyTest, ARepeatedScanOfATreeLargerThanTheCacheKeepsAPartOfItResident) {
    constexpr int kKeys = 400'000;
    ScratchDir dir;
    Config config;
    config.path(dir.path()).segment_size(1 << 20).flush_every_ms(std::nullopt).cache_capacity(16 << 20);
    Db db = open_db(config);
    Tree big = *db.open_tree("big");
    // Values of random bytes, so that nothing on the way to the file makes them smaller.
    std::mt19937_64 rng(7);
    std::string value(100, ' ');
    for (int start = 0; start < kKeys; start += 1000) {
        Batch batch;
        for (int i = start; i < start + 1000; ++i) {
            for (char& ch : value) ch = static_cast<char>(rng());
            batch.insert(fmt::format("b{:07}", i), value);
        }
        ASSERT_TRUE(big.apply_batch(batch).has_value());
    }
    ASSERT_TRUE(big.flush().has_value());
    const PageCache& pc = big.record()->pagecache();
    std::vector<std::uint64_t> misses;
    for (int scan = 0; scan < 6; ++scan) {
        const std::uint64_t before = pc.pages_read_back();
        int items = 0;
        auto it = big.iter_all();
        while (auto item = it.next()) {
            ASSERT_TRUE(item->has_value());
            ++items;
        }
        ASSERT_EQ(items, kKeys);
        misses.push_back(pc.pages_read_back() - before);
    }
    const std::uint64_t leaves = misses.front();
    SCOPED_TRACE(fmt::format("pages read back by scan: {}", fmt::join(misses, ", ")));
    // The first scan reads back every leaf (some 25,000 of about 2 KiB, three times the cache);
    // the cache holds about a third of them, the protected list four fifths of that. Without a
    // part kept, every scan would read back every leaf again.
    EXPECT_GT(leaves, 10'000u);
    for (std::size_t scan = 2; scan < misses.size(); ++scan) EXPECT_LT(misses[scan], leaves * 17 / 20) << scan;
}

// At an eighth of the sizes of the slow suite's run: a cache of 8 MiB, a tree of 64 MiB and a
// hot set of 2 MiB.
TEST(CachePolicyTest, FullScanOfATreeEightTimesTheCacheLeavesTheHotSetResident) {
    check_scan_leaves_hot_set_resident(8 << 20, 18'000, 580'000);
}

}  // namespace
}  // namespace kiln
