// The three Arrow exports of a graph as IPC stream bytes: the bodies behind the Python methods
// Graph.to_arrow, Graph.edges_to_arrow and Graph.to_arrow_complete, which only wrap them
// (release the interpreter lock, call, turn the bytes into `bytes` and the error into the
// exception it names).
//
// Each call reads the store outside any transaction but under one view of the graph's read gate
// (graph/read_gate.hpp): it shows every commit that landed before it, whole, and nothing of one
// that lands while it reads (such a commit waits for the read); the node and edge tables of
// export_graph_streams come from that one view. It builds the whole batch in memory, then its
// stream, after the view has ended. Safe to call from several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_export/batches.hpp"
#include "arrow_export/ipc_stream.hpp"
#include "graph/graph.hpp"

namespace vetchdb::arrow_export {

// The Python exception an export error becomes: RuntimeError, or ValueError for the one case
// that names a value fault ("No edges to export").
enum class ExportErrorKind : std::uint8_t { Runtime, Value };

struct ExportError {
    ExportErrorKind kind = ExportErrorKind::Runtime;
    std::string message;  // the exception's text: a DbError's display text

    static ExportError runtime(const DbError& error) { return {ExportErrorKind::Runtime, error.to_string()}; }
};

template <class T>
using ExportResult = base::Result<T, ExportError>;

// to_arrow: without a label the summary table (id, label, property_count) of every stored
// node; with a label the property-column table of that label's nodes. Errors (DbError, raised
// as RuntimeError): the store's read error, "Cannot convert empty node list to Arrow" (no label,
// no node), "No nodes to export" (label, no node at all), "No nodes found with label '{}'".
DbResult<RecordBatch> nodes_to_arrow_batch(const Graph& graph, const std::optional<std::string>& label);
DbResult<StreamBytes> nodes_to_arrow_stream(const Graph& graph, const std::optional<std::string>& label);

// The summary table of to_arrow without a label, its node tree read in `parts` key ranges of
// about equal size (1 to 256), the first on the calling thread and the others on threads of the
// runtime's blocking pool, then joined in key order: same rows, same order and same first error
// (in key order) as one scan. `expected_nodes` only sizes the columns. nodes_to_arrow_batch
// picks the parts from the stored node count (one per 16,384 nodes, at most 8 and at most one
// per processor).
DbResult<RecordBatch> node_summary_batch(const Graph& graph, std::size_t parts, std::size_t expected_nodes = 0);
// The same table left in its parts (some perhaps empty), for StreamLayout to write without
// joining them; the errors are node_summary_batch's.
DbResult<std::vector<RecordBatch>> node_summary_parts(const Graph& graph, std::size_t parts,
                                                      std::size_t expected_nodes = 0);
// to_arrow's table with a label read in `parts` key ranges as node_summary_parts reads the
// summary (0: as many as it would take), every part with the fields of the whole table, left in
// its parts for StreamLayout to write as the one batch; the errors are nodes_to_arrow_batch's.
DbResult<std::vector<RecordBatch>> label_table_parts(const Graph& graph, const std::string& label,
                                                     std::size_t parts = 0);
// to_arrow's table as parts: the summary's parts without a label, label_table_parts with one.
// nodes_to_arrow_stream writes them as one stream.
DbResult<std::vector<RecordBatch>> nodes_to_arrow_parts(const Graph& graph, const std::optional<std::string>& label);

// edges_to_arrow: the edge table of every stored edge. ValueError "No edges to export" when the
// store holds none; RuntimeError for a read or conversion error.
ExportResult<RecordBatch> edges_to_arrow_batch(const Graph& graph);
// The same table read in `parts` key ranges as node_summary_parts reads the nodes (0: one per
// 16,384 stored edges, at most 8 and at most one per processor), every part with the columns of
// every property name, left in its parts for StreamLayout to write as the one batch; the errors
// are edges_to_arrow_batch's. edges_to_arrow_stream writes them.
ExportResult<std::vector<RecordBatch>> edges_to_arrow_parts(const Graph& graph, std::size_t parts = 0);
ExportResult<StreamBytes> edges_to_arrow_stream(const Graph& graph);

// to_arrow_complete: the property-column table of every node (or of the label's nodes) and the
// edge table of every edge whatever the label; a graph without edges gives the zero-row
// four-column edge table. RuntimeError "No nodes to export" when no node is selected, or the
// read or conversion error. Logs "Exporting graph: {} nodes, {} edges".
ExportResult<std::pair<RecordBatch, RecordBatch>> export_graph(const Graph& graph,
                                                               const std::optional<std::string>& label);
// Test hook: when set, export_graph calls it between its node read and its edge read, on the
// exporting thread (which holds its view: a write the hook makes there is refused; one made on
// another thread waits for the export). Not for production use. Safe to set from any thread.
void set_between_reads_hook_for_testing(std::function<void()> hook);
// The two independent streams, nodes first.
ExportResult<std::pair<StreamBytes, StreamBytes>> export_graph_streams(const Graph& graph,
                                                                      const std::optional<std::string>& label);

}  // namespace vetchdb::arrow_export
