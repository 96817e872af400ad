// The Python class Graph: a handle on one open database.
//
// The object holds `inner`, a mutex with a poisoned flag around an optional core Graph. Present
// means open; `close` takes it out and nothing puts it back. Every data method clones the core
// Graph out under the mutex (`lock_graph`), releases the interpreter lock and runs the operation
// on its own clone, so a close racing with running calls lets them finish. The mutex is a leaf
// lock held only for a test-and-clone, the take of a close or the look of the repr.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "graph/graph.hpp"
#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

struct GraphInner {
    std::mutex mutex;
    bool poisoned = false;            // set if an exception escaped while the mutex was held
    std::optional<vetchdb::Graph> graph;
};

struct GraphObject {
    PyObject_HEAD
    GraphInner inner;
    BorrowCell borrow;
    unsigned born;  // fork generation it was made in
};

LazyType& graph_type();

// A new Graph object owning `graph` (the caller's reference moves in). On failure the core
// graph is released with the interpreter lock released and the error is raised.
PyRef create_graph_object(vetchdb::Graph graph);

// A clone of the object's core Graph. Raises RuntimeError "Graph mutex poisoned", "Graph is
// closed", in a child forked since the open "Graph belongs to the process that made it ...", or
// once the open database is out of step with its storage (Graph::check_in_step) that error.
vetchdb::Graph lock_graph(PyObject* self);

// Takes the core Graph out (the object is closed from then on) and runs the core close on it
// with the interpreter lock released. A second close returns at once.
void close_graph(PyObject* self);

// Raises RuntimeError with a database error's display text.
[[noreturn]] void raise_db_error(const DbError& error);

// Option texts (engine, profile, isolation) compare after lowering A-Z; nothing is trimmed.
std::string ascii_lower(std::string text);

}  // namespace vetchdb::python::graph
