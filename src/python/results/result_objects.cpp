// VtqlResult, QueryResult, ProfileResult and PyResultIterator: type objects, getters, the
// sequence protocol and the row dicts.
#include "python/results/result_objects.hpp"

#include <fmt/format.h>

#include <optional>

#include "python/graph/convert.hpp"
#include "python/value_object.hpp"

namespace vetchdb::python::results {
namespace {

using executor::ExportSummary;
using executor::ProfileResult;
using executor::QueryResult;
using executor::Row;
using executor::VtqlResult;
using executor::VtqlResultKind;
using executor::WriteSummary;

// What an iterator walks: copies of a query result's columns and rows, taken when the
// iteration began. Absent for an iterator over a result of another kind (it yields nothing).
struct IteratorState {
    // Held by value with no reference to the source object, so the iterator keeps working after
    // the result it came from is gone.
    std::optional<QueryResult> snapshot;
    // Index of the next row to hand out. It starts at 0 and stops at the row count.
    std::uint64_t position = 0;
};

using VtqlObject = ValueObject<VtqlResult>;
using QueryObject = ValueObject<QueryResult>;
using ProfileObject = ValueObject<ProfileResult>;
using IteratorObject = ValueObject<IteratorState>;

// Calling one of these types from Python raises TypeError, so instances come only through
// create_value_object. Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass them either.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// T is chosen by the caller and not derived from `self`, so it must be the record type the object
// was created with. The reference points into the object; take a borrow from borrow_of before
// using it.
template <class T>
T& value_of(PyObject* self) {
    return as_value_object<T>(self)->value;
}
template <class T>
BorrowCell& borrow_of(PyObject* self) {
    return as_value_object<T>(self)->borrow;
}

// Runs `fn(value)` on the object's value under a shared borrow; returns what it built.
template <class T, class Fn>
PyObject* with_value(PyObject* self, Fn&& fn) {
    return guarded([&] {
        BorrowCell::Shared borrow(borrow_of<T>(self));
        // The result is fully built before the borrow ends, because the return expression is
        // evaluated before `borrow` is destroyed. `fn` must return a PyRef; release() hands its
        // reference to the interpreter.
        return fn(value_of<T>(self)).release();
    });
}

PyRef none() { return PyRef::borrow(Py_None); }
// Covers the full unsigned 64-bit range, so large counters never turn negative here, unlike those
// that pass through signed_rows.
PyRef py_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

PyRef str_list(const std::vector<std::string>& items) {
    // The new list has empty slots. If make_str throws part way, the PyRef frees the half-filled
    // list, which CPython allows.
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    // PyList_SetItem takes over the reference, hence release(). The index stays below the size the
    // list was created with, so the call has no range error to report.
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make_str(items[i]).release());
    return list;
}

// The row dict of `row` under `columns`: a lone "*" column takes every key of the row (in the
// row's own order); otherwise each column present in the row, in column order, once (a repeated
// column keeps its first position); a column the row lacks is left out.
PyRef row_dict(const std::vector<std::string>& columns, const Row& row) {
    // With columns {"a", "b", "a"} and a row holding b=2 and a=1, the result is {"a": 1, "b": 2};
    // an extra row key "c" would not appear.
    PyRef dict = check(PyDict_New());
    auto put = [&](const std::string& name, const PropertyValue& value) {
        PyRef converted = graph::value_to_py(value);
        PyRef key = make_str(name);
        // Unlike PyList_SetItem, this takes its own references, so both PyRefs still drop theirs.
        // Setting an existing key replaces the value but keeps its place, which is how a repeated
        // column appears once.
        if (PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) throw PyErrSet{};
    };
    // The star is special only when it stands alone. Next to other columns it is looked up like an
    // ordinary name and left out if the row has no such key.
    if (columns.size() == 1 && columns[0] == "*") {
        for (const auto& [name, value] : row) put(name, value);
        return dict;
    }
    for (const std::string& column : columns) {
        auto found = row.find(column);
        if (found != row.end()) put(column, found->second);
    }
    return dict;
}

// The row dict of row `key` (an integer index, no negative indexing, no slices).
PyRef row_at(const QueryResult& result, std::uint64_t index) {
    // The last valid index is size - 1: with 3 rows, 2 is accepted and 3 raises IndexError. An
    // empty result refuses every index.
    if (index >= result.rows.size()) raise(PyExc_IndexError, "Index out of range");
    return row_dict(result.columns, result.rows[index]);
}

// Shared by both iterable result types. Passing nullopt gives an iterator that ends on its first
// step, so callers need no separate empty iterator.
PyRef new_iterator(std::optional<QueryResult> snapshot) {
    return create_value_object(result_iterator_type(), IteratorState{std::move(snapshot), 0});
}

// For display text only: 1.23456 becomes "1.235" and 2 becomes "2.000". The execution_ms getter
// returns the unrounded double.
std::string fixed3(double v) { return fmt::format("{:.3f}", v); }

// The summary, the repr and the rows_returned getter all go through this cast, so they show the
// same number. A stored count above 2^63 - 1 comes out negative; 2^64 - 1 reads as -1.
std::int64_t signed_rows(const ProfileResult& p) { return static_cast<std::int64_t>(p.rows_returned); }

// Used by both `summary` and `message`, so an export reads the same in each: 12 rows in format
// "csv" give "Exported 12 rows as csv".
std::string export_text(const ExportSummary& e) {
    return fmt::format("Exported {} rows as {}", e.rows_exported, e.format_name);
}

std::string summary_text(const VtqlResult& result) {
    return std::visit(
        [](const auto& payload) -> std::string {
            using T = std::decay_t<decltype(payload)>;
            // The branches must be `if constexpr`: each reads members that the other payload types
            // lack, and only the branch matching T is compiled.
            if constexpr (std::is_same_v<T, QueryResult>) {
                return fmt::format("{} rows returned", payload.rows.size());
            } else if constexpr (std::is_same_v<T, WriteSummary>) {
                // This line leaves out properties_changed and created_ids; callers who need them
                // read the dict from `write`.
                return fmt::format(
                    "{} nodes created, {} edges created, {} nodes deleted, {} edges deleted, {} nodes updated, "
                    "{} edges updated",
                    payload.nodes_created, payload.edges_created, payload.nodes_deleted, payload.edges_deleted,
                    payload.nodes_updated, payload.edges_updated);
            } else if constexpr (std::is_same_v<T, ProfileResult>) {
                return fmt::format("PROFILE query: {} rows, {} ms", signed_rows(payload), fixed3(payload.execution_ms));
            } else if constexpr (std::is_same_v<T, ExportSummary>) {
                return export_text(payload);
            } else {
                // Catches every remaining alternative, so a payload type added to the variant
                // without a `text` member fails to compile here until it gets its own branch.
                return payload.text;  // index, explain and message
            }
        },
        result.value);
}

// Builds a fresh dict with a fixed set of keys, zero counters included, so Python code can index
// it without testing for presence. Keys iterate in the order of the puts below.
PyRef write_dict(const WriteSummary& w) {
    PyRef dict = check(PyDict_New());
    // `value` is taken by value: the dict adds its own reference and the parameter drops the
    // original when the lambda returns.
    auto put = [&](const char* key, PyRef value) {
        if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw PyErrSet{};
    };
    put("nodes_created", py_u64(w.nodes_created));
    put("edges_created", py_u64(w.edges_created));
    put("nodes_deleted", py_u64(w.nodes_deleted));
    put("edges_deleted", py_u64(w.edges_deleted));
    put("nodes_updated", py_u64(w.nodes_updated));
    put("edges_updated", py_u64(w.edges_updated));
    put("properties_changed", py_u64(w.properties_changed));
    // Present even when nothing was created, as an empty list.
    put("created_ids", str_list(w.created_ids));
    return dict;
}

// ---- VtqlResult ----------------------------------------------------------------------------

PyObject* vtql_kind(PyObject* self, void*) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) { return make_str(executor::result_kind_text(r.kind())); });
}

