// The stores over every KvEngine implementation: records, batch scans, version history, the
// property index, adjacency rebuild, timestamps and embeddings.
#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "storage/key_order.hpp"
#include "storage/kv/kv_test_engines.hpp"
#include "storage/records/id_lists.hpp"
#include "storage/storage.hpp"
#include "storage/write_unit.hpp"

namespace vetchdb::storage {
namespace {

// Keeps only the low 16 bits of n, big-endian, so ids order as their numbers up to 65'535 and
// repeat beyond it. For n = 258, bytes[14] is 1 and bytes[15] is 2.
Uuid id_of(int n) {
    Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

// The property n differs from node to node, so a record read back under the wrong id does not
// compare equal.
Node node(int n, std::string label = "Person") {
    return Node{id_of(n), std::move(label), {{"n", PropertyValue::integer(n)}}, NodeKind::Individual};
}

Edge edge(int n, int from, int to, std::string type = "knows") {
    return Edge{id_of(n), id_of(from), id_of(to), std::move(type), {}};
}

// Builds an open version: ts is both its timestamp and the start of its validity, and it has no
// end. Version 1 has no predecessor; a later one names version - 1, so version 3 points to 2.
VersionedNode version_of(const Node& n, std::uint64_t version, std::uint64_t ts) {
    return VersionedNode{n.id, version, ts, n, version > 1 ? std::optional<std::uint64_t>(version - 1) : std::nullopt,
                         ts, std::nullopt};
}

// Runs each test once per engine factory, on a new engine and a Storage opened over it. Tests
// reach raw trees through engine_ or the Storage accessors to plant or inspect bytes that the
// public calls would not write.
class StoreSuite : public ::testing::TestWithParam<EngineFactory> {
protected:
    void SetUp() override {
        engine_ = GetParam().make();
        storage_ = Storage::open(engine_, StorageProfile::Default).value();
    }
    // Writes the record alone into its tree, without history, timestamps or the property index. A
    // failed ASSERT here marks the test failed but returns only from this helper, not from the
    // test.
    void put_node(const Node& n) { ASSERT_TRUE(storage_->entities().insert(node_key(n.id), n.to_msgpack().value()).has_value()); }
    void put_edge(const Edge& e) { ASSERT_TRUE(storage_->edges().insert(edge_key(e.id), e.to_msgpack().value()).has_value()); }
    // Reads a missing clock as 0, so a test cannot tell an absent value from a stored 0 through
    // this helper.
    std::uint64_t next_timestamp() {
        return Storage::get_meta_u64(storage_->catalog(), "next_timestamp").value().value_or(0);
    }
    KvEngineHandle engine_;
    std::shared_ptr<Storage> storage_;
};

TEST_P(StoreSuite, OpenCreatesTheTenTreesAndWritesNothing) {
    // The catalog is checked as well if it is among kTreeNames, so opening may not leave so much
    // as a format mark behind.
    for (auto name : kTreeNames) EXPECT_TRUE(collect(*engine_->open_tree(name).value()->iter()).value().empty()) << name;
    EXPECT_EQ(storage_->edge_types().last_id(), 0u);
    EXPECT_FALSE(Storage::get_meta_u64(storage_->catalog(), "prop_idx_format").value().has_value());
}

TEST_P(StoreSuite, RecordsReadBackAndMissingOrDamagedOnesFail) {
    Node a = node(1);
    Edge e = edge(9, 1, 2);
    put_node(a);
    put_edge(e);
    EXPECT_EQ(storage_->get_node(a.id).value(), a);
    EXPECT_EQ(storage_->get_edge(e.id).value(), e);
    EXPECT_EQ(storage_->get_node(id_of(5)).error().to_string(), "Node not found: " + id_of(5).to_string());
    EXPECT_EQ(storage_->get_edge(id_of(5)).error().to_string(), "Edge not found: " + id_of(5).to_string());

    auto cut = a.to_msgpack().value();
    // Half of a valid record starts well and then breaks off, so the decoder has to notice the
    // missing bytes.
    cut.resize(cut.size() / 2);
    ASSERT_TRUE(storage_->entities().insert(node_key(id_of(3)), cut).has_value());
    // One damaged record must fail the point read, the full scan and the batch scan in the same
    // way; none of them may skip it quietly.
    for (auto result : {storage_->get_node(id_of(3)).error(), storage_->get_all_nodes().error(),
                        storage_->scan_nodes_batch(std::nullopt, std::nullopt, 10).error()}) {
        EXPECT_EQ(result.kind(), DbErrorKind::Serialization);
        EXPECT_TRUE(result.to_string().starts_with("Serialization error: MessagePack deserialize error: "));
    }
}

TEST_P(StoreSuite, FullScansAreInKeyOrderAndLogTheirCount) {
    base::log::CaptureSink capture;
    EXPECT_TRUE(storage_->get_all_nodes().value().empty());
    EXPECT_TRUE(capture.contains(base::log::Level::Debug, "Retrieved 0 nodes for export"));
    // Stored out of order on purpose, so the ascending result has to come from the scan and not
    // from the order of insertion.
    for (int n : {3, 1, 2}) put_node(node(n));
    for (int n : {30, 10, 20}) put_edge(edge(n, 1, 2));
    auto nodes = storage_->get_all_nodes().value();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].id, id_of(1));
    EXPECT_EQ(nodes[2].id, id_of(3));
    auto edges = storage_->get_all_edges().value();
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[0].id, id_of(10));
}

// Label reads compare the label in place and decode only the matching records: the same nodes
// as a filtered full scan (prefix labels, the empty label, a record in the map form); a damaged
// record of the label fails the read, damage past another label's label is not looked at.
TEST_P(StoreSuite, LabelReadsDecodeOnlyTheLabelsRecords) {
    // n % 4 gives each label three nodes: 4, 8 and 12 are "Person", 1, 5 and 9 "City", 2, 6 and 10
    // "Personal", 3, 7 and 11 empty. "Personal" catches a comparison that stops at the end of
    // "Person".
    for (int n = 1; n <= 12; ++n) put_node(node(n, std::vector<std::string>{"Person", "City", "Personal", ""}[n % 4]));
    msgpack::Buffer map_form;  // node 20, label Person, field names as keys
    msgpack::write_map_header(map_form, 4);
    // The label comes before the id here, so a reader that expects a fixed field position would
    // miss it.
    msgpack::write_str(map_form, "label");
    msgpack::write_str(map_form, "Person");
    msgpack::write_str(map_form, "id");
    msgpack::write_bin(map_form, id_of(20).bytes);
    msgpack::write_str(map_form, "properties");
    msgpack::write_map_header(map_form, 0);
    msgpack::write_str(map_form, "kind");
    msgpack::write_str(map_form, "Class");
    ASSERT_TRUE(storage_->entities().insert(node_key(id_of(20)), map_form).has_value());
    auto all = storage_->get_all_nodes().value();
    for (std::string label : {"Person", "City", "Personal", "", "Nobody"}) {
        SCOPED_TRACE(label);
        // The full scan decodes every record, so filtering its result gives a reference that does
        // not depend on the in-place label comparison. "Nobody" covers a label without any record.
        std::vector<Node> expected;
        for (auto& n : all)
            if (n.label == label) expected.push_back(n);
        EXPECT_EQ(storage_->get_nodes_with_label(label).value(), expected);
    }
    // Nodes 4, 8 and 12, and node 20 in the map form.
    EXPECT_EQ(storage_->get_nodes_with_label("Person").value().size(), 4u);

    auto city = node(30, "City").to_msgpack().value();
    // Cutting the last three bytes leaves the label readable and damages what follows it, so the
    // record still counts as a "City" and fails only once it is decoded.
    city.resize(city.size() - 3);
    ASSERT_TRUE(storage_->entities().insert(node_key(id_of(30)), city).has_value());
    EXPECT_EQ(storage_->get_nodes_with_label("Person").value().size(), 4u);
    EXPECT_EQ(storage_->get_nodes_with_label("City").error().kind(), DbErrorKind::Serialization);
}

