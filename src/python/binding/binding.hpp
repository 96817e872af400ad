// The thin layer between CPython's stable C API (3.11 limited API) and the library.
//
// Every function the interpreter calls goes through `guarded`, which
//   - keeps C++ exceptions from crossing into the interpreter: a `PyErrSet` means "a Python
//     error is already set", any other exception is a panic and becomes the panic exception
//     (a subclass of BaseException, so `except Exception` does not swallow it);
//   - returns the interpreter's failure value (null or -1) after setting the error.
// Arguments of METH_FASTCALL|METH_KEYWORDS methods are matched to parameter names by
// `bind_arguments`, whose errors read as the interpreter's own. `ReleaseGil` releases the
// interpreter lock around blocking work, and takes it back on every path out, exceptions
// included. `BorrowCell` is the per-object borrow counter every object of the module carries.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.hpp"
#include "python/binding/pyref.hpp"

namespace vetchdb::python {

// Thrown when a Python exception has already been set and the call must fail.
struct PyErrSet {};

// Sets `type` with `message` and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// A database, a transaction and a bulk loader belong to the process that opened them. A child
// made by fork() shares their files but has none of their threads: writing there would write
// into the parent's files behind its back (and wreck them), and releasing them would wait for
// threads that do not exist. The fork generation counts the forks between the module's load and
// this process; objects keep the generation they were made in.
void watch_forks();  // once, when the module loads
unsigned fork_generation() noexcept;
// True in a child forked since an object of generation `born` was made.
inline bool made_before_fork(unsigned born) noexcept { return born != fork_generation(); }
// False on a thread whose storage of this module cannot be readied, where releasing what an
// instance holds could end the process: reported as an unraisable MemoryError, and tp_dealloc
// then frees the instance alone, leaving what it held alive and unreleased.
bool ready_to_release() noexcept;
// True when a tp_dealloc must free the instance without releasing what it holds: made before a
// fork, or not ready to release (above).
inline bool leave_unreleased(unsigned born) noexcept { return made_before_fork(born) || !ready_to_release(); }
// RuntimeError "<what> belongs to the process that made it before os.fork(): ..." for an
// object made before a fork.
void refuse_if_forked(unsigned born, std::string_view what);
// Throws PyErrSet if a Python error is pending, so a failed C API call can be propagated.
inline void check_error() {
    if (PyErr_Occurred()) throw PyErrSet{};
}
// Throws PyErrSet when `obj` is null (the failing C API call has set the error).
inline PyRef check(PyObject* obj) {
    if (obj == nullptr) throw PyErrSet{};
    return PyRef::steal(obj);
}

// The panic exception type, created on first use ("vetchdb.PanicException", a BaseException).
PyObject* panic_exception_type();
// Sets the panic exception for the exception currently being handled.
void set_panic_from_current_exception();

// Sets MemoryError for a call on a thread whose storage of this module cannot be readied
// (base::thread_storage_ready): the call runs nothing.
void set_no_thread_storage_error() noexcept;

// Runs `body` (which returns a new reference) and converts every exception into a pending
// Python error. Returns null on failure. The calling thread's storage of this module is readied
// first (an interpreter's thread may be calling in for the first time).
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    if (!base::thread_storage_ready()) {
        set_no_thread_storage_error();
        return nullptr;
    }
    try {
        return std::forward<Body>(body)();
    } catch (const PyErrSet&) {
        return nullptr;
    } catch (...) {
        set_panic_from_current_exception();
        return nullptr;
    }
}

// The same for slots returning a status or a length (int, Py_ssize_t): -1 on failure.
template <class Body>
auto guarded_status(Body&& body) noexcept -> decltype(body()) {
    if (!base::thread_storage_ready()) {
        set_no_thread_storage_error();
        return -1;
    }
    try {
        return std::forward<Body>(body)();
    } catch (const PyErrSet&) {
        return -1;
    } catch (...) {
        set_panic_from_current_exception();
        return -1;
    }
}

// One parameter of a method: its name and whether it may be left out.
struct Param {
    const char* name;
    bool required = true;
};