PyObject* vtql_summary(PyObject* self, void*) {
    // Gives text for every kind, whereas the payload getters below return None when the result
    // holds another kind.
    return with_value<VtqlResult>(self, [](const VtqlResult& r) { return make_str(summary_text(r)); });
}

PyObject* vtql_query(PyObject* self, void*) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) {
        const QueryResult* q = r.as<QueryResult>();
        // Each access copies all columns and rows into a new QueryResult, so two reads of `query`
        // give distinct objects. Python loops should read it once and keep it.
        return q ? create_value_object(query_result_type(), *q) : none();
    });
}

PyObject* vtql_write(PyObject* self, void*) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) {
        const WriteSummary* w = r.as<WriteSummary>();
        return w ? write_dict(*w) : none();
    });
}

PyObject* vtql_explain(PyObject* self, void*) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) {
        const executor::ExplainText* e = r.as<executor::ExplainText>();
        return e ? make_str(e->text) : none();
    });
}

PyObject* vtql_profile(PyObject* self, void*) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) {
        const ProfileResult* p = r.as<ProfileResult>();
        // As with `query`, each access creates a new object with its own copy of the record.
        return p ? create_value_object(profile_result_type(), *p) : none();
    });
}

PyObject* vtql_message(PyObject* self, void*) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) {
        // Index, message and export results share this getter. A result holds one payload, so at
        // most one test matches; query, write, explain and profile results give None.
        if (const auto* i = r.as<executor::IndexMessage>()) return make_str(i->text);
        if (const auto* m = r.as<executor::MessageText>()) return make_str(m->text);
        if (const auto* e = r.as<ExportSummary>()) return make_str(export_text(*e));
        return none();
    });
}