TEST_P(StoreSuite, BatchScanResumesAfterItsCursor) {
    for (int n : {1, 2, 3}) put_node(node(n));
    // Two of three nodes fill the batch, so the cursor is the id of the last node returned. The
    // next batch asks for two, finds one, and so ends without a cursor.
    auto [first, cursor] = storage_->scan_nodes_batch(std::nullopt, std::nullopt, 2).value();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].id, id_of(2));
    ASSERT_EQ(cursor, id_of(2).to_string());
    auto [second, end] = storage_->scan_nodes_batch(std::nullopt, cursor, 2).value();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, id_of(3));
    EXPECT_FALSE(end.has_value());

    // Exactly N nodes: a cursor comes back, and the next call is empty without one.
    auto [all, full] = storage_->scan_nodes_batch(std::nullopt, std::nullopt, 3).value();
    EXPECT_EQ(all.size(), 3u);
    ASSERT_TRUE(full.has_value());
    auto [none, no_cursor] = storage_->scan_nodes_batch(std::nullopt, full, 3).value();
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(no_cursor.has_value());

    // A braced upper-case cursor is parsed; its node is still skipped. A removed cursor node
    // resumes at the next id.
    std::string braced = "{" + id_of(1).to_string() + "}";
    // Digits, hyphens and braces pass through toupper unchanged; only the hex letters change.
    for (auto& c : braced) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(storage_->scan_nodes_batch(std::nullopt, braced, 1).value().first[0].id, id_of(2));
    // The cursor marks a position and not a record: with node 2 gone, the scan still resumes after
    // its id and returns node 3.
    ASSERT_TRUE(storage_->entities().remove(node_key(id_of(2))).has_value());
    EXPECT_EQ(storage_->scan_nodes_batch(std::nullopt, id_of(2).to_string(), 5).value().first[0].id, id_of(3));
}

TEST_P(StoreSuite, BatchScanLabelsSizesAndBadCursors) {
    put_node(node(1, "A"));
    put_node(node(2, "B"));
    put_node(node(3, "A"));
    auto [as, cursor] = storage_->scan_nodes_batch(std::string("A"), std::nullopt, 5).value();
    ASSERT_EQ(as.size(), 2u);
    EXPECT_EQ(as[1].id, id_of(3));
    EXPECT_FALSE(cursor.has_value());
    auto [nothing, none] = storage_->scan_nodes_batch(std::string("Z"), std::nullopt, 5).value();
    EXPECT_TRUE(nothing.empty());
    EXPECT_FALSE(none.has_value());

    // A limit of 0 returns before the cursor is parsed and hands it back as it came, so even text
    // that is no uuid succeeds. With a limit of 1 the same text is refused.
    auto [zero, same] = storage_->scan_nodes_batch(std::nullopt, std::string("not a uuid"), 0).value();
    EXPECT_TRUE(zero.empty());
    EXPECT_EQ(same, "not a uuid");
    auto bad = storage_->scan_nodes_batch(std::nullopt, std::string("not a uuid"), 1);
    EXPECT_EQ(bad.error().to_string(),
              "Storage error: cursor de scan_nodes_batch inválido (se espera uuid): not a uuid");
    EXPECT_EQ(bad.error().kv_kind(), KvErrorKind::General);
}

TEST_P(StoreSuite, NumericMetasReadABigEndianPrefix) {
    // Two bytes are read as a big-endian number of their own length: 1 * 256 + 2 = 258. They are
    // not padded to eight bytes on the right.
    ASSERT_TRUE(storage_->catalog().insert(meta_key("x"), Bytes{0x01, 0x02}).has_value());
    EXPECT_EQ(Storage::get_meta_u64(storage_->catalog(), "x").value(), 258u);
    EXPECT_FALSE(Storage::get_meta_u64(storage_->catalog(), "absent").value().has_value());
    ASSERT_TRUE(raise_next_timestamp(storage_->catalog(), 9).has_value());
    // Raising to a lower value is no error and changes nothing, so the clock cannot run backwards.
    ASSERT_TRUE(raise_next_timestamp(storage_->catalog(), 4).has_value());
    EXPECT_EQ(next_timestamp(), 9u);
}

