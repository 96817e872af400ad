// Short mutation fuzz run of statements through the executor for the fast suite.
#include <cstdio>

#include "executor_fuzz_support.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

// The seeds run on the fixture graph, so that their mutations reach past the parser.
TEST(ExecutorFuzz, GraphSeedsRun) {
    Graph graph = testing::memory_graph();
    ASSERT_TRUE(execute_statement(graph, testing::kF1));
    for (const auto& text : fuzz::graph_seeds()) {
        auto result = execute_statement(graph, text);
        EXPECT_TRUE(result) << text << ": " << result.error().to_string();
    }
}

TEST(ExecutorFuzz, MutatedStatementsGiveRowsOrAnError) {
    const int rounds = 3000;
    const int ran = fuzz::run(3, rounds);
    std::printf("%d of %d statements ran\n", ran, rounds);
    EXPECT_GT(ran, rounds / 20) << "the mutations should leave some statements runnable";
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
