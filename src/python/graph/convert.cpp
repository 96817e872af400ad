#include "python/graph/convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/runtime.hpp"

namespace vetchdb::python::graph {
namespace {

constexpr const char kUnsupported[] =
    "unsupported property value type (use str/int/float/bool/bytes/None/list/tuple/dict)";

// The UTF-8 text of a str, or null (with the error cleared) when it has none.
const char* utf8_or_null(PyObject* str) {
    if (!PyUnicode_Check(str)) return nullptr;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) PyErr_Clear();
    return data;
}

}  // namespace

void raise_not_instance(PyObject* value, const char* expected) {
    PyRef name = check(PyType_GetName(Py_TYPE(value)));
    const char* type_name = utf8_or_null(name.get());
    raise(PyExc_TypeError, std::string("'") + (type_name ? type_name : "?") +
                               "' object is not an instance of '" + expected + "'");
}

bool is_numpy_bool(PyObject* value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    const char* module_text = utf8_or_null(module.get());
    const char* name_text = utf8_or_null(name.get());
    if (module_text == nullptr || name_text == nullptr) return false;
    return std::strcmp(module_text, "numpy") == 0 &&
           (std::strcmp(name_text, "bool_") == 0 || std::strcmp(name_text, "bool") == 0);
}

std::string str_key(PyObject* key) {
    if (!PyUnicode_Check(key)) raise_not_instance(key, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) throw PyErrSet{};
    return std::string(data, static_cast<std::size_t>(size));
}

namespace {

// How deep lists and dicts may nest in one value. Converting recurses on the C stack, so a
// value nested a hundred thousand levels deep would overflow it; no store keeps a value nested
// even this deep, so the bound refuses nothing that could have been written.
constexpr int kMaxNesting = 1000;
thread_local int nesting = 0;

// One level of list or dict nesting for the life of the guard; RecursionError past the bound.
class NestingGuard {
public:
    NestingGuard() {
        if (nesting >= kMaxNesting)
            raise(PyExc_RecursionError, fmt::format("property value nested deeper than {} levels", kMaxNesting));
        ++nesting;
    }
    ~NestingGuard() { --nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// Room to reserve for the `n` elements a sequence's own __len__ claims, which may be far more than
// it yields: a claim must not size an allocation. Past this many elements the vector grows as it
// is filled.
constexpr Py_ssize_t kMaxReservedElements = Py_ssize_t{1} << 16;
std::size_t reserve_hint(Py_ssize_t n) { return static_cast<std::size_t>(std::min(n, kMaxReservedElements)); }

// The list's or tuple's own elements: a subclass's __len__ and __getitem__ are not asked, so a
// length it claims cannot size anything.
ValueList sequence_to_list(PyObject* seq) {
    NestingGuard level;
    const bool is_list = PyList_Check(seq);
    auto size = [&] { return is_list ? PyList_Size(seq) : PyTuple_Size(seq); };
    ValueList out;
    out.reserve(static_cast<std::size_t>(size()));
    // A list that shrinks while its elements convert ends at its new length; each element is held
    // while it converts, as the list may drop it meanwhile.
    for (Py_ssize_t i = 0; i < size(); ++i) {
        PyRef item = PyRef::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
        if (!item) throw PyErrSet{};
        out.push_back(py_to_value(item.get()));
    }
    return out;
}

// Walks a dict's pairs, failing as the interpreter does if the dict changes under the walk.
// The walk keeps the dict alive: a value's conversion may run Python code that drops the last
// other reference to it.
template <class Fn>
void for_each_pair(PyObject* dict, Fn&& fn) {
    PyRef held = PyRef::borrow(dict);
    Py_ssize_t size = PyObject_Length(dict);
    if (size < 0) throw PyErrSet{};
    PyRef items = check(PyMapping_Items(dict));
    Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed
        PyObject* key = PyTuple_GetItem(pair, 0);
        PyObject* value = PyTuple_GetItem(pair, 1);
        if (key == nullptr || value == nullptr) throw PyErrSet{};
        fn(key, value);
        if (PyObject_Length(dict) != size) throw Panic("dictionary changed size during iteration");
    }
}

}  // namespace

// Nearest 32-bit float, as the hardware rounds: past the largest float by half its spacing or
// more gives an infinity. (A plain cast of an out-of-range double is undefined behaviour.)
float narrow_to_float(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfSpacingAtMax = 0x1p103;
    if (std::isfinite(v) && std::fabs(v) > kMax) {
        float magnitude = std::fabs(v) >= kMax + kHalfSpacingAtMax
                              ? std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::max();
        return v < 0 ? -magnitude : magnitude;
    }
    return static_cast<float>(v);
}

// An exact str: its text, else (a lone surrogate) refused. The general tests below would take
// the same branch after a failed integer conversion.
PropertyValue exact_str_value(PyObject* value) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError, kUnsupported);
    }
    return PropertyValue::string(std::string(data, static_cast<std::size_t>(size)));
}

