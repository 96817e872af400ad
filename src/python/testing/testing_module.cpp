// "_vetchdb_testing": a private module, built with the tests only, that drives the binding
// layer directly so the Python tests can check its argument binding, conversions, interpreter
// lock release and panic handling; builds result objects of every kind; and looks into (or
// marks read-only) the core Graph behind a vetchdb.Graph object.
//
// This module carries its own copy of the classes' code and type objects: the result objects it
// makes are of its own VtqlResult type, and a vetchdb.Graph passed in is read through the shared
// object layout (the two modules come from one build).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "python/binding/binding.hpp"
#include "python/graph/convert.hpp"
#include "python/graph/graph_object.hpp"
#include "python/results/result_objects.hpp"
#include "runtime/runtime.hpp"
#ifdef VETCH_PYTHON_INDEX_METHODS
#include "index/index_manager.hpp"
#endif

namespace vetchdb::python {
namespace {

// echo(text, count=1, flag=False) -> text * count (+ "!" when flag)
PyObject* echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"text"}, {"count", false}, {"flag", false}};
        auto bound = bind_arguments("echo", kParams, args, nargs, kwnames);
        std::string text = to_string_arg(bound[0], "text");
        std::uint64_t count = bound[1] ? to_uint64_arg(bound[1], "count") : 1;
        bool flag = bound[2] ? to_bool_arg(bound[2], "flag") : false;
        std::string out;
        for (std::uint64_t i = 0; i < count; ++i) out += text;
        if (flag) out += "!";
        return make_str(out).release();
    });
}

// panic(message) raises the panic exception from inside a blocked region.
PyObject* panic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Param kParams[] = {{"message"}};
        auto bound = bind_arguments("panic", kParams, args, nargs, kwnames);
        std::string message = to_string_arg(bound[0], "message");
        ReleaseGil released;
        runtime::block_on([&]() -> int { throw Panic(message); });
        return nullptr;
    });
}

// sleep_released(seconds) blocks on the runtime with the interpreter lock released and returns
// the name of the thread a blocking job ran on.
PyObject* sleep_released(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"seconds"}};
        auto bound = bind_arguments("sleep_released", kParams, args, nargs, kwnames);
        double seconds = to_double_arg(bound[0], "seconds");
        std::string name;
        {
            ReleaseGil released;
            name = runtime::block_on([&] {
                return runtime::spawn_blocking([seconds] {
                           std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                           char buf[32] = {};
                           pthread_getname_np(pthread_self(), buf, sizeof buf);
                           return std::string(buf);
                       })
                    .join()
                    .value();
            });
        }
        return make_str(name).release();
    });
}

// meet_released(parties, seconds) blocks on the runtime with the interpreter lock released until
// `parties` calls wait there at once (True), or until `seconds` pass (False, a bound for hangs):
// the calls can all be waiting at once only if none of them holds the interpreter lock.
PyObject* meet_released(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"parties"}, {"seconds"}};
        auto bound = bind_arguments("meet_released", kParams, args, nargs, kwnames);
        const std::uint64_t parties = to_uint64_arg(bound[0], "parties");
        const double seconds = to_double_arg(bound[1], "seconds");
        // One meeting at a time: a round ends when its last party arrives.
        static std::mutex mutex;
        static std::condition_variable arrived;
        static std::uint64_t waiting = 0, round = 0;
        bool met = false;
        {
            ReleaseGil released;
            met = runtime::block_on([&] {
                return runtime::spawn_blocking([&] {
                           std::unique_lock lock(mutex);
                           const std::uint64_t mine = round;
                           if (++waiting >= parties) {
                               waiting = 0;
                               ++round;
                               arrived.notify_all();
                               return true;
                           }
                           const bool done = arrived.wait_for(lock, std::chrono::duration<double>(seconds),
                                                              [&] { return round != mine; });
                           if (!done) --waiting;
                           return done;
                       })
                    .join()
                    .value();
            });
        }
        return check(PyBool_FromLong(met)).release();
    });
}

