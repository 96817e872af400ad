// The Graph class: the object, its handle methods (close, __enter__, __exit__, __repr__) and the
// six constructors that open a directory or create an in-memory database.
#include "python/graph/graph_object.hpp"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <string>

#include "python/graph/graph_methods.hpp"
#include "python/graph/index_methods.hpp"
#include "python/graph/schema_methods.hpp"
#if VETCH_PYTHON_SEMANTIC_METHODS
#include "python/graph/semantic_methods.hpp"
#endif
#if VETCH_PYTHON_ARROW_METHODS
#include "python/graph/arrow_methods.hpp"
#endif
#if VETCH_PYTHON_EMBEDDING_METHODS
#include "python/graph/embedding_methods.hpp"
#include "python/graph/search_methods.hpp"
#include "python/graph/upsert_methods.hpp"
#endif
#include "python/value_object.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::python::graph {
namespace {

using vetchdb::Graph;
using StorageEngine = vetchdb::Graph::StorageEngine;
using storage::StorageProfile;

// An unchecked cast, valid only for objects allocated from `graph_type()`. For the instance
// methods the interpreter has checked the type of `self` before the call.
GraphObject* as_graph(PyObject* self) { return reinterpret_cast<GraphObject*>(self); }

// Holds the object's mutex; an exception unwinding through it poisons the object for good.
class InnerLock {
public:
    // The members are initialised in the order of their declaration, so the mutex is taken before
    // the exceptions in flight are counted.
    explicit InnerLock(GraphInner& inner)
        : inner_(inner), lock_(inner.mutex), exceptions_(std::uncaught_exceptions()) {}
    // Comparing counts, rather than asking whether some exception is in flight, keeps a lock taken
    // during an earlier unwinding from poisoning: 1 at entry and 1 at exit leaves the flag alone,
    // 0 and then 1 sets it. The flag is written with the mutex still held, since `lock_` is
    // destroyed after this body.
    ~InnerLock() {
        if (std::uncaught_exceptions() > exceptions_) inner_.poisoned = true;
    }
    InnerLock(const InnerLock&) = delete;
    InnerLock& operator=(const InnerLock&) = delete;

private:
    GraphInner& inner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

// Takes the database reference out of the object, releases it without the interpreter lock, and
// only then destroys the members and frees the memory.
void graph_dealloc(PyObject* self) {
    GraphObject* object = as_graph(self);
    // On this path `~GraphObject` is not called: only the memory of the instance is given back,
    // and a graph still held in it is never destroyed.
    if (leave_unreleased(object->born)) {
        // In a child forked since, the parent's database is left unreleased (made_before_fork);
        // so is a database dropped where it cannot be released (ready_to_release).
        free_instance(self);
        return;
    }
    // The mutex covers just the swap, so the release, which may take long, runs outside it. After
    // an earlier close the optional is already empty and there is no database left to let go.
    std::optional<Graph> graph;
    {
        // A plain lock instead of `InnerLock`, and no look at the poison flag: the object is
        // ending, and a poisoned one must give up its graph as well.
        std::lock_guard<std::mutex> lock(object->inner.mutex);
        graph.swap(object->inner.graph);
    }
    release_without_gil(std::move(graph));
    // Called by hand because the members were built with placement new in `create_graph_object`;
    // freeing the memory alone would not run their destructors. It has to come before
    // `free_instance`.
    object->~GraphObject();
    free_instance(self);
}

PyObject* graph_repr(PyObject* self) {
    return guarded([&] {
        GraphObject* object = as_graph(self);
        BorrowCell::Shared borrow(object->borrow);
        // Read under the mutex but used outside it, so that no Python string is created while the
        // mutex is held.
        bool open;
        {
            std::lock_guard<std::mutex> lock(object->inner.mutex);
            // A poisoned object is shown as closed even if it still holds a graph, since the data
            // methods refuse it too.
            open = !object->inner.poisoned && object->inner.graph.has_value();
        }
        return make_str(open ? "<VetchDB Graph>" : "<VetchDB Graph (closed)>").release();
    });
}

// ---- option parsing ------------------------------------------------------------------------

StorageEngine parse_engine(const std::string& text) {
    // The lowered copy serves only the comparison: "KILN" is accepted, and an unknown name is
    // quoted in the error as the caller wrote it.
    std::string lowered = ascii_lower(text);
    if (lowered == "kiln") return StorageEngine::Kiln;
    // The name is recognised only to give a more helpful message; Kiln is the one engine this
    // function can return.
    if (lowered == "marl")
        raise(PyExc_ValueError,
              "The storage engine 'marl' is not available in this build: the published packages "
              "carry only the 'kiln' engine. 'marl' is experimental and must be built from source "
              "with its build option enabled. This build supports 'kiln'.");
    raise(PyExc_ValueError, fmt::format("Invalid engine '{}'. Use 'kiln' or 'marl'", text));
}

// Works as `parse_engine` does: "Server" selects the server profile, while an unknown name such as
// "Tiny" raises ValueError with its original spelling. Raising throws, so no value is needed after
// it.
StorageProfile parse_profile(const std::string& text) {
    std::string lowered = ascii_lower(text);
    if (lowered == "default") return StorageProfile::Default;
    if (lowered == "mobile") return StorageProfile::Mobile;
    if (lowered == "server") return StorageProfile::Server;
    raise(PyExc_ValueError,
          fmt::format("Invalid profile '{}'. Use 'default', 'mobile', or 'server'", text));
}

// A path argument: a str without NUL (the OS would see the path cut at the NUL).
std::string path_arg(PyObject* value) {
    std::string path = to_string_arg(value, "path");
    // The search covers the full length of the string, not just the part up to the first NUL. A
    // three-byte path of "a", NUL and "b" is therefore refused here, where the OS would have
    // opened "a".
    if (path.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        // Needs the error set by the line above, to which it adds the note naming the argument,
        // and leaves by throwing.
        rethrow_with_argument_note("path");
    }
    return path;
}

// Runs the core open (B6-B9 of every data method) and wraps the result.
template <class Open>
PyObject* construct(Open&& open) {
    // The lambda limits the time without the interpreter lock to the core open: `released` ends
    // with it, so the error or the new object below is made with the lock held again. The callable
    // passed in must not touch Python objects; it may refer to the caller's locals, which live
    // until this returns.
    DbResult<Graph> opened = [&] {
        ReleaseGil released;
        return runtime::block_on(std::forward<Open>(open));
    }();
    // Nothing has been created in Python up to this point, so a failed open leaves no half-made
    // Graph object behind.
    if (!opened) raise_db_error(opened.error());
    return create_graph_object(std::move(*opened)).release();
}

// The cast by way of `void*` hides the real parameter list from the compiler. The interpreter
// picks the calling convention from the flags in the method table, so each use must go with
// METH_FASTCALL | METH_KEYWORDS and a function of exactly that signature.
#define VETCH_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

// Registered as a static method, so the first parameter carries no object and is left unnamed.
PyObject* graph_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"path"}};
        auto bound = bind_arguments("Graph.open", kParams, args, nargs, kwnames);
        std::string path = path_arg(bound[0]);
        return construct([&] { return Graph::open(path, StorageEngine::Kiln, StorageProfile::Default); });
    });
}