// Matches fast-call arguments to `params` (every parameter may be given positionally or by
// keyword). Returns one borrowed object per parameter, null for an omitted optional one.
// `qualname` names the method in messages ("Graph.open"). Raises TypeError as the interpreter
// words it for missing, unexpected, repeated or surplus arguments.
std::vector<PyObject*> bind_arguments(std::string_view qualname, std::span<const Param> params,
                                      PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
// The same into `bound` (one slot per parameter, all null on entry).
void bind_arguments_into(std::string_view qualname, std::span<const Param> params, PyObject* const* args,
                         Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> bound);
// The same for a fixed parameter list, without a heap allocation: a call that passes its
// parameters by position (the common case), leaving out only optional ones at the end, is bound
// by copying the pointers.
template <std::size_t N>
std::array<PyObject*, N> bind_arguments(std::string_view qualname, const Param (&params)[N],
                                        PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, N> bound{};
    const auto nargs = static_cast<std::size_t>(nargsf);
    if (kwnames == nullptr && nargs <= N) {
        std::size_t left_out = nargs;
        while (left_out < N && !params[left_out].required) ++left_out;
        if (left_out == N) {
            for (std::size_t i = 0; i < nargs; ++i) bound[i] = args[i];
            return bound;
        }
    }
    bind_arguments_into(qualname, params, args, nargsf, kwnames, bound);
    return bound;
}

// Sets the TypeError of a value of the wrong type: "'int' object is not an instance of 'str'"
// ("'None' is not an instance of 'str'" for None), `expected` being a Python type's name.
void set_wrong_type(PyObject* value, std::string_view expected);
// Raised when an argument has the wrong type: the error of set_wrong_type with the note "while
// processing 'name'".
[[noreturn]] void raise_wrong_type(PyObject* value, std::string_view expected,
                                   std::string_view argument);
// Adds the note "while processing 'argument'" to the pending exception and throws PyErrSet.
[[noreturn]] void rethrow_with_argument_note(std::string_view argument);

// Argument conversions that produce owned values (no Python object survives them).
std::string to_string_arg(PyObject* value, std::string_view argument);
// The UTF-8 text of a str argument without a copy: it lives as long as `value` (the interpreter
// keeps a str's UTF-8 form with the str). Errors as to_string_arg.
std::string_view to_str_view_arg(PyObject* value, std::string_view argument);
std::int64_t to_int64_arg(PyObject* value, std::string_view argument);
std::uint64_t to_uint64_arg(PyObject* value, std::string_view argument);
double to_double_arg(PyObject* value, std::string_view argument);
bool to_bool_arg(PyObject* value, std::string_view argument);
// An unsigned 64-bit count or position: an int or any object with __index__ (so True is 1).
// A negative or too large value raises the interpreter's OverflowError, a non-integer the
// wrong-type TypeError, both with the argument note.
std::uint64_t to_index_arg(PyObject* value, std::string_view argument);

PyRef make_str(std::string_view text);

// Parks the calling thread until the process ends; it never returns.
[[noreturn]] void park_thread_until_exit() noexcept;

// Releases the interpreter lock for its lifetime; no Python object may be touched meanwhile.
//
// A thread that asks for the lock back while the interpreter is finalizing (a daemon thread still
// in a call when the program exits) is ended by the interpreter with pthread_exit, whose unwinding
// may not leave a destructor: it would end the process with std::terminate. Such a thread is
// parked instead, without the lock, until the process is gone.
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() {
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {
            park_thread_until_exit();
        }
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Borrow counter carried by every object of the module, after its fields. Only touched with
// the interpreter lock held. 0 = free, n > 0 = n shared borrows, kExclusive = one exclusive.
class BorrowCell {
public:
    static constexpr long kExclusive = -1;

    // RAII shared borrow; raises RuntimeError "Already mutably borrowed" when exclusively held.
    class Shared {
    public:
        explicit Shared(BorrowCell& cell);
        ~Shared() { --cell_->count_; }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        BorrowCell* cell_;
    };
    // RAII exclusive borrow; raises RuntimeError "Already borrowed" when any borrow is held.
    class Exclusive {
    public:
        explicit Exclusive(BorrowCell& cell);
        ~Exclusive() { cell_->count_ = 0; }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        BorrowCell* cell_;
    };

    long count() const { return count_; }

private:
    long count_ = 0;
};

// A heap type built from a spec the first time it is needed, then shared by the process.
// Creation is serialised by the interpreter lock (PyType_FromSpec does not release it).
class LazyType {
public:
    explicit LazyType(PyType_Spec* spec) : spec_(spec) {}
    // The type object (borrowed), or throws PyErrSet when it cannot be created.
    PyTypeObject* get();
    // As get(), but a failure is fatal for the call: reported as unraisable, then a panic
    // naming the class.
    PyTypeObject* get_or_panic();

private:
    PyType_Spec* spec_;
    PyObject* type_ = nullptr;  // strong reference kept for the life of the process
};

// Allocates an instance of `type` through the generic allocator; throws PyErrSet on failure.
PyObject* allocate_instance(PyTypeObject* type);
// Frees an instance of a heap type allocated by allocate_instance (after its fields are
// destroyed) and drops the instance's reference to its type.
void free_instance(PyObject* self);

}  // namespace vetchdb::python
