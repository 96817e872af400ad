// The BulkLoader class: buffering, the batch writes, finishing with load statistics, the context
// manager and repr.
#include "python/bulk_loader/bulk_loader_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log.hpp"
#include "python/graph/convert.hpp"
#include "python/graph/graph_object.hpp"
#include "python/value_object.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::python::bulk_loader {

BulkLoadState::BulkLoadState(vetchdb::Graph g, std::uint64_t size)
    : start(std::chrono::steady_clock::now()), graph(std::move(g)), batch_size(size) {
    const auto reserve = static_cast<std::size_t>(std::min(size, kMaxInitialReserve));
    pending_nodes.reserve(reserve);
    pending_edges.reserve(reserve);
}

namespace {

constexpr const char kTarget[] = "vetchdb::python::bulk_loader";
constexpr const char kFinished[] = "BulkLoader already finished";

using LoaderObject = ValueObject<std::optional<BulkLoadState>>;

LoaderObject* as_loader(PyObject* self) { return as_value_object<std::optional<BulkLoadState>>(self); }

// ---- the batch writes (no Python object is touched) -----------------------------------------

DbResult<void> refuse_when_read_only(const vetchdb::Graph& graph) {
    if (graph->read_only && graph->read_only->load())
        return base::fail(DbError(DbErrorKind::Other, "Database is read-only: bulk load batch refused"));
    return {};
}

// Writes the whole pending list as one batch and empties it, whatever the outcome: a failed
// batch is dropped and not counted.
template <class Record>
DbResult<void> write_batch(BulkLoadState& state, std::vector<Record>& pending, std::uint64_t& loaded,
                           const char* what) {
    if (pending.empty()) return {};
    DbResult<void> written = refuse_when_read_only(state.graph);
    if (written) {
        // add_node and add_edge draw every id at random (Uuid::new_v4): none is stored yet.
        if constexpr (std::is_same_v<Record, Node>) {
            written = state.graph.batch_insert_nodes(pending, storage::BatchIds::New);
        } else {
            written = state.graph.batch_insert_edges(pending, storage::BatchIds::New);
        }
    }
    const std::size_t count = pending.size();
    pending.clear();
    TRY(std::move(written));
    loaded += count;
    VLOG_DEBUG("vetchdb::graph", "Flushed {} {} (total: {})", count, what, loaded);
    return {};
}

DbResult<void> write_nodes(BulkLoadState& state) {
    return write_batch(state, state.pending_nodes, state.nodes_loaded, "nodes");
}
DbResult<void> write_edges(BulkLoadState& state) {
    return write_batch(state, state.pending_edges, state.edges_loaded, "edges");
}

// Appends, and writes the list once it holds batch_size entries or more.
DbResult<void> buffer_node(BulkLoadState& state, Node node) {
    state.pending_nodes.push_back(std::move(node));
    if (state.pending_nodes.size() >= state.batch_size) return write_nodes(state);
    return {};
}
DbResult<void> buffer_edge(BulkLoadState& state, Edge edge) {
    state.pending_edges.push_back(std::move(edge));
    if (state.pending_edges.size() >= state.batch_size) return write_edges(state);
    return {};
}

struct BulkLoadStats {
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    double duration_secs = 0;
    double nodes_per_second = 0;
};

// Writes what is pending (nodes, then edges; the first failure stops), makes the whole load
// durable and measures it. Batches bypass the write-ahead log, so until the engine's next flush
// they would be lost in a crash: a finished load must survive one.
DbResult<BulkLoadStats> flush_pending(BulkLoadState& state) {
    TRY(write_nodes(state));
    TRY(write_edges(state));
    if (state.nodes_loaded + state.edges_loaded > 0) TRY(state.graph->storage->engine()->flush());
    const auto elapsed = std::max(std::chrono::steady_clock::now() - state.start, std::chrono::steady_clock::duration{});
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    BulkLoadStats stats;
    stats.nodes = state.nodes_loaded;
    stats.edges = state.edges_loaded;
    stats.duration_secs = static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
    stats.nodes_per_second = stats.duration_secs > 0 ? static_cast<double>(state.nodes_loaded) / stats.duration_secs : 0.0;
    return stats;
}

// ---- Python side ----------------------------------------------------------------------------

// A property value as the loader stores it: str, bool, a 64-bit integer, else anything with a
// float value; None becomes the empty text. Everything else is refused.
PropertyValue loader_value(PyObject* value) {
    // An exact float or None lands where the tests below would put it, without the failed integer
    // conversion (and its exception) on the way.
    if (Py_TYPE(value) == &PyFloat_Type) return PropertyValue::floating(PyFloat_AsDouble(value));
    if (value == Py_None) return PropertyValue::string("");
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data == nullptr) throw PyErrSet{};
        return PropertyValue::string(std::string(data, static_cast<std::size_t>(size)));
    }
    if (PyBool_Check(value)) return PropertyValue::boolean(value == Py_True);
    {
        long long v = PyLong_AsLongLong(value);
        if (!(v == -1 && PyErr_Occurred())) return PropertyValue::integer(v);
        PyErr_Clear();
    }
    {
        double v = PyFloat_AsDouble(value);
        if (!(v == -1.0 && PyErr_Occurred())) return PropertyValue::floating(v);
        PyErr_Clear();
    }
    if (value == Py_None) return PropertyValue::string("");
    std::string type_name = "unknown";
    if (PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)))) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size))
            type_name.assign(data, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("Unsupported property type: {}. Supported: str, int, float, bool", type_name));
}

