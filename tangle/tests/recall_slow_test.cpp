// Recall@10 on 100,000 seeded clustered points with 1,000 held-out queries and exact ground
// truth, and the growth of the query cost from 25,000 to 100,000 points.
#include "recall_support.hpp"

namespace tangle::testing_support {
namespace {

TEST(RecallSlow, ClusteredHundredThousand) { check_recall(100000, 0.95, 0.98, 0.90); }

TEST(RecallSlow, QueryCostGrowsFarSlowerThanN) {
    double small = calls_per_query(25000);
    double large = calls_per_query(100000);
    std::printf("distance calls per query: n=25000 %.0f, n=100000 %.0f\n", small, large);
    EXPECT_LT(large, 100000 / 50);
    EXPECT_LT(large / small, 2.5);  // n grew fourfold; a scan would grow fourfold too
}

}  // namespace
}  // namespace tangle::testing_support
