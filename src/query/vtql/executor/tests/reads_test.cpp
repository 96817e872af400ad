// The cut reads of the scan and one-hop roads: what a query reads of each variable, and that a
// property the query does not read is never decoded (a damaged one goes unnoticed), while one it
// reads still fails the query.
#include <gtest/gtest.h>

#include <algorithm>

#include "query/vtql/executor/reads.hpp"
#include "query/vtql/executor/tests/algorithm_fixtures.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "storage/keys.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::column;
using testing::error_of;
using testing::memory_graph;
using testing::query;
using testing::run;

// "-" for no record read, "*" for every property, else the sorted names.
std::string reads_text(const RecordNeeds& needs) {
    if (!needs.record) return "-";
    if (needs.all) return "*";
    std::string out;
    const PropertySelection selection = needs.selection();
    for (const std::string& name : selection.names()) out += (out.empty() ? "" : ",") + name;
    return out;
}

TEST(QueryReads, WhatEachVariableReads) {
    struct Case {
        std::string_view text;
        std::string_view variable;
        std::string_view expected;
    };
    const Case cases[] = {
        {"FIND n.name FROM (n:P) WHERE n.age > 3 ORDER BY n.city", "n", "age,city,name"},
        {"FIND n FROM (n:P) WHERE pagerank(n) > 0.1", "n", "-"},
        {"FIND count(n), sum(n.x) FROM (n:P) GROUP BY n.g HAVING max(n.y) > 1", "n", "g,x,y"},
        {"FIND n.name FROM (n:P) WHERE instanceof(n, 'C')", "n", "name"},
        {"FIND count(n) FROM (n:P) WHERE instanceof(n, 'C')", "n", ""},
        {"FIND * FROM (n:P)", "n", "*"},
        {"FIND all(n) FROM (n:P)", "n", "*"},
        {"FIND upper(n) FROM (n:P)", "n", "*"},
        {"FIND a.name, r.w FROM (a)-[r:R]->(b) WHERE b.x = 1", "a", "name"},
        {"FIND a.name, r.w FROM (a)-[r:R]->(b) WHERE b.x = 1", "b", "x"},
        {"FIND a.name, r.w FROM (a)-[r:R]->(b) WHERE b.x = 1", "r", "w"},
        {"FIND a.name FROM (a)-[r:R]->(b) EXPORT csv", "b", "*"},
    };
    for (const Case& c : cases) {
        const QueryReads reads(testing::parse_query(c.text));
        EXPECT_EQ(reads_text(reads.of(c.variable)), c.expected) << c.text << " / " << c.variable;
    }
    const QueryReads pattern(testing::parse_query("FIND a.name, r.w, x.v FROM (a)-[r:R]->(b)"));
    const std::string known[] = {"a", "b"};
    EXPECT_EQ(reads_text(pattern.except(known, {{"since", PropertyValue::integer(1)}})), "since,v,w");
    EXPECT_EQ(reads_text(pattern.of("b", {{"k", PropertyValue::integer(1)}})), "k");
}

// Replaces the stored value "zz" of a record with bytes that are not UTF-8: a reader that
// decodes that property fails, one that skips it does not notice.
void damage(storage::KvTree& tree, const storage::Bytes& key) {
    storage::Bytes value = *tree.get(key).value();
    const storage::Bytes text{0xA2, 'z', 'z'};
    const auto at = std::search(value.begin(), value.end(), text.begin(), text.end());
    ASSERT_NE(at, value.end());
    at[1] = 0xC3;
    at[2] = 0x28;
    ASSERT_TRUE(tree.insert(key, value));
}