PyObject* vtql_repr(PyObject* self) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) {
        return make_str(fmt::format("<VtqlResult: {}>", executor::result_kind_text(r.kind())));
    });
}

PyObject* vtql_iter(PyObject* self) {
    return with_value<VtqlResult>(self, [](const VtqlResult& r) {
        const QueryResult* q = r.as<QueryResult>();
        // The explicit optional gives both arms a common type, since a bare QueryResult and
        // nullopt have none. A result that is not a query iterates as empty instead of raising.
        return new_iterator(q ? std::optional<QueryResult>(*q) : std::nullopt);
    });
}

// Python also uses this length for truth tests, so `if result:` is false for an empty query and
// for every kind other than query. It returns a number, so it cannot go through with_value.
Py_ssize_t vtql_length(PyObject* self) {
    return guarded_status([&] {
        BorrowCell::Shared borrow(borrow_of<VtqlResult>(self));
        const QueryResult* q = value_of<VtqlResult>(self).as<QueryResult>();
        return q ? static_cast<Py_ssize_t>(q->rows.size()) : Py_ssize_t{0};
    });
}

PyObject* vtql_subscript(PyObject* self, PyObject* key) {
    return with_value<VtqlResult>(self, [key](const VtqlResult& r) {
        // The key is converted before the kind is checked, so a key that to_index_arg rejects is
        // reported as such even on a result without rows.
        std::uint64_t index = to_index_arg(key, "index");
        const QueryResult* q = r.as<QueryResult>();
        // Subscripting raises here, although len() gives 0 and iteration yields nothing for the
        // same result: an IndexError would wrongly suggest that rows could exist.
        if (q == nullptr)
            raise(PyExc_TypeError, fmt::format("VtqlResult of kind '{}' has no rows \xe2\x80\x94 use .write / .summary",
                                               executor::result_kind_text(r.kind())));
        return row_at(*q, index);
    });
}

// ---- QueryResult ---------------------------------------------------------------------------

PyObject* query_columns(PyObject* self, void*) {
    // The list is new on each read, so changing it in Python leaves the result as it was.
    return with_value<QueryResult>(self, [](const QueryResult& q) { return str_list(q.columns); });
}

Py_ssize_t query_length(PyObject* self) {
    return guarded_status([&] {
        BorrowCell::Shared borrow(borrow_of<QueryResult>(self));
        return static_cast<Py_ssize_t>(value_of<QueryResult>(self).rows.size());
    });
}