// nested_block_on() tries to block inside a blocked region: the runtime refuses with a panic.
PyObject* nested_block_on(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        ReleaseGil released;
        runtime::block_on([] { return runtime::block_on([] { return 0; }); });
        return nullptr;
    });
}

// value_roundtrip(value) -> (debug text of the property value, value converted back)
PyObject* value_roundtrip(PyObject*, PyObject* value) {
    return guarded([&] {
        PropertyValue converted = graph::py_to_value(value);
        PyRef debug = make_str(converted.to_debug_text());
        PyRef back = graph::value_to_py(converted);
        return check(PyTuple_Pack(2, debug.get(), back.get())).release();
    });
}

// properties(dict) -> sorted list of (name, debug text) of the converted property map
PyObject* properties(PyObject*, PyObject* value) {
    return guarded([&] {
        if (!PyDict_Check(value)) raise_wrong_type(value, "dict", "props");
        PropertyMap map = graph::dict_to_properties(value);
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& [name, item] : map) entries.emplace_back(name, item.to_debug_text());
        std::sort(entries.begin(), entries.end());
        PyRef list = check(PyList_New(0));
        for (const auto& [name, text] : entries) {
            PyRef a = make_str(name), b = make_str(text);
            PyRef pair = check(PyTuple_Pack(2, a.get(), b.get()));
            if (PyList_Append(list.get(), pair.get()) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

// float_vector(sequence) -> list of the 32-bit floats, widened back to Python floats
PyObject* float_vector(PyObject*, PyObject* value) {
    return guarded([&] {
        std::vector<float> v = graph::float_vector(value);
        PyRef list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (std::size_t i = 0; i < v.size(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(v[i])).release());
        return list.release();
    });
}

// The core Graph behind a vetchdb.Graph object ("Graph is closed" when closed).
vetchdb::Graph core_graph(PyObject* graph) {
    PyRef name = check(PyType_GetName(Py_TYPE(graph)));
    if (PyUnicode_CompareWithASCIIString(name.get(), "Graph") != 0) raise_wrong_type(graph, "Graph", "graph");
    return graph::lock_graph(graph);
}

// lock_holder(graph, node_id) -> None or (transaction id, "Read" | "Write")
PyObject* lock_holder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"graph"}, {"node_id"}};
        auto bound = bind_arguments("lock_holder", kParams, args, nargs, kwnames);
        vetchdb::Graph core = core_graph(bound[0]);
        base::Uuid id = graph::parse_endpoint(to_string_arg(bound[1], "node_id"), "node");
        auto holder = core->lock_manager->holder_of(id);
        if (!holder) return PyRef::borrow(Py_None).release();
        PyRef tx = check(PyLong_FromUnsignedLongLong(holder->first));
        PyRef mode = make_str(lock_mode_name(holder->second));
        return check(PyTuple_Pack(2, tx.get(), mode.get())).release();
    });
}

// outgoing_edges(graph, node_id) -> [(edge id, target id, edge type, properties dict)]
PyObject* outgoing_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"graph"}, {"node_id"}};
        auto bound = bind_arguments("outgoing_edges", kParams, args, nargs, kwnames);
        vetchdb::Graph core = core_graph(bound[0]);
        base::Uuid id = graph::parse_endpoint(to_string_arg(bound[1], "node_id"), "node");
        DbResult<std::vector<Edge>> edges = [&] {
            ReleaseGil released;
            return core.get_outgoing_edges(id);
        }();
        if (!edges) graph::raise_db_error(edges.error());
        PyRef list = check(PyList_New(0));
        for (const Edge& edge : *edges) {
            PyRef props = check(PyDict_New());
            for (const auto& [name, value] : edge.properties) {
                PyRef v = graph::value_to_py(value);
                if (PyDict_SetItemString(props.get(), name.c_str(), v.get()) < 0) throw PyErrSet{};
            }
            PyRef eid = make_str(edge.id.to_string()), target = make_str(edge.target.to_string());
            PyRef type = make_str(edge.edge_type);
            PyRef item = check(PyTuple_Pack(4, eid.get(), target.get(), type.get(), props.get()));
            if (PyList_Append(list.get(), item.get()) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

// set_read_only(graph, flag): sets the database's read-only flag (shared by every handle).
PyObject* set_read_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"graph"}, {"flag"}};
        auto bound = bind_arguments("set_read_only", kParams, args, nargs, kwnames);
        vetchdb::Graph core = core_graph(bound[0]);
        bool flag = to_bool_arg(bound[1], "flag");
        if (!core->read_only) core->read_only = std::make_shared<std::atomic<bool>>(false);
        core->read_only->store(flag);
        return PyRef::borrow(Py_None).release();
    });
}

