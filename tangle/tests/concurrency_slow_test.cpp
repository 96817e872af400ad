// 100,000 points inserted in parallel into an empty index under a timeout.
#include <future>

#include "recall_support.hpp"

namespace tangle::testing_support {
namespace {

TEST(ConcurrencySlow, ParallelInsertHundredThousand) {
    const std::size_t n = 100000;
    auto data = testdata::make_clustered(n, 0, 32, 100, 123);
    auto index = std::move(*Hnsw<float, yardage::DistL2>::create(16, n, 16, 200));
    std::vector<Hnsw<float, yardage::DistL2>::Item> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(std::span<const float>(data.points[i]), i);
    ::testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [&] { return index->parallel_insert(items); });
    ASSERT_EQ(done.wait_for(std::chrono::minutes(10)), std::future_status::ready);
    ASSERT_TRUE(done.get().has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              " setting number of points 50000 \n setting number of points 100000 \n");
    ASSERT_EQ(index->nb_point(), n);
    auto results = *index->parallel_search(data.points, 10, 64);
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& h : results[i])
            if (h.data_id == i) {
                found++;
                break;
            }
    // Each point's search finds itself but for a few per ten thousand. How few varies from build
    // to build with the levels drawn and the order in which the threads' insertions meet: 99,892
    // to 99,954 of 100,000 over 30 builds on one machine, alone or eight at once (at 99.9% one
    // build in six failed). The bound leaves room below that spread.
    EXPECT_GE(double(found), 0.998 * double(n)) << found;
}

}  // namespace
}  // namespace tangle::testing_support