// The loader's state, or RuntimeError `message` once it is finished.
BulkLoadState& active(LoaderObject* object, const char* message) {
    if (!object->value) raise(PyExc_RuntimeError, message);
    return *object->value;
}

// Buffers `record` with `buffer`: appended directly while no batch is due, otherwise with the
// interpreter lock released around the write.
template <class Record>
void add(BulkLoadState& state, std::vector<Record>& pending, Record record,
         DbResult<void> (*buffer)(BulkLoadState&, Record)) {
    if (pending.size() + 1 < state.batch_size) {
        pending.push_back(std::move(record));
        return;
    }
    DbResult<void> buffered = [&] {
        ReleaseGil released;
        return runtime::block_on([&] { return buffer(state, std::move(record)); });
    }();
    if (!buffered) graph::raise_db_error(buffered.error());
}

PyObject* loader_add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"label"}, {"properties"}};
        auto bound = bind_arguments("BulkLoader.add_node", kParams, args, nargs, kwnames);
        LoaderObject* object = as_loader(self);
        refuse_if_forked(object->born, "BulkLoader");
        BorrowCell::Exclusive borrow(object->borrow);
        std::string label = to_string_arg(bound[0], "label");
        if (!PyDict_Check(bound[1])) raise_wrong_type(bound[1], "dict", "properties");
        BulkLoadState& state = active(object, "BulkLoader already finished. Create a new one.");
        Node node{Uuid::new_v4(), std::move(label), {}, NodeKind::Individual};
        node.properties = graph::dict_to_properties(bound[1], loader_value);
        const Uuid id = node.id;
        add(state, state.pending_nodes, std::move(node), buffer_node);
        return graph::uuid_to_py(id).release();
    });
}

PyObject* loader_add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"source_id"}, {"target_id"}, {"label"}};
        auto bound = bind_arguments("BulkLoader.add_edge", kParams, args, nargs, kwnames);
        LoaderObject* object = as_loader(self);
        refuse_if_forked(object->born, "BulkLoader");
        BorrowCell::Exclusive borrow(object->borrow);
        std::string_view source = to_str_view_arg(bound[0], "source_id");
        std::string_view target = to_str_view_arg(bound[1], "target_id");
        std::string_view label = to_str_view_arg(bound[2], "label");
        BulkLoadState& state = active(object, kFinished);
        Edge edge;
        edge.source = graph::parse_endpoint(source, "source");
        edge.target = graph::parse_endpoint(target, "target");
        edge.id = Uuid::new_v4();
        edge.edge_type = label;
        add(state, state.pending_edges, std::move(edge), buffer_edge);
        return PyRef::borrow(Py_None).release();
    });
}

// Takes the state out (the loader is finished from here on), writes what is pending with the
// interpreter lock released and releases the state there. The caller holds the exclusive borrow.
BulkLoadStats run_finish(LoaderObject* object) {
    std::optional<BulkLoadState> state = std::move(object->value);
    object->value.reset();
    if (!state) raise(PyExc_RuntimeError, kFinished);
    DbResult<BulkLoadStats> finished = consume_without_gil(std::move(state), flush_pending);
    if (!finished) graph::raise_db_error(finished.error());
    return *finished;
}

