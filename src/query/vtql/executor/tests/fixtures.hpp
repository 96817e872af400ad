// Shared test support: an in-memory graph, the fixtures F1 and F2, a small taxonomy source, and
// helpers that run a statement and read a query's rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "query/vtql/executor/executor.hpp"
#include "rdf_owl/taxonomy.hpp"

namespace vetchdb::query::vtql::executor::testing {

// Three people in a KNOWS chain (Ann -> Bob -> Cid).
inline constexpr std::string_view kF1 =
    "ADD (a:Person {name:'Ann', age:30, city:'Oslo'})-[:KNOWS {w:2}]->(b:Person {name:'Bob', age:25, city:'Rome'})"
    "-[:KNOWS {w:3}]->(c:Person {name:'Cid', age:41.5, city:'Oslo'})";
// One more person whose age is the Float 30.0.
inline constexpr std::string_view kF2 = "ADD (d:Person {name:'Dee', age:30.0, city:'Rome'})";

// A taxonomy source: Agent > Person in the hierarchy; Robot apart.
inline std::optional<TaxonomyIndex> agent_taxonomy(const Graph&) {
    TaxonomyIndex taxonomy;
    const Uuid agent = Uuid::new_v4();
    const Uuid person_class = Uuid::new_v4();
    taxonomy.register_class(agent, "Agent");
    taxonomy.register_class(person_class, "Person");
    taxonomy.register_class(Uuid::new_v4(), "Robot");
    EXPECT_TRUE(taxonomy.add_subclass(agent, person_class));
    return taxonomy;
}

inline Graph memory_graph() {
    auto graph = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) throw std::runtime_error(graph.error().to_string());
    return std::move(*graph);
}

// `length` nodes "Item" {i: 0 .. length-1} joined in a chain of "NEXT" edges, plus the extra
// "NEXT" edges `extra` between the chain's positions (their ends may lie past the chain: such an
// end is a further Item node with that i).
inline Graph chain_graph(std::int64_t length, const std::vector<std::pair<std::int64_t, std::int64_t>>& extra = {}) {
    Graph graph = memory_graph();
    std::vector<Node> nodes;
    std::vector<Uuid> ids;
    const auto add_node = [&](std::int64_t i) {
        Node node;
        node.id = Uuid::new_v4();
        node.label = "Item";
        node.properties["i"] = PropertyValue::integer(i);
        ids.push_back(node.id);
        nodes.push_back(std::move(node));
    };
    for (std::int64_t i = 0; i < length; ++i) add_node(i);
    for (const auto& [from, to] : extra) {
        while (static_cast<std::int64_t>(ids.size()) <= std::max(from, to)) add_node(static_cast<std::int64_t>(ids.size()));
    }
    EXPECT_TRUE(graph.batch_insert_nodes(nodes));
    std::vector<Edge> edges;
    const auto add_edge = [&](std::int64_t from, std::int64_t to) {
        Edge edge;
        edge.id = Uuid::new_v4();
        edge.source = ids[static_cast<std::size_t>(from)];
        edge.target = ids[static_cast<std::size_t>(to)];
        edge.edge_type = "NEXT";
        edges.push_back(std::move(edge));
    };
    for (std::int64_t i = 0; i + 1 < length; ++i) add_edge(i, i + 1);
    for (const auto& [from, to] : extra) add_edge(from, to);
    EXPECT_TRUE(graph.batch_insert_edges(edges));
    return graph;
}

// Runs a statement that must succeed.
inline VtqlResult run(const Graph& graph, std::string_view text) {
    auto result = execute_statement(graph, text);
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().to_string());
    if (!result) return VtqlResult{MessageText{"failed"}};
    return std::move(*result);
}

// The rows of a query that must succeed.
inline QueryResult query(const Graph& graph, std::string_view text) {
    VtqlResult result = run(graph, text);
    const QueryResult* rows = result.as<QueryResult>();
    EXPECT_NE(rows, nullptr) << text;
    return rows ? *rows : QueryResult{};
}

// The summary of a write statement that must succeed.
inline WriteSummary summary_of(const Graph& graph, std::string_view text) {
    const VtqlResult result = run(graph, text);
    const WriteSummary* summary = result.as<WriteSummary>();
    EXPECT_NE(summary, nullptr) << text;
    return summary ? *summary : WriteSummary{};
}

// One column's values as their debug texts, "-" for a row that lacks the column.
inline std::vector<std::string> column(const QueryResult& result, const std::string& name) {
    std::vector<std::string> values;
    for (const Row& row : result.rows) {
        const auto it = row.find(name);
        values.push_back(it == row.end() ? "-" : it->second.to_debug_text());
    }
    return values;
}

// The error text of a statement that must fail.
inline std::string error_of(const Graph& graph, std::string_view text) {
    auto result = execute_statement(graph, text);
    EXPECT_FALSE(result.has_value()) << text;
    return result ? std::string() : result.error().to_string();
}

}  // namespace vetchdb::query::vtql::executor::testing
