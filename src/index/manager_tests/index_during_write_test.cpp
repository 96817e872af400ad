// A secondary index and the large writes that land around its creation: bulk batches and a
// transaction's commit, each staged on one thread and in parts. A write staged while no index is
// registered notes no secondary-index change, so an index created while such a write waits to
// land must not be registered before the write has landed (its fill then reads the write).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "graph/open.hpp"
#include "index/graph_indexes.hpp"
#include "index/index_manager.hpp"
#include "index/manager_tests/fake_fulltext.hpp"
#include "storage/graph_writes.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using PV = PropertyValue;

enum class Road { Bulk, Transaction };

struct Case {
    const char* name;
    Road road;
    int nodes;  // from storage::kStageInPartsFrom the write is staged in parts
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"BulkOnOneThread", Road::Bulk, 40},
    {"BulkInParts", Road::Bulk, static_cast<int>(storage::kStageInPartsFrom) + 10},
    {"TransactionOnOneThread", Road::Transaction, 40},
    {"TransactionInParts", Road::Transaction, static_cast<int>(storage::kStageInPartsFrom) + 10},
};

class IndexDuringWriteTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        set_open_extensions(index::with_index_registry(OpenExtensions{}, fake_fulltext_opener()));
        // One directory per test and case: ctest runs them side by side in one folder.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::current_path() / ("index_during_write_" + name);
        fs::remove_all(dir_);
        auto g = Graph::open(dir_, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
        ASSERT_TRUE(g) << g.error().to_string();
        graph_.emplace(std::move(*g));
    }
    void TearDown() override {
        if (graph_) {
            (*graph_)->before_landing = nullptr;
            EXPECT_TRUE(graph_->close());
            graph_.reset();
        }
        set_open_extensions(OpenExtensions{});
        fs::remove_all(dir_);
    }

    const Graph& g() const { return *graph_; }
    IndexManager& registry() const { return dynamic_cast<IndexManager&>(*g()->index_manager); }

    // Writes the case's nodes (key = their position) by its road, with a few edges; returns
    // their ids in order.
    std::vector<Uuid> write() const {
        const Case& c = GetParam();
        std::vector<Node> nodes;
        for (int i = 0; i < c.nodes; ++i) {
            Node n{Uuid::new_v4(), "Item", {}, NodeKind::Individual};
            n.properties.emplace("key", PV::integer(i));
            n.properties.emplace("grp", PV::string("g" + std::to_string(i % 7)));
            nodes.push_back(std::move(n));
        }
        std::vector<Uuid> ids;
        for (const Node& n : nodes) ids.push_back(n.id);
        if (c.road == Road::Bulk) {
            auto written = g().batch_insert_nodes(nodes, storage::BatchIds::New);
            EXPECT_TRUE(written) << written.error().to_string();
            return ids;
        }
        auto tx = g().begin_transaction();
        for (Node& n : nodes) EXPECT_TRUE(tx->add_node(std::move(n), storage::BatchIds::New));
        for (std::size_t i = 1; i < ids.size(); i += 2)
            EXPECT_TRUE(tx->add_edge(Edge{Uuid::new_v4(), ids[i - 1], ids[i], "LINK", {}}, storage::BatchIds::New));
        auto committed = tx->commit();
        EXPECT_TRUE(committed) << committed.error().to_string();
        return ids;
    }

    // Every node of `ids` is found in "Item_key" under its own key, and the index holds nothing
    // else.
    void expect_mapped(const std::vector<Uuid>& ids) const {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto hits = registry().lookup("Item_key", IndexQuery::equals(PV::integer(static_cast<std::int64_t>(i))));
            ASSERT_TRUE(hits) << hits.error().to_string();
            ASSERT_EQ(*hits, IdList{ids[i]}) << "key " << i;
        }
        EXPECT_EQ(registry().metadata_of("Item_key")->size, ids.size());
    }

    fs::path dir_;
    std::optional<Graph> graph_;
};

TEST_P(IndexDuringWriteTest, AnIndexRegisteredBeforeTheWriteMapsIt) {
    ASSERT_TRUE(g().create_index("Item", "key", IndexType::Hash, std::nullopt));
    expect_mapped(write());
}

TEST_P(IndexDuringWriteTest, AnIndexCreatedWhileTheWriteWaitsToLandMapsIt) {
    // The first write to land asks for the index between its staging (which found no index) and
    // its landing, and lands once the creation is under way.
    std::atomic<bool> armed{true};
    std::latch creating(1);
    std::optional<DbResult<std::string>> created;
    std::thread creator;
    std::atomic<bool> writers_excluded{false};
    g()->before_landing = [&] {
        if (!armed.exchange(false)) return;
        creator = std::thread([&] {
            creating.count_down();
            created.emplace(g().create_index("Item", "key", IndexType::Hash, std::nullopt));
        });
        creating.wait();
        // The writer holds the writers' mutex from its staging to its landing, which the
        // creation waits for: it cannot register the index before this write has landed.
        std::thread([&] {
            const bool free = g()->commit_mutex.try_lock();
            if (free) g()->commit_mutex.unlock();
            writers_excluded = !free;
        }).join();
    };
    const auto ids = write();
    if (creator.joinable()) creator.join();
    EXPECT_FALSE(armed.load()) << "no write landed";
    EXPECT_TRUE(writers_excluded.load()) << "index creation could have run between the staging and the landing";
    ASSERT_TRUE(created && *created) << (created ? created->error().to_string() : "not run");
    expect_mapped(ids);
}

INSTANTIATE_TEST_SUITE_P(Roads, IndexDuringWriteTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vetchdb