TEST_P(StoreSuite, CommittingVersionsKeepsListPointerTimestampsAndRecord) {
    Node n = node(1);
    std::optional<VersionedNode> previous;
    for (std::uint64_t v = 1; v <= 3; ++v) {
        n.properties["v"] = PropertyValue::integer(static_cast<std::int64_t>(v));
        auto version = version_of(n, v, 10 * v);
        // The caller closes the previous version itself: version 1 ends at 20, where version 2
        // begins. The commit then stores that closed copy beside the new version.
        if (previous) previous->valid_to = version.timestamp;
        ASSERT_TRUE(storage_->commit_node_version(n, version, previous).has_value());
        previous = version;
    }
    auto list = storage_->history().get(version_list_key(n.id)).value().value();
    EXPECT_EQ(decode_u64_list(list).value(), (std::vector<std::uint64_t>{3, 2, 1}));
    // The pointer is eight bytes with the lowest first, unlike the big-endian numeric metas in the
    // catalog.
    EXPECT_EQ(storage_->history().get(current_version_key(n.id)).value(), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(storage_->get_current_version(n.id).value(), 3u);
    EXPECT_EQ(storage_->get_node(n.id).value(), n);
    EXPECT_EQ(storage_->get_node_version(n.id, 2).value().valid_to, 30u) << "the previous version is stored closed";
    // One index entry per version; storing version 1 or 2 again when it is closed adds no further
    // entry.
    EXPECT_EQ(collect(*storage_->indexes().iter()).value().size(), 3u);
    EXPECT_EQ(storage_->max_indexed_timestamp().value(), 30u);
    // The clock holds the first unused timestamp: one past the largest committed, 30 + 1.
    EXPECT_EQ(next_timestamp(), 31u);
    EXPECT_EQ(storage_->get_node_version(n.id, 7).error().to_string(),
              "Node not found: " + n.id.to_string() + ":v7");
}

TEST_P(StoreSuite, VersionListsAreSortedNewestFirstAndNotDuplicated) {
    Node n = node(1);
    // A list in ascending order, which the commit itself would not write. Adding version 3 must
    // sort the whole list, not just put 3 in front.
    ASSERT_TRUE(storage_->history().insert(version_list_key(n.id), encode_u64_list(std::vector<std::uint64_t>{1, 2})).has_value());
    ASSERT_TRUE(storage_->commit_node_version(n, version_of(n, 3, 5), std::nullopt).has_value());
    EXPECT_EQ(decode_u64_list(storage_->history().get(version_list_key(n.id)).value().value()).value(),
              (std::vector<std::uint64_t>{3, 2, 1}));
    // Version 2 is already listed, so the list stays as it is, but the current pointer moves to 2
    // although 3 is the higher number.
    ASSERT_TRUE(storage_->commit_node_version(n, version_of(n, 2, 6), std::nullopt).has_value());
    EXPECT_EQ(decode_u64_list(storage_->history().get(version_list_key(n.id)).value().value()).value(),
              (std::vector<std::uint64_t>{3, 2, 1}));
    EXPECT_EQ(storage_->get_current_version(n.id).value(), 2u) << "every other key is still written";

    // Four bytes instead of eight: a pointer of the wrong length is a format error, while a
    // missing pointer, as for node 3, means that the node is not found.
    ASSERT_TRUE(storage_->history().insert(current_version_key(id_of(2)), Bytes{1, 0, 0, 0}).has_value());
    EXPECT_EQ(storage_->get_current_version(id_of(2)).error().to_string(), "Invalid version format");
    EXPECT_EQ(storage_->get_current_version(id_of(3)).error().kind(), DbErrorKind::NodeNotFound);
}

TEST_P(StoreSuite, LargestTimestampsSaturate) {
    Node n = node(1);
    // One past the largest timestamp would wrap around to 0 and restart the clock, so the next
    // timestamp stays at the maximum.
    ASSERT_TRUE(storage_->commit_node_version(n, version_of(n, 1, UINT64_MAX), std::nullopt).has_value());
    EXPECT_EQ(next_timestamp(), UINT64_MAX);
}

TEST_P(StoreSuite, InitialEdgeVersionIsStoredTwiceAndRaisesTheClock) {
    Edge e = edge(9, 1, 2);
    ASSERT_TRUE(storage_->put_initial_edge_version(e, 10).has_value());
    // Spells the key out by hand instead of using the key helper, which pins the stored format.
    // The zero padding makes versions sort as text in numeric order.
    auto key = to_bytes(e.id.to_string() + ":v00000000000000000001");
    auto versioned = storage_->versioned_edges().get(key).value();
    ASSERT_TRUE(versioned.has_value());
    // The current tree holds the same bytes under the plain edge key, so the latest version can be
    // read without a search through versions.
    EXPECT_EQ(storage_->versioned_edges_current().get(edge_key(e.id)).value(), versioned);
    auto decoded = VersionedEdge::from_msgpack(*versioned).value();
    EXPECT_EQ(decoded.version, 1u);
    EXPECT_EQ(decoded.valid_from, 10u);
    EXPECT_EQ(decoded.edge_data, e);
    EXPECT_GE(next_timestamp(), 11u);
}

TEST_P(StoreSuite, PropertyIndexAddsOnceRemovesAndDropsEmptyEntries) {
    auto age = PropertyValue::integer(5);
    Uuid a = id_of(1), b = id_of(2), c = id_of(3);
    // The last a repeats the first; the list keeps one entry per id, at the place where it was
    // first added.
    for (auto id : {a, b, c, a}) ASSERT_TRUE(storage_->add_to_property_index("age", age, id).has_value());
    EXPECT_EQ(storage_->lookup_property_index("age", age).value(), (std::vector<Uuid>{a, b, c}));
    // The value's type is part of the key, so the integer 5 and the floating 5.0 are separate
    // entries.
    EXPECT_TRUE(storage_->lookup_property_index("age", PropertyValue::floating(5.0)).value().empty());
    ASSERT_TRUE(storage_->remove_from_property_index("age", age, b).has_value());
    EXPECT_EQ(storage_->lookup_property_index("age", age).value(), (std::vector<Uuid>{a, c}));
    // Removing an id that is not listed succeeds and leaves the list alone.
    ASSERT_TRUE(storage_->remove_from_property_index("age", age, id_of(7)).has_value());
    EXPECT_EQ(storage_->lookup_property_index("age", age).value(), (std::vector<Uuid>{a, c}));
    ASSERT_TRUE(storage_->remove_from_property_index("age", age, a).has_value());
    ASSERT_TRUE(storage_->remove_from_property_index("age", age, c).has_value());
    EXPECT_TRUE(collect(*storage_->prop_idx_v2().iter()).value().empty()) << "the last removal drops the key";
    // Unindexable values are skipped silently.
    ASSERT_TRUE(storage_->add_to_property_index("tags", PropertyValue::list({}), a).has_value());
    EXPECT_TRUE(storage_->lookup_property_index("tags", PropertyValue::list({})).value().empty());
    EXPECT_TRUE(collect(*storage_->prop_idx_v2().iter()).value().empty());
}

TEST_P(StoreSuite, PropertyIndexReadsListsInAnyValidFormAndGrowsPastFormBoundaries) {
    auto key = *prop_index_key("k", PropertyValue::string("v"));
    // A one-element list written with a 16-bit array header: valid, though not the smallest form.
    Bytes list{0xDC, 0x00, 0x01, 0xC4, 0x10};
    const Uuid first = id_of(1);
    list.insert(list.end(), first.bytes.begin(), first.bytes.end());
    ASSERT_TRUE(storage_->prop_idx_v2().insert(key, list).has_value());
    ASSERT_TRUE(storage_->add_to_property_index("k", PropertyValue::string("v"), id_of(2)).has_value());
    EXPECT_EQ(storage_->lookup_property_index("k", PropertyValue::string("v")).value(),
              (std::vector<Uuid>{id_of(1), id_of(2)}));
    std::vector<Uuid> expected = {id_of(1), id_of(2)};
    // The short array header holds at most 15 elements, so growing to 20 ids switches to the
    // 16-bit header, and shrinking back to 2 switches again.
    for (int n = 3; n <= 20; ++n) {
        ASSERT_TRUE(storage_->add_to_property_index("k", PropertyValue::string("v"), id_of(n)).has_value());
        expected.push_back(id_of(n));
    }
    auto stored = storage_->prop_idx_v2().get(key).value().value();
    EXPECT_EQ(stored, encode_uuid_list(expected)) << "canonical bytes after crossing the fixarray bound";
    for (int n = 20; n >= 3; --n) {
        ASSERT_TRUE(storage_->remove_from_property_index("k", PropertyValue::string("v"), id_of(n)).has_value());
        expected.pop_back();
    }
    // Compares bytes and not decoded ids: after shrinking, the list must be back in its shortest
    // form.
    EXPECT_EQ(storage_->prop_idx_v2().get(key).value().value(), encode_uuid_list(expected));
}

// A run of edits applied at once must leave exactly what applying them one by one leaves,
// including removals of unlisted ids, re-adds after removal, runs of adds only, and stored lists
// in other forms, with duplicates, or holding every id the run adds.
TEST(PropertyIndexEdits, ARunOfEditsEqualsTheEditsOneByOne) {
    std::mt19937 rng(7);
    // Id 1 is listed twice, which adding ids one by one would not produce, so this shows how both
    // paths treat duplicates they inherit.
    Bytes duplicated = encode_uuid_list(std::vector<Uuid>{id_of(1), id_of(2), id_of(1)});
    Bytes wide{0xDC, 0x00, 0x01, 0xC4, 0x10};
    const Uuid third = id_of(3);
    wide.insert(wide.end(), third.bytes.begin(), third.bytes.end());
    std::vector<Uuid> many;
    // Ids 20 down to 1, so an implementation that expects ascending lists would differ from the
    // step-by-step result.
    for (int n = 20; n >= 1; --n) many.push_back(id_of(n));
    std::vector<std::optional<Bytes>> starts = {std::nullopt, encode_uuid_list(std::vector<Uuid>{}),
                                                encode_uuid_list(std::vector<Uuid>{id_of(1), id_of(4)}),
                                                duplicated, wide, encode_uuid_list(many)};
    for (int round = 0; round < 600; ++round) {
        const auto& start = starts[round % starts.size()];
        // Three rounds in seven only add. Since 7 and the six starting lists share no factor, each
        // starting list meets both kinds of round.
        const bool adds_only = round % 7 < 3;
        std::vector<std::pair<Uuid, bool>> edits;
        int length = 1 + static_cast<int>(rng() % 40);
        // Adds draw from 24 ids, so runs can grow past 15 elements. Mixed runs draw from six, so
        // the same id is often added, removed and added again; about two edits in three are adds.
        for (int i = 0; i < length; ++i)
            edits.emplace_back(id_of(1 + static_cast<int>(rng() % (adds_only ? 24 : 6))), adds_only || rng() % 3 != 0);

        std::optional<Bytes> sequential = start;
        bool touched = false;
        // The reference result: each edit reads the bytes the one before it left. None keeps them,
        // Write replaces them and Remove leaves no stored list.
        for (const auto& [id, add] : edits) {
            auto applied = add ? id_list_with(sequential, id) : id_list_without(sequential, id);
            ASSERT_TRUE(applied.has_value()) << "round " << round << ": " << applied.error().to_string();
            auto edit = std::move(*applied);
            if (edit.kind == IdListEdit::Kind::None) continue;
            touched = true;
            sequential = edit.kind == IdListEdit::Kind::Write ? std::optional<Bytes>(edit.bytes) : std::nullopt;
        }
        auto batched_edit = id_list_edited(start, edits);
        ASSERT_TRUE(batched_edit.has_value()) << "round " << round << ": " << batched_edit.error().to_string();
        auto batch = std::move(*batched_edit);
        std::optional<Bytes> batched = start;
        if (batch.kind == IdListEdit::Kind::Write) batched = batch.bytes;
        if (batch.kind == IdListEdit::Kind::Remove) batched = std::nullopt;
        ASSERT_EQ(batched, sequential) << "round " << round;
        // When no single step changed anything, the run must not rewrite the same bytes. The
        // reverse is not required: an id added and then removed may end in any kind whose result
        // matches.
        if (!touched) {
            EXPECT_EQ(batch.kind, IdListEdit::Kind::None) << "round " << round;
        }
    }
}

TEST_P(StoreSuite, AdjacencyRebuildWritesBothDirectionsAndDropsStaleKeys) {
    // No edge 99 exists, so a rebuild that only added keys would leave this one behind.
    ASSERT_TRUE(storage_->adjacency().insert(adjacency_key(Direction::Outgoing, id_of(7), 1, id_of(8), id_of(99)), Bytes{}).has_value());
    put_edge(edge(10, 1, 2, "knows"));
    put_edge(edge(11, 3, 3, "self"));
    auto [out, in] = storage_->rebuild_adjacency_from_edges().value();
    auto keys = collect(*storage_->adjacency().iter()).value();
    // The keys in tree order: incoming before outgoing, then by node. Type ids follow the first
    // use of each name, so "knows" is 1 and "self" is 2. Edge 11 runs from node 3 to itself and
    // has a key in both directions.
    std::vector<Bytes> expected = {
        adjacency_key(Direction::Incoming, id_of(2), 1, id_of(1), id_of(10)),
        adjacency_key(Direction::Incoming, id_of(3), 2, id_of(3), id_of(11)),
        adjacency_key(Direction::Outgoing, id_of(1), 1, id_of(2), id_of(10)),
        adjacency_key(Direction::Outgoing, id_of(3), 2, id_of(3), id_of(11)),
    };
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].first, expected[i]);
        EXPECT_TRUE(keys[i].second.empty());
    }
    EXPECT_EQ(out[id_of(1)], std::vector<Uuid>{id_of(10)});
    EXPECT_EQ(in[id_of(3)], std::vector<Uuid>{id_of(11)});
    EXPECT_EQ(out[id_of(3)], std::vector<Uuid>{id_of(11)});
}

