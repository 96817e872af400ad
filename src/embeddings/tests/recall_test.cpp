// Recall@10 of the HNSW path at the default ef 30 on seeded clustered data (50 clusters, 200
// held-out queries, brute-force truth): 2,000 points in 64 and 128 dimensions. The 20,000-point
// runs are in recall_slow_test.cpp.
#include <gtest/gtest.h>

#include "embeddings/tests/embeddings_test_support.hpp"

namespace vetchdb {
namespace {

using namespace embeddings_testing;

class Recall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Recall, AtLeast95PercentAt2000Points) {
    const double recall = recall_at_10(2000, GetParam());
    RecordProperty("recall", std::to_string(recall));
    EXPECT_GE(recall, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Dimensions, Recall, ::testing::Values(64, 128));

}  // namespace
}  // namespace vetchdb
