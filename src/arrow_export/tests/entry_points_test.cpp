// The three graph exports over an in-memory graph: what each reads, the error of each empty
// case with its exception kind, node rows in ascending id order, and the stream framing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "arrow_export/entry_points.hpp"
#include "storage/storage.hpp"

namespace vetchdb::arrow_export {
namespace {

using V = PropertyValue;
using S = std::vector<std::string>;

Graph memory_graph() {
    auto graph = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) throw std::runtime_error(graph.error().to_string());
    return std::move(*graph);
}

S names(const RecordBatch& batch) {
    S out;
    for (const Field& field : batch.fields) out.push_back(field.name);
    return out;
}

std::string text_cell(const Column& c, std::int64_t row) {
    return std::string(reinterpret_cast<const char*>(c.values.data()) + c.offsets[row],
                       static_cast<std::size_t>(c.offsets[row + 1] - c.offsets[row]));
}

struct Exports : ::testing::Test {
    Graph graph = memory_graph();
    std::vector<Node> people;
    std::vector<Node> cities;

    void fill(bool with_edges) {
        for (int i = 0; i < 5; ++i) {
            people.push_back(Node{Uuid::new_v4(), "Person", {{"age", V::integer(20 + i)}}, NodeKind::Individual});
        }
        cities.push_back(Node{Uuid::new_v4(), "City", {{"name", V::string("Oslo")}}, NodeKind::Individual});
        ASSERT_TRUE(graph.batch_insert_nodes(people).has_value());
        ASSERT_TRUE(graph.batch_insert_nodes(cities).has_value());
        if (!with_edges) return;
        const std::vector<Edge> edges = {
            Edge{Uuid::new_v4(), people[0].id, people[1].id, "KNOWS", {{"w", V::integer(2)}}},
            Edge{Uuid::new_v4(), cities[0].id, cities[0].id, "NEAR", {}},
        };
        ASSERT_TRUE(graph.batch_insert_edges(edges).has_value());
    }
};

TEST_F(Exports, EmptyStoreErrors) {
    EXPECT_EQ(nodes_to_arrow_batch(graph, std::nullopt).error().to_string(), "Cannot convert empty node list to Arrow");
    for (const std::size_t parts : {1u, 4u}) {
        EXPECT_EQ(node_summary_parts(graph, parts).error().to_string(), "Cannot convert empty node list to Arrow");
    }
    EXPECT_EQ(nodes_to_arrow_stream(graph, std::nullopt).error().to_string(), "Cannot convert empty node list to Arrow");
    EXPECT_EQ(nodes_to_arrow_batch(graph, "Person").error().to_string(), "No nodes to export");
    EXPECT_EQ(label_table_parts(graph, "Person", 4).error().to_string(), "No nodes to export");
    for (const ExportError& no_edges : {edges_to_arrow_batch(graph).error(), edges_to_arrow_parts(graph, 4).error()}) {
        EXPECT_EQ(no_edges.kind, ExportErrorKind::Value);
        EXPECT_EQ(no_edges.message, "No edges to export");
    }
    const ExportError no_nodes = export_graph(graph, std::nullopt).error();
    EXPECT_EQ(no_nodes.kind, ExportErrorKind::Runtime);
    EXPECT_EQ(no_nodes.message, "No nodes to export");
}

TEST_F(Exports, WhatEachExportReads) {
    fill(/*with_edges=*/true);
    const RecordBatch summary = *nodes_to_arrow_batch(graph, std::nullopt);
    EXPECT_EQ(names(summary), (S{"id", "label", "property_count"}));
    EXPECT_EQ(summary.num_rows, 6);

    const RecordBatch persons = *nodes_to_arrow_batch(graph, "Person");
    EXPECT_EQ(names(persons), (S{"id", "label", "age"}));
    // Rows come in ascending node-id order, whatever the insertion order.
    S expected;
    for (const Node& n : people) expected.push_back(n.id.to_string());
    std::sort(expected.begin(), expected.end());
    S ids;
    for (std::int64_t row = 0; row < persons.num_rows; ++row) ids.push_back(text_cell(persons.columns[0], row));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(nodes_to_arrow_batch(graph, "Nobody").error().to_string(), "No nodes found with label 'Nobody'");

    const RecordBatch edges = *edges_to_arrow_batch(graph);
    EXPECT_EQ(names(edges), (S{"id", "source", "target", "edge_type", "w"}));
    EXPECT_EQ(edges.num_rows, 2);

    // The complete export takes the property-column table even without a label, and every edge
    // whatever the label.
    const auto all = *export_graph(graph, std::nullopt);
    EXPECT_EQ(names(all.first), (S{"id", "label", "age", "name"}));
    const auto cities_only = *export_graph(graph, "City");
    EXPECT_EQ(cities_only.first.num_rows, 1);
    EXPECT_EQ(cities_only.second.num_rows, 2);
    const ExportError unknown = export_graph(graph, "Nobody").error();
    EXPECT_EQ(unknown.message, "No nodes to export");
    EXPECT_EQ(unknown.kind, ExportErrorKind::Runtime);
}

// The summary reads stored records in place: its stream is byte for byte the one built from
// the decoded Nodes, and a damaged record fails the call with the decoder's error.
TEST_F(Exports, SummaryFromStoredRecords) {
    fill(/*with_edges=*/false);
    ASSERT_TRUE(graph.batch_insert_nodes(std::vector<Node>{Node{Uuid::new_v4(), "", {}, NodeKind::Class}}).has_value());
    const std::vector<Node> stored = *graph->storage->get_all_nodes();
    EXPECT_EQ(*nodes_to_arrow_stream(graph, std::nullopt), write_ipc_stream(*nodes_to_summary_batch(stored)));

    storage::Bytes damaged = *stored[2].to_msgpack();
    damaged.resize(damaged.size() - 3);
    ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(stored[2].id), damaged).has_value());
    const auto error = nodes_to_arrow_stream(graph, std::nullopt).error().to_string();
    EXPECT_EQ(error.rfind("Serialization error: MessagePack deserialize error: ", 0), 0u) << error;
}