PyObject* query_subscript(PyObject* self, PyObject* key) {
    return with_value<QueryResult>(self, [key](const QueryResult& q) { return row_at(q, to_index_arg(key, "index")); });
}

PyObject* query_iter(PyObject* self) {
    // The implicit conversion to optional copies the whole result. Each iter() call therefore
    // starts at row 0 and advances independently of other iterators.
    return with_value<QueryResult>(self, [](const QueryResult& q) { return new_iterator(q); });
}

PyObject* query_repr(PyObject* self) {
    return with_value<QueryResult>(self, [](const QueryResult& q) {
        // Counts entries in the column list, not dict keys: a lone "*" counts as 1 however many
        // keys a row has, and a repeated name counts each time.
        return make_str(fmt::format("<QueryResult: {} rows, {} columns>", q.rows.size(), q.columns.size()));
    });
}

// ---- ProfileResult -------------------------------------------------------------------------

PyObject* profile_plan(PyObject* self, void*) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) { return make_str(p.plan); });
}
PyObject* profile_statement_type(PyObject* self, void*) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) { return make_str(p.statement_type); });
}
PyObject* profile_execution_ms(PyObject* self, void*) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) { return check(PyFloat_FromDouble(p.execution_ms)); });
}
PyObject* profile_rows_returned(PyObject* self, void*) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) { return check(PyLong_FromLongLong(signed_rows(p))); });
}
PyObject* profile_columns(PyObject* self, void*) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) { return str_list(p.columns); });
}
PyObject* profile_path_query(PyObject* self, void*) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) { return PyRef::borrow(p.path_query ? Py_True : Py_False); });
}
PyObject* profile_path_metrics(PyObject* self, void*) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) {
        // path_metrics is optional and is dereferenced only after the test; its absence reads as
        // None.
        return p.path_metrics ? graph::value_to_py(*p.path_metrics) : none();
    });
}
PyObject* profile_repr(PyObject* self) {
    return with_value<ProfileResult>(self, [](const ProfileResult& p) {
        return make_str(fmt::format("<ProfileResult: {} rows, {} ms>", signed_rows(p), fixed3(p.execution_ms)));
    });
}

// ---- PyResultIterator ----------------------------------------------------------------------

PyObject* iterator_iter(PyObject* self) {
    return guarded([&] {
        // No state is read here; the borrow only subjects iter() to the same check as next(),
        // which holds the state exclusively.
        BorrowCell::Shared borrow(borrow_of<IteratorState>(self));
        return PyRef::borrow(self).release();
    });
}

// Null without an exception set ends the iteration, and ends it again on every later call.
PyObject* iterator_next(PyObject* self) {
    // The return type is spelled out because the lambda returns both nullptr and a PyObject*, from
    // which no single type can be deduced.
    return guarded([&]() -> PyObject* {
        // Exclusive because `position` changes, and because row_dict calls into Python while it
        // still refers to the snapshot.
        BorrowCell::Exclusive borrow(borrow_of<IteratorState>(self));
        IteratorState& state = value_of<IteratorState>(self);
        // With 2 rows, positions 0 and 1 yield and position 2 ends. Nothing is changed on this
        // path, and the copied rows stay in memory until the iterator is destroyed.
        if (!state.snapshot || state.position >= state.snapshot->rows.size()) return nullptr;
        PyRef row = row_dict(state.snapshot->columns, state.snapshot->rows[state.position]);
        // Advances only once the row is built: if a conversion throws, the position stays and the
        // next call tries the same row again.
        ++state.position;
        return row.release();
    });
}

// The null setter makes the attribute read-only: assigning to it from Python raises
// AttributeError.
#define VETCH_GETTER(name, fn) {const_cast<char*>(name), fn, nullptr, nullptr, nullptr}