TEST_P(StoreSuite, TimestampSearchCoversEdgeVersionsAndRefusesMalformedKeys) {
    EXPECT_EQ(storage_->max_indexed_timestamp().value(), 0u);
    ASSERT_TRUE(storage_->indexes().insert(timestamp_key(40, id_of(1), 1), Bytes{}).has_value());
    // Its 55 lies above the 40 in the timestamp index and above the 30 in the same record, so the
    // search has to look at the end of an edge version too.
    VersionedEdge closed{id_of(9), 2, 30, edge(9, 1, 2), 30, 55, 1};
    ASSERT_TRUE(storage_->versioned_edges().insert(versioned_edge_key(id_of(9), 2), closed.to_msgpack().value()).has_value());
    // MessagePack never assigns the byte 0xC1, so this value cannot decode.
    ASSERT_TRUE(storage_->versioned_edges().insert(to_bytes("zzz"), Bytes{0xC1}).has_value());
    EXPECT_EQ(storage_->max_indexed_timestamp().value(), 55u) << "the corrupt edge version is skipped";
    // Starts with 't' (0x74, the first byte in the expected message) but has only 32 bytes. A
    // malformed index key fails the search, in contrast to the corrupt edge version, which is
    // skipped.
    Bytes short_key(32, 0);
    short_key[0] = 't';
    ASSERT_TRUE(storage_->indexes().insert(short_key, Bytes{}).has_value());
    auto err = storage_->max_indexed_timestamp().error().to_string();
    EXPECT_TRUE(err.starts_with("Storage error: clave malformada en el keyspace indexes (32 bytes: [74, 00")) << err;
}

TEST_P(StoreSuite, EmbeddingsReplacePerModelAndKeepNodesAndEdgesApart) {
    auto n = Embedding::make(id_of(1), {1.0f, 2.0f}, "m:1");
    ASSERT_TRUE(storage_->put_node_embedding(n).has_value());
    n.vector = {3.0f};
    // Same node and same model, so this overwrites the first record. A second model, or an edge
    // with the same id, gets its own key, hence three entries below.
    ASSERT_TRUE(storage_->put_node_embedding(n).has_value());
    ASSERT_TRUE(storage_->put_node_embedding(Embedding::make(id_of(1), {4.0f}, "other")).has_value());
    ASSERT_TRUE(storage_->put_edge_embedding(EdgeEmbedding{id_of(1), {5.0f}, "m:1", 1}).has_value());
    auto tree = engine_->open_tree("embeddings").value();
    auto entries = collect(*tree->iter()).value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(Embedding::from_msgpack(tree->get(node_embedding_key(id_of(1), "m:1")).value().value()).value().vector,
              std::vector<float>{3.0f});
    EXPECT_EQ(EdgeEmbedding::from_msgpack(tree->get(edge_embedding_key(id_of(1), "m:1")).value().value()).value().vector,
              std::vector<float>{5.0f});
}

// Bytes of a node embedding record of model "m" around `vector` (which writes the vector
// item), with the version given.
msgpack::Buffer embedding_bytes(const Uuid& id, const std::function<void(msgpack::Buffer&)>& vector,
                                std::uint64_t version = 1) {
    // Field order is id, vector, model, version. The vector callback writes straight into the
    // buffer, so a test can put any item, or a surplus one, in that place.
    msgpack::Buffer b;
    msgpack::write_array_header(b, 4);
    msgpack::write_bin(b, id.bytes);
    vector(b);
    msgpack::write_str(b, "m");
    msgpack::write_uint(b, version);
    return b;
}

