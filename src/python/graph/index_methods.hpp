// Graph's index management methods: create_index, describe_index, drop_index and list_indexes.
// They own the Python boundary of the index registry's work: the index type text, the analyzer
// options, the result shapes and the mapping of failures to exceptions. Listed in Graph's method
// table; each runs in the class's blocking call pattern.
#pragma once

#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

PyObject* graph_create_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_describe_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_drop_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_list_indexes(PyObject* self, PyObject*);

extern const char kCreateIndexDoc[];
extern const char kDescribeIndexDoc[];
extern const char kDropIndexDoc[];
extern const char kListIndexesDoc[];

}  // namespace vetchdb::python::graph
