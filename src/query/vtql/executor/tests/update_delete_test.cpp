// UPDATE and DELETE: what they select (FIND's matching: property maps, the arrow, the edge's
// map, WHERE with NOT, the nodes similar_to and hybrid select), what they count (distinct records), that every change goes through the
// statement's transaction (property index maintained, nothing
// written on a refusal, a fault mid-statement or a read-only graph), and values computed on the
// stored record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "query/vtql/executor/tests/fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::error_of;
using testing::kF1;
using testing::kF2;
using testing::memory_graph;
using testing::run;
using testing::summary_of;

Graph f1_f2() {
    Graph graph = memory_graph();
    run(graph, kF1);
    run(graph, kF2);
    return graph;
}

// "name=Kind(value)" of one property over every stored node, sorted ("name=-" when absent).
// The text of a String value without its debug wrapping.
std::string name_text(const PropertyValue& value) {
    const std::string text = value.to_debug_text();
    const std::string_view prefix = "String(\"";
    if (text.starts_with(prefix) && text.size() >= prefix.size() + 2) return text.substr(prefix.size(), text.size() - prefix.size() - 2);
    return text;
}

std::vector<std::string> property_of_all(const Graph& graph, const std::string& property) {
    std::vector<std::string> out;
    auto nodes = graph->storage->get_all_nodes();
    EXPECT_TRUE(nodes.has_value());
    for (const Node& node : nodes ? *nodes : std::vector<Node>{}) {
        const auto name = node.properties.find("name");
        const auto value = node.properties.find(property);
        out.push_back((name == node.properties.end() ? std::string("?") : name_text(name->second)) + "=" +
                      (value == node.properties.end() ? std::string("-") : value->second.to_debug_text()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// "Source->Target" (names) of every stored edge, sorted.
std::vector<std::string> edge_pairs(const Graph& graph) {
    std::vector<std::string> out;
    auto nodes = graph->storage->get_all_nodes();
    EXPECT_TRUE(nodes.has_value());
    for (const Node& node : nodes ? *nodes : std::vector<Node>{}) {
        auto edges = graph.get_outgoing_edges(node.id);
        EXPECT_TRUE(edges.has_value());
        for (const Edge& edge : edges ? *edges : std::vector<Edge>{}) {
            auto target = graph->storage->get_node(edge.target);
            EXPECT_TRUE(target.has_value());
            out.push_back(name_text(node.properties.at("name")) + "->" +
                          (target ? name_text(target->properties.at("name")) : "?"));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Uuid> indexed(const Graph& graph, const char* property, const PropertyValue& value) {
    auto ids = graph->storage->lookup_property_index(property, value);
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : std::vector<Uuid>{};
}

TEST(Update, SetsThroughTheTransactionAndKeepsThePropertyIndex) {
    const Graph graph = f1_f2();
    const auto bob = indexed(graph, "age", PropertyValue::integer(25));
    ASSERT_EQ(bob.size(), 1u);
    const WriteSummary s = summary_of(graph, "UPDATE (n:Person) SET n.age = 26 WHERE n.name = 'Bob'");
    EXPECT_EQ(s.nodes_updated, 1u);
    EXPECT_EQ(s.properties_changed, 1u);
    EXPECT_EQ(s.edges_updated, 0u);
    EXPECT_EQ(property_of_all(graph, "age"),
              (std::vector<std::string>{"Ann=Int(30)", "Bob=Int(26)", "Cid=Float(41.5)", "Dee=Float(30.0)"}));
    EXPECT_EQ(indexed(graph, "age", PropertyValue::integer(26)), bob);
    EXPECT_TRUE(indexed(graph, "age", PropertyValue::integer(25)).empty());
}

TEST(Update, ComputesValuesOnTheStoredRecord) {
    const Graph graph = f1_f2();
    // Every assignment sees the record as it was before the statement.
    const WriteSummary s = summary_of(graph, "update (n:Person) set n.age = n.age + 1, n.old = n.age");
    EXPECT_EQ(s.nodes_updated, 4u);
    EXPECT_EQ(s.properties_changed, 8u);
    EXPECT_EQ(property_of_all(graph, "age"),
              (std::vector<std::string>{"Ann=Int(31)", "Bob=Int(26)", "Cid=Float(42.5)", "Dee=Float(31.0)"}));
    EXPECT_EQ(property_of_all(graph, "old"),
              (std::vector<std::string>{"Ann=Int(30)", "Bob=Int(25)", "Cid=Float(41.5)", "Dee=Float(30.0)"}));
    summary_of(graph, "update (n:Person) set n.age = n.age * 2 where n.name = 'Ann'");
    EXPECT_EQ(property_of_all(graph, "age")[0], "Ann=Int(62)");
}

TEST(Update, RelationshipPatternsWriteEachRecordOnce) {
    const Graph graph = f1_f2();
    // Bob is a target in one row and a source in the other: one write with both properties.
    WriteSummary s = summary_of(graph, "update (a)-[r:KNOWS]->(b) set a.x = 1, b.y = 2");
    EXPECT_EQ(s.nodes_updated, 3u);
    EXPECT_EQ(s.properties_changed, 4u);
    EXPECT_EQ(property_of_all(graph, "x"),
              (std::vector<std::string>{"Ann=Int(1)", "Bob=Int(1)", "Cid=-", "Dee=-"}));
    EXPECT_EQ(property_of_all(graph, "y"),
              (std::vector<std::string>{"Ann=-", "Bob=Int(2)", "Cid=Int(2)", "Dee=-"}));
    // Bob's values through `a` come from his row as a source and those through `b` from his row
    // as a target, whichever row selected him first.
    s = summary_of(graph, "update (a)-[r:KNOWS]->(b) set a.as_source = a.name, b.as_target = b.name");
    EXPECT_EQ(s.properties_changed, 4u);
    EXPECT_EQ(property_of_all(graph, "as_source"),
              (std::vector<std::string>{"Ann=String(\"Ann\")", "Bob=String(\"Bob\")", "Cid=-", "Dee=-"}));
    EXPECT_EQ(property_of_all(graph, "as_target"),
              (std::vector<std::string>{"Ann=-", "Bob=String(\"Bob\")", "Cid=String(\"Cid\")", "Dee=-"}));
    s = summary_of(graph, "update (a:Person)-[r:KNOWS]->(b) set r.w = r.w * 10, r.from = a.name where r.w > 2");
    EXPECT_EQ(s.edges_updated, 1u);
    EXPECT_EQ(s.nodes_updated, 0u);
    auto bob = graph->storage->lookup_property_index("name", PropertyValue::string("Bob"));
    ASSERT_TRUE(bob && bob->size() == 1);
    auto edges = graph.get_outgoing_edges(bob->front());
    ASSERT_TRUE(edges && edges->size() == 1);
    EXPECT_EQ(edges->front().properties.at("w"), PropertyValue::integer(30));
    EXPECT_EQ(edges->front().properties.at("from"), PropertyValue::string("Bob"));
}

// Refusals and faults: the statement fails and storage holds what it held before.
TEST(Update, FailuresWriteNothing) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"update (n:Person) set m.age = 1", "unknown variable 'm'"},
        {"update (n:Person) set n.tag = 1, n.y = n.missing + 1", "cannot be computed"},
        {"update (n:Person) set n.tag = 1, n.y = n.name * 2", "cannot be computed"},
        {"update (n:Person) set n.tag = 1, n.y = 1 / 0", "cannot be computed"},
        {"update (a)-[:KNOWS]->(b) set c.tag = 1", "unknown variable 'c'"},
        {"update (a)-[:KNOWS]->(b)-[:KNOWS]->(c) set a.tag = 1", "more than one relationship"},
    };
    for (const Case& c : cases) {
        const Graph graph = f1_f2();
        EXPECT_NE(error_of(graph, c.text).find(c.error), std::string::npos) << c.text;
        EXPECT_EQ(property_of_all(graph, "tag"),
                  (std::vector<std::string>{"Ann=-", "Bob=-", "Cid=-", "Dee=-"}))
            << c.text;
    }
}

TEST(Update, FaultMidStatementChangesNothing) {
    const Graph graph = f1_f2();
    for (const char* text : {"update (n:Person) set n.age = 1", "delete (n:Person)"}) {
        ExecutorContext context(graph);
        int writes = 0;
        context.before_write = [&]() -> DbResult<void> {
            if (++writes == 3) return base::fail(DbError::other("injected fault"));
            return {};
        };
        auto result = execute_statement(context, text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().to_string().find("injected fault") != std::string::npos, true);
        EXPECT_EQ(property_of_all(graph, "age"),
                  (std::vector<std::string>{"Ann=Int(30)", "Bob=Int(25)", "Cid=Float(41.5)", "Dee=Float(30.0)"}));
        EXPECT_EQ(edge_pairs(graph), (std::vector<std::string>{"Ann->Bob", "Bob->Cid"}));
        EXPECT_EQ(indexed(graph, "age", PropertyValue::integer(1)).size(), 0u);
    }
}

TEST(UpdateDelete, ReadOnlyGraphRefuses) {
    Graph graph = f1_f2();
    graph->read_only = std::make_shared<std::atomic<bool>>(true);
    EXPECT_NE(error_of(graph, "update (n:Person) set n.age = 1").find("read-only"), std::string::npos);
    EXPECT_NE(error_of(graph, "delete (n:Person)").find("read-only"), std::string::npos);
    graph->read_only->store(false);
    EXPECT_EQ(property_of_all(graph, "age"),
              (std::vector<std::string>{"Ann=Int(30)", "Bob=Int(25)", "Cid=Float(41.5)", "Dee=Float(30.0)"}));
    EXPECT_EQ(edge_pairs(graph).size(), 2u);
}

TEST(Delete, SelectsWhatFindSelectsAndCountsDistinctRecords) {
    struct Case {
        const char* text;
        std::uint64_t nodes;
        std::uint64_t edges;
        std::vector<std::string> edges_left;
        std::size_t people_left;
    };
    const std::vector<std::string> both{"Ann->Bob", "Bob->Cid"};
    const Case cases[] = {
        {"DELETE (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = 'Bob'", 0, 1, {"Ann->Bob"}, 4},
        {"DELETE (n:Person) WHERE n.name = 'Dee'", 1, 0, both, 3},
        {"delete (n:Person {name: 'Ann'})", 1, 1, {"Bob->Cid"}, 3},
        {"delete (a)<-[:KNOWS]-(b) where a.name = 'Bob'", 0, 1, {"Bob->Cid"}, 4},
        {"delete (a)-[r:KNOWS {w: 3}]->(b)", 0, 1, {"Ann->Bob"}, 4},
        {"delete (a)<->(b) where a.name = 'Bob'", 0, 2, {}, 4},
        {"delete (a)-[:KNOWS]->(b:Person {name: 'Cid'})", 0, 1, {"Ann->Bob"}, 4},
        {"delete (n:Person) where not (n.name = 'Dee')", 3, 2, {}, 1},
        // The edge between Ann and Bob joins two deleted nodes: counted once.
        {"delete (n:Person) where n.name = 'Ann' or n.name = 'Bob'", 2, 2, {}, 2},
        // OFFSET and LIMIT apply to the selection (which record comes first depends on the
        // random ids, so only selections whose outcome does not are checked here).
        {"delete (n:Person) where n.age >= 30 limit 1 offset 3", 0, 0, both, 4},
        {"delete (n:Person) limit 0", 0, 0, both, 4},
        {"delete (n:Person) where n.name = 'Dee' or n.name = 'Bob' limit 5 offset 0", 2, 2, {}, 2},
    };
    for (const Case& c : cases) {
        const Graph graph = f1_f2();
        const WriteSummary s = summary_of(graph, c.text);
        EXPECT_EQ(s.nodes_deleted, c.nodes) << c.text;
        EXPECT_EQ(s.edges_deleted, c.edges) << c.text;
        EXPECT_EQ(edge_pairs(graph), c.edges_left) << c.text;
        EXPECT_EQ(property_of_all(graph, "name").size(), c.people_left) << c.text;
    }
}

TEST(Delete, SelfLoopCountsOnce) {
    const Graph graph = memory_graph();
    run(graph, "add (x:Loop {name: 'x'})-[:SELF]->(x)");
    const WriteSummary s = summary_of(graph, "delete (n:Loop)");
    EXPECT_EQ(s.nodes_deleted, 1u);
    EXPECT_EQ(s.edges_deleted, 1u);
    EXPECT_TRUE(property_of_all(graph, "name").empty());
}

// similar_to and hybrid select nodes before the WHERE filter runs (which then takes them as
// true): a write selects only those nodes, as FIND does, and refuses them where FIND does.
TEST(UpdateDelete, ReferenceCallsSelectWhatFindSelects) {
    const Graph graph = memory_graph();
    for (const char* name : {"ref", "near", "plain"}) run(graph, fmt::format("ADD (n:Doc {{name: '{}'}})", name));
    std::unordered_map<std::string, Uuid> ids;
    const auto docs = graph.get_nodes_by_label("Doc");
    ASSERT_TRUE(docs.has_value());
    for (const Node& node : *docs) ids[node.properties.at("name").as_string()] = node.id;
    ASSERT_TRUE(graph.add_node_embedding(ids["ref"], {1.0F, 0.0F}, "m").has_value());
    ASSERT_TRUE(graph.add_node_embedding(ids["near"], {0.9F, 0.1F}, "m").has_value());
    run(graph, "ADD (a:Doc {name: 'src'})-[:CITES]->(b:Doc {name: 'other'})");

    // A hybrid search answered by a seam: "near" alone, whatever the text.
    ExecutorContext context(graph);
    context.reference_search = [&](const Graph&, const ReferenceSearch&) -> DbResult<std::vector<Uuid>> {
        return std::vector<Uuid>{ids["near"]};
    };
    auto updated = execute_statement(context, "UPDATE (n:Doc) SET n.seen = 1 WHERE hybrid(n, 'zzz', 'ref', 'm')");
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    EXPECT_EQ(updated->as<WriteSummary>()->nodes_updated, 1u);
    EXPECT_EQ(property_of_all(graph, "seen"),
              (std::vector<std::string>{"near=Int(1)", "other=-", "plain=-", "ref=-", "src=-"}));

    // Over a relationship pattern FIND refuses them; so does a write, before changing anything.
    EXPECT_NE(error_of(graph, "DELETE (a:Doc)-[r:CITES]->(b) WHERE similar_to(a, 'ref', 'm')")
                  .find("similar_to over a relationship pattern"),
              std::string::npos);
    EXPECT_EQ(edge_pairs(graph), (std::vector<std::string>{"src->other"}));

    // The real search: the nodes with an embedding of the model, never "plain".
    const WriteSummary s = summary_of(graph, "DELETE (n:Doc) WHERE similar_to(n, 'ref', 'm')");
    EXPECT_EQ(s.nodes_deleted, 2u);
    EXPECT_EQ(property_of_all(graph, "name"), (std::vector<std::string>{"other=String(\"other\")",
                                                                      "plain=String(\"plain\")",
                                                                      "src=String(\"src\")"}));
}

TEST(Delete, LongerPatternsAreRefused) {
    const Graph graph = f1_f2();
    EXPECT_NE(error_of(graph, "delete (a)-[:KNOWS]->(b)-[:KNOWS]->(c)").find("more than one relationship"),
              std::string::npos);
    EXPECT_EQ(edge_pairs(graph).size(), 2u);
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