#ifdef VETCH_PYTHON_INDEX_METHODS
// index_lookup(graph, name, op, value, high=None) -> [node id]: asks the named index itself, with
// op one of "eq", "gt", "ge", "lt", "le", "range" (value to high, both included) or "text".
PyObject* index_lookup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"graph"}, {"name"}, {"op"}, {"value"}, {"high", false}};
        auto bound = bind_arguments("index_lookup", kParams, args, nargs, kwnames);
        vetchdb::Graph core = core_graph(bound[0]);
        const std::string name = to_string_arg(bound[1], "name");
        const std::string op = to_string_arg(bound[2], "op");
        const auto query = [&]() -> IndexQuery {
            if (op == "text") return IndexQuery::full_text(to_string_arg(bound[3], "value"));
            PropertyValue value = graph::py_to_value(bound[3]);
            if (op == "eq") return IndexQuery::equals(std::move(value));
            if (op == "gt") return IndexQuery::greater_than(std::move(value));
            if (op == "ge") return IndexQuery::greater_than_or_equal(std::move(value));
            if (op == "lt") return IndexQuery::less_than(std::move(value));
            if (op == "le") return IndexQuery::less_than_or_equal(std::move(value));
            if (op == "range" && bound[4] != nullptr) {
                return IndexQuery::range(std::move(value), graph::py_to_value(bound[4]));
            }
            raise(PyExc_ValueError, "op");
        }();
        auto manager = std::dynamic_pointer_cast<IndexManager>(core->index_manager);
        if (!manager) raise(PyExc_ValueError, "no index registry");
        DbResult<IdList> ids = [&] {
            ReleaseGil released;
            return manager->lookup(name, query);
        }();
        if (!ids) graph::raise_db_error(ids.error());
        PyRef list = check(PyList_New(0));
        for (const Uuid& id : *ids) {
            PyRef text = make_str(id.to_string());
            if (PyList_Append(list.get(), text.get()) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}
#endif

std::string item_text(PyObject* dict, const char* key) {
    PyObject* item = PyDict_GetItemString(dict, key);
    if (item == nullptr) raise(PyExc_KeyError, key);
    return to_string_arg(item, key);
}

std::uint64_t item_count(PyObject* dict, const char* key) {
    PyObject* item = PyDict_GetItemString(dict, key);
    return item == nullptr ? 0 : to_index_arg(item, key);
}

std::vector<std::string> item_texts(PyObject* dict, const char* key) {
    std::vector<std::string> out;
    PyObject* list = PyDict_GetItemString(dict, key);
    if (list == nullptr) return out;
    if (!PyList_Check(list)) raise_wrong_type(list, "list", key);
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) out.push_back(to_string_arg(PyList_GetItem(list, i), key));
    return out;
}

