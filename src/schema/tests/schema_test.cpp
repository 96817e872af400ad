// Schema statistics over stored records: first-seen order, counts, property names, planner
// estimates, staleness until a rebuild, and a failed scan leaving the summary as it was.
#include <gtest/gtest.h>

#include "schema/schema.hpp"
#include "storage/kv/memory_engine.hpp"

namespace vetchdb {
namespace {

using storage::Storage;

class Schema : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = Storage::open(storage::KvEngineHandle(storage::MemoryEngine::create()),
                                 storage::StorageProfile::Default)
                       .value();
    }
    Uuid node(std::string label, PropertyMap props = {}) {
        Node n{Uuid::new_v4(), std::move(label), std::move(props), NodeKind::Individual};
        EXPECT_TRUE(storage_->entities().insert(storage::node_key(n.id), n.to_msgpack().value()).has_value());
        return n.id;
    }
    void edge(const Uuid& a, const Uuid& b, std::string type, PropertyMap props = {}) {
        Edge e{Uuid::new_v4(), a, b, std::move(type), std::move(props)};
        EXPECT_TRUE(storage_->edges().insert(storage::edge_key(e.id), e.to_msgpack().value()).has_value());
    }
    std::shared_ptr<Storage> storage_;
    GraphSchema schema_;
};

TEST_F(Schema, EmptyDatabaseHasAnEmptySummary) {
    auto data = schema_.snapshot(*storage_).value();
    EXPECT_EQ(data, SchemaData{});
    auto stats = schema_.stats(*storage_).value();
    EXPECT_EQ(stats.avg_degree, 0.0);
    EXPECT_EQ(stats.count_for("Person").first, 0u);
}

TEST_F(Schema, CountsLabelsTypesAndPropertiesAndDerivesPlannerStatistics) {
    auto a = node("Person", {{"name", PropertyValue::string("a")}, {"age", PropertyValue::integer(3)}});
    for (int i = 0; i < 4; ++i) node("Person", {{"name", PropertyValue::string("x")}});
    auto c = node("City");
    edge(a, c, "lives_in", {{"since", PropertyValue::integer(1)}});
    for (int i = 0; i < 5; ++i) edge(c, a, "has");
    auto data = schema_.snapshot(*storage_).value();
    EXPECT_EQ(data.total_nodes, 6u);
    EXPECT_EQ(data.total_edges, 6u);
    EXPECT_EQ(data.node_counts.at("Person"), 5u);
    EXPECT_EQ(data.node_properties.at("Person"), (std::set<std::string>{"age", "name"}));
    EXPECT_TRUE(data.node_properties.at("City").empty()) << "a label without properties still has a set";
    EXPECT_EQ(data.edge_counts.at("has"), 5u);
    EXPECT_EQ(data.edge_properties.at("lives_in"), std::set<std::string>{"since"});
    EXPECT_EQ(schema_.label_properties(*storage_, "person").value(), std::vector<std::string>{});

    auto stats = schema_.stats(*storage_).value();
    EXPECT_EQ(stats.index_estimates.at("Person_name"), 2u);
    EXPECT_EQ(stats.index_estimates.at("Person_age"), 2u);
    EXPECT_EQ(stats.index_estimates.size(), 2u);
    EXPECT_EQ(stats.avg_degree, 1.0);
    EXPECT_EQ(stats.count_for("City"), (std::pair<std::uint64_t, double>{1, 1.0}));
    EXPECT_EQ(stats.count_for("Nobody").first, 6u);
}

TEST_F(Schema, StaysStaleUntilRebuiltAndAFailedScanKeepsTheOldSummary) {
    node("A");
    EXPECT_EQ(schema_.snapshot(*storage_).value().total_nodes, 1u);
    auto b = node("B");
    EXPECT_EQ(schema_.snapshot(*storage_).value().total_nodes, 1u);
    ASSERT_TRUE(schema_.rebuild(*storage_).has_value());
    auto labels = schema_.snapshot(*storage_).value().node_labels;  // in scan (id) order
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}));

    const std::uint8_t garbage[] = {0xC1};
    ASSERT_TRUE(storage_->entities().insert(storage::node_key(b), garbage).has_value());
    auto failed = schema_.rebuild(*storage_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), DbErrorKind::Serialization);
    EXPECT_FALSE(schema_.dirty());
    EXPECT_EQ(schema_.snapshot(*storage_).value().total_nodes, 2u);
    // A dirty holder whose scan fails reports the error from every read.
    GraphSchema fresh;
    EXPECT_EQ(fresh.snapshot(*storage_).error().kind(), DbErrorKind::Serialization);
    EXPECT_EQ(fresh.stats(*storage_).error().kind(), DbErrorKind::Serialization);
    EXPECT_TRUE(fresh.dirty());
}

}  // namespace
}  // namespace vetchdb