// A vector item of float 32 components given by their bits.
std::function<void(msgpack::Buffer&)> f32_items(std::vector<std::uint32_t> bits) {
    // Takes raw bits and writes them highest byte first, so a NaN pattern reaches the record
    // without passing through a float, which might alter it.
    return [bits](msgpack::Buffer& b) {
        msgpack::write_array_header(b, bits.size());
        for (std::uint32_t v : bits) {
            b.push_back(0xCA);
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
}

// A model scan returns what the record decoder reads from each record of the model, whatever
// its encoding, bit for bit (a signalling NaN comes back quiet); a record the decoder refuses
// fails the scan with the decoder's text.
TEST_P(StoreSuite, ModelScanReadsEveryRecordAsTheRecordDecoderDoes) {
    auto tree = engine_->open_tree("embeddings").value();
    std::vector<std::uint32_t> long_vector;
    // Starts at the bits of 0.25 and adds 0x10000 each time, which gives 40 distinct finite
    // floats. More than 15 elements also forces the longer array header.
    for (std::uint32_t i = 0; i < 40; ++i) long_vector.push_back(0x3E800000u + (i << 16));
    const std::vector<std::pair<std::string, std::function<msgpack::Buffer(const Uuid&)>>> readable = {
        {"special floats", [](const Uuid& id) {
             // In order: 1.5, negative zero, the smallest subnormal, both infinities, a quiet NaN
             // and two signalling NaNs.
             return embedding_bytes(id, f32_items({0x3FC00000u, 0x80000000u, 0x00000001u, 0x7F800000u, 0xFF800000u,
                                                   0x7FC00000u, 0x7F800001u, 0xFFBFFFFFu}));
         }},
        {"sixteen and more components", [&](const Uuid& id) { return embedding_bytes(id, f32_items(long_vector)); }},
        {"no component", [](const Uuid& id) { return Embedding::make(id, {}, "m").to_msgpack().value(); }},
        {"64-bit and integer components", [](const Uuid& id) {
             return embedding_bytes(id, [](msgpack::Buffer& b) {
                 msgpack::write_array_header(b, 3);
                 // 0.1 has no exact float form, so the scan must round the 64-bit value as the
                 // decoder does.
                 msgpack::write_f64(b, 0.1);
                 msgpack::write_uint(b, 7);
                 msgpack::write_int(b, -3);
             });
         }},
        {"byte components", [](const Uuid& id) {
             return embedding_bytes(id, [](msgpack::Buffer& b) { msgpack::write_bin(b, std::vector<std::uint8_t>{1, 200}); });
         }},
        {"map form", [](const Uuid& id) {
             msgpack::Buffer b;
             msgpack::write_map_header(b, 4);
             msgpack::write_str(b, "version");
             msgpack::write_uint(b, 1);
             msgpack::write_str(b, "vector");
             f32_items({0x40000000u})(b);
             msgpack::write_str(b, "node_id");
             msgpack::write_bin(b, id.bytes);
             msgpack::write_str(b, "model");
             msgpack::write_str(b, "m");
             return b;
         }},
        {"model as bytes, trailing byte", [](const Uuid& id) {
             // Combines three oddities: the model as a binary item, the largest version that fits
             // 32 bits, and a byte after the end of the record that the decoder ignores.
             msgpack::Buffer b;
             msgpack::write_array_header(b, 4);
             msgpack::write_bin(b, id.bytes);
             f32_items({0x3F800000u})(b);
             msgpack::write_bin(b, std::vector<std::uint8_t>{'m'});
             msgpack::write_uint(b, 0xFFFFFFFFu);
             b.push_back(0xC1);
             return b;
         }},
    };
    for (std::size_t i = 0; i < readable.size(); ++i) {
        // Ids run from 1 in table order, so the scan, which follows the keys, returns record i at
        // index i. The comparisons below depend on that.
        auto bytes = readable[i].second(id_of(static_cast<int>(i + 1)));
        ASSERT_TRUE(Embedding::from_msgpack(bytes).has_value()) << readable[i].first;
        ASSERT_TRUE(tree->insert(node_embedding_key(id_of(static_cast<int>(i + 1)), "m"), bytes).has_value());
    }
    // Another model on a scanned node and an edge embedding of model "m" must both stay out of the
    // scan.
    ASSERT_TRUE(storage_->put_node_embedding(Embedding::make(id_of(1), {9.0f}, "other")).has_value());
    ASSERT_TRUE(storage_->put_edge_embedding(EdgeEmbedding{id_of(2), {9.0f}, "m", 1}).has_value());
    auto scanned = storage_->node_embeddings_of_model("m").value();
    ASSERT_EQ(scanned.size(), readable.size());
    for (std::size_t i = 0; i < readable.size(); ++i) {
        const Uuid id = id_of(static_cast<int>(i + 1));
        auto expected = Embedding::from_msgpack(tree->get(node_embedding_key(id, "m")).value().value()).value();
        EXPECT_EQ(scanned[i].first, id) << readable[i].first;
        // The first record holds NaNs, which are unequal to themselves as floats, so comparing the
        // two vectors with == would fail even on identical bits.
        EXPECT_EQ(Embedding::make(id, scanned[i].second, "m"), Embedding::make(id, expected.vector, "m"))
            << readable[i].first;
    }
    // Component 6 was written as 0x7F800001. Making it quiet sets bit 0x00400000 and keeps the
    // rest, which gives 0x7FC00001.
    const std::uint32_t quiet = std::bit_cast<std::uint32_t>(scanned[0].second[6]);
    EXPECT_EQ(quiet, 0x7FC00001u);

    const std::vector<std::pair<std::string, msgpack::Buffer>> refused = {
        {"model not text", embedding_bytes(id_of(100), [](msgpack::Buffer& b) {
             f32_items({0x3F800000u})(b);
             msgpack::write_uint(b, 5);
         })},
        {"version above 32 bits", embedding_bytes(id_of(100), f32_items({0x3F800000u}), std::uint64_t{1} << 33)},
        {"reserved component", embedding_bytes(id_of(100), [](msgpack::Buffer& b) {
             msgpack::write_array_header(b, 1);
             b.push_back(0xC1);
         })},
        {"cut in the vector", [] {
             auto b = embedding_bytes(id_of(100), f32_items({0x3F800000u, 0x3F800000u}));
             // Cuts inside the second component: 19 bytes are the array header (1), the binary
             // header (2) and the id (16); 1 is the vector header; 7 is one whole 5-byte component
             // and two bytes of the next.
             b.resize(19 + 1 + 7);
             return b;
         }()},
        {"id of 15 bytes", [] {
             msgpack::Buffer b;
             msgpack::write_array_header(b, 4);
             msgpack::write_bin(b, std::vector<std::uint8_t>(15, 1));
             f32_items({0x3F800000u})(b);
             msgpack::write_str(b, "m");
             msgpack::write_uint(b, 1);
             return b;
         }()},
    };
    // All refused records share this key, so each replaces the one before it and the scan meets a
    // single bad record at a time.
    const auto key = node_embedding_key(id_of(100), "m");
    for (const auto& [name, bytes] : refused) {
        auto decoded = Embedding::from_msgpack(bytes);
        ASSERT_FALSE(decoded.has_value()) << name;
        ASSERT_TRUE(tree->insert(key, bytes).has_value());
        auto scan = storage_->node_embeddings_of_model("m");
        ASSERT_FALSE(scan.has_value()) << name;
        // The same text shows that the scan, whatever faster path it takes, reports what the
        // record decoder would.
        EXPECT_EQ(scan.error().to_string(), decoded.error().to_string()) << name;
    }
}

// Many keys read at once answer as one read each: over a stored tree of scattered short keys
// and one long run, under pending writes and removals, for ascending key lists (sparse, dense,
// past the end, long enough for the walk to give up on sparse ones) and for unordered ones.
TEST_P(StoreSuite, ReadsOfManyKeysAnswerAsOneReadEach) {
    std::mt19937 rng(11);
    // Values on both sides of 0x80 expose a comparison that treats bytes as signed.
    static constexpr std::uint8_t kBytes[] = {0x00, 0x7f, 0x80, 0xff};
    auto random_key = [&] {
        Bytes key(1 + rng() % 4);
        for (auto& b : key) b = kBytes[rng() % 4];
        return key;
    };
    // 0x10 is not in kBytes, so no random key falls inside the run and its keys lie next to each
    // other in the tree.
    auto run_key = [](int i) { return Bytes{0x10, static_cast<std::uint8_t>(i)}; };
    auto tree = engine_->open_tree("t").value();
    // Holds stored and unstored keys alike, so the reads below also ask for keys that are absent.
    std::set<Bytes> universe;
    for (int i = 0; i < 150; ++i) {
        Bytes key = random_key();
        universe.insert(key);
        ASSERT_TRUE(tree->insert(key, Bytes{1, key[0]}).has_value());
    }
    for (int i = 0; i < 200; ++i) {
        universe.insert(run_key(i));
        // Leaves out 7, 57, 107 and 157, so a dense read of the run crosses gaps.
        if (i % 50 != 7) {
            ASSERT_TRUE(tree->insert(run_key(i), Bytes{2, static_cast<std::uint8_t>(i)}).has_value());
        }
    }
    for (int i = 0; i < 40; ++i) universe.insert(random_key());
    // Five 0xff bytes, longer than any random key, sort after everything else and lead the walk
    // past the end of the tree.
    universe.insert(Bytes{0xff, 0xff, 0xff, 0xff, 0xff});
    const std::vector<Bytes> all(universe.begin(), universe.end());

    // The pending writes are staged once and not committed, so every round reads the same mix of
    // stored and pending keys.
    WriteUnit unit(*storage_);
    for (int i = 0; i < 60; ++i) {
        const Bytes& key = all[rng() % all.size()];
        switch (rng() % 3) {
            case 0: unit.remove("t", key); break;
            case 1: unit.put("t", key, Bytes{3}); break;
            default: unit.put_fresh("t", key, Bytes{4}); break;
        }
    }
    for (int round = 0; round < 40; ++round) {
        std::vector<Bytes> keys;
        switch (round % 4) {
            case 0:  // sparse picks over everything
                for (const Bytes& key : all)
                    if (rng() % 6 == 0) keys.push_back(key);
                break;
            case 1: {  // a stretch of the long run, dense or every few keys
                // Stride 1 reads neighbours and stride 4 skips three keys at a time. The start is
                // at most 149, so at least 13 keys are asked for.
                const int from = static_cast<int>(rng() % 150), stride = 1 + static_cast<int>(rng() % 4);
                for (int i = from; i < 200; i += stride) keys.push_back(run_key(i));
                break;
            }
            case 2:  // a few keys, some past the end of the tree
                for (int i = 0; i < 5; ++i) keys.push_back(all[rng() % all.size()]);
                // Sorted, but a key drawn twice stays in twice, so the ascending path meets
                // repeats as well.
                std::sort(keys.begin(), keys.end());
                break;
            default:  // any order, repeats included
                for (int i = 0; i < 80; ++i) keys.push_back(all[rng() % all.size()]);
                break;
        }
        // The views point into keys, which must stay unchanged until the comparison is done.
        std::vector<ByteView> views(keys.begin(), keys.end());
        auto got = unit.get_all("t", views);
        ASSERT_FALSE(got.error.has_value()) << "round " << round;
        ASSERT_EQ(got.values.size(), keys.size()) << "round " << round;
        // The single read is the reference, so this checks that both paths agree; the answers
        // themselves are checked against a model in the tests of WriteUnit.
        for (std::size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(got.values[i], unit.get("t", keys[i]).value()) << "round " << round << ", key " << i;
    }
}

// Names each instance after its engine, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Engines, StoreSuite, ::testing::ValuesIn(all_engine_factories()),
                         [](const auto& info) { return info.param.name; });

TEST(StoreFaults, AFailedVersionCommitWritesNothingAndRebuildBatchesAreBounded) {
    auto engine = MemoryEngine::create();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    // Fails transactions only and lets other operations through, so the empty trees below show
    // that the commit made its writes through the transaction and not beside it.
    engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "transaction") return DbError::storage({"injected", KvErrorKind::Io});
        return std::nullopt;
    });
    Node n = node(1);
    EXPECT_FALSE(storage->commit_node_version(n, version_of(n, 1, 1), std::nullopt).has_value());
    engine->set_fault_hook(nullptr);
    // Includes the catalog: a failed commit must not advance the clock either.
    for (auto tree : {"history", "indexes", "entities", "catalog"}) EXPECT_TRUE(engine->snapshot(tree).empty()) << tree;

    // 5001 edges need 10'002 keys, two more than one batch takes, which is the smallest overflow
    // that whole edges can cause.
    for (int i = 0; i < 5001; ++i) {
        Edge e = edge(1000 + i, 1, 2);
        ASSERT_TRUE(storage->edges().insert(edge_key(e.id), e.to_msgpack().value()).has_value());
    }
    std::vector<std::size_t> batches;
    std::mutex m;
    // Called for each operation; it notes adjacency batches and returns no error, so the rebuild
    // runs as usual. Only the number of entries is checked afterwards.
    engine->set_fault_hook([&](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if (op == "apply_batch" && tree == "adjacency") {
            std::lock_guard lock(m);
            batches.push_back(engine->snapshot("adjacency").size());
        }
        return std::nullopt;
    });
    ASSERT_TRUE(storage->rebuild_adjacency_from_edges().has_value());
    engine->set_fault_hook(nullptr);
    EXPECT_EQ(batches.size(), 2u) << "10,000 writes, then the last 2";
    EXPECT_EQ(engine->snapshot("adjacency").size(), 10'002u);
}

