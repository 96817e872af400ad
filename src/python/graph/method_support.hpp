// What the data methods of Graph share: the object's borrow counter, running a body on a clone
// of the core Graph with the interpreter lock released, and the few result builders (counts,
// lists of names, dict entries) that their conversions repeat.
//
// Everything here but the body given to `run_released` runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "python/graph/graph_object.hpp"
#include "python/value_object.hpp"

namespace vetchdb::python::graph {

inline BorrowCell& graph_borrow(PyObject* self) { return reinterpret_cast<GraphObject*>(self)->borrow; }

// Runs `body(graph)` to completion with the interpreter lock released; the clone is released
// there too. `body` must touch no Python object.
template <class Body>
auto run_released(vetchdb::Graph graph, Body&& body) {
    return consume_without_gil(std::optional<vetchdb::Graph>(std::move(graph)), std::forward<Body>(body));
}

// Raises a core error as RuntimeError with its display text; passes a value through.
template <class T>
T value_or_raise(DbResult<T> result) {
    if (!result) raise_db_error(result.error());
    return std::move(*result);
}

inline PyRef py_u64(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }
inline PyRef py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

// A new list with one str per name, in the range's order.
template <class Names>
PyRef str_list(const Names& names) {
    PyRef list = check(PyList_New(0));
    for (const std::string& name : names)
        if (PyList_Append(list.get(), make_str(name).get()) < 0) throw PyErrSet{};
    return list;
}

inline void dict_set(const PyRef& dict, std::string_view key, const PyRef& value) {
    if (PyDict_SetItem(dict.get(), make_str(key).get(), value.get()) < 0) throw PyErrSet{};
}

}  // namespace vetchdb::python::graph