// The summary read in parts (threads of the blocking pool) is the one scan's stream byte for
// byte, whatever the number of parts; a damaged record fails it with the error of the first
// damaged record in key order, as the one scan meets it.
TEST_F(Exports, SummaryInPartsEqualsOneScan) {
    std::vector<Node> nodes;
    for (int i = 0; i < 300; ++i) {
        PropertyMap props;
        for (int k = 0; k < i % 4; ++k) props.emplace("p" + std::to_string(k), V::integer(k));
        nodes.push_back(Node{Uuid::new_v4(), std::string(static_cast<std::size_t>(i % 7), 'L'), std::move(props),
                             NodeKind::Individual});
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes).has_value());
    const std::vector<Node> stored = *graph->storage->get_all_nodes();
    const StreamBytes expected = write_ipc_stream(*nodes_to_summary_batch(stored));
    EXPECT_EQ(*nodes_to_arrow_stream(graph, std::nullopt), expected);
    for (const std::size_t parts : {1u, 2u, 3u, 5u, 8u, 256u}) {
        const auto batch = node_summary_batch(graph, parts, parts * 7);
        ASSERT_TRUE(batch.has_value()) << parts;
        EXPECT_EQ(write_ipc_stream(*batch), expected) << parts;
        // Left in parts (256 parts: most of them empty) and written without joining.
        const auto unjoined = node_summary_parts(graph, parts);
        ASSERT_TRUE(unjoined.has_value()) << parts;
        EXPECT_EQ(unjoined->size(), parts);
        EXPECT_EQ(write_ipc_stream(*unjoined), expected) << parts;
    }

    // Two records damaged apart (ids low and high in key order, so in different parts): each
    // with its own error text.
    storage::Bytes cut = *stored[20].to_msgpack();
    cut.resize(cut.size() - 3);
    ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(stored[280].id), storage::Bytes{0xc1}).has_value());
    const std::string high_only = node_summary_batch(graph, 1).error().to_string();
    ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(stored[20].id), cut).has_value());
    const std::string both = node_summary_batch(graph, 1).error().to_string();
    ASSERT_NE(high_only, both);
    for (const std::size_t parts : {2u, 4u, 8u}) {
        EXPECT_EQ(node_summary_batch(graph, parts).error().to_string(), both);
        EXPECT_EQ(node_summary_parts(graph, parts).error().to_string(), both);
    }
    ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(stored[20].id), *stored[20].to_msgpack()).has_value());
    for (const std::size_t parts : {2u, 4u, 8u}) {
        EXPECT_EQ(node_summary_batch(graph, parts).error().to_string(), high_only);
    }
}

