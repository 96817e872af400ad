// The instance layout of the module's classes that wrap one C++ value: the object header, the
// value, then the binding layer's borrow counter. `create_value_object` allocates an instance
// and moves the value in; `value_dealloc` is the matching tp_dealloc.
//
// A class whose value an operation consumes (Transaction, BulkLoader) wraps an optional value
// and takes it out at the start of that operation.
#pragma once

#include <new>
#include <utility>

#include "python/binding/binding.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::python {

template <class T>
struct ValueObject {
    PyObject_HEAD
    T value;
    BorrowCell borrow;
    unsigned born;  // fork generation it was made in
};

template <class T>
ValueObject<T>* as_value_object(PyObject* self) {
    return reinterpret_cast<ValueObject<T>*>(self);
}

// Releases `owner` (a std::optional or std::unique_ptr of a core value) with the interpreter
// lock released: dropping a transaction, a loader or a Graph handle may roll back, wait for the
// write applier or close the database when it held the last handle.
template <class Owner>
void release_without_gil(Owner owner) {
    if (!owner) return;
    ReleaseGil released;
    owner.reset();
}

// Runs `body(*owner)` to completion on the runtime with the interpreter lock released, then
// releases `owner` there too, before the lock is taken back. Returns what `body` returned.
template <class Owner, class Body>
auto consume_without_gil(Owner owner, Body&& body) {
    ReleaseGil released;
    return runtime::block_on([&] {
        auto result = body(*owner);
        owner.reset();
        return result;
    });
}

// Runs `fn` (which touches no Python object) while keeping the pending Python error aside.
template <class Fn>
void keeping_pending_error(Fn&& fn) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::forward<Fn>(fn)();
    PyErr_Restore(type, value, traceback);
}

// A new instance of `type` holding `value`. A failure to create the type object is a panic of
// the call (as for every class); a failed allocation hands `value` to `on_failure` (which
// releases it, e.g. with the interpreter lock released) and raises the allocation's error.
template <class T, class OnFailure>
PyRef create_value_object(LazyType& type, T value, OnFailure&& on_failure) {
    PyObject* self = nullptr;
    try {
        self = allocate_instance(type.get_or_panic());
    } catch (const PyErrSet&) {
        keeping_pending_error([&] { on_failure(std::move(value)); });
        throw;
    }
    auto* object = as_value_object<T>(self);
    new (&object->value) T(std::move(value));
    new (&object->borrow) BorrowCell();
    object->born = fork_generation();
    return PyRef::steal(self);
}

template <class T>
PyRef create_value_object(LazyType& type, T value) {
    return create_value_object(type, std::move(value), [](T) {});
}

template <class T>
void value_dealloc(PyObject* self) {
    if (!ready_to_release()) return free_instance(self);
    auto* object = as_value_object<T>(self);
    object->value.~T();
    object->borrow.~BorrowCell();
    free_instance(self);
}

}  // namespace vetchdb::python
