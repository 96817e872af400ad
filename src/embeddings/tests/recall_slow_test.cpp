// Recall@10 of the HNSW path at the default ef 30 on seeded clustered data (50 clusters, 200
// held-out queries, brute-force truth): 20,000 points in 64 and 128 dimensions (the 2,000-point runs
// are in recall_test.cpp).
#include <gtest/gtest.h>

#include "embeddings/tests/embeddings_test_support.hpp"

namespace vetchdb {
namespace {

using namespace embeddings_testing;

class Recall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Recall, AtLeast95PercentAt20000Points) {
    auto data = clustered(20000, 200, GetParam(), 36 + static_cast<std::uint32_t>(GetParam()));
    auto index = HnswIndex::build_batch("m", data.points, GetParam());
    ASSERT_TRUE(index) << index.error().to_string();
    ASSERT_FALSE((*index)->exact());
    double recall = recall_at(data, 10, [&](const std::vector<float>& q) {
        return (*index)->search(q, 10, embeddings::kDefaultEf).value();
    });
    RecordProperty("recall", std::to_string(recall));
    EXPECT_GE(recall, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Dimensions, Recall, ::testing::Values(64, 128));

}  // namespace
}  // namespace vetchdb
