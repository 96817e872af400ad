// The Arrow exports of a graph: store reads, the batches, their streams.
#include "arrow_export/entry_points.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "storage/storage.hpp"

namespace vetchdb::arrow_export {

namespace {

constexpr std::string_view kTarget = "vetchdb::arrow_export";

// The summary scan splits the node tree into parts of about this many stored nodes, read on
// threads of the runtime's blocking pool; below two parts the calling thread reads it alone.
constexpr std::uint64_t kNodesPerPart = 16'384;
constexpr std::size_t kMaxParts = 8;

// Appends to `builder` the summary of every stored node record whose key is >= `from` (empty:
// from the first) and < `to` (empty: to the last), in key order, which is node id order.
DbResult<void> scan_summaries(storage::KvTree& tree, const storage::Bytes& from, const storage::Bytes& to,
                              SummaryBatchBuilder& builder) {
    auto scan = from.empty() ? tree.iter() : tree.range(from);
    while (auto item = scan->next_view()) {
        if (!*item) return base::fail(std::move(item->error()));
        const storage::ByteView key = (*item)->first;
        if (!to.empty() && !std::lexicographical_compare(key.begin(), key.end(), to.begin(), to.end())) break;
        const NodeSummary node = TRY(records::read_node_summary((*item)->second));
        builder.append(node.id, node.label, static_cast<std::int64_t>(node.property_count));
    }
    return {};
}

// The node tree read in `parts` key ranges (see node_summary_parts), one builder per range in
// key order.
DbResult<std::vector<SummaryBatchBuilder>> scan_in_parts(const Graph& graph, std::size_t parts,
                                                         std::size_t expected_nodes) {
    parts = std::clamp<std::size_t>(parts, 1, 256);
    storage::KvTree& tree = graph->storage->entities();
    // Node keys are 'n' and the id's 16 bytes (random for v4 ids), so bounds on the first id
    // byte split the tree into parts of about equal size. bounds[0] and bounds[parts] stay
    // empty: the two ends of the tree.
    std::vector<storage::Bytes> bounds(parts + 1);
    for (std::size_t i = 1; i < parts; ++i) bounds[i] = {'n', static_cast<std::uint8_t>(256 * i / parts)};
    const std::size_t per_part = expected_nodes / parts + expected_nodes / parts / 8;
    std::vector<SummaryBatchBuilder> builders;
    builders.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) builders.emplace_back(parts == 1 ? expected_nodes : per_part);
    std::vector<DbResult<void>> results(parts, DbResult<void>{});
    std::vector<runtime::JoinHandle<void>> tasks;
    tasks.reserve(parts - 1);
    auto scan_part = [&](std::size_t i) { results[i] = scan_summaries(tree, bounds[i], bounds[i + 1], builders[i]); };
    try {
        for (std::size_t i = 1; i < parts; ++i) tasks.push_back(runtime::spawn_blocking([&scan_part, i] { scan_part(i); }));
    } catch (...) {
        // No thread to be had: the parts not handed over are read here.
    }
    scan_part(0);
    for (std::size_t i = tasks.size() + 1; i < parts; ++i) scan_part(i);
    // Every task is joined before the builders, bounds and results go out of scope.
    for (std::size_t i = 1; i <= tasks.size(); ++i) {
        if (auto joined = tasks[i - 1].join(); !joined) {
            results[i] = base::fail(DbError::other(fmt::format("node scan failed: {}", joined.error().to_string())));
        }
    }
    // The first failure in key order, as one scan from the start would meet it.
    for (auto& result : results) TRY(std::move(result));
    return builders;
}

// The number of parts for the stored node count (one per kNodesPerPart, at most kMaxParts and
// one per processor), and the count to size the columns with (a count that is off only costs a
// regrowth or an uneven split; one that cannot be read gives one part, nothing reserved).
std::pair<std::size_t, std::size_t> parts_for(const Graph& graph) {
    auto counts = graph->storage->record_counts();
    const std::uint64_t nodes = counts ? std::min<std::uint64_t>(counts->nodes, 1u << 26) : 0;
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    return {std::clamp<std::size_t>(nodes / kNodesPerPart, 1, std::min(kMaxParts, threads)), static_cast<std::size_t>(nodes)};
}

std::mutex g_between_reads_mutex;
std::function<void()> g_between_reads;

void call_between_reads_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_between_reads_mutex);
        hook = g_between_reads;
    }
    if (hook) hook();
}

// The table of the nodes of `label`, read in one scan of the stored records in key order (the
// order of get_all_nodes), each decoded into one reused Node, the records of other labels only
// skipped. An empty store and a store without that label give their own messages.
DbResult<RecordBatch> label_batch(const Graph& graph, const std::string& label) {
    // The columns are sized for every stored node: the label's share is not known before the
    // scan, and room reserved beyond the rows written is never touched, so it takes address
    // space, not memory, where regrowth would copy the columns and fault in fresh pages again.
    auto counts = graph->storage->record_counts();
    NodeBatchBuilder builder(counts ? std::min<std::uint64_t>(counts->nodes, 1u << 26) : 0);
    const auto all = PropertySelection::all();
    const std::optional<std::string> wanted = label;
    Node node;
    std::size_t stored = 0;
    auto scan = graph->storage->entities().iter();
    while (auto values = scan->next_values()) {
        if (!*values) return base::fail(std::move(values->error()));
        for (const storage::ByteView value : **values) {
            ++stored;
            if (TRY(records::read_node_selected_into(value, all, wanted, node))) builder.append(node);
        }
    }
    if (stored == 0) return base::fail(DbError::other("No nodes to export"));
    if (builder.rows() == 0) return base::fail(DbError::other(fmt::format("No nodes found with label '{}'", label)));
    return builder.finish();
}

