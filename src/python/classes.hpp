// The Python classes of the module, in the order they are registered.
#pragma once

#include "python/binding/binding.hpp"
#include "python/graph/graph_object.hpp"

namespace vetchdb::python {

using graph::graph_type;
LazyType& vtql_result_type();
LazyType& profile_result_type();
LazyType& query_result_type();
LazyType& transaction_type();
LazyType& bulk_loader_type();
LazyType& el_reasoner_type();
LazyType& inference_type();

// Common instance layout until a class gets fields of its own: the object header and the
// borrow counter.
struct BareObject {
    PyObject_HEAD
    BorrowCell borrow;
};

// tp_dealloc of BareObject classes.
void bare_dealloc(PyObject* self);

}  // namespace vetchdb::python
