// The life of an opened database: committing from several threads through the applier, then
// dropping every handle, must release the directory at once (a reopen needs no lock retry)
// with everything committed there.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "graph/applier/write_applier.hpp"
#include "graph/testing/test_graph.hpp"
#include "storage/kv/kiln/kiln_open.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb {
namespace {

using graph_testing::applier_threads;
using graph_testing::ScratchDir;
using Clock = std::chrono::steady_clock;

TEST(GraphLifecycle, ReopenRightAfterTheLastHandleIsDropped) {
    ScratchDir dir;
    const auto path = dir.path() / "db";
    const int threads_before = applier_threads();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t attempts = storage::kiln_open_attempts();
        auto opened = Graph::open(path, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        // The directory's lock was free: the first attempt took it.
        EXPECT_EQ(storage::kiln_open_attempts() - attempts, 1u);
        Graph graph = std::move(*opened);
        EXPECT_EQ(graph.get_nodes_by_label("Item").value().size(), static_cast<std::size_t>(round * 40));

        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([graph] {
                for (int i = 0; i < 10; ++i) {
                    auto tx = graph.begin_transaction();
                    Node n = graph_testing::make_node("Item");
                    ASSERT_TRUE(tx->add_node(n).has_value());
                    ASSERT_TRUE(tx->commit().has_value());
                }
            });
        }
        for (auto& t : writers) t.join();
    }  // the last handle goes here, on this thread
    // The applier's thread ends on its own once the last handle is gone: wait a while for it.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (applier_threads() != threads_before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(applier_threads(), threads_before);
    auto last = Graph::open(path, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
    EXPECT_EQ(last->get_nodes_by_label("Item").value().size(), 120u);
}

}  // namespace
}  // namespace vetchdb