TEST(CutReads, PropertiesTheQueryDoesNotReadAreNotDecoded) {
    const Graph graph = memory_graph();
    const VtqlResult added =
        run(graph, "ADD (a:P {name:'Ann', bad:'zz'})-[:R {w:2, bad:'zz'}]->(b:P {name:'Bob', bad:'zz'})");
    const auto& ids = added.as<WriteSummary>()->created_ids;
    damage(graph->storage->entities(), storage::node_key(*Uuid::parse(ids[0])));
    damage(graph->storage->entities(), storage::node_key(*Uuid::parse(ids[1])));
    const std::string edge_id = query(graph, "FIND r FROM (a:P)-[r:R]->(b)").rows.at(0).at("r").as_string();
    damage(graph->storage->edges(), storage::edge_key(*Uuid::parse(edge_id)));

    EXPECT_EQ(column(query(graph, "FIND n.name FROM (n:P) ORDER BY n.name"), "n.name"),
              (std::vector<std::string>{"String(\"Ann\")", "String(\"Bob\")"}));
    EXPECT_EQ(column(query(graph, "FIND n.name FROM (n:P) WHERE n.name = 'Bob'"), "n.name"),
              std::vector<std::string>{"String(\"Bob\")"});
    EXPECT_EQ(column(query(graph, "FIND a.name, b.name, r.w FROM (a:P)-[r:R]->(b:P)"), "r.w"),
              std::vector<std::string>{"Int(2)"});
    EXPECT_EQ(column(query(graph, "FIND count(r) FROM (a)-[r:R]->(b) WHERE r.w > 1"), "count"),
              std::vector<std::string>{"Int(1)"});
    const std::string damaged = "Serialization error: MessagePack deserialize error: ";
    for (std::string_view text : {"FIND n.bad FROM (n:P)", "FIND * FROM (n:P)", "FIND r.bad FROM (a)-[r:R]->(b)"}) {
        const std::string error = error_of(graph, text);
        EXPECT_NE(error.find(damaged), std::string::npos) << text << ": " << error;
    }
    // A neighbour that cannot be read skips its match, as a deleted one does.
    EXPECT_TRUE(query(graph, "FIND b.bad FROM (a)-[:R]->(b)").rows.empty());
}

// One adjacency cursor across many nodes gives each node the entries its own prefix scan gives,
// whatever order the nodes come in: ascending (the scan continues), with nodes left out (their
// entries stepped over, or the scan reopened past more than a few dozen), descending or repeated
// (reopened), with and without a type, in both directions.
TEST(AdjacencyCursor, EachNodeGetsTheEntriesOfItsOwnPrefixScan) {
    const Graph graph = memory_graph();
    std::vector<PropertyMap> nodes(40);
    std::vector<std::pair<int, int>> edges;
    for (int i = 1; i < 40; ++i) edges.emplace_back(0, i);  // a hub with more entries than one skip allows
    for (int i = 0; i < 120; ++i) edges.emplace_back((i * 7 + 3) % 40, (i * 13 + 5) % 40);
    std::vector<Uuid> ids = testing::write_graph(graph, nodes, edges);
    run(graph, "ADD (x:L {name: 'x'})-[:S]->(y:L {name: 'y'})");
    for (const Row& row : query(graph, "FIND a.id, b.id FROM (a:L)-[:S]->(b:L)").rows) {
        ids.push_back(*Uuid::parse(row.at("a.id").as_string()));
        ids.push_back(*Uuid::parse(row.at("b.id").as_string()));
    }
    const storage::Storage& store = *graph->storage;
    const std::optional<std::uint32_t> r_type = store.edge_types().find("R");
    ASSERT_TRUE(r_type);
    const auto prefix_scan = [&](storage::Direction direction, const Uuid& node, std::optional<std::uint32_t> type) {
        storage::Bytes prefix = storage::adjacency_prefix(direction, node);
        if (type) storage::append_be(prefix, *type, 4);
        std::vector<std::string> out;
        auto scan = store.adjacency().scan_prefix(prefix);
        while (auto item = scan->next()) {
            const storage::Bytes& key = (**item).first;
            out.push_back(Uuid::from_bytes(key.data() + 37).to_string() + Uuid::from_bytes(key.data() + 21).to_string());
        }
        return out;
    };
    std::vector<Uuid> ascending = ids;
    std::sort(ascending.begin(), ascending.end());
    std::vector<Uuid> some;  // every third node, the hub left out wherever it falls
    for (std::size_t i = 0; i < ascending.size(); i += 3) {
        if (ascending[i] != ids[0]) some.push_back(ascending[i]);
    }
    std::vector<Uuid> descending(ascending.rbegin(), ascending.rend());
    std::vector<Uuid> repeated{ascending[5], ascending[5], ids[0], ids[0], ascending[2]};
    std::size_t entries = 0;
    for (const std::vector<Uuid>* order : {&ascending, &some, &descending, &repeated}) {
        for (const storage::Direction direction : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
            for (const std::optional<std::uint32_t> type : {std::optional<std::uint32_t>(), r_type}) {
                AdjacencyCursor cursor(store, direction);
                for (const Uuid& node : *order) {
                    std::vector<AdjacencyEntry> got;
                    ASSERT_TRUE(cursor.read(node, type, got));
                    std::vector<std::string> texts;
                    for (const AdjacencyEntry& entry : got) {
                        texts.push_back(entry.edge.to_string() + entry.other.to_string());
                        EXPECT_EQ(type.value_or(entry.type_id), entry.type_id);
                    }
                    EXPECT_EQ(texts, prefix_scan(direction, node, type)) << node.to_string();
                    entries += texts.size();
                }
            }
        }
    }
    EXPECT_GT(entries, 600u);
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
