/*
 * Converts between the interpreter's calling conventions and C++: binds fast-call arguments to
 * parameter slots, turns the bound objects into C++ values, and reports failures as pending Python
 * errors. A failing helper sets the error first and then throws PyErrSet, which guarded catches at
 * the interpreter boundary and turns into null or -1. Argument converters route their failures
 * through rethrow_with_argument_note, so the caller learns which argument was at fault. The rest
 * supports object lifetimes: borrow counts, lazily built types, allocation and freeing, and a fork
 * counter compared with the generation an object was born in. The calls into Python rely on the
 * interpreter lock being held.
 */
#include "python/binding/binding.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "runtime/runtime.hpp"

namespace vetchdb::python {

void raise(PyObject* type, std::string_view message) {
    // The whole text, a NUL byte in it included (a message may quote what a caller gave).
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) throw PyErrSet{};
    PyErr_SetObject(type, text);
    // PyErr_SetObject took its own reference, so ours is dropped here, before the throw leaves the
    // function.
    Py_DECREF(text);
    throw PyErrSet{};
}

PyObject* panic_exception_type() {
    static PyObject* type = nullptr;  // guarded by the interpreter lock
    // A failed creation leaves the pointer null with the error set, so the caller gets null and
    // the next call tries again.
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "vetchdb.PanicException",
            "The exception raised when the library fails in a way it cannot report as an "
            "ordinary error. Like KeyboardInterrupt it derives from BaseException.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void set_panic_from_current_exception() {
    std::string message = "vetchdb panicked without a message";
    try {
        // Rethrows the exception in flight to find its type, so this may run only inside a catch
        // handler; with no current exception, a bare throw ends the process.
        throw;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    // If the type cannot be created, the error from that attempt stays pending, so the failing
    // call still has one to report.
    if (PyObject* type = panic_exception_type()) PyErr_SetString(type, message.c_str());
}

void set_no_thread_storage_error() noexcept {
    PyErr_SetString(PyExc_MemoryError, "no memory for this thread's storage in vetchdb");
}

namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

std::string utf8(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    // A str holding a lone surrogate has no UTF-8 form; the encoding error is then already
    // pending.
    if (data == nullptr) throw PyErrSet{};
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<PyObject*> bind_arguments(std::string_view qualname, std::span<const Param> params,
                                      PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::vector<PyObject*> bound(params.size(), nullptr);
    bind_arguments_into(qualname, params, args, nargsf, kwnames, bound);
    return bound;
}

void bind_arguments_into(std::string_view qualname, std::span<const Param> params, PyObject* const* args,
                         Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> bound) {
    // METH_FASTCALL passes the plain count (no vectorcall offset flag).
    std::size_t nargs = static_cast<std::size_t>(nargsf);
    // Stops at the slot count, so surplus positionals do not overrun bound; they are reported
    // after the keywords.
    for (std::size_t i = 0; i < std::min(nargs, params.size()); ++i) bound[i] = args[i];
    // Keywords are checked before the positional count, as the interpreter does: a keyword
    // naming a parameter that a (possibly surplus) positional already filled is "multiple values".
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        std::string name = utf8(key);
        // params.size() stands for "not found", as no valid index reaches it.
        std::size_t index = params.size();
        for (std::size_t i = 0; i < params.size(); ++i)
            if (name == params[i].name) index = i;
        if (index == params.size())
            raise(PyExc_TypeError,
                  fmt::format("{}() got an unexpected keyword argument '{}'", qualname, name));
        if (bound[index] != nullptr)
            raise(PyExc_TypeError,
                  fmt::format("{}() got multiple values for argument '{}'", qualname, name));
        // Keyword values follow the positionals in args: with two positionals, the first keyword's
        // value is args[2]. The offset is the real nargs, not the number of slots filled.
        bound[index] = args[nargs + static_cast<std::size_t>(k)];
    }
    if (nargs > params.size()) {
        // With one required and one optional parameter, three positionals read "takes from 1 to 2
        // positional arguments but 3 were given".
        std::size_t required = 0;
        for (auto& p : params) required += p.required;
        std::string takes =
            required == params.size()
                ? fmt::format("{} positional argument{}", params.size(), params.size() == 1 ? "" : "s")
                : fmt::format("from {} to {} positional arguments", required, params.size());
        raise(PyExc_TypeError, fmt::format("{}() takes {} but {} {} given", qualname, takes, nargs,
                                           nargs == 1 ? "was" : "were"));
    }
    // Null marks an omitted argument; an explicit None is a real object and counts as given.
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].required && bound[i] == nullptr) missing.push_back(params[i].name);
    if (!missing.empty())
        raise(PyExc_TypeError,
              fmt::format("{}() missing {} required positional argument{}: {}", qualname,
                          missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
}

void rethrow_with_argument_note(std::string_view argument) {
    PyObject *type, *value, *traceback;
    // Takes the error out of the interpreter, so the calls below run with none pending;
    // normalizing makes value an instance that add_note can be called on.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        PyRef note = make_str(fmt::format("while processing '{}'", argument));
        PyRef result = PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
        // Failing to attach the note must not replace the original error.
        if (!result) PyErr_Clear();
    }
    // Hands all three references back to the interpreter, so none is released here.
    PyErr_Restore(type, value, traceback);
    throw PyErrSet{};
}

