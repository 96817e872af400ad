// Path expansion at scale: a quantified hop along a chain of 200,000 nodes stays linear in the
// chain's length (a copy of the path at every hop once made 100,000 hops take 216 s).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "base/testing/time_budget.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

TEST(PathExpansionScale, AHopAlongAChainOf200000Nodes) {
    constexpr std::int64_t kLength = 200'000;
    const Graph graph = testing::chain_graph(kLength, {{kLength - 1, 0}});
    const auto started = std::chrono::steady_clock::now();
    const QueryResult last = testing::query(
        graph, fmt::format("FIND b.i FROM (a:Item {{i: 0}})-[:NEXT]->{{{},{}}}(b:Item {{i: {}}})", kLength / 2,
                           kLength * 2, kLength - 1));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(testing::column(last, "b.i"), (std::vector<std::string>{fmt::format("Int({})", kLength - 1)}));
    EXPECT_LT(took, base::testing::time_budget(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
