// The serializable-history workload shared by the fast and the slow tests: threads run short
// serializable transactions that read two counters and write one from what they read; every
// committed history must equal a serial replay in commit order, and nothing may stay locked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "graph/testing/test_graph.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::transaction_testing {

using namespace graph_testing;

struct CommittedStep {
    std::size_t read_a, read_b;  // counter indexes; the written one is read_b
    std::int64_t seen_a, seen_b;
    std::int64_t written;
};

inline std::int64_t value_of(const Node& n) { return n.properties.at("v").as_int(); }

// The value a step writes: a + b + 1, wrapping (counters that keep feeding each other outgrow
// 64 bits within a hundred commits, and signed overflow is undefined).
inline std::int64_t next_value(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b) + 1);
}

inline void run_serializable_history(int threads, int counters, std::chrono::milliseconds duration) {
    ScratchDir dir;
    auto writer = std::make_shared<RecordingWriter>();
    auto tg = make_test_graph(dir, {.writer = writer});
    const Graph& g = *tg.graph;

    std::vector<Node> nodes;
    {
        auto setup = g.begin_transaction();
        for (int c = 0; c < counters; ++c) {
            Node n = make_node("Counter");
            n.properties.emplace("name", PropertyValue::string("c" + std::to_string(c)));
            n.properties.emplace("v", PropertyValue::integer(0));
            ASSERT_TRUE(setup->add_node(n).has_value());
            nodes.push_back(n);
        }
        ASSERT_TRUE(setup->commit().has_value());
    }
    const std::uint64_t setup_commits = writer->applied().size();

    std::mutex steps_mutex;
    std::map<std::uint64_t, CommittedStep> steps;  // by transaction id
    std::atomic<int> failures{0};
    const auto stop_at = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(0xc0ffee + static_cast<std::uint64_t>(t));
            while (std::chrono::steady_clock::now() < stop_at) {
                const std::size_t a = rng() % nodes.size();
                std::size_t b = rng() % (nodes.size() - 1);
                if (b >= a) ++b;
                auto tx = g.begin_transaction();
                tx->set_isolation(IsolationLevel::Serializable);
                auto read = [&](std::size_t c) -> std::optional<Node> {
                    auto found = tx->find_nodes("Counter", "name", PropertyValue::string("c" + std::to_string(c)));
                    if (!found) return std::nullopt;
                    EXPECT_EQ(found->size(), 1u);
                    if (found->size() != 1) return std::nullopt;
                    return (*found)[0];
                };
                auto na = read(a);
                auto nb = na ? read(b) : std::nullopt;
                if (!na || !nb) {
                    failures.fetch_add(1);
                    continue;  // dropped: rolled back, locks released
                }
                CommittedStep step{a, b, value_of(*na), value_of(*nb), next_value(value_of(*na), value_of(*nb))};
                Node updated = *nb;
                updated.properties.insert_or_assign("v", PropertyValue::integer(step.written));
                if (!tx->add_node(updated) || !tx->commit()) {
                    failures.fetch_add(1);
                    continue;
                }
                std::lock_guard lock(steps_mutex);
                steps.emplace(tx->tx_id(), step);
            }
        });
    }
    for (auto& th : pool) th.join();

    // Replay the committed transactions in commit (apply) order from the initial values.
    const auto applied = writer->applied();
    ASSERT_EQ(applied.size(), setup_commits + steps.size());
    std::vector<std::int64_t> replay(nodes.size(), 0);
    for (std::size_t i = setup_commits; i < applied.size(); ++i) {
        auto it = steps.find(applied[i].tx_id);
        ASSERT_NE(it, steps.end());
        const CommittedStep& s = it->second;
        ASSERT_EQ(replay[s.read_a], s.seen_a) << "tx " << applied[i].tx_id << " read a value no serial order gives";
        ASSERT_EQ(replay[s.read_b], s.seen_b) << "tx " << applied[i].tx_id << " read a value no serial order gives";
        replay[s.read_b] = s.written;
    }
    for (std::size_t c = 0; c < nodes.size(); ++c) {
        EXPECT_EQ(value_of(g->storage->get_node(nodes[c].id).value()), replay[c]);
        EXPECT_EQ(g->lock_manager->holder_of(nodes[c].id), std::nullopt);
    }
    EXPECT_TRUE(g->lock_manager->wait_for_snapshot().empty());
    {
        std::lock_guard lock(g->active_transactions.mutex);
        EXPECT_TRUE(g->active_transactions.value.empty());
    }
    EXPECT_GT(steps.size(), 0u);
    ::testing::Test::RecordProperty("committed", static_cast<int>(steps.size()));
    ::testing::Test::RecordProperty("failed", failures.load());
}

}  // namespace vetchdb::transaction_testing