PyObject* graph_open_with_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"path"}, {"profile", false}};
        auto bound = bind_arguments("Graph.open_with_profile", kParams, args, nargs, kwnames);
        std::string path = path_arg(bound[0]);
        // Only an omitted argument is null and gets the default. An explicit None goes on to the
        // text conversion, unlike the `isolation` argument of `begin_transaction`, where None
        // counts as omitted.
        std::string profile_text = bound[1] ? to_string_arg(bound[1], "profile") : "default";
        // Parsed before the open, so a misspelt profile raises without the directory having been
        // touched.
        StorageProfile profile = parse_profile(profile_text);
        return construct([&] { return Graph::open(path, StorageEngine::Kiln, profile); });
    });
}

PyObject* graph_open_with_options(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"path"}, {"engine", false}, {"profile", false}};
        auto bound = bind_arguments("Graph.open_with_options", kParams, args, nargs, kwnames);
        std::string path = path_arg(bound[0]);
        // All arguments are converted to text before either name is examined. With engine="xyz"
        // and profile=5, the wrong type of the profile is reported and not the unknown engine.
        std::string engine_text = bound[1] ? to_string_arg(bound[1], "engine") : "kiln";
        std::string profile_text = bound[2] ? to_string_arg(bound[2], "profile") : "default";
        StorageEngine engine = parse_engine(engine_text);
        StorageProfile profile = parse_profile(profile_text);
        return construct([&] { return Graph::open(path, engine, profile); });
    });
}

