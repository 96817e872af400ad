// Data methods of the Python Graph class, each in the blocking call pattern of the class (bind,
// convert, clone the core Graph under the object's mutex, release the interpreter lock, run,
// convert the result or raise). Listed in Graph's method table.
#pragma once

#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

// execute_vtql(query): one VTQL statement through the executor; a new VtqlResult.
PyObject* graph_execute_vtql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// begin_transaction(isolation=None): a new Transaction at the given isolation level.
PyObject* graph_begin_transaction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// bulk_loader(batch_size): a new BulkLoader (runs with the interpreter lock held).
PyObject* graph_bulk_loader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kExecuteVtqlDoc[];
extern const char kBeginTransactionDoc[];
extern const char kBulkLoaderDoc[];

}  // namespace vetchdb::python::graph