// Pending keys are found and merged in unsigned byte order (high bytes after low ones, a key
// before its extensions), over stored keys; a failed commit stores nothing and empties the unit.
TEST(WriteUnitOrder, PendingKeysMergeInByteOrderAndAFailedCommitLeavesNothing) {
    auto engine = MemoryEngine::create();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    // Pending keys are placed between and after these: 0x7f 0xff before 0x80, the bare 0x80 before
    // its stored extension 0x80 0x00, and 0xff 0x00 after the stored 0xff.
    const std::vector<Bytes> stored = {{'p', 0x01}, {'p', 0x80, 0x00}, {'p', 0xff}};
    for (const Bytes& key : stored) ASSERT_TRUE(engine->open_tree("t").value()->insert(key, Bytes{1}).has_value());
    WriteUnit unit(*storage);
    unit.put("t", Bytes{'p', 0x80}, Bytes{2});
    unit.put("t", Bytes{'p', 0x7f, 0xff}, Bytes{2});
    unit.put("t", Bytes{'p', 0xff, 0x00}, Bytes{2});
    unit.remove("t", Bytes{'p', 0x01});
    // Lies just outside the prefix 'p', so the merged scan must stop before it.
    unit.put("t", Bytes{'q'}, Bytes{2});
    const std::vector<Bytes> want = {{'p', 0x7f, 0xff}, {'p', 0x80}, {'p', 0x80, 0x00}, {'p', 0xff}, {'p', 0xff, 0x00}};
    auto scanned = unit.scan_prefix("t", Bytes{'p'}).value();
    std::vector<Bytes> keys;
    for (const auto& [key, _] : scanned) keys.push_back(key);
    EXPECT_EQ(keys, want);
    EXPECT_EQ(unit.get("t", Bytes{'p', 0x80}).value(), std::optional<Bytes>(Bytes{2}));
    EXPECT_FALSE(unit.contains("t", Bytes{'p', 0x01}).value()) << "a pending removal reads as absent";
    EXPECT_TRUE(unit.contains("t", Bytes{'p', 0x80, 0x00}).value()) << "a stored key under no pending write";

    engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "transaction") return DbError::storage({"injected", KvErrorKind::Io});
        return std::nullopt;
    });
    // After this the unit has dropped its pending writes, so a caller cannot simply commit again;
    // the Storage handle refuses further writes too.
    EXPECT_FALSE(unit.commit().has_value());
    engine->set_fault_hook(nullptr);
    EXPECT_TRUE(unit.empty());
    EXPECT_EQ(engine->snapshot("t").size(), stored.size()) << "nothing of the failed commit is stored";
    EXPECT_FALSE(storage->check_writable().has_value()) << "the handle is marked failed";
}

