// The read gate under concurrency: a write lands only when no view is held, a view asked for
// while a write waits comes after it, and a thread never waits for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "graph/read_gate.hpp"
#include "graph/testing/test_graph.hpp"

namespace vetchdb {
namespace {

using namespace std::chrono_literals;

// Whether `f` is still unfinished after a short wait (it then must be waiting on something).
bool still_waiting(const std::future<void>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

TEST(ReadGate, AWriteWaitsForTheViewsHeldAndLaterViewsWaitForIt) {
    ReadGate gate;
    std::optional<ReadGate::View> first(gate.view());
    std::atomic<bool> landed{false};
    auto writer = std::async(std::launch::async, [&] {
        auto publication = gate.publish();
        ASSERT_TRUE(publication.has_value());
        landed = true;
        std::this_thread::sleep_for(20ms);
    });
    EXPECT_TRUE(still_waiting(writer));
    EXPECT_FALSE(landed.load());
    // A view asked for now comes after the waiting write (writers are not starved by readers).
    auto reader = std::async(std::launch::async, [&] {
        ReadGate::View later = gate.view();
        EXPECT_TRUE(landed.load());
    });
    EXPECT_TRUE(still_waiting(reader));
    first.reset();
    writer.get();
    reader.get();
}

TEST(ReadGate, ViewsOfOneThreadNestAndItsOwnWriteIsRefused) {
    ReadGate gate;
    {
        ReadGate::View outer = gate.view();
        {
            ReadGate::View inner = gate.view();  // would wait behind a pending write if it locked again
            EXPECT_TRUE(gate.held_by_this_thread());
        }
        EXPECT_TRUE(gate.held_by_this_thread());
        EXPECT_FALSE(gate.publish().has_value());
        auto other = std::async(std::launch::async, [&] { return gate.held_by_this_thread(); });
        EXPECT_FALSE(other.get());
    }
    EXPECT_FALSE(gate.held_by_this_thread());
    EXPECT_TRUE(gate.publish().has_value());
}

TEST(ReadGate, AWriteUnderTheWritersOwnViewFailsInsteadOfHanging) {
    graph_testing::ScratchDir dir;
    graph_testing::TestGraphOptions options;
    options.start_applier = false;
    auto test_graph = graph_testing::make_test_graph(dir, std::move(options));
    const Graph& graph = *test_graph.graph;
    ReadGate::View view = graph->read_gate.view();
    auto written = graph.write_node(graph_testing::make_node(), false);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().to_string().find("holds a read view"), std::string::npos);
    view.release();
    EXPECT_TRUE(graph.write_node(graph_testing::make_node(), false).has_value());
    EXPECT_EQ(graph.node_count().value(), 1u);
}

TEST(ReadGate, SettledTimestampUnderAViewWaitsForNoWriter) {
    graph_testing::ScratchDir dir;
    graph_testing::TestGraphOptions options;
    options.next_timestamp = 7;
    auto test_graph = graph_testing::make_test_graph(dir, std::move(options));
    const Graph& graph = *test_graph.graph;
    ReadGate::View view = graph->read_gate.view();
    // A writer holds commit_mutex and waits to land behind the view: waiting for commit_mutex
    // here would wait for ever.
    std::promise<void> locked;
    auto writer = std::async(std::launch::async, [&] {
        std::lock_guard commits(graph->commit_mutex);
        locked.set_value();
        auto publication = graph->read_gate.publish();
    });
    locked.get_future().wait();
    EXPECT_EQ(graph.settled_timestamp(), 6u);
    view.release();
    writer.get();
    EXPECT_EQ(graph.settled_timestamp(), 6u);
}

}  // namespace
}  // namespace vetchdb
