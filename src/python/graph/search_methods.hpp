// Graph's hybrid search methods, search_hybrid and search_hybrid_explain: the nine arguments
// built into one request (over-fetch factor 4), the hit and explain dicts, and the mapping of
// failures to exceptions; the search is the core's. Listed in Graph's method table; each runs in
// the class's blocking call pattern.
#pragma once

#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

PyObject* graph_search_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_search_hybrid_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kSearchHybridDoc[];
extern const char kSearchHybridExplainDoc[];

}  // namespace vetchdb::python::graph