// Each tree keeps its own pending writes, whether it is one of the trees every database has or
// a tree whose name is one of theirs but for a byte, a prefix or an extension of it; a unit
// that committed lists its trees afresh for the next commit.
TEST(WriteUnitOrder, TreesWithNearlyTheSameNamesKeepTheirOwnWrites) {
    auto engine = MemoryEngine::create();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    // Neighbours differ in the last byte, as "edges" and "edgez", or by length, as "entities" and
    // "entities2", so matching a tree by length or prefix alone would mix them up.
    const std::vector<std::string> names = {"edges",   "edgez",           "versioned_edges", "versioned_edgez",
                                            "history", "historx",         "prop_idx_v2",     "prop_idx_v3",
                                            "entities", "entities2",      "indexe",          "versioned_edges_current",
                                            "versioned_edges_currenu"};
    WriteUnit unit(*storage);
    // The second round uses the same unit after its commit. Values are 10 * round + i, so for a
    // given tree round 1 stores a different value and a leftover of round 0 would show.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i)
            unit.put(names[i], Bytes{'k'}, Bytes{static_cast<std::uint8_t>(10 * round + i)});
        // Reads start only after all trees are staged, so a write filed under the wrong name would
        // already have replaced another tree's value.
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(unit.has_writes(names[i])) << names[i];
            EXPECT_EQ(unit.get(names[i], Bytes{'k'}).value(),
                      std::optional<Bytes>(Bytes{static_cast<std::uint8_t>(10 * round + i)}))
                << names[i];
        }
        EXPECT_FALSE(unit.has_writes("catalog"));
        ASSERT_TRUE(unit.commit().has_value());
        EXPECT_TRUE(unit.empty());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_FALSE(unit.has_writes(names[i])) << names[i];
            const auto stored = engine->snapshot(names[i]);
            ASSERT_EQ(stored.size(), 1u) << names[i];
            EXPECT_EQ(stored.begin()->second, Bytes{static_cast<std::uint8_t>(10 * round + i)}) << names[i];
        }
    }
}

// Reads of a unit, its prefix scans above all, agree with a model of the stored tree under the
// pending writes at every step of a random run of puts, removals, rewrites and scans (a scan
// orders what was staged before it, and writes staged after it join that order); the commit
// stores exactly the model.
TEST(WriteUnitOrder, ReadsFollowAModelOfTheStoredTreeUnderThePendingWrites) {
    auto engine = MemoryEngine::create();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    std::mt19937 rng(7);
    // Keys of one to three bytes over {0x00, 0x7f, 0x80, 0xff}: many share prefixes and repeat.
    auto random_key = [&] {
        static constexpr std::uint8_t kBytes[] = {0x00, 0x7f, 0x80, 0xff};
        Bytes key(1 + rng() % 3);
        for (auto& b : key) b = kBytes[rng() % 4];
        return key;
    };
    // The expected content of the tree with the pending writes applied. std::map compares Bytes by
    // unsigned bytes, which is the order the scans must follow.
    std::map<Bytes, Bytes> model;
    for (int i = 0; i < 20; ++i) {
        Bytes key = random_key();
        model[key] = Bytes{0};
        ASSERT_TRUE(engine->open_tree("t").value()->insert(key, Bytes{0}).has_value());
    }
    WriteUnit unit(*storage);
    for (int step = 0; step < 400; ++step) {
        Bytes key = random_key();
        // Two of the four outcomes are puts, so the tree grows while removals and scans go on.
        switch (rng() % 4) {
            case 0:
                unit.remove("t", key);
                model.erase(key);
                break;
            case 1: {
                const std::size_t limit = 1 + rng() % 6;
                // Takes 0 to all bytes of the key. An empty prefix scans the whole tree, and a
                // full key also matches its own extensions.
                Bytes prefix(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(rng() % (key.size() + 1)));
                std::vector<KvPair> want;
                // Walks the model from the first key not below the prefix. Keys that share a
                // prefix are adjacent, so the first one without it ends the walk, as does reaching
                // the limit.
                for (auto it = model.lower_bound(prefix); it != model.end() && want.size() < limit; ++it) {
                    if (it->first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), it->first.begin()))
                        break;
                    want.push_back(*it);
                }
                ASSERT_EQ(unit.scan_prefix("t", prefix, limit).value(), want) << "step " << step;
                break;
            }
            default: {
                // Runs from 1 to 250 and is never 0, so a pending value cannot be mistaken for one
                // stored at the start.
                Bytes value{static_cast<std::uint8_t>(step % 250 + 1)};
                unit.put("t", key, value);
                model[key] = value;
            }
        }
        // The drawn key is read after each step, also after a scan, which shows that ordering the
        // pending writes did not lose one.
        auto stored = model.find(key);
        ASSERT_EQ(unit.get("t", key).value(), stored == model.end() ? std::nullopt : std::optional<Bytes>(stored->second))
            << "step " << step;
    }
    ASSERT_TRUE(unit.commit().has_value());
    EXPECT_TRUE(unit.empty());
    EXPECT_EQ(engine->snapshot("t"), model);
}

