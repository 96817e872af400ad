// The read-only view of a graph's shape: the schema summary methods (labels, edge types, their
// counts and property names), node_count, rebuild_schema and get_stats. Listed in Graph's method
// table; each runs in the class's blocking call pattern.
//
// The summary is the core's GraphSchema: built on the first read after open and afterwards only
// by rebuild_schema, so writes do not show in these results until then (node_count excepted,
// which counts the stored nodes on every call).
#pragma once

#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

PyObject* graph_get_labels(PyObject* self, PyObject*);
PyObject* graph_get_edge_types(PyObject* self, PyObject*);
PyObject* graph_get_schema(PyObject* self, PyObject*);
PyObject* graph_get_label_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_get_label_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_get_edge_type_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
PyObject* graph_get_edge_type_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_node_count(PyObject* self, PyObject*);
PyObject* graph_rebuild_schema(PyObject* self, PyObject*);
PyObject* graph_get_stats(PyObject* self, PyObject*);

extern const char kGetLabelsDoc[];
extern const char kGetEdgeTypesDoc[];
extern const char kGetSchemaDoc[];
extern const char kGetLabelPropertiesDoc[];
extern const char kGetLabelCountDoc[];
extern const char kGetEdgeTypePropertiesDoc[];
extern const char kGetEdgeTypeCountDoc[];
extern const char kNodeCountDoc[];
extern const char kRebuildSchemaDoc[];
extern const char kGetStatsDoc[];

}  // namespace vetchdb::python::graph
