// Graph's embedding methods: add_node_embedding, add_edge_embedding,
// add_path_reference_embedding, get_node_embedding and knn_nodes. They own the Python boundary
// of the embedding records and of the per-call vector index: the UUID texts, the vector
// conversions, the result shapes and the mapping of failures to exceptions. Listed in Graph's
// method table; each runs in the class's blocking call pattern.
#pragma once

#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

PyObject* graph_add_node_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_add_edge_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_add_path_reference_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);
PyObject* graph_get_node_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_knn_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kAddNodeEmbeddingDoc[];
extern const char kAddEdgeEmbeddingDoc[];
extern const char kAddPathReferenceEmbeddingDoc[];
extern const char kGetNodeEmbeddingDoc[];
extern const char kKnnNodesDoc[];

}  // namespace vetchdb::python::graph