PyObject* loader_finish(PyObject* self, PyObject*) {
    return guarded([&] {
        LoaderObject* object = as_loader(self);
        refuse_if_forked(object->born, "BulkLoader");
        BorrowCell::Exclusive borrow(object->borrow);
        BulkLoadStats stats = run_finish(object);
        PyRef dict = check(PyDict_New());
        auto put = [&](const char* key, PyRef value) {
            if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw PyErrSet{};
        };
        put("nodes", check(PyLong_FromUnsignedLongLong(stats.nodes)));
        put("edges", check(PyLong_FromUnsignedLongLong(stats.edges)));
        put("duration_secs", check(PyFloat_FromDouble(stats.duration_secs)));
        put("nodes_per_second", check(PyFloat_FromDouble(stats.nodes_per_second)));
        return dict.release();
    });
}

PyObject* loader_enter(PyObject* self, PyObject*) {
    return guarded([&] { return PyRef::borrow(self).release(); });
}

// Finishes an active loader (an exception of the with block does not stop the final writes)
// and returns False, so the block's exception propagates.
PyObject* loader_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"_exc_type"}, {"_exc_value"}, {"_traceback"}};
        bind_arguments("BulkLoader.__exit__", kParams, args, nargs, kwnames);
        LoaderObject* object = as_loader(self);
        refuse_if_forked(object->born, "BulkLoader");
        BorrowCell::Exclusive borrow(object->borrow);
        if (object->value) run_finish(object);
        return PyRef::borrow(Py_False).release();
    });
}

PyObject* loader_repr(PyObject* self) {
    return guarded([&] {
        LoaderObject* object = as_loader(self);
        BorrowCell::Shared borrow(object->borrow);
        return make_str(object->value ? "<BulkLoader: active>" : "<BulkLoader: finished>").release();
    });
}

void loader_dealloc(PyObject* self) {
    // In a child forked since, the parent's loader is left unreleased (made_before_fork), and
    // so is a loader dropped where it cannot be released (ready_to_release).
    if (leave_unreleased(as_loader(self)->born)) return free_instance(self);
    std::optional<BulkLoadState> state = std::move(as_loader(self)->value);
    if (state && (!state->pending_nodes.empty() || !state->pending_edges.empty()))
        VLOG_WARN(kTarget,
                  "BulkLoader dropped without finish(): {} pending nodes and {} pending edges not written",
                  state->pending_nodes.size(), state->pending_edges.size());
    release_without_gil(std::move(state));
    value_dealloc<std::optional<BulkLoadState>>(self);
}

#define VETCH_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

constexpr const char kDoc[] =
    "Python wrapper for high-performance BulkLoader\n"
    "\n"
    "Buffers nodes and edges in memory and flushes them in batches to the database,\n"
    "providing 100-1000x speedup over individual transactions.\n"
    "\n"
    "Example:\n"
    "    loader = graph.bulk_loader(10000)\n"
    "    loader.add_node(\"Person\", {\"name\": \"Alice\"})\n"
    "    loader.finish()\n";

PyMethodDef g_methods[] = {
    {"add_node", VETCH_FASTCALL(loader_add_node), METH_FASTCALL | METH_KEYWORDS,
     "add_node($self, label, properties)\n--\n\nAdd a node to the bulk load buffer\n"},
    {"add_edge", VETCH_FASTCALL(loader_add_edge), METH_FASTCALL | METH_KEYWORDS,
     "add_edge($self, source_id, target_id, label)\n--\n\nAdd an edge to the bulk load buffer\n"},
    {"finish", loader_finish, METH_NOARGS,
     "finish($self)\n--\n\nFinish bulk load and flush all pending data\n"},
    {"__enter__", loader_enter, METH_NOARGS, "__enter__($self)\n--\n\nEnter context manager\n"},
    {"__exit__", VETCH_FASTCALL(loader_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nExit context manager\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

LazyType& bulk_loader_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(loader_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(loader_repr)},
        {Py_tp_methods, g_methods},
        {0, nullptr}};
    static PyType_Spec spec = {"builtins.BulkLoader", sizeof(LoaderObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    static LazyType type(&spec);
    return type;
}

PyRef create_bulk_loader_object(BulkLoadState state) {
    return create_value_object(bulk_loader_type(), std::optional<BulkLoadState>(std::move(state)),
                               release_without_gil<std::optional<BulkLoadState>>);
}

}  // namespace vetchdb::python::bulk_loader
