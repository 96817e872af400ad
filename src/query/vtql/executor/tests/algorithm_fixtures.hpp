// Test support of the function table, the algorithm cache, algorithm conditions and the
// aggregation road: small graphs written through transactions, the stored nodes of a label in
// scan order, parsed queries, and a counter of algorithm tasks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/run.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "query/vtql/parser/builder.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::query::vtql::executor::testing {

// Stored nodes of `label` (every node without one) in storage key order, the scan's order.
inline std::vector<Node> stored_nodes(const Graph& graph, std::string_view label = {}) {
    auto all = graph->storage->get_all_nodes();
    EXPECT_TRUE(all.has_value());
    std::vector<Node> nodes;
    if (!all) return nodes;
    for (Node& node : *all) {
        if (label.empty() || node.label == label) nodes.push_back(std::move(node));
    }
    return nodes;
}

inline const Node& named(const std::vector<Node>& nodes, std::string_view name) {
    for (const Node& node : nodes) {
        const auto it = node.properties.find("name");
        if (it != node.properties.end() && it->second == PropertyValue::string(std::string(name))) return node;
    }
    ADD_FAILURE() << "no node named " << name;
    static const Node none;
    return none;
}

// F1 + F2: Ann -> Bob -> Cid (KNOWS), and Dee alone.
inline Graph people_graph() {
    Graph graph = memory_graph();
    run(graph, kF1);
    run(graph, kF2);
    return graph;
}

// Writes nodes with the given properties (label L) and edges between them (indices), in one
// transaction; returns the ids in the order given.
inline std::vector<Uuid> write_graph(const Graph& graph, const std::vector<PropertyMap>& nodes,
                                     const std::vector<std::pair<int, int>>& edges, std::string label = "L") {
    auto tx = graph.begin_transaction();
    std::vector<Uuid> ids;
    for (const PropertyMap& properties : nodes) {
        Node node{Uuid::new_v4(), label, properties, NodeKind::Individual};
        ids.push_back(node.id);
        EXPECT_TRUE(tx->add_node(std::move(node)).has_value());
    }
    for (const auto& [from, to] : edges) {
        EXPECT_TRUE(tx->add_edge(Edge{Uuid::new_v4(), ids[from], ids[to], "R", {}}).has_value());
    }
    auto committed = tx->commit();
    EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().to_string());
    return ids;
}

inline parser::Query parse_query(std::string_view text) {
    auto statement = parser::parse_statement(text);
    EXPECT_TRUE(statement.has_value()) << text;
    if (!statement) return {};
    const auto* query = std::get_if<parser::Query>(&statement->value);
    EXPECT_NE(query, nullptr) << text;
    return query ? *query : parser::Query{};
}

// The WHERE condition of a FIND (parsed).
inline parser::Expression where_of(std::string_view text) {
    const parser::Query query = parse_query(text);
    EXPECT_TRUE(query.filter.has_value()) << text;
    return query.filter ? query.filter->condition : parser::Expression::literal(PropertyValue::boolean(true));
}

// One column's values: a String as its text, any other value as its debug text, "-" for a row
// that lacks the column.
inline std::vector<std::string> texts(const QueryResult& result, const std::string& name) {
    std::vector<std::string> out;
    for (const Row& row : result.rows) {
        const auto it = row.find(name);
        out.push_back(it == row.end()                           ? "-"
                      : it->second.tag() == ValueTag::String ? it->second.as_string()
                                                             : it->second.to_debug_text());
    }
    return out;
}

// Counts the algorithm tasks that start while it lives, by name.
class TaskCounter {
public:
    TaskCounter() {
        algorithms::set_task_hook_for_testing([this](std::string_view name) {
            std::lock_guard lock(mutex_);
            ++counts_[std::string(name)];
        });
    }
    ~TaskCounter() { algorithms::set_task_hook_for_testing(nullptr); }
    TaskCounter(const TaskCounter&) = delete;
    TaskCounter& operator=(const TaskCounter&) = delete;

    int count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        const auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }
    int total() const {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& [name, n] : counts_) sum += n;
        return sum;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

}  // namespace vetchdb::query::vtql::executor::testing