PyObject* graph_in_memory(PyObject*, PyObject*) {
    return guarded([&] {
        // The callable captures nothing: engine and profile are fixed, and there is no argument to
        // convert or keep alive.
        return construct([] { return Graph::in_memory(StorageEngine::Kiln, StorageProfile::Default); });
    });
}

PyObject* graph_in_memory_with_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"profile", false}};
        auto bound = bind_arguments("Graph.in_memory_with_profile", kParams, args, nargs, kwnames);
        // Without a path the profile is the first parameter, hence `bound[0]` here and `bound[1]`
        // in `graph_open_with_profile`.
        std::string profile_text = bound[0] ? to_string_arg(bound[0], "profile") : "default";
        StorageProfile profile = parse_profile(profile_text);
        return construct([&] { return Graph::in_memory(StorageEngine::Kiln, profile); });
    });
}

PyObject* graph_in_memory_with_options(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"engine", false}, {"profile", false}};
        auto bound = bind_arguments("Graph.in_memory_with_options", kParams, args, nargs, kwnames);
        std::string engine_text = bound[0] ? to_string_arg(bound[0], "engine") : "kiln";
        std::string profile_text = bound[1] ? to_string_arg(bound[1], "profile") : "default";
        // The engine is parsed first, so when both names are unknown the error is about the
        // engine.
        StorageEngine engine = parse_engine(engine_text);
        StorageProfile profile = parse_profile(profile_text);
        return construct([&] { return Graph::in_memory(engine, profile); });
    });
}

// ---- handle methods ------------------------------------------------------------------------

PyObject* graph_close(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(as_graph(self)->borrow);
        // A second close finds the object empty and returns None as well, so closing twice is no
        // error.
        close_graph(self);
        return PyRef::borrow(Py_None).release();
    });
}

PyObject* graph_enter(PyObject* self, PyObject*) {
    return guarded([&] {
        // Nothing here checks whether the graph is open: entering a closed one succeeds, and the
        // first data method in the block raises.
        BorrowCell::Shared borrow(as_graph(self)->borrow);
        return PyRef::borrow(self).release();
    });
}

PyObject* graph_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"_exc_type"}, {"_exc_value"}, {"_traceback"}};
        // Called for its check of the arguments alone; the values are dropped, because the graph
        // is closed whether or not the block raised.
        bind_arguments("Graph.__exit__", kParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(as_graph(self)->borrow);
        // If the core close fails, its RuntimeError leaves `__exit__` and takes the place of an
        // exception raised in the block, which stays reachable as its context.
        close_graph(self);
        // False tells the interpreter not to swallow an exception raised in the block.
        return PyRef::borrow(Py_False).release();
    });
}

constexpr const char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close the database\n"
    "\n"
    "Saca y suelta la referencia compartida interna, de modo que el motor de almacenamiento\n"
    "libera el bloqueo del directorio de la base de datos aunque el objeto Python siga vivo.\n"
    "Las llamadas posteriores a cualquier método lanzan RuntimeError(\"Graph is closed\").\n"
    "\n"
    "Example:\n"
    "    g = vetchdb.Graph.open(\"my.db\")\n"
    "    g.close()\n";

constexpr const char kProfileLine[] = "profile: \"default\", \"mobile\" or \"server\".\n";

