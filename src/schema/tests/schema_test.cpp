// Schema statistics over stored records: first-seen order, counts, property names, planner
// estimates, staleness until a rebuild, and a failed scan leaving the summary as it was.
#include <gtest/gtest.h>

#include <random>

#include "schema/tests/schema_fixture.hpp"
#include "types/msgpack.hpp"

namespace vetchdb {
namespace {

TEST_F(Schema, EmptyDatabaseHasAnEmptySummary) {
    auto data = schema_.snapshot(*storage_).value();
    // A new holder is dirty, so this call scans both empty trees and puts an equally empty summary
    // in place.
    EXPECT_EQ(data, SchemaData{});
    auto stats = schema_.stats(*storage_).value();
    // The division is skipped when there are no nodes, so the field keeps its initial 0.0 instead
    // of becoming 0/0.
    EXPECT_EQ(stats.avg_degree, 0.0);
    EXPECT_EQ(stats.count_for("Person").first, 0u);
}

TEST_F(Schema, CountsLabelsTypesAndPropertiesAndDerivesPlannerStatistics) {
    // Five Person nodes, of which only this one has an age, and one City make 6 nodes; one
    // lives_in and five has edges make 6 edges.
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
    // Labels are matched byte for byte, so the lower-case spelling is a label never seen and
    // yields an empty list, not an error.
    EXPECT_EQ(schema_.label_properties(*storage_, "person").value(), std::vector<std::string>{});

    auto stats = schema_.stats(*storage_).value();
    // 5 Person nodes / 2 = 2 in integer division. The age estimate is also 2 though one node has
    // that property, because it is taken from the label's count.
    EXPECT_EQ(stats.index_estimates.at("Person_name"), 2u);
    EXPECT_EQ(stats.index_estimates.at("Person_age"), 2u);
    // City has no property names, so it adds no entry, and edge properties such as since are not
    // estimated at all.
    EXPECT_EQ(stats.index_estimates.size(), 2u);
    EXPECT_EQ(stats.avg_degree, 1.0);
    EXPECT_EQ(stats.count_for("City"), (std::pair<std::uint64_t, double>{1, 1.0}));
    // An unknown label gets the total of 6 nodes, not 0.
    EXPECT_EQ(stats.count_for("Nobody").first, 6u);
}

TEST_F(Schema, StaysStaleUntilRebuiltAndAFailedScanKeepsTheOldSummary) {
    node("A");
    EXPECT_EQ(schema_.snapshot(*storage_).value().total_nodes, 1u);
    // The first snapshot cleared the dirty flag and this insert does not set it again, so the next
    // snapshot still answers from the summary with one node.
    auto b = node("B");
    EXPECT_EQ(schema_.snapshot(*storage_).value().total_nodes, 1u);
    ASSERT_TRUE(schema_.rebuild(*storage_).has_value());
    // Ids are random, so either node may be scanned first; sorting keeps the comparison
    // independent of that.
    auto labels = schema_.snapshot(*storage_).value().node_labels;  // in scan (id) order
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}));

    // MessagePack never assigns the byte 0xC1, so the in-place reader and the full decoder both
    // refuse it. Storing it under b's key replaces B's record.
    const std::uint8_t garbage[] = {0xC1};
    ASSERT_TRUE(storage_->entities().insert(storage::node_key(b), garbage).has_value());
    auto failed = schema_.rebuild(*storage_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), DbErrorKind::Serialization);
    // The scan fails before rebuild reaches the swap or the flag, so the holder stays clean and
    // the next snapshot copies the old two nodes without scanning.
    EXPECT_FALSE(schema_.dirty());
    EXPECT_EQ(schema_.snapshot(*storage_).value().total_nodes, 2u);
    // A dirty holder whose scan fails reports the error from every read.
    GraphSchema fresh;
    // Nothing was ever built here, so each read tries the rebuild again and hands back its error,
    // and the flag stays set for the next attempt.
    EXPECT_EQ(fresh.snapshot(*storage_).error().kind(), DbErrorKind::Serialization);
    EXPECT_EQ(fresh.stats(*storage_).error().kind(), DbErrorKind::Serialization);
    EXPECT_TRUE(fresh.dirty());
}