// The parts' rows joined in order into the first builder.
SummaryBatchBuilder& join(std::vector<SummaryBatchBuilder>& builders) {
    builders[0].reserve_for(std::span(builders).subspan(1));
    for (std::size_t i = 1; i < builders.size(); ++i) builders[0].append_rows_of(builders[i]);
    return builders[0];
}

}  // namespace

void set_between_reads_hook_for_testing(std::function<void()> hook) {
    std::lock_guard lock(g_between_reads_mutex);
    g_between_reads = std::move(hook);
}

DbResult<RecordBatch> node_summary_batch(const Graph& graph, std::size_t parts, std::size_t expected_nodes) {
    auto builders = TRY(scan_in_parts(graph, parts, expected_nodes));
    return join(builders).finish();
}

DbResult<std::vector<RecordBatch>> node_summary_parts(const Graph& graph, std::size_t parts,
                                                      std::size_t expected_nodes) {
    auto builders = TRY(scan_in_parts(graph, parts, expected_nodes));
    std::size_t rows = 0;
    std::size_t id_bytes = 0;
    std::size_t label_bytes = 0;
    for (const SummaryBatchBuilder& builder : builders) {
        rows += builder.rows();
        id_bytes += builder.text_bytes().first;
        label_bytes += builder.text_bytes().second;
    }
    if (rows == 0 || std::max(id_bytes, label_bytes) > kMaxUtf8Bytes) {
        // The joined batch's own error (it fails): no node, or a text column past its bound.
        return base::fail(join(builders).finish().error());
    }
    std::vector<RecordBatch> batches;
    batches.reserve(builders.size());
    for (SummaryBatchBuilder& builder : builders) batches.push_back(TRY(builder.finish_part()));
    VLOG_INFO(kTarget, "Converted {} nodes to Arrow RecordBatch", rows);
    return batches;
}

DbResult<RecordBatch> nodes_to_arrow_batch(const Graph& graph, const std::optional<std::string>& label) {
    const ReadGate::View view = graph->read_gate.view();
    if (label) return label_batch(graph, *label);
    // The summary reads each stored record in place (id, label, property count) instead of
    // building every Node: same rows, same order as get_all_nodes. The stored node count sizes
    // the columns up front and picks the number of parts (a count that is off only costs a
    // regrowth or an uneven split; one that cannot be read gives one scan, nothing reserved).
    const auto [parts, nodes] = parts_for(graph);
    return node_summary_batch(graph, parts, nodes);
}

DbResult<std::vector<RecordBatch>> nodes_to_arrow_parts(const Graph& graph, const std::optional<std::string>& label) {
    const ReadGate::View view = graph->read_gate.view();
    if (label) {
        std::vector<RecordBatch> one;
        one.push_back(TRY(nodes_to_arrow_batch(graph, label)));
        return one;
    }
    const auto [parts, nodes] = parts_for(graph);
    return node_summary_parts(graph, parts, nodes);
}

DbResult<StreamBytes> nodes_to_arrow_stream(const Graph& graph, const std::optional<std::string>& label) {
    return write_ipc_stream(TRY(nodes_to_arrow_parts(graph, label)));
}

// Every stored edge record appended to `builder` in key order (the order of get_all_edges), each
// decoded into one reused Edge instead of a list of them.
DbResult<void> scan_edges(const Graph& graph, EdgeBatchBuilder& builder) {
    const ReadGate::View view = graph->read_gate.view();
    const auto all = PropertySelection::all();
    Edge edge;
    auto scan = graph->storage->edges().iter();
    while (auto values = scan->next_values()) {
        if (!*values) return base::fail(std::move(values->error()));
        for (const storage::ByteView value : **values) {
            TRY(records::read_edge_selected_into(value, all, edge));
            builder.append(edge);
        }
    }
    return {};
}

ExportResult<RecordBatch> edges_to_arrow_batch(const Graph& graph) {
    auto counts = graph->storage->record_counts();
    EdgeBatchBuilder builder(counts ? std::min<std::uint64_t>(counts->edges, 1u << 26) : 0);
    if (auto scanned = scan_edges(graph, builder); !scanned) return base::fail(ExportError::runtime(scanned.error()));
    if (builder.rows() == 0) return base::fail(ExportError{ExportErrorKind::Value, "No edges to export"});
    auto batch = builder.finish();
    if (!batch) return base::fail(ExportError::runtime(batch.error()));
    return std::move(*batch);
}

ExportResult<StreamBytes> edges_to_arrow_stream(const Graph& graph) {
    return write_ipc_stream(TRY(edges_to_arrow_batch(graph)));
}

ExportResult<std::pair<RecordBatch, RecordBatch>> export_graph(const Graph& graph,
                                                               const std::optional<std::string>& label) {
    // Both reads under one view: the two tables show the same commits.
    ReadGate::View view = graph->read_gate.view();
    auto nodes = label ? graph.get_nodes_by_label(*label) : graph->storage->get_all_nodes();
    if (!nodes) return base::fail(ExportError::runtime(nodes.error()));
    call_between_reads_hook();
    auto edges = graph->storage->get_all_edges();
    if (!edges) return base::fail(ExportError::runtime(edges.error()));
    // With a label the table lists that label's nodes only, and edges leave it by design.
    if (!label) {
        if (auto added = graph->storage->add_missing_edge_ends(*nodes, *edges); !added) {
            return base::fail(ExportError::runtime(added.error()));
        }
    }
    view.release();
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
