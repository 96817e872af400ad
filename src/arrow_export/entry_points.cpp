// The Arrow exports of a graph: store reads, the batches, their streams.
#include "arrow_export/entry_points.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "storage/storage.hpp"

namespace vetchdb::arrow_export {

namespace {

constexpr std::string_view kTarget = "vetchdb::arrow_export";

// The scans split their tree into parts of about this many stored records,
// read on threads of the runtime's blocking pool; below two parts the calling thread reads it
// alone.
constexpr std::uint64_t kRowsPerPart = 16'384;
constexpr std::size_t kMaxParts = 8;

// Calls visit(value) for every record of `tree` whose key is >= `from` (empty: from the first)
// and < `to` (empty: to the last), in key order; stops at the first error.
template <class Visit>
DbResult<void> for_each_in_range(storage::KvTree& tree, const storage::Bytes& from, const storage::Bytes& to,
                                 const Visit& visit) {
    auto scan = from.empty() ? tree.iter() : tree.range(from);
    while (auto item = scan->next_view()) {
        if (!*item) return base::fail(std::move(item->error()));
        const storage::ByteView key = (*item)->first;
        if (!to.empty() && !std::lexicographical_compare(key.begin(), key.end(), to.begin(), to.end())) break;
        TRY(visit((*item)->second));
    }
    return {};
}

// Appends to `builder` the summary of every stored node record in the key range, in key order,
// which is node id order.
DbResult<void> scan_summaries(storage::KvTree& tree, const storage::Bytes& from, const storage::Bytes& to,
                              SummaryBatchBuilder& builder) {
    return for_each_in_range(tree, from, to, [&](storage::ByteView value) -> DbResult<void> {
        const NodeSummary node = TRY(records::read_node_summary(value));
        builder.append(node.id, node.label, static_cast<std::int64_t>(node.property_count));
        return {};
    });
}

// A tree read in `parts` key ranges, one builder per range in key order: range i runs from
// bounds[i] to bounds[i + 1] (empty: the tree's ends), read by scan(i, from, to, builder) (at
// once with the other ranges: state of its own goes in slot i) on the calling thread
// (the first) and threads of the runtime's blocking pool (the others). Same rows, same first
// error (in key order) as one scan.
template <class Builder, class Scan>
DbResult<std::vector<Builder>> scan_in_parts(const std::vector<storage::Bytes>& bounds, std::size_t expected_rows,
                                             const Scan& scan) {
    const std::size_t parts = bounds.size() - 1;
    const std::size_t per_part = expected_rows / parts + expected_rows / parts / 8;
    std::vector<Builder> builders;
    builders.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) builders.emplace_back(parts == 1 ? expected_rows : per_part);
    std::vector<DbResult<void>> results(parts, DbResult<void>{});
    std::vector<runtime::JoinHandle<void>> tasks;
    tasks.reserve(parts - 1);
    auto scan_part = [&](std::size_t i) { results[i] = scan(i, bounds[i], bounds[i + 1], builders[i]); };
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
            results[i] = base::fail(DbError::other(fmt::format("scan failed: {}", joined.error().to_string())));
        }
    }
    for (auto& result : results) TRY(std::move(result));
    return builders;
}

// Bounds that split a tree of keys starting with random id bytes into `parts` (1 to 256) ranges
// of about equal size: `bound(b)` is the smallest key whose id starts with the byte b.
template <class Bound>
std::vector<storage::Bytes> id_bounds(std::size_t parts, const Bound& bound) {
    parts = std::clamp<std::size_t>(parts, 1, 256);
    std::vector<storage::Bytes> bounds(parts + 1);
    for (std::size_t i = 1; i < parts; ++i) bounds[i] = bound(static_cast<std::uint8_t>(256 * i / parts));
    return bounds;
}

// The node tree (keys 'n' and the id's 16 bytes) read in parts (see node_summary_parts).
DbResult<std::vector<SummaryBatchBuilder>> scan_in_parts(const Graph& graph, std::size_t parts,
                                                         std::size_t expected_nodes) {
    storage::KvTree& tree = graph->storage->entities();
    const auto bounds = id_bounds(parts, [](std::uint8_t first) { return storage::Bytes{'n', first}; });
    return scan_in_parts<SummaryBatchBuilder>(
        bounds, expected_nodes,
        [&](std::size_t, const storage::Bytes& from, const storage::Bytes& to, SummaryBatchBuilder& builder) {
            return scan_summaries(tree, from, to, builder);
        });
}

// The number of parts for `rows` stored records (one per kRowsPerPart, at most kMaxParts and
// one per processor).
std::size_t parts_for_rows(std::uint64_t rows) {
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(rows / kRowsPerPart, 1, std::min(kMaxParts, threads));
}

