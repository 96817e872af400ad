// Path expansion at scale: a quantified hop along a chain of 200,000 nodes finds its end (a copy
// of the path at every hop once made 100,000 hops take 216 s; speed is bench/'s to measure).
#include <gtest/gtest.h>

#include <fmt/format.h>


#include "query/vtql/executor/tests/fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

TEST(PathExpansionScale, AHopAlongAChainOf200000Nodes) {
    constexpr std::int64_t kLength = 200'000;
    const Graph graph = testing::chain_graph(kLength, {{kLength - 1, 0}});
    const QueryResult last = testing::query(
        graph, fmt::format("FIND b.i FROM (a:Item {{i: 0}})-[:NEXT]->{{{},{}}}(b:Item {{i: {}}})", kLength / 2,
                           kLength * 2, kLength - 1));
    EXPECT_EQ(testing::column(last, "b.i"), (std::vector<std::string>{fmt::format("Int({})", kLength - 1)}));
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
