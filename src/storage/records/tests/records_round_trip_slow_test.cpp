// 100,000 random property values carried inside node and edge records, through the stored
// MessagePack form and through the log-record JSON, read back exactly.
#include <gtest/gtest.h>

#include "storage/records/versioned.hpp"
#include "storage/records/wal_record.hpp"
#include "types/testing/random_values.hpp"

namespace vetchdb {
namespace {

// The limit counts properties, not records. It is tested before each pass, so the last node and
// edge are finished and the total may end a little over 100,000.
TEST(RecordsRoundTripSlow, HundredThousandValuesThroughRecordsAndLog) {
    // The fixed seed repeats labels, kinds and properties on each run, while the ids come from
    // new_v4 and differ.
    testing::ValueGenerator gen(424242);
    std::size_t values = 0;
    while (values < 100000) {
        Node node{Uuid::new_v4(), gen.text(), gen.map(10, 4), static_cast<NodeKind>(gen.below(6))};
        // An empty map adds nothing to the count, yet its record is still checked.
        values += node.properties.size();
        const VersionedNode version{node.id, 1, 7, node, std::nullopt, 7, std::nullopt};
        auto stored = VersionedNode::from_msgpack(version.to_msgpack().value());
        ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
        ASSERT_TRUE(testing::identical(stored->node_data.properties, node.properties));

        const WalRecord logged{wal::InsertNode{3, node}};
        auto back = WalRecord::from_json(logged.to_json().value());
        ASSERT_TRUE(back.has_value()) << back.error();
        // std::get throws if the log record came back as another variant, which also fails the
        // test.
        ASSERT_TRUE(testing::identical(std::get<wal::InsertNode>(back->v).node.properties, node.properties));

        // Both ends are the node above, so the edge is a loop.
        Edge edge{Uuid::new_v4(), node.id, node.id, gen.text(), gen.map(10, 4)};
        values += edge.properties.size();
        auto edge_back = Edge::from_msgpack(edge.to_msgpack().value());
        ASSERT_TRUE(edge_back.has_value());
        ASSERT_TRUE(testing::identical(edge_back->properties, edge.properties));
        auto edge_logged = WalRecord::from_json(WalRecord{wal::InsertEdge{3, edge}}.to_json().value());
        ASSERT_TRUE(edge_logged.has_value()) << edge_logged.error();
        ASSERT_TRUE(testing::identical(std::get<wal::InsertEdge>(edge_logged->v).edge.properties, edge.properties));
    }
}

}  // namespace
}  // namespace vetchdb