// make_result(kind, fields) -> a VtqlResult of this module's type holding the record that
// `fields` (a dict) describes:
//   query:   columns (list of str), rows (list of dicts of property values)
//   write:   the seven counters (missing ones 0), created_ids
//   index, explain, message: text
//   profile: plan, statement_type, execution_ms, rows_returned, columns, path_query, path_metrics
//   export:  format, rows
PyObject* make_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    namespace ex = query::vtql::executor;
    return guarded([&] {
        static constexpr Param kParams[] = {{"kind"}, {"fields"}};
        auto bound = bind_arguments("make_result", kParams, args, nargs, kwnames);
        std::string kind = to_string_arg(bound[0], "kind");
        PyObject* f = bound[1];
        if (!PyDict_Check(f)) raise_wrong_type(f, "dict", "fields");
        ex::VtqlResult result;
        if (kind == "query") {
            ex::QueryResult q;
            q.columns = item_texts(f, "columns");
            PyObject* rows = PyDict_GetItemString(f, "rows");
            for (Py_ssize_t i = 0; rows != nullptr && i < PyList_Size(rows); ++i) {
                ex::Row row;
                for (auto& [name, value] : graph::dict_to_properties(PyList_GetItem(rows, i))) row.emplace(name, value);
                q.rows.push_back(std::move(row));
            }
            result.value = std::move(q);
        } else if (kind == "write") {
            ex::WriteSummary w;
            w.nodes_created = item_count(f, "nodes_created");
            w.edges_created = item_count(f, "edges_created");
            w.nodes_deleted = item_count(f, "nodes_deleted");
            w.edges_deleted = item_count(f, "edges_deleted");
            w.nodes_updated = item_count(f, "nodes_updated");
            w.edges_updated = item_count(f, "edges_updated");
            w.properties_changed = item_count(f, "properties_changed");
            w.created_ids = item_texts(f, "created_ids");
            result.value = std::move(w);
        } else if (kind == "index") {
            result.value = ex::IndexMessage{item_text(f, "text")};
        } else if (kind == "explain") {
            result.value = ex::ExplainText{item_text(f, "text")};
        } else if (kind == "message") {
            result.value = ex::MessageText{item_text(f, "text")};
        } else if (kind == "profile") {
            ex::ProfileResult p;
            p.plan = item_text(f, "plan");
            p.statement_type = item_text(f, "statement_type");
            PyObject* ms = PyDict_GetItemString(f, "execution_ms");
            p.execution_ms = ms ? to_double_arg(ms, "execution_ms") : 0.0;
            p.rows_returned = item_count(f, "rows_returned");
            p.columns = item_texts(f, "columns");
            p.path_query = PyDict_GetItemString(f, "path_query") == Py_True;
            PyObject* metrics = PyDict_GetItemString(f, "path_metrics");
            if (metrics != nullptr && metrics != Py_None) p.path_metrics = graph::py_to_value(metrics);
            result.value = std::move(p);
        } else if (kind == "export") {
            ex::ExportSummary e;
            e.format_name = item_text(f, "format");
            e.rows_exported = item_count(f, "rows");
            result.value = std::move(e);
        } else {
            raise(PyExc_ValueError, "unknown result kind");
        }
        return results::create_vtql_result_object(std::move(result)).release();
    });
}

PyMethodDef g_methods[] = {
    {"lock_holder", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(lock_holder)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"outgoing_edges", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(outgoing_edges)), METH_FASTCALL | METH_KEYWORDS, nullptr},
#ifdef VETCH_PYTHON_INDEX_METHODS
    {"index_lookup", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_lookup)), METH_FASTCALL | METH_KEYWORDS, nullptr},
#endif
    {"set_read_only", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(set_read_only)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"make_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(make_result)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"value_roundtrip", value_roundtrip, METH_O, nullptr},
    {"properties", properties, METH_O, nullptr},
    {"float_vector", float_vector, METH_O, nullptr},
    {"echo", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(echo)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"panic", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(panic)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"sleep_released", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(sleep_released)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"meet_released", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(meet_released)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"nested_block_on", nested_block_on, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_vetchdb_testing", nullptr, 0, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vetchdb::python

PyMODINIT_FUNC PyInit__vetchdb_testing(void) { return PyModuleDef_Init(&vetchdb::python::g_module); }