// The edge table reads stored records one by one into one Edge: its stream is byte for byte the
// one built from the decoded Edges, with names that first appear late (columns null before),
// values of every kind and edges without properties; a damaged record fails the call with the
// decoder's error.
TEST_F(Exports, EdgeTableFromStoredRecords) {
    fill(/*with_edges=*/false);
    const std::vector<PropertyValue> values = {V::null(), V::boolean(true), V::integer(-3), V::floating(2.0),
                                               V::string("x"), V::bytes({1, 2, 3, 4}), V::list({V::integer(1)})};
    std::vector<Edge> edges;
    for (int i = 0; i < 60; ++i) {
        PropertyMap props;
        for (int k = 0; k < i % 5; ++k) {
            props.emplace(std::string(1, static_cast<char>("bBa_z"[(i + k) % 5])), values[(i * 3 + k) % values.size()]);
        }
        if (i == 41) props.emplace("late", V::string("only here"));
        edges.push_back(Edge{Uuid::new_v4(), people[i % 5].id, cities[0].id, i % 2 ? "KNOWS" : "NEAR", std::move(props)});
    }
    ASSERT_TRUE(graph.batch_insert_edges(edges).has_value());
    const std::vector<Edge> stored = *graph->storage->get_all_edges();
    const auto batch = edges_to_arrow_batch(graph);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(names(*batch), (S{"id", "source", "target", "edge_type", "B", "_", "a", "b", "late", "z"}));
    const StreamBytes expected = write_ipc_stream(*edges_to_record_batch(stored));
    EXPECT_EQ(*edges_to_arrow_stream(graph), expected);
    // Read in parts, a property met in one part only ("late") is a null column in the others.
    for (const std::size_t parts : {1, 2, 3, 7, 16, 256}) {
        const auto in_parts = edges_to_arrow_parts(graph, parts);
        ASSERT_TRUE(in_parts.has_value()) << parts;
        EXPECT_EQ(in_parts->size(), parts);
        EXPECT_EQ(write_ipc_stream(*in_parts), expected) << parts;
    }

    storage::Bytes damaged = *stored[7].to_msgpack();
    damaged.resize(damaged.size() - 3);
    ASSERT_TRUE(graph->storage->edges().insert(storage::edge_key(stored[7].id), damaged).has_value());
    for (const std::size_t parts : {1, 7}) {
        const ExportError error = edges_to_arrow_parts(graph, parts).error();
        EXPECT_EQ(error.kind, ExportErrorKind::Runtime);
        EXPECT_EQ(error.message.rfind("Serialization error: MessagePack deserialize error: ", 0), 0u) << error.message;
    }
}

// The label's table reads stored records one by one into one Node, skipping other labels: its
// stream is byte for byte the one built from the decoded Nodes.
TEST_F(Exports, LabelTableFromStoredRecords) {
    fill(/*with_edges=*/false);
    std::vector<Node> more;
    for (int i = 0; i < 40; ++i) {
        PropertyMap props;
        if (i % 3) props.emplace("age", i % 7 ? V::integer(i) : V::floating(i + 0.5));
        if (i % 4 == 0) props.emplace("tag", i % 8 ? V::string("t") : V::null());
        more.push_back(Node{Uuid::new_v4(), i % 5 ? "Person" : "City", std::move(props), NodeKind::Individual});
    }
    ASSERT_TRUE(graph.batch_insert_nodes(more).has_value());
    const std::vector<Node> stored = *graph->storage->get_all_nodes();
    for (const std::string label : {"Person", "City"}) {
        EXPECT_EQ(*nodes_to_arrow_stream(graph, label), write_ipc_stream(*nodes_to_record_batch(stored, label))) << label;
    }
    EXPECT_EQ(nodes_to_arrow_stream(graph, "person").error().to_string(), "No nodes found with label 'person'");
}

// Read in key-range parts, each part's columns take the kinds of the whole table: a column typed
// differently in two parts turns Mixed in both, untyped values in a part without a typed one
// become texts or nulls as the whole column's kind wants, a column met in one part only is null
// in the others. The stream is byte for byte the one of one scan.
TEST_F(Exports, LabelTableReadInPartsIsTheTableOfOneScan) {
    std::vector<Node> nodes;
    for (int i = 0; i < 64; ++i) {
        Uuid id;
        id.bytes[0] = static_cast<std::uint8_t>(i * 4);  // spread over the key ranges
        id.bytes[15] = static_cast<std::uint8_t>(i);
        const bool low = i < 32;
        PropertyMap props;
        props.emplace("n", low ? V::integer(i) : V::floating(i + 0.25));
        props.emplace("t", low ? V::null() : V::string("s" + std::to_string(i)));
        props.emplace("b", low ? V::boolean(i % 2 == 0) : V::bytes({1, 2}));
        if (i % 3 == 0) props.emplace("u", V::null());
        if (i == 50) props.emplace("only", V::string("here"));
        nodes.push_back(Node{id, i % 9 ? "Doc" : "Other", std::move(props), NodeKind::Individual});
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes).has_value());
    const std::vector<Node> stored = *graph->storage->get_all_nodes();
    const RecordBatch one = *nodes_to_record_batch(stored, "Doc");
    EXPECT_EQ(names(one), (S{"id", "label", "b", "n", "only", "t"}));
    const StreamBytes expected = write_ipc_stream(one);
    for (const std::size_t parts : {1, 2, 3, 7, 16, 256}) {
        const auto in_parts = label_table_parts(graph, "Doc", parts);
        ASSERT_TRUE(in_parts.has_value()) << parts << ": " << in_parts.error().to_string();
        EXPECT_EQ(in_parts->size(), parts);
        EXPECT_EQ(write_ipc_stream(*in_parts), expected) << parts;
    }
    EXPECT_EQ(label_table_parts(graph, "Nobody", 4).error().to_string(), "No nodes found with label 'Nobody'");
}

