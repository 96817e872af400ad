// Graph.to_arrow, edges_to_arrow and to_arrow_complete: the label argument, the stream bytes as
// Python bytes and the exception each export error names. The batches and their streams are
// built with the interpreter lock released (the streams hold no Python object), so other
// threads run during the serialisation too; to_arrow and edges_to_arrow write their stream
// straight into the bytes object.
#include "python/graph/arrow_methods.hpp"

#include <sys/mman.h>

#include <optional>
#include <span>
#include <string>

#include "arrow_export/entry_points.hpp"
#include "python/graph/method_support.hpp"

namespace vetchdb::python::graph {
namespace {

using arrow_export::ExportErrorKind;
using arrow_export::StreamBytes;

PyRef py_bytes(const StreamBytes& stream) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(stream.data()),
                                           static_cast<Py_ssize_t>(stream.size())));
}

// The stream of `parts` written straight into a new bytes object: the parts' bytes are copied
// once, into the object, with the interpreter lock released during the copy (the fresh object
// is not shared yet, and the parts hold no Python object).
PyRef stream_bytes(std::span<const arrow_export::RecordBatch> parts) {
    const arrow_export::StreamLayout layout(parts);
    PyRef bytes = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(layout.size())));
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
    if (out == nullptr) throw PyErrSet{};
    ReleaseGil released;
    // A large object is fresh memory, written once: its whole 2 MiB runs are offered huge pages,
    // a page fault per 2 MiB instead of per 4 KiB (a hint; the object's memory is its own).
    constexpr std::uintptr_t kRun = std::uintptr_t{2} << 20;
    const auto first = (reinterpret_cast<std::uintptr_t>(out) + kRun - 1) & ~(kRun - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(out) + layout.size()) & ~(kRun - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    layout.write_to(out);
    return bytes;
}

template <class T>
T export_or_raise(arrow_export::ExportResult<T> result) {
    if (!result)
        raise(result.error().kind == ExportErrorKind::Value ? PyExc_ValueError : PyExc_RuntimeError,
              result.error().message);
    return std::move(*result);
}

// The label argument: omitted or None is no filter.
std::optional<std::string> label_arg(PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return to_string_arg(value, "label");
}

constexpr Param kLabelParam[] = {{"label", false}};

}  // namespace

const char kToArrowDoc[] =
    "to_arrow($self, label=None)\n--\n\n"
    "Export graph to Apache Arrow format\n"
    "\n"
    "Returns bytes in Arrow IPC stream format.\n"
    "Without a label: one row per node with the columns id, label and property_count, in node\n"
    "id order. With a label: that label's nodes with id, label and one column per property.\n"
    "\n"
    "Returns:\n"
    "    bytes: an Arrow IPC stream holding one record batch\n"
    "\n"
    "Example:\n"
    "    >>> import pyarrow as pa\n"
    "    >>> reader = pa.ipc.open_stream(graph.to_arrow())\n"
    "    >>> df = reader.read_next_batch().to_pandas()\n";

const char kEdgesToArrowDoc[] =
    "edges_to_arrow($self)\n--\n\n"
    "Export edges to Arrow format\n"
    "\n"
    "Returns bytes in Arrow IPC stream format: the text columns id, source, target, edge_type\n"
    "and one text column per edge property. Raises ValueError when the graph has no edge.\n";

const char kToArrowCompleteDoc[] =
    "to_arrow_complete($self, label=None)\n--\n\n"
    "Export complete graph (nodes + edges) to Arrow format\n"
    "\n"
    "The node stream holds every node (or the label's nodes) with one column per property; the\n"
    "edge stream holds every edge, whatever the label (zero rows when there is none).\n"
    "\n"
    "Returns: (nodes_bytes, edges_bytes)\n";

PyObject* graph_to_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.to_arrow", kLabelParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::optional<std::string> label = label_arg(bound[0]);
        auto parts = run_released(lock_graph(self), [&](const vetchdb::Graph& graph) {
            return arrow_export::nodes_to_arrow_parts(graph, label);
        });
        if (!parts) raise_db_error(parts.error());
        return stream_bytes(*parts).release();
    });
}

PyObject* graph_edges_to_arrow(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        auto parts = export_or_raise(run_released(lock_graph(self), [](const vetchdb::Graph& graph) {
            return arrow_export::edges_to_arrow_parts(graph);
        }));
        return stream_bytes(parts).release();
    });
}

PyObject* graph_to_arrow_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.to_arrow_complete", kLabelParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::optional<std::string> label = label_arg(bound[0]);
        auto streams = export_or_raise(run_released(lock_graph(self), [&](const vetchdb::Graph& graph) {
            return arrow_export::export_graph_streams(graph, label);
        }));
        PyRef nodes = py_bytes(streams.first);
        PyRef edges = py_bytes(streams.second);
        return check(PyTuple_Pack(2, nodes.get(), edges.get())).release();
    });
}

}  // namespace vetchdb::python::graph
