// A full scan of a tree several times the cache's size, between point reads of a hot set that
// the cache holds: the counts of pages read back from the log before and after the scan.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "db_harness.hpp"
#include "pagecache/page_cache.hpp"
#include "tree.hpp"

namespace kiln::testing {

// A cache of `cache` bytes, a tree of `big_keys` keys scanned whole, and a hot tree of
// `hot_keys` keys read key by key (keys and values take about 108 bytes each): after the scan,
// reading the hot set again reads nothing back from the log, though the scan itself read back
// many times the pages the hot set takes.
inline void check_scan_leaves_hot_set_resident(std::uint64_t cache, int hot_keys, int big_keys) {
    // Small values: a leaf splits by its count of keys, and the cache should hold several
    // leaves in each of its 256 shards.
    constexpr std::size_t kValue = 100;
    ScratchDir dir;
    Config config;
    config.path(dir.path()).segment_size(1 << 20).flush_every_ms(std::nullopt).cache_capacity(cache);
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
    fill(hot, "h", hot_keys);
    fill(big, "b", big_keys);
    ASSERT_TRUE(big.flush().has_value());

    const PageCache& pc = big.record()->pagecache();
    auto read_hot = [&] {
        const std::uint64_t before = pc.pages_read_back();
        for (int i = 0; i < hot_keys; ++i) {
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

    ::testing::Test::RecordProperty("hot_pages", std::to_string(hot_pages));
    ::testing::Test::RecordProperty("hot_misses_before_scan", std::to_string(misses_before));
    ::testing::Test::RecordProperty("scan_misses", std::to_string(scan_misses));
    ::testing::Test::RecordProperty("hot_misses_after_scan", std::to_string(misses_after));
    EXPECT_EQ(items, static_cast<std::uint64_t>(big_keys));
    EXPECT_GT(hot_pages, 100u);
    // The scan read back more pages than the cache holds (the hot set takes a quarter of it).
    EXPECT_GT(scan_misses, 4 * hot_pages) << "hot pages " << hot_pages;
    EXPECT_EQ(misses_before, 0u);
    EXPECT_EQ(misses_after, 0u) << "of " << hot_pages << " hot pages, after a scan reading back " << scan_misses;
}


}  // namespace kiln::testing