void set_wrong_type(PyObject* value, std::string_view expected) {
    std::string message;
    if (value == Py_None) {
        message = fmt::format("'None' is not an instance of '{}'", expected);
    } else {
        // The type's bare name, without its module.
        PyRef name = check(PyType_GetName(Py_TYPE(value)));
        message = fmt::format("'{}' object is not an instance of '{}'", utf8(name.get()), expected);
    }
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

void raise_wrong_type(PyObject* value, std::string_view expected, std::string_view argument) {
    set_wrong_type(value, expected);
    rethrow_with_argument_note(argument);
}

std::string to_string_arg(PyObject* value, std::string_view argument) {
    return std::string(to_str_view_arg(value, argument));
}

std::string_view to_str_view_arg(PyObject* value, std::string_view argument) {
    if (!PyUnicode_Check(value)) raise_wrong_type(value, "str", argument);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) rethrow_with_argument_note(argument);
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::int64_t to_int64_arg(PyObject* value, std::string_view argument) {
    if (!PyLong_Check(value)) raise_wrong_type(value, "int", argument);
    long long v = PyLong_AsLongLong(value);
    // -1 is both a legal value and the failure marker, so only a pending error tells them apart:
    // -1 passes, while 2**63 raises OverflowError.
    if (v == -1 && PyErr_Occurred()) rethrow_with_argument_note(argument);
    return v;
}

std::uint64_t to_uint64_arg(PyObject* value, std::string_view argument) {
    if (!PyLong_Check(value)) raise_wrong_type(value, "int", argument);
    unsigned long long v = PyLong_AsUnsignedLongLong(value);
    // The marker equals 2**64-1, itself a valid argument, hence the second test. Negative ints
    // fail here too.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        rethrow_with_argument_note(argument);
    return v;
}

std::uint64_t to_index_arg(PyObject* value, std::string_view argument) {
    PyRef number;
    if (PyLong_Check(value)) {
        // Adds a reference so that number owns one in either branch and can release it the same
        // way.
        number = PyRef::borrow(value);
    } else if (PyIndex_Check(value)) {
        number = PyRef::steal(PyNumber_Index(value));
        if (!number) rethrow_with_argument_note(argument);
    } else {
        raise_wrong_type(value, "int", argument);
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(number.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_with_argument_note(argument);
    return v;
}

double to_double_arg(PyObject* value, std::string_view argument) {
    // Ints are accepted as well; one too large for a double fails in the conversion below.
    if (!PyFloat_Check(value) && !PyLong_Check(value)) raise_wrong_type(value, "float", argument);
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) rethrow_with_argument_note(argument);
    return v;
}

bool to_bool_arg(PyObject* value, std::string_view argument) {
    // Strict: the ints 0 and 1 are refused. True is a singleton, so comparing pointers is enough.
    if (!PyBool_Check(value)) raise_wrong_type(value, "bool", argument);
    return value == Py_True;
}

PyRef make_str(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

BorrowCell::Shared::Shared(BorrowCell& cell) : cell_(&cell) {
    // Throwing before the count changes matters: a constructor that throws gets no destructor
    // call, so nothing would undo the increment.
    if (cell.count_ == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++cell.count_;
}

BorrowCell::Exclusive::Exclusive(BorrowCell& cell) : cell_(&cell) {
    // Any nonzero count refuses, shared or exclusive, which is why the destructor can simply store
    // 0.
    if (cell.count_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
    cell.count_ = kExclusive;
}

PyTypeObject* LazyType::get() {
    if (type_ == nullptr) {
        // On failure type_ stays null, so a later call builds again.
        type_ = PyType_FromSpec(spec_);
        if (type_ == nullptr) throw PyErrSet{};
    }
    return reinterpret_cast<PyTypeObject*>(type_);
}

PyTypeObject* LazyType::get_or_panic() {
    try {
        return get();
    } catch (const PyErrSet&) {
        // Prints and clears the pending Python error, leaving the panic as the one failure the
        // caller sees.
        PyErr_WriteUnraisable(nullptr);
        throw Panic(fmt::format("An error occurred while initializing class {}", spec_->name));
    }
}

PyObject* allocate_instance(PyTypeObject* type) {
    // The slot is read through PyType_GetSlot because the limited API hides the type's fields. The
    // generic allocator returns zeroed memory, in which no C++ field has been constructed yet.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (self == nullptr) throw PyErrSet{};
    return self;
}

void park_thread_until_exit() noexcept {
    // pause() returns after a handled signal, so it is called again.
    for (;;) ::pause();
}

namespace {
std::atomic<unsigned> g_fork_generation{0};
}  // namespace

void watch_forks() {
    // The static makes registration happen once however often this is called. Only the child
    // handler is set: a parent at 0 stays at 0, its child becomes 1 and a grandchild 2, so an
    // object born at 0 mismatches in both.
    static const int watched = pthread_atfork(nullptr, nullptr, [] {
        g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    });
    (void)watched;  // fails only without memory; objects then never count as forked
}

unsigned fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

bool ready_to_release() noexcept {
    if (base::thread_storage_ready()) return true;
    PyObject *type, *value, *traceback;
    // Deallocation can happen while an exception is propagating; it is set aside here and restored
    // afterwards, since reporting the MemoryError would otherwise overwrite it.
    PyErr_Fetch(&type, &value, &traceback);
    set_no_thread_storage_error();
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
    return false;
}

void refuse_if_forked(unsigned born, std::string_view what) {
    if (made_before_fork(born))
        raise(PyExc_RuntimeError,
              fmt::format("{} belongs to the process that made it before os.fork(): a child process must open the "
                          "database again",
                          what));
}

void free_instance(PyObject* self) {
    // Read before the memory goes. An instance of a heap type holds a reference to its type,
    // dropped last because freeing still uses the type.
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

}  // namespace vetchdb::python
