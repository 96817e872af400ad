// Graph's Arrow export methods: to_arrow, edges_to_arrow and to_arrow_complete. Each returns
// Apache Arrow IPC stream bytes (one schema message, one record batch, the end-of-stream
// marker) built by the Arrow export with the interpreter lock released. Listed in Graph's
// method table; each runs in the class's blocking call pattern.
#pragma once

#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

PyObject* graph_to_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_edges_to_arrow(PyObject* self, PyObject*);
PyObject* graph_to_arrow_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kToArrowDoc[];
extern const char kEdgesToArrowDoc[];
extern const char kToArrowCompleteDoc[];

}  // namespace vetchdb::python::graph
