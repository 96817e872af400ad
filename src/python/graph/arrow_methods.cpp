// Graph.to_arrow, edges_to_arrow and to_arrow_complete: the label argument, the stream bytes as
// Python bytes and the exception each export error names. The batches and their streams are
// built with the interpreter lock released (the streams hold no Python object), so other
// threads run during the serialisation too.
#include "python/graph/arrow_methods.hpp"

#include <optional>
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
        auto stream = run_released(lock_graph(self), [&](const vetchdb::Graph& graph) {
            return arrow_export::nodes_to_arrow_stream(graph, label);
        });
        if (!stream) raise_db_error(stream.error());
        return py_bytes(*stream).release();
    });
}

PyObject* graph_edges_to_arrow(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        auto stream = export_or_raise(run_released(lock_graph(self), [](const vetchdb::Graph& graph) {
            return arrow_export::edges_to_arrow_stream(graph);
        }));
        return py_bytes(stream).release();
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