// The type keeps pointing into this table, so it needs static storage, and the null entry at the
// end is what stops the interpreter's scan. Entries without the cast are the METH_NOARGS ones,
// whose functions already have the plain two-parameter signature. An optional group must sit under
// a build switch for which its header is included above.
PyMethodDef g_methods[] = {
    {"open", VETCH_FASTCALL(graph_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open(path)\n--\n\nOpen a graph database\n"},
    {"open_with_profile", VETCH_FASTCALL(graph_open_with_profile),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open_with_profile(path, profile=\"default\")\n--\n\n"
     "Open a graph database with runtime profile.\n"
     "profile: \"default\", \"mobile\" or \"server\".\n"},
    {"open_with_options", VETCH_FASTCALL(graph_open_with_options),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open_with_options(path, engine=\"kiln\", profile=\"default\")\n--\n\n"
     "Open a graph database with explicit storage options.\n"
     "\n"
     "engine: \"kiln\" is the only engine of the published packages; \"marl\" is experimental and\n"
     "needs a build from source with its build option enabled. Asking for an engine that this\n"
     "build lacks raises ValueError.\n"
     "profile: \"default\", \"mobile\" or \"server\".\n"},
    {"in_memory", graph_in_memory, METH_NOARGS | METH_STATIC,
     "in_memory()\n--\n\nCreate in-memory graph\n"},
    {"in_memory_with_profile", VETCH_FASTCALL(graph_in_memory_with_profile),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "in_memory_with_profile(profile=\"default\")\n--\n\n"
     "Create in-memory graph with runtime profile.\n"
     "profile: \"default\", \"mobile\" or \"server\".\n"},
    {"in_memory_with_options", VETCH_FASTCALL(graph_in_memory_with_options),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "in_memory_with_options(engine=\"kiln\", profile=\"default\")\n--\n\n"
     "Create in-memory graph with explicit storage options.\n"
     "\n"
     "engine takes the same values as in open_with_options, with the same build-dependent\n"
     "availability.\n"
     "profile: \"default\", \"mobile\" or \"server\".\n"},
    {"execute_vtql", VETCH_FASTCALL(graph_execute_vtql), METH_FASTCALL | METH_KEYWORDS, kExecuteVtqlDoc},
    {"begin_transaction", VETCH_FASTCALL(graph_begin_transaction), METH_FASTCALL | METH_KEYWORDS,
     kBeginTransactionDoc},
    {"bulk_loader", VETCH_FASTCALL(graph_bulk_loader), METH_FASTCALL | METH_KEYWORDS, kBulkLoaderDoc},
    {"get_labels", graph_get_labels, METH_NOARGS, kGetLabelsDoc},
    {"get_edge_types", graph_get_edge_types, METH_NOARGS, kGetEdgeTypesDoc},
    {"get_schema", graph_get_schema, METH_NOARGS, kGetSchemaDoc},
    {"get_label_properties", VETCH_FASTCALL(graph_get_label_properties), METH_FASTCALL | METH_KEYWORDS,
     kGetLabelPropertiesDoc},
    {"get_label_count", VETCH_FASTCALL(graph_get_label_count), METH_FASTCALL | METH_KEYWORDS, kGetLabelCountDoc},
    {"get_edge_type_properties", VETCH_FASTCALL(graph_get_edge_type_properties), METH_FASTCALL | METH_KEYWORDS,
     kGetEdgeTypePropertiesDoc},
    {"get_edge_type_count", VETCH_FASTCALL(graph_get_edge_type_count), METH_FASTCALL | METH_KEYWORDS,
     kGetEdgeTypeCountDoc},
    {"node_count", graph_node_count, METH_NOARGS, kNodeCountDoc},
    {"rebuild_schema", graph_rebuild_schema, METH_NOARGS, kRebuildSchemaDoc},
    {"get_stats", graph_get_stats, METH_NOARGS, kGetStatsDoc},
#if VETCH_PYTHON_INDEX_METHODS
    {"create_index", VETCH_FASTCALL(graph_create_index), METH_FASTCALL | METH_KEYWORDS, kCreateIndexDoc},
    {"describe_index", VETCH_FASTCALL(graph_describe_index), METH_FASTCALL | METH_KEYWORDS, kDescribeIndexDoc},
    {"drop_index", VETCH_FASTCALL(graph_drop_index), METH_FASTCALL | METH_KEYWORDS, kDropIndexDoc},
    {"list_indexes", graph_list_indexes, METH_NOARGS, kListIndexesDoc},
#endif
#if VETCH_PYTHON_EMBEDDING_METHODS
    {"add_node_embedding", VETCH_FASTCALL(graph_add_node_embedding), METH_FASTCALL | METH_KEYWORDS,
     kAddNodeEmbeddingDoc},
    {"add_edge_embedding", VETCH_FASTCALL(graph_add_edge_embedding), METH_FASTCALL | METH_KEYWORDS,
     kAddEdgeEmbeddingDoc},
    {"add_path_reference_embedding", VETCH_FASTCALL(graph_add_path_reference_embedding),
     METH_FASTCALL | METH_KEYWORDS, kAddPathReferenceEmbeddingDoc},
    {"get_node_embedding", VETCH_FASTCALL(graph_get_node_embedding), METH_FASTCALL | METH_KEYWORDS,
     kGetNodeEmbeddingDoc},
    {"knn_nodes", VETCH_FASTCALL(graph_knn_nodes), METH_FASTCALL | METH_KEYWORDS, kKnnNodesDoc},
    {"search_hybrid", VETCH_FASTCALL(graph_search_hybrid), METH_FASTCALL | METH_KEYWORDS, kSearchHybridDoc},
    {"search_hybrid_explain", VETCH_FASTCALL(graph_search_hybrid_explain), METH_FASTCALL | METH_KEYWORDS,
     kSearchHybridExplainDoc},
    {"upsert", VETCH_FASTCALL(graph_upsert), METH_FASTCALL | METH_KEYWORDS, kUpsertDoc},
    {"upsert_many", VETCH_FASTCALL(graph_upsert_many), METH_FASTCALL | METH_KEYWORDS, kUpsertManyDoc},
    {"delete", VETCH_FASTCALL(graph_delete), METH_FASTCALL | METH_KEYWORDS, kDeleteDoc},
#endif
#if VETCH_PYTHON_SEMANTIC_METHODS
    {"import_turtle", VETCH_FASTCALL(graph_import_turtle), METH_FASTCALL | METH_KEYWORDS, kImportTurtleDoc},
    {"export_turtle", graph_export_turtle, METH_NOARGS, kExportTurtleDoc},
    {"export_owl_file", VETCH_FASTCALL(graph_export_owl_file), METH_FASTCALL | METH_KEYWORDS, kExportOwlFileDoc},
    {"rdf_prefixes", graph_rdf_prefixes, METH_NOARGS, kRdfPrefixesDoc},
    {"validate_shapes", VETCH_FASTCALL(graph_validate_shapes), METH_FASTCALL | METH_KEYWORDS, kValidateShapesDoc},
#endif
#if VETCH_PYTHON_ARROW_METHODS
    {"to_arrow", VETCH_FASTCALL(graph_to_arrow), METH_FASTCALL | METH_KEYWORDS, kToArrowDoc},
    {"edges_to_arrow", graph_edges_to_arrow, METH_NOARGS, kEdgesToArrowDoc},
    {"to_arrow_complete", VETCH_FASTCALL(graph_to_arrow_complete), METH_FASTCALL | METH_KEYWORDS,
     kToArrowCompleteDoc},
#endif
    {"close", graph_close, METH_NOARGS, kCloseDoc},
    {"__enter__", graph_enter, METH_NOARGS, "__enter__($self)\n--\n\nContext manager: __enter__"},
    {"__exit__", VETCH_FASTCALL(graph_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nContext manager: __exit__"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Every core failure passed here becomes a RuntimeError with the core's text. Callers rely on this
// not returning: they dereference their result right after the call.
void raise_db_error(const DbError& error) { raise(PyExc_RuntimeError, error.to_string()); }

// Changes its own copy, byte by byte and without regard to the locale. 'K' (75) becomes 75 - 65 +
// 97 = 107, 'k'; the bytes of non-ASCII UTF-8 characters lie outside the range and stay as they
// are.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

LazyType& graph_type() {
    // Slots, spec and type are static locals because the type refers to them beyond this call;
    // they are set up once, on the first call.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Python wrapper for VetchDB Graph")},
        {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(graph_repr)},
        {Py_tp_methods, g_methods},
        {0, nullptr}};
    // The part before the last dot becomes the type's `__module__`. The flags forbid `Graph()`
    // from Python, so instances come from `create_graph_object`, which builds the C++ members;
    // without the base-type flag the class cannot be subclassed either.
    static PyType_Spec spec = {"builtins.Graph", sizeof(GraphObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    static LazyType type(&spec);
    return type;
}

// Takes ownership of the handle in every case: it ends up in the new object or, when the
// allocation fails, is released before the exception goes on.
PyRef create_graph_object(Graph graph) {
    PyTypeObject* type = graph_type().get_or_panic();
    PyObject* self = nullptr;
    try {
        self = allocate_instance(type);
    } catch (const PyErrSet&) {
        // The release may run much code, so the pending Python error is set aside for its
        // duration; otherwise the rethrown `PyErrSet` could arrive without its error. The optional
        // gives the same release form as in `graph_dealloc`.
        keeping_pending_error([&] { release_without_gil(std::optional<Graph>(std::move(graph))); });
        throw;
    }
    GraphObject* object = as_graph(self);
    // The allocation runs no C++ constructors, so mutex, optional and borrow cell must be
    // constructed in place before they are used, and before a `PyRef` owns the object, whose
    // deallocation locks that mutex and runs the destructors.
    new (&object->inner) GraphInner();
    new (&object->borrow) BorrowCell();
    // Remembered so that later calls and the deallocation can tell whether they run in a child
    // process forked after this point.
    object->born = fork_generation();
    object->inner.graph.emplace(std::move(graph));
    return PyRef::steal(self);
}

// Gives the caller its own handle and lets go of the mutex before returning, so a long operation
// does not block other threads that use the same object.
Graph lock_graph(PyObject* self) {
    // Comes before the mutex is touched: in a forked child it may have been left locked by a
    // thread that does not exist there, and locking it would wait for ever.
    refuse_if_forked(as_graph(self)->born, "Graph");
    GraphInner& inner = as_graph(self)->inner;
    std::optional<Graph> clone;
    // The state is copied out and judged after the block. Raising inside it would unwind through
    // `InnerLock` and so poison an object that is merely closed.
    bool poisoned;
    {
        InnerLock lock(inner);
        poisoned = inner.poisoned;
        if (!poisoned) clone = inner.graph;
    }
    if (poisoned) raise(PyExc_RuntimeError, "Graph mutex poisoned");
    if (!clone) raise(PyExc_RuntimeError, "Graph is closed");
    // Runs on the clone with the mutex already released, so a failure raises RuntimeError without
    // poisoning the object.
    if (auto in_step = clone->check_in_step(); !in_step) raise_db_error(in_step.error());
    // The explicit move is needed because the value sits inside an optional; returning `*clone`
    // would copy the handle once more.
    return std::move(*clone);
}

// Empties the object first and closes the database afterwards, so new calls are refused with
// "Graph is closed" while the core close is still running.
void close_graph(PyObject* self) {
    refuse_if_forked(as_graph(self)->born, "Graph");
    GraphInner& inner = as_graph(self)->inner;
    std::optional<Graph> taken;
    bool poisoned;
    {
        InnerLock lock(inner);
        poisoned = inner.poisoned;
        // The swap under the mutex lets exactly one of several concurrent closes obtain the graph;
        // the others find nothing and return below.
        if (!poisoned) taken.swap(inner.graph);
    }
    if (poisoned) raise(PyExc_RuntimeError, "Graph mutex poisoned");
    if (!taken) return;
    // The core close consumes the reference: it is released once the close is over.
    DbResult<void> closed = consume_without_gil(std::move(taken), [](const Graph& graph) { return graph.close(); });
    // The graph is not put back after a failure: the object stays closed, and a further close
    // returns without an error.
    if (!closed) raise_db_error(closed.error());
}

}  // namespace vetchdb::python::graph
