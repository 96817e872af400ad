// Recall@10 on 10,000 seeded clustered points (the 100,000-point form is recall_slow_test.cpp),
// and the cost of a query against the index size.
#include "recall_support.hpp"

namespace tangle::testing_support {
namespace {

TEST(Recall, ClusteredTenThousand) { check_recall(10000, 0.95, 0.98, 0.90); }

// A graph search: distance calls per query far below n and growing far slower than n.
TEST(Recall, QueriesWalkAGraphNotAScan) {
    double small = calls_per_query(2500);
    double large = calls_per_query(10000);
    std::printf("distance calls per query: n=2500 %.0f, n=10000 %.0f\n", small, large);
    EXPECT_LT(large, 10000 * 0.5);
    EXPECT_LT(large / small, 2.0);
}

}  // namespace
}  // namespace tangle::testing_support