// The number of parts for the stored node count (one per kNodesPerPart, at most kMaxParts and
// one per processor), and the count to size the columns with (a count that is off only costs a
// regrowth or an uneven split; one that cannot be read gives one part, nothing reserved).
std::pair<std::size_t, std::size_t> parts_for(const Graph& graph) {
    auto counts = graph->storage->record_counts();
    const std::uint64_t nodes = counts ? std::min<std::uint64_t>(counts->nodes, 1u << 26) : 0;
    return {parts_for_rows(nodes), static_cast<std::size_t>(nodes)};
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

// The nodes of `label` among the stored node records in the key range, appended in key order (the order of get_all_nodes),
// each decoded into one reused Node, the records of other labels only skipped; `stored` counts
// every record read.
DbResult<void> scan_label(storage::KvTree& tree, const storage::Bytes& from, const storage::Bytes& to,
                          const std::optional<std::string>& label, NodeBatchBuilder& builder, std::size_t& stored) {
    const auto all = PropertySelection::all();
    Node node;
    return for_each_in_range(tree, from, to, [&](storage::ByteView value) -> DbResult<void> {
        ++stored;
        if (TRY(records::read_node_selected_into(value, all, label, node))) builder.append(node);
        return {};
    });
}

std::size_t stored_nodes(const Graph& graph) {
    auto counts = graph->storage->record_counts();
    return counts ? static_cast<std::size_t>(std::min<std::uint64_t>(counts->nodes, 1u << 26)) : 0;
}

DbResult<void> check_label_rows(std::size_t stored, std::size_t rows, const std::string& label) {
    if (stored == 0) return base::fail(DbError::other("No nodes to export"));
    if (rows == 0) return base::fail(DbError::other(fmt::format("No nodes found with label '{}'", label)));
    return {};
}

// The table of the nodes of `label` in one scan. An empty store and a store without that label
// give their own messages.
DbResult<RecordBatch> label_batch(const Graph& graph, const std::string& label) {
    // The columns are sized for every stored node: the label's share is not known before the
    // scan, and room reserved beyond the rows written is never touched, so it takes address
    // space, not memory, where regrowth would copy the columns and fault in fresh pages again.
    NodeBatchBuilder builder(stored_nodes(graph));
    std::size_t stored = 0;
    TRY(scan_label(graph->storage->entities(), {}, {}, label, builder, stored));
    TRY(check_label_rows(stored, builder.rows(), label));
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

DbResult<std::vector<RecordBatch>> label_table_parts(const Graph& graph, const std::string& label, std::size_t parts) {
    const ReadGate::View view = graph->read_gate.view();
    const std::size_t expected = stored_nodes(graph);
    if (parts == 0) parts = parts_for_rows(expected);
    const auto bounds = id_bounds(parts, [](std::uint8_t first) { return storage::Bytes{'n', first}; });
    storage::KvTree& tree = graph->storage->entities();
    const std::optional<std::string> wanted = label;
    std::vector<std::size_t> stored(bounds.size() - 1, 0);
    auto builders = TRY(scan_in_parts<NodeBatchBuilder>(
        bounds, expected,
        [&](std::size_t part, const storage::Bytes& from, const storage::Bytes& to, NodeBatchBuilder& builder) {
            return scan_label(tree, from, to, wanted, builder, stored[part]);
        }));
    std::size_t rows = 0;
    for (const NodeBatchBuilder& builder : builders) rows += builder.rows();
    TRY(check_label_rows(std::accumulate(stored.begin(), stored.end(), std::size_t{0}), rows, label));
    // The kind of each column over every part.
    std::map<std::string, ColumnKind> kinds;
    for (const NodeBatchBuilder& builder : builders) {
        for (const auto& [name, kind] : builder.column_kinds()) {
            if (!kind) continue;
            auto [it, added] = kinds.emplace(name, *kind);
            if (!added) it->second = joined_kind(it->second, *kind);
        }
    }
    const std::vector<std::pair<std::string, ColumnKind>> table_kinds(kinds.begin(), kinds.end());
    std::vector<std::size_t> text_bytes;
    for (NodeBatchBuilder& builder : builders) {
        builder.conform(table_kinds);
        const auto bytes = builder.column_text_bytes();
        text_bytes.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) text_bytes[i] += bytes[i];
    }
    // A column past the bound of one batch: the one-scan road gives the error it meets.
    if (std::ranges::any_of(text_bytes, [](std::size_t bytes) { return bytes > kMaxUtf8Bytes; }))
        return base::fail(label_batch(graph, label).error());
    std::vector<RecordBatch> batches;
    batches.reserve(builders.size());
    for (NodeBatchBuilder& builder : builders) batches.push_back(TRY(builder.finish()));
    return batches;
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
    if (label) return label_table_parts(graph, *label);
    const auto [parts, nodes] = parts_for(graph);
    return node_summary_parts(graph, parts, nodes);
}

DbResult<StreamBytes> nodes_to_arrow_stream(const Graph& graph, const std::optional<std::string>& label) {
    return write_ipc_stream(TRY(nodes_to_arrow_parts(graph, label)));
}

namespace {

// The stored edge records in the key range appended to `builder` in key order (the order of get_all_edges), each decoded into one
// reused Edge instead of a list of them.
DbResult<void> scan_edges(storage::KvTree& tree, const storage::Bytes& from, const storage::Bytes& to,
                          EdgeBatchBuilder& builder) {
    const auto all = PropertySelection::all();
    Edge edge;
    return for_each_in_range(tree, from, to, [&](storage::ByteView value) -> DbResult<void> {
        TRY(records::read_edge_selected_into(value, all, edge));
        builder.append(edge);
        return {};
    });
}

std::size_t stored_edges(const Graph& graph) {
    auto counts = graph->storage->record_counts();
    return counts ? static_cast<std::size_t>(std::min<std::uint64_t>(counts->edges, 1u << 26)) : 0;
}

ExportResult<RecordBatch> edges_batch_in_one_scan(const Graph& graph) {
    EdgeBatchBuilder builder(stored_edges(graph));
    if (auto scanned = scan_edges(graph->storage->edges(), {}, {}, builder); !scanned)
        return base::fail(ExportError::runtime(scanned.error()));
    if (builder.rows() == 0) return base::fail(ExportError{ExportErrorKind::Value, "No edges to export"});
    auto batch = builder.finish();
    if (!batch) return base::fail(ExportError::runtime(batch.error()));
    return std::move(*batch);
}

}  // namespace

ExportResult<RecordBatch> edges_to_arrow_batch(const Graph& graph) {
    const ReadGate::View view = graph->read_gate.view();
    return edges_batch_in_one_scan(graph);
}

ExportResult<std::vector<RecordBatch>> edges_to_arrow_parts(const Graph& graph, std::size_t parts) {
    const ReadGate::View view = graph->read_gate.view();
    const std::size_t expected = stored_edges(graph);
    if (parts == 0) parts = parts_for_rows(expected);
    // Edge keys are the id's text: the bound of a first byte is its two hex digits.
    const auto bounds = id_bounds(parts, [](std::uint8_t first) {
        static constexpr char kHex[] = "0123456789abcdef";
        return storage::Bytes{static_cast<std::uint8_t>(kHex[first >> 4]), static_cast<std::uint8_t>(kHex[first & 15])};
    });
    storage::KvTree& tree = graph->storage->edges();
    auto builders = scan_in_parts<EdgeBatchBuilder>(
        bounds, expected, [&](std::size_t, const storage::Bytes& from, const storage::Bytes& to, EdgeBatchBuilder& builder) {
            return scan_edges(tree, from, to, builder);
        });
    if (!builders) return base::fail(ExportError::runtime(builders.error()));
    // Every part gets the columns of every property name met in any part.
    std::vector<std::string> names;
    std::size_t rows = 0;
    for (const EdgeBatchBuilder& builder : *builders) {
        rows += builder.rows();
        for (std::string& name : builder.property_names()) names.push_back(std::move(name));
    }
    if (rows == 0) return base::fail(ExportError{ExportErrorKind::Value, "No edges to export"});
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<std::size_t> text_bytes;
    for (EdgeBatchBuilder& builder : *builders) {
        builder.add_columns(names);
        const auto bytes = builder.column_text_bytes();
        text_bytes.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) text_bytes[i] += bytes[i];
    }
    // A column past the bound of one batch: the one-scan road gives the error it meets.
    if (std::ranges::any_of(text_bytes, [](std::size_t bytes) { return bytes > kMaxUtf8Bytes; }))
        return base::fail(edges_batch_in_one_scan(graph).error());
    std::vector<RecordBatch> batches;
    batches.reserve(builders->size());
    for (EdgeBatchBuilder& builder : *builders) {
        auto batch = builder.finish_part();
        if (!batch) return base::fail(ExportError::runtime(batch.error()));
        batches.push_back(std::move(*batch));
    }
    VLOG_INFO(kTarget, "Converted {} edges to Arrow RecordBatch with {} property columns", rows, names.size());
    return batches;
}

ExportResult<StreamBytes> edges_to_arrow_stream(const Graph& graph) {
    return write_ipc_stream(TRY(edges_to_arrow_parts(graph)));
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
