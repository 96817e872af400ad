// The Arrow exports of a graph: store reads, the batches, their streams.
#include "arrow_export/entry_points.hpp"

#include "base/log.hpp"
#include "storage/storage.hpp"

namespace vetchdb::arrow_export {

namespace {

constexpr std::string_view kTarget = "vetchdb::arrow_export";

}  // namespace

DbResult<RecordBatch> nodes_to_arrow_batch(const Graph& graph, const std::optional<std::string>& label) {
    if (label) {
        // The selection happens inside the conversion, so an empty store and a store without
        // that label give their own messages.
        return nodes_to_record_batch(TRY(graph->storage->get_all_nodes()), label);
    }
    // The summary reads each stored record in place (id, label, property count) instead of
    // building every Node: same rows, same order as get_all_nodes.
    // The stored node count sizes the columns up front (a count that is off only costs a
    // regrowth; one that cannot be read reserves nothing).
    auto counts = graph->storage->record_counts();
    SummaryBatchBuilder builder(counts ? static_cast<std::size_t>(std::min<std::uint64_t>(counts->nodes, 1u << 26)) : 0);
    auto scan = graph->storage->entities().iter();
    while (auto item = scan->next_view()) {
        if (!*item) return base::fail(std::move(item->error()));
        const NodeSummary node = TRY(records::read_node_summary((*item)->second));
        builder.append(node.id, node.label, static_cast<std::int64_t>(node.property_count));
    }
    return builder.finish();
}

DbResult<StreamBytes> nodes_to_arrow_stream(const Graph& graph, const std::optional<std::string>& label) {
    return write_ipc_stream(TRY(nodes_to_arrow_batch(graph, label)));
}

ExportResult<RecordBatch> edges_to_arrow_batch(const Graph& graph) {
    auto edges = graph->storage->get_all_edges();
    if (!edges) return base::fail(ExportError::runtime(edges.error()));
    if (edges->empty()) return base::fail(ExportError{ExportErrorKind::Value, "No edges to export"});
    auto batch = edges_to_record_batch(*edges);
    if (!batch) return base::fail(ExportError::runtime(batch.error()));
    return std::move(*batch);
}

ExportResult<StreamBytes> edges_to_arrow_stream(const Graph& graph) {
    return write_ipc_stream(TRY(edges_to_arrow_batch(graph)));
}

ExportResult<std::pair<RecordBatch, RecordBatch>> export_graph(const Graph& graph,
                                                               const std::optional<std::string>& label) {
    auto nodes = label ? graph.get_nodes_by_label(*label) : graph->storage->get_all_nodes();
    if (!nodes) return base::fail(ExportError::runtime(nodes.error()));
    auto edges = graph->storage->get_all_edges();
    if (!edges) return base::fail(ExportError::runtime(edges.error()));
    VLOG_INFO(kTarget, "Exporting graph: {} nodes, {} edges", nodes->size(), edges->size());

    auto node_batch = nodes_to_record_batch(*nodes, label);
    if (!node_batch) return base::fail(ExportError::runtime(node_batch.error()));
    if (edges->empty()) return std::pair{std::move(*node_batch), empty_edge_batch()};
    auto edge_batch = edges_to_record_batch(*edges);
    if (!edge_batch) return base::fail(ExportError::runtime(edge_batch.error()));
    return std::pair{std::move(*node_batch), std::move(*edge_batch)};
}

ExportResult<std::pair<StreamBytes, StreamBytes>> export_graph_streams(const Graph& graph,
                                                                      const std::optional<std::string>& label) {
    const auto batches = TRY(export_graph(graph, label));
    return std::pair{write_ipc_stream(batches.first), write_ipc_stream(batches.second)};
}

}  // namespace vetchdb::arrow_export