PropertyValue py_to_value(PyObject* value) {
    // The exact built-in scalar types first: none is NumPy's boolean and none runs Python code, so
    // each lands where the tests below would put it, without their attribute lookups and failed
    // conversions.
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return exact_str_value(value);
    if (type == &PyLong_Type) {
        long long v = PyLong_AsLongLong(value);
        if (!(v == -1 && PyErr_Occurred())) return PropertyValue::integer(v);
        PyErr_Clear();  // beyond 64 bits: the float test below decides
    } else if (type == &PyFloat_Type) {
        return PropertyValue::floating(PyFloat_AsDouble(value));
    }
    if (value == Py_None) return PropertyValue::null();
    if (PyBool_Check(value)) return PropertyValue::boolean(value == Py_True);
    if (is_numpy_bool(value)) {
        int truth = PyObject_IsTrue(value);
        if (truth >= 0) return PropertyValue::boolean(truth == 1);
        PyErr_Clear();
    }
    {
        long long v = PyLong_AsLongLong(value);
        if (!(v == -1 && PyErr_Occurred())) return PropertyValue::integer(v);
        PyErr_Clear();
    }
    if (!PyUnicode_Check(value)) {  // str has no float conversion; skip the attempt
        double v = PyFloat_AsDouble(value);
        if (!(v == -1.0 && PyErr_Occurred())) return PropertyValue::floating(v);
        PyErr_Clear();
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data != nullptr) return PropertyValue::string(std::string(data, static_cast<std::size_t>(size)));
        PyErr_Clear();  // a lone surrogate: not valid Unicode, refused below
    }
    if (PyBytes_Check(value)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(value));
        if (data == nullptr) throw PyErrSet{};
        return PropertyValue::bytes(ByteString(data, data + PyBytes_Size(value)));
    }
    if (PyList_Check(value) || PyTuple_Check(value)) return PropertyValue::list(sequence_to_list(value));
    if (PyDict_Check(value)) {
        NestingGuard level;
        return PropertyValue::object(dict_to_pairs(value));
    }
    raise(PyExc_TypeError, kUnsupported);
}

ObjectPairs dict_to_pairs(PyObject* dict) {
    ObjectPairs pairs;
    pairs.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    for_each_pair(dict, [&](PyObject* key, PyObject* item) {
        std::string name = str_key(key);
        pairs.emplace_back(std::move(name), py_to_value(item));
    });
    return pairs;
}

PropertyMap dict_to_properties(PyObject* dict) { return dict_to_properties(dict, py_to_value); }

namespace {

// True for a value whose conversion runs no Python code (exact str, int, float, bool or None):
// converting it cannot change the dict it was read from.
bool is_plain_value(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           value == Py_None;
}

}  // namespace

PropertyMap dict_to_properties(PyObject* dict, PropertyValue (*convert)(PyObject*)) {
    // An exact dict is read in place while its values are plain (nothing can change it then): the
    // same pairs, in the same order, with the same errors as the walk over a snapshot of its items
    // below. At the first value that is not plain, that walk starts over on a new map (one built
    // the same way as if nothing had been read before, so its entries keep the same order).
    PropertyMap map;
    if (PyDict_CheckExact(dict)) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        bool plain = true;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            if (!is_plain_value(item)) {
                plain = false;
                break;
            }
            std::string name = str_key(key);
            map.insert_or_assign(std::move(name), convert(item));
        }
        if (plain) return map;
        map = PropertyMap();
    }
    for_each_pair(dict, [&](PyObject* key, PyObject* item) {
        std::string name = str_key(key);
        map.insert_or_assign(std::move(name), convert(item));
    });
    return map;
}

PyRef value_to_py(const PropertyValue& value) {
    switch (value.tag()) {
        case ValueTag::Null:
            return PyRef::borrow(Py_None);
        case ValueTag::Bool:
            return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
        case ValueTag::Int:
            return check(PyLong_FromLongLong(value.as_int()));
        case ValueTag::Float:
            return check(PyFloat_FromDouble(value.as_float()));
        case ValueTag::String:
            return make_str(value.as_string());
        case ValueTag::Bytes: {
            const auto& b = value.as_bytes();
            return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                   static_cast<Py_ssize_t>(b.size())));
        }
        case ValueTag::Object: {
            PyRef dict = check(PyDict_New());
            for (const auto& [name, item] : value.as_object()) {
                PyRef converted = value_to_py(item);
                PyRef key = make_str(name);
                if (PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) throw PyErrSet{};
            }
            return dict;
        }
        case ValueTag::List: {
            const auto& items = value.as_list();
            std::vector<PyRef> converted;
            converted.reserve(items.size());
            for (const auto& item : items) converted.push_back(value_to_py(item));
            PyRef list = check(PyList_New(static_cast<Py_ssize_t>(converted.size())));
            for (std::size_t i = 0; i < converted.size(); ++i)
                PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), converted[i].release());
            return list;
        }
    }
    throw Panic("unknown property value variant");
}

PyRef uuid_to_py(const base::Uuid& id) {
    const auto text = id.to_chars();
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

base::Uuid parse_endpoint(std::string_view text, std::string_view role) {
    auto parsed = base::Uuid::parse(text);
    if (!parsed) raise(PyExc_ValueError, fmt::format("Invalid {} UUID: {}", role, parsed.error()));
    return *parsed;
}

std::vector<float> float_vector(PyObject* sequence) {
    if (PyUnicode_Check(sequence)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(sequence)) raise_not_instance(sequence, "Sequence");
    std::vector<float> out;
    Py_ssize_t n = PySequence_Size(sequence);
    if (n >= 0) {
        out.reserve(reserve_hint(n));
    } else {
        PyErr_Clear();
    }
    PyRef iter = check(PyObject_GetIter(sequence));
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        double v = PyFloat_AsDouble(item.get());
        if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
        out.push_back(narrow_to_float(v));
    }
    check_error();
    return out;
}

}  // namespace vetchdb::python::graph