// The rebuild reads array-form records in place and decodes any other form whole: over random
// records of both forms (repeated names, nested values, texts beyond one byte) its summary equals
// one built from fully decoded records; a record cut at any length fails the rebuild.
TEST_F(Schema, InPlaceReadingAgreesWithFullDecodingAndRefusesCutRecords) {
    // A fixed seed makes the choices of labels, names and values repeat from run to run; the ids
    // still differ, and with them the scan order.
    std::mt19937 rng(108);
    const std::vector<std::string> labels{"Person", "City", "ñandú", ""};
    const std::vector<std::string> names{"name", "age", "größe", "tags", "x"};
    auto random_props = [&] {
        PropertyMap props;
        // Draws zero to three names. A name drawn twice overwrites its earlier value, so a record
        // may end up with fewer properties than draws.
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
            // The list values make the in-place reader skip nested items, not just single scalars.
            PropertyValue value = rng() % 2 ? PropertyValue::integer(static_cast<std::int64_t>(rng()))
                                            : PropertyValue::list({PropertyValue::string("a"), PropertyValue::boolean(true)});
            props.insert_or_assign(names[rng() % names.size()], std::move(value));
        }
        return props;
    };
    // The map form of a node (field names as keys), which readers accept beside the array form.
    auto map_form = [](const Node& n) {
        // A map header makes read_shape return false at its first check, which sends the record
        // down the full decoding path.
        msgpack::Buffer out;
        msgpack::write_map_header(out, 4);
        msgpack::write_str(out, "id");
        msgpack::write_bin(out, n.id.bytes);
        msgpack::write_str(out, "label");
        msgpack::write_str(out, n.label);
        msgpack::write_str(out, "properties");
        msgpack::write_map_header(out, n.properties.size());
        for (const auto& [name, value] : n.properties) {
            msgpack::write_str(out, name);
            // The real value is replaced by 1, since the summary depends on property names alone.
            msgpack::write_int(out, 1);
        }
        msgpack::write_str(out, "kind");
        msgpack::write_str(out, "Individual");
        return out;
    };
    SchemaData expected;
    auto tally = [](std::map<std::string, std::uint64_t>& counts, std::map<std::string, std::set<std::string>>& sets,
                    const std::string& name, const PropertyMap& props) {
        ++counts[name];
        // Indexing creates the set even for a record without properties, as the rebuild does;
        // otherwise the maps would differ for labels that never carry any.
        auto& set = sets[name];
        for (const auto& [p, _] : props) set.insert(p);
    };
    std::vector<Uuid> ids;
    for (int i = 0; i < 300; ++i) {
        Node n{Uuid::new_v4(), labels[rng() % labels.size()], random_props(), NodeKind::Class};
        // i = 0, 5, ..., 295 take the map form: 60 of the 300 nodes, mixed among the others so
        // that one scan goes through both paths.
        auto bytes = i % 5 == 0 ? map_form(n) : n.to_msgpack().value();
        ASSERT_TRUE(storage_->entities().insert(storage::node_key(n.id), bytes).has_value());
        // Confirms that the decoder accepts the bytes and keeps every property before the expected
        // summary is built on them.
        ASSERT_EQ(Node::from_msgpack(bytes).value().properties.size(), n.properties.size());
        tally(expected.node_counts, expected.node_properties, n.label, n.properties);
        ids.push_back(n.id);
    }
    for (int i = 0; i < 200; ++i) {
        Edge e{Uuid::new_v4(), ids[rng() % ids.size()], ids[rng() % ids.size()], labels[rng() % labels.size()],
               random_props()};
        ASSERT_TRUE(storage_->edges().insert(storage::edge_key(e.id), e.to_msgpack().value()).has_value());
        tally(expected.edge_counts, expected.edge_properties, e.edge_type, e.properties);
    }
    auto data = schema_.snapshot(*storage_).value();
    EXPECT_EQ(data.total_nodes, 300u);
    EXPECT_EQ(data.total_edges, 200u);
    // Only the maps and totals are compared. The label lists follow scan order, which random ids
    // make unpredictable.
    EXPECT_EQ(data.node_counts, expected.node_counts);
    EXPECT_EQ(data.node_properties, expected.node_properties);
    EXPECT_EQ(data.edge_counts, expected.edge_counts);
    EXPECT_EQ(data.edge_properties, expected.edge_properties);

    // Reuses the id of the last stored node, so each insert below overwrites that one record and
    // the rest of the store stays valid. The two-byte ñ and the integer 300 let some cuts fall
    // inside an item.
    Node last{ids.back(), "Person", {{"name", PropertyValue::string("ñ")}, {"age", PropertyValue::integer(300)}},
              NodeKind::Individual};
    const auto whole = last.to_msgpack().value();
    // Runs from the empty record to one byte short of the whole. Cuts within the trailing kind
    // field must fail too, which is why read_shape goes on to skip the fields after the property
    // map instead of stopping once it has the names.
    for (std::size_t len = 0; len < whole.size(); ++len) {
        SCOPED_TRACE(len);
        ASSERT_TRUE(storage_->entities().insert(storage::node_key(last.id), std::span(whole.data(), len)).has_value());
        auto failed = schema_.rebuild(*storage_);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), DbErrorKind::Serialization);
    }
}

}  // namespace
}  // namespace vetchdb
