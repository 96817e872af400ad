// Long round trip of the dump files: 100k points dumped and reloaded (in memory and mapped); every
// query answers as on the original index.
#include <filesystem>

#include <gtest/gtest.h>

#include "../tools/clustered_data.hpp"
#include "tangle/api.hpp"
#include "tangle/hnswio.hpp"

namespace tangle {
namespace {

// A parallel insert can build a different graph on each run, so the reload is compared with the
// index that was dumped and not with fixed results.
TEST(HnswReloadSlow, RoundTrip100k) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / fmt::format("tangle-hnswio-slow-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::size_t n = 100000;
    const auto data = testdata::make_clustered(n, 300, 16, 50, 17);
    auto index = std::move(*Hnsw<float, yardage::DistL2>::create(16, n, 16, 100));
    std::vector<Hnsw<float, yardage::DistL2>::Item> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(std::span<const float>(data.points[i]), i);
    ASSERT_TRUE(index->parallel_insert(items).has_value());
    ASSERT_TRUE(file_dump(*index, dir, "big").has_value());
    // The answers of the original index, taken once. The 10 results and the search width of 64
    // must match the calls in the loop below, or the ids may differ.
    const auto expected = *index->parallel_search(data.queries, 10, 64);
    for (bool mapped : {false, true}) {
        HnswIo io(dir, "big");
        // In the mapped pass the last 1000 points of the dump are copied and the other 99,000
        // borrow from the mapping, so the queries cross both kinds of storage.
        io.set_reload_options(1000, mapped);
        auto back = io.load_hnsw<float, yardage::DistL2>();
        ASSERT_TRUE(back.has_value()) << back.error().message;
        ASSERT_EQ((*back)->nb_point(), n);
        const auto got = *(*back)->parallel_search(data.queries, 10, 64);
        for (std::size_t q = 0; q < got.size(); ++q) {
            ASSERT_EQ(got[q].size(), expected[q].size());
            for (std::size_t k = 0; k < got[q].size(); ++k)
                ASSERT_EQ(got[q][k].data_id, expected[q][k].data_id) << q;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tangle