// Keys put fresh (filed unindexed until the tree is read) read, scan, count and commit as keys
// put otherwise, whether the tail is folded by a read, a write, a settle or the commit: a model
// is checked at every step of random runs in which fresh keys repeat (among themselves and over
// keys put otherwise), are rewritten and are removed.
TEST(WriteUnitOrder, FreshKeysReadCountAndCommitAsIfIndexedAndARepeatIsOneWrite) {
    enum Op { Fresh, New, Put, Remove, Read, Settle, Size };
    struct Case {
        const char* what;
        std::vector<Op> ops;
        int keys;  // keys drawn from: node ids 0..keys-1 (0..9 are stored)
    };
    // keys == 0 gives every put a key of its own, so nothing repeats. With 40, keys repeat often,
    // and a single write, read or settle in between changes which path the pending keys take.
    const std::vector<Case> cases = {
        {"fresh keys only, none repeated", {Fresh, New, Size}, 0},
        {"fresh keys only, repeated", {Fresh, New, Size, Settle}, 40},
        {"fresh keys among writes and reads", {Fresh, New, Put, Remove, Read, Settle, Size}, 40},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto engine = MemoryEngine::create();
        auto storage = Storage::open(engine, StorageProfile::Default).value();
        std::map<Bytes, Bytes> model;
        {
            WriteUnit first(*storage);
            for (int n = 0; n < 10; ++n) {
                first.put("entities", node_key(id_of(n)), Bytes{0});
                model[node_key(id_of(n))] = Bytes{0};
            }
            ASSERT_TRUE(first.commit().has_value());
        }
        std::mt19937 rng(5);
        // Starts at 10, so the first key drawn is node 1010, clear of the stored nodes 0 to 9.
        int next_unique = 10;
        // A key for put_new is never stored before the unit (0..9 are).
        auto draw = [&](bool never_stored) {
            if (k.keys == 0) return node_key(id_of(1000 + next_unique++));
            // put_new declares that a key is not stored, so it draws from 10 to 39; the other
            // operations draw from 0 to 39 and also hit the ten stored nodes.
            return node_key(id_of(never_stored ? 10 + static_cast<int>(rng() % (k.keys - 10)) : static_cast<int>(rng() % k.keys)));
        };
        WriteUnit unit(*storage);
        // Each key touched so far, once. A removal is a pending write too and stays in the set, so
        // size() is compared with this and not with the model.
        std::set<Bytes> staged;
        for (int step = 0; step < 800; ++step) {
            const Op op = k.ops[rng() % k.ops.size()];
            const Bytes value{static_cast<std::uint8_t>(step % 250 + 1)};
            switch (op) {
                case Fresh:
                case New:
                case Put: {
                    Bytes key = draw(op == New);
                    model[key] = value;
                    staged.insert(key);
                    if (op == Fresh) unit.put_fresh("entities", key, value);
                    else if (op == New) unit.put_new("entities", key, value);
                    else unit.put("entities", key, value);
                    break;
                }
                case Remove: {
                    Bytes key = draw(false);
                    model.erase(key);
                    staged.insert(key);
                    unit.remove("entities", key);
                    break;
                }
                case Read: {
                    Bytes key = draw(false);
                    auto it = model.find(key);
                    ASSERT_EQ(unit.get("entities", key).value(),
                              it == model.end() ? std::nullopt : std::optional<Bytes>(it->second))
                        << "step " << step;
                    // The model holds node keys only, all under the prefix 'n', so the scan must
                    // return all of it.
                    ASSERT_EQ(unit.scan_prefix("entities", Bytes{'n'}).value(),
                              std::vector<KvPair>(model.begin(), model.end()))
                        << "step " << step;
                    break;
                }
                case Settle: unit.settle("entities"); break;
                case Size: ASSERT_EQ(unit.size(), staged.size()) << "step " << step; break;
            }
        }
        EXPECT_EQ(unit.size(), staged.size());
        ASSERT_TRUE(unit.commit().has_value());
        EXPECT_EQ(engine->snapshot("entities"), model);
        // The node count is kept beside the records, so it comes out right only if each new key
        // counts once, a rewrite counts nothing and a removed stored key counts down.
        EXPECT_EQ(storage->record_counts().value().nodes, model.size());
    }
    // One repeat among many fresh keys (hashes spread over many buckets) is found.
    auto engine = MemoryEngine::create();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    WriteUnit unit(*storage);
    // Encodes i in three big-endian bytes, so all 50'000 keys are distinct: 31'337 (0x7A69) ends
    // in 0x00, 0x7A, 0x69.
    auto key = [](std::uint32_t i) { return Bytes{'k', std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}; };
    for (std::uint32_t i = 0; i < 50'000; ++i) unit.put_fresh("t", key(i), Bytes{1});
    unit.put_fresh("t", key(31'337), Bytes{2});
    // Asking for the size has to find the one repeat: 50'001 puts make 50'000 writes, and the
    // later value wins.
    EXPECT_EQ(unit.size(), 50'000U);
    ASSERT_TRUE(unit.commit().has_value());
    const auto stored = engine->snapshot("t");
    EXPECT_EQ(stored.size(), 50'000U);
    EXPECT_EQ(stored.at(key(31'337)), Bytes{2});
}


// byte_order ranks keys as a byte-ordered tree does: keys sharing a long prefix, a key before
// its extensions (also by zero bytes), zero bytes inside keys, and enough keys to take the
// radix passes.
TEST(KeyOrder, KeysRankAsTheirBytesOrder) {
    std::mt19937 rng(11);
    // The set removes duplicates and keeps the keys in byte order, which makes it the expected
    // ranking.
    std::set<Bytes> distinct;
    auto add = [&](Bytes key) { distinct.insert(std::move(key)); };
    for (int i = 0; i < 3000; ++i) {
        // Up to 23 equal bytes, then up to three bytes from 0 to 2, so the deciding byte falls at
        // many depths and keys often extend one another.
        Bytes shared(static_cast<std::size_t>(rng() % 24), 0x74);  // 0..23 equal bytes
        for (int b = 0, n = static_cast<int>(rng() % 4); b < n; ++b) shared.push_back(static_cast<std::uint8_t>(rng() % 3));
        add(shared);
    }
    // Zero bytes only, in lengths 0 to 20: these keys differ in nothing but length, so padding a
    // short key with zeros would make them look equal.
    for (std::size_t len = 0; len <= 20; ++len) add(Bytes(len, 0));
    for (int i = 0; i < 2000; ++i) {
        Bytes key{'t', 0, 0, 0, 0, 0, 0, 0, 9};
        // Nine shared bytes come first, so ranking by the first eight bytes cannot separate these
        // keys.
        for (int b = 0; b < 16; ++b) key.push_back(static_cast<std::uint8_t>(rng()));
        add(key);
    }
    // Covers no key, one key, a small set and the full set of several thousand.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{40}, distinct.size()}) {
        std::vector<Bytes> expected(distinct.begin(), distinct.end());
        expected.resize(n);
        std::vector<Bytes> keys = expected;
        std::shuffle(keys.begin(), keys.end(), rng);
        std::vector<Bytes> ranked;
        // byte_order returns positions in the shuffled input and does not move the keys, so they
        // are gathered through those positions before the comparison.
        for (std::uint32_t i : byte_order(keys.size(), [&](std::uint32_t i) { return ByteView(keys[i]); }))
            ranked.push_back(keys[i]);
        EXPECT_EQ(ranked, expected) << n << " keys";
    }
}

// A KvEngine that notes the keys of each tree in the order a transaction hands them over.
class KeyRecordingEngine : public KvEngine {
public:
    std::shared_ptr<MemoryEngine> inner = MemoryEngine::create();
    std::map<std::string, std::vector<Bytes>> last;
    std::string_view name() const override { return inner->name(); }
    DbResult<KvTreeHandle> open_tree(std::string_view tree) override { return inner->open_tree(tree); }
    DbResult<void> transaction(std::vector<KvTreeWrites>&& trees) override {
        // Cleared at each transaction, so last describes the latest commit only and not the setup
        // commit before it.
        last.clear();
        // Copies the keys out before the writes are moved into the inner engine; the views must
        // not be read after that.
        for (const auto& t : trees)
            for (const KvWriteView w : t.writes) last[t.tree].emplace_back(w.key.begin(), w.key.end());
        return inner->transaction(std::move(trees));
    }
    DbResult<void> flush() override { return inner->flush(); }
};

// A tree settled in key order while it holds only fresh keys goes to the engine in key order,
// each key with its value and its not-stored mark (the node count takes the new keys and not
// the rewritten stored ones); a tree with other writes, and a fresh tree only settled, keep
// their staging order.
TEST(WriteUnitOrder, ASettledFreshTreeGoesToTheEngineInKeyOrder) {
    auto engine = std::make_shared<KeyRecordingEngine>();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    {
        WriteUnit first(*storage);
        for (int n = 0; n < 10; ++n) first.put("entities", node_key(id_of(n)), Bytes{0});
        ASSERT_TRUE(first.commit().has_value());
    }
    std::vector<int> ids;
    for (int n = 0; n < 510; ++n) ids.push_back(n);  // 0..9 stored
    // A fixed shuffle makes the staging order differ from the key order, so the two outcomes can
    // be told apart.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
    WriteUnit unit(*storage);
    std::map<Bytes, Bytes> model;
    std::vector<Bytes> staged_other;
    for (int n : ids) {
        Bytes key = node_key(id_of(n)), value{static_cast<std::uint8_t>(n % 200 + 1)};
        model[key] = value;
        // Nodes 0 to 9 are already stored and may only be put fresh; put_new would declare them
        // not stored and they would be counted a second time.
        if (n < 10) unit.put_fresh("entities", key, value);
        else unit.put_new("entities", key, value);
        // The low two bytes of n make a distinct key per id, staged in the same shuffled order in
        // both "other" and "plain".
        Bytes other{'k', static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        unit.put("other", other, Bytes{1});
        unit.put_fresh("plain", other, Bytes{1});
        staged_other.push_back(other);
    }
    unit.settle_in_key_order("entities");
    // "other" was filled with ordinary puts, so asking for key order has no effect on what the
    // engine receives.
    unit.settle_in_key_order("other");
    unit.settle("plain");
    ASSERT_TRUE(unit.commit().has_value());
    std::vector<Bytes> in_key_order;
    for (const auto& [key, _] : model) in_key_order.push_back(key);
    EXPECT_EQ(engine->last["entities"], in_key_order);
    EXPECT_EQ(engine->last["other"], staged_other);
    EXPECT_EQ(engine->last["plain"], staged_other);
    EXPECT_EQ(engine->inner->snapshot("entities"), model);
    // Ten stored nodes and 500 new ones. Counting the rewrites as new would give 520, so the
    // not-stored marks must have moved along with their keys in the sort.
    EXPECT_EQ(storage->record_counts().value().nodes, 510U);
}

}  // namespace
}  // namespace vetchdb::storage
