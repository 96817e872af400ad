// Cache policy: the segmented LRU's moves on tables of access sequences, and a full scan of a
// tree eight times the cache's size leaving the hot set of point reads resident, by counts of
// pages read back from the log.
#include <gtest/gtest.h>

#include <vector>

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
        {"a page read again within the shard's pages' worth of evictions after its own is protected",
         {1, 2, 3, 4, 5, 6, 7, 1},
         {3, 4, 5, 6, 7},
         {1},
         {1, 2}},
        {"so is one evicted second, read again before the next eviction",
         {1, 2, 3, 4, 5, 6, 7, 8, 2},
         {4, 5, 6, 7, 8},
         {2},
         {1, 2, 3}},
        {"a page read again only after more evictions waits on probation again",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1},
         {1},
         {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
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

// At an eighth of the sizes of the slow suite's run: a cache of 8 MiB, a tree of 64 MiB and a
// hot set of 2 MiB.
TEST(CachePolicyTest, FullScanOfATreeEightTimesTheCacheLeavesTheHotSetResident) {
    check_scan_leaves_hot_set_resident(8 << 20, 18'000, 580'000);
}

}  // namespace
}  // namespace kiln