TEST_F(Exports, CompleteWithoutEdgesGivesTheEmptyEdgeTable) {
    fill(/*with_edges=*/false);
    const auto both = *export_graph(graph, std::nullopt);
    EXPECT_EQ(both.first.num_rows, 6);
    EXPECT_EQ(names(both.second), (S{"id", "source", "target", "edge_type"}));
    EXPECT_EQ(both.second.num_rows, 0);
    const auto streams = *export_graph_streams(graph, std::nullopt);
    EXPECT_FALSE(streams.second.empty());
}

// The complete export reads nodes, then edges, under one view: a commit that arrives between the
// two reads waits for the export and shows in neither table; the next export shows it whole.
TEST_F(Exports, CompleteShowsACommitArrivingBetweenItsReadsInNeitherTable) {
    fill(/*with_edges=*/true);
    const Node late{Uuid::new_v4(), "Person", {{"age", V::integer(99)}}, NodeKind::Individual};
    std::atomic<bool> landed = false;
    std::thread writer;
    set_between_reads_hook_for_testing([&] {
        set_between_reads_hook_for_testing(nullptr);
        writer = std::thread([&] {
            ASSERT_TRUE(graph.batch_insert_nodes(std::vector<Node>{late}).has_value());
            const std::vector<Edge> edges = {Edge{Uuid::new_v4(), late.id, people[2].id, "KNOWS", {}}};
            ASSERT_TRUE(graph.batch_insert_edges(edges).has_value());
            landed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(landed.load()) << "a commit landed inside the export's view";
        // A write on the exporting thread would wait for itself: it is refused instead.
        EXPECT_FALSE(graph.batch_insert_nodes(std::vector<Node>{Node{Uuid::new_v4(), "Person", {}, NodeKind::Individual}})
                         .has_value());
    });
    const auto before = *export_graph(graph, std::nullopt);
    writer.join();
    ASSERT_TRUE(landed.load());
    const auto after = *export_graph(graph, std::nullopt);

    S expected;
    for (const Node& n : people) expected.push_back(n.id.to_string());
    expected.push_back(cities[0].id.to_string());
    std::sort(expected.begin(), expected.end());
    auto ids = [](const RecordBatch& nodes) {
        S out;
        for (std::int64_t row = 0; row < nodes.num_rows; ++row) out.push_back(text_cell(nodes.columns[0], row));
        return out;
    };
    EXPECT_EQ(ids(before.first), expected);
    EXPECT_EQ(before.second.num_rows + 1, after.second.num_rows);
    expected.push_back(late.id.to_string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids(after.first), expected);
}

// Walks the framing: each message starts at a multiple of 8 with the continuation marker, its
// metadata size keeps the body 8-aligned, and the stream ends with the end-of-stream marker.
TEST_F(Exports, StreamFraming) {
    fill(/*with_edges=*/true);
    const StreamBytes stream = *nodes_to_arrow_stream(graph, "Person");
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, stream.data() + at, 4);
        return v;
    };
    std::size_t pos = 0;
    int messages = 0;
    while (true) {
        ASSERT_LE(pos + 8, stream.size());
        ASSERT_EQ(pos % 8, 0u);
        ASSERT_EQ(u32(pos), 0xFFFFFFFFu);
        const std::uint32_t size = u32(pos + 4);
        if (size == 0) break;
        ASSERT_EQ((8 + size) % 8, 0u);
        pos += 8 + size;
        if (messages == 1) {
            // The batch's body, five rows without nulls (empty bitmaps): id offsets 24 and texts
            // 180 padded to 184, label offsets 24 and texts 30 padded to 32, age values 40.
            pos += 24 + 184 + 24 + 32 + 40;
        }
        ++messages;
    }
    EXPECT_EQ(messages, 2);
    EXPECT_EQ(pos + 8, stream.size());
}

}  // namespace
}  // namespace vetchdb::arrow_export
