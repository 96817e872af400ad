// ADD: one pattern written through one read-committed transaction.
#include "query/vtql/executor/write.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "base/log.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

constexpr std::string_view kWriteTarget = "vetchdb::query::vtql::executor::write";

using parser::Direction;
using parser::NodePattern;
using parser::RelationshipPattern;

// Refuses what ADD cannot write, before the transaction begins.
base::Result<void, DbError> check_pattern(const parser::Pattern& pattern) {
    // Never reset once set: it only proves that some node comes before the first relationship.
    // execute_add relies on this when it dereferences previous.
    bool seen_node = false;
    for (const auto& element : pattern.elements) {
        if (std::holds_alternative<NodePattern>(element)) {
            seen_node = true;
            continue;
        }
        const auto& rel = std::get<RelationshipPattern>(element);
        if (!seen_node) return base::fail(DbError::query_execution("Relationship in ADD pattern has no source node"));
        if (rel.direction == Direction::Bidirectional) {
            return base::fail(DbError::query_execution(
                "ADD cannot create an undirected relationship (<->); write its direction with -> or <-"));
        }
        if (rel.quantifier) {
            return base::fail(DbError::query_execution("ADD cannot create a quantified relationship; write each hop"));
        }
    }
    return {};
}

}  // namespace

// Checks the whole pattern, then walks it once, buffering nodes and edges in the transaction, and
// commits at the end. Any TRY that fails on the way returns before the commit.
base::Result<WriteSummary, DbError> execute_add(const parser::AddStmt& add, ExecutorContext& context) {
    TRY(check_pattern(add.pattern));
    std::unique_ptr<Transaction> tx = context.graph().begin_transaction();
    VLOG_INFO(kWriteTarget, "Executing ADD statement (transactional)");

    WriteSummary summary;
    std::unordered_map<std::string, Uuid> variables;
    // The id of the last node walked, new or referred to; it becomes one end of the next edge.
    std::optional<Uuid> previous;
    const RelationshipPattern* pending = nullptr;
    for (const auto& element : add.pattern.elements) {
        if (const auto* rel = std::get_if<RelationshipPattern>(&element)) {
            // The edge has to wait, because the node after the relationship has no id yet.
            pending = rel;
            continue;
        }
        const auto& node_pattern = std::get<NodePattern>(element);
        Uuid current;
        // A node without a variable takes end() and so is always created. In (a)-[]->(b)-[]->(a)
        // the last element finds the first id, giving two nodes and two edges.
        const auto known = node_pattern.variable ? variables.find(*node_pattern.variable) : variables.end();
        if (known != variables.end()) {
            current = known->second;
        } else {
            Node node;
            node.id = Uuid::new_v4();
            node.label = node_pattern.label.value_or("Node");
            node.properties = node_pattern.properties;
            node.kind = NodeKind::Individual;
            // The id is copied out before the node is moved into the transaction; it is still
            // needed for the summary, the variable and the edges.
            current = node.id;
            TRY(tx->add_node(std::move(node)));
            ++summary.nodes_created;
            summary.created_ids.push_back(current.to_string());
            if (node_pattern.variable) variables.emplace(*node_pattern.variable, current);
        }
        if (pending != nullptr) {
            Edge edge;
            edge.id = Uuid::new_v4();
            // For (a)-[]->(b)<-[]-(c) the first edge has source a and target b. At c the direction
            // is Incoming, so current c becomes the source and previous b the target.
            const bool incoming = pending->direction == Direction::Incoming;
            edge.source = incoming ? current : *previous;
            edge.target = incoming ? *previous : current;
            edge.edge_type = pending->rel_type.value_or("RELATED_TO");
            edge.properties = pending->properties;
            TRY(tx->add_edge(std::move(edge)));
            ++summary.edges_created;
            // Cleared so that the same relationship is not written again at the next node.
            pending = nullptr;
        }
        previous = current;
    }
    VLOG_INFO(kWriteTarget, "ADD buffered: {} nodes, {} edges (will apply on commit)", summary.nodes_created,
              summary.edges_created);
    // The summary is returned only after the commit succeeds, so the caller never gets counts of
    // discarded writes.
    TRY(tx->commit());
    return summary;
}

}  // namespace vetchdb::query::vtql::executor