// The all-null entry marks the end of the table for CPython and must stay last. The table needs
// static storage because the type's descriptors keep pointing at its entries.
PyGetSetDef g_vtql_getters[] = {
    VETCH_GETTER("kind", vtql_kind),       VETCH_GETTER("summary", vtql_summary),
    VETCH_GETTER("query", vtql_query),     VETCH_GETTER("write", vtql_write),
    VETCH_GETTER("explain", vtql_explain), VETCH_GETTER("profile", vtql_profile),
    VETCH_GETTER("message", vtql_message), {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_query_getters[] = {
    VETCH_GETTER("columns", query_columns),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_profile_getters[] = {
    VETCH_GETTER("plan", profile_plan),
    VETCH_GETTER("statement_type", profile_statement_type),
    VETCH_GETTER("execution_ms", profile_execution_ms),
    VETCH_GETTER("rows_returned", profile_rows_returned),
    VETCH_GETTER("columns", profile_columns),
    VETCH_GETTER("path_query", profile_path_query),
    VETCH_GETTER("path_metrics", profile_path_metrics),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The cast to void* erases the signature, so the compiler cannot tell whether a function suits its
// slot. Check the slot's expected type by hand when adding one.
#define VETCH_SLOT(id, fn) {id, reinterpret_cast<void*>(fn)}

}  // namespace

// The slots, spec and LazyType are function-local statics: they are set up on the first call, and
// later calls return the same object.
LazyType& vtql_result_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Python wrapper for unified VTQL result")},
        VETCH_SLOT(Py_tp_dealloc, value_dealloc<VtqlResult>),
        VETCH_SLOT(Py_tp_repr, vtql_repr),
        VETCH_SLOT(Py_tp_iter, vtql_iter),
        VETCH_SLOT(Py_mp_length, vtql_length),
        VETCH_SLOT(Py_mp_subscript, vtql_subscript),
        {Py_tp_getset, g_vtql_getters},
        {0, nullptr}};
    // CPython splits the name at the last dot, giving __module__ "builtins" and __name__
    // "VtqlResult". The size must belong to the same ValueObject that value_dealloc and the slot
    // functions assume.
    static PyType_Spec spec = {"builtins.VtqlResult", sizeof(VtqlObject), 0, kFlags, slots};
    static LazyType type(&spec);
    return type;
}

// Has no length, iteration or subscript slots, so len() on a profile raises TypeError; its data is
// reached through attributes only.
LazyType& profile_result_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Python wrapper for PROFILE result")},
        VETCH_SLOT(Py_tp_dealloc, value_dealloc<ProfileResult>),
        VETCH_SLOT(Py_tp_repr, profile_repr),
        {Py_tp_getset, g_profile_getters},
        {0, nullptr}};
    static PyType_Spec spec = {"builtins.ProfileResult", sizeof(ProfileObject), 0, kFlags, slots};
    static LazyType type(&spec);
    return type;
}

LazyType& query_result_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Python wrapper for QueryResult")},
        VETCH_SLOT(Py_tp_dealloc, value_dealloc<QueryResult>),
        VETCH_SLOT(Py_mp_length, query_length),
        VETCH_SLOT(Py_tp_iter, query_iter),
        VETCH_SLOT(Py_mp_subscript, query_subscript),
        VETCH_SLOT(Py_tp_repr, query_repr),
        {Py_tp_getset, g_query_getters},
        {0, nullptr}};
    static PyType_Spec spec = {"builtins.QueryResult", sizeof(QueryObject), 0, kFlags, slots};
    static LazyType type(&spec);
    return type;
}

// Both tp_iter and tp_iternext are needed for Python to accept the object as an iterator, for
// example in a `for` loop over iter(result).
LazyType& result_iterator_type() {
    static PyType_Slot slots[] = {
        VETCH_SLOT(Py_tp_dealloc, value_dealloc<IteratorState>),
        VETCH_SLOT(Py_tp_iter, iterator_iter),
        VETCH_SLOT(Py_tp_iternext, iterator_next),
        {0, nullptr}};
    static PyType_Spec spec = {"builtins.PyResultIterator", sizeof(IteratorObject), 0, kFlags, slots};
    static LazyType type(&spec);
    return type;
}

PyRef create_vtql_result_object(VtqlResult result) {
    return create_value_object(vtql_result_type(), std::move(result));
}

}  // namespace vetchdb::python::results
