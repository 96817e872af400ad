#include "python/graph/convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    set_wrong_type(value, expected);
    throw PyErrSet{};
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

// How deep lists and dicts may nest in one value. Nested values are converted with a stack of
// their own, never by recursion, so the bound does not depend on the thread's stack (a Python
// thread may have as little as 128 KiB); no store keeps a value nested even this deep, so the
// bound refuses nothing that could have been written. The count is per thread and spans every
// conversion in progress on it (a value's own Python code may start another).
constexpr int kMaxNesting = 1000;
thread_local int nesting = 0;

// One more level of list or dict nesting; RecursionError past the bound.
void enter_level() {
    if (nesting >= kMaxNesting)
        raise(PyExc_RecursionError, fmt::format("property value nested deeper than {} levels", kMaxNesting));
    ++nesting;
}

// Gives back the levels a conversion entered, however it ends.
class LevelsScope {
public:
    LevelsScope() : at_entry_(nesting) {}
    ~LevelsScope() { nesting = at_entry_; }
    LevelsScope(const LevelsScope&) = delete;
    LevelsScope& operator=(const LevelsScope&) = delete;

private:
    int at_entry_;
};

// Room to reserve for the `n` elements a sequence's own __len__ claims, which may be far more than
// it yields: a claim must not size an allocation. Past this many elements the vector grows as it
// is filled.
constexpr Py_ssize_t kMaxReservedElements = Py_ssize_t{1} << 16;
std::size_t reserve_hint(Py_ssize_t n) { return static_cast<std::size_t>(std::min(n, kMaxReservedElements)); }

// A value that is no list, tuple or dict, converted; none for those three. Anything else is
// refused with TypeError kUnsupported.
std::optional<PropertyValue> leaf_value(PyObject* value);

// One list, tuple or dict being converted.
//
// A list or tuple is read through its own elements: a subclass's __len__ and __getitem__ are not
// asked, so a length it claims cannot size anything. A list that shrinks while its elements
// convert ends at its new length; each element is held while it converts, as the list may drop
// it meanwhile.
//
// A dict is walked over a snapshot of its pairs, failing as the interpreter does if it changes
// under the walk. The walk keeps the dict alive: a value's conversion may run Python code that
// drops the last other reference to it.
struct Level {
    PyRef container;
    bool is_dict = false;
    bool is_list = false;  // a list (else a tuple), when not a dict
    Py_ssize_t next = 0;   // the element or pair to convert next
    // A dict's pairs, their count and the dict's length when the walk began.
    PyRef items;
    Py_ssize_t pairs_count = 0;
    Py_ssize_t length = 0;
    std::string key;  // the name of the pair whose value is converting
    ValueList list;
    ObjectPairs pairs;

    Level(PyObject* value, bool dict) : container(PyRef::borrow(value)), is_dict(dict), is_list(PyList_Check(value)) {
        if (is_dict) {
            pairs.reserve(static_cast<std::size_t>(PyDict_Size(value)));
            length = PyObject_Length(value);
            if (length < 0) throw PyErrSet{};
            items = check(PyMapping_Items(value));
            pairs_count = PyList_Size(items.get());
        } else {
            list.reserve(static_cast<std::size_t>(size()));
        }
    }
    Py_ssize_t size() const { return is_list ? PyList_Size(container.get()) : PyTuple_Size(container.get()); }

    // The next element or pair value to convert (a new reference), or null when all are done.
    PyRef next_item() {
        if (is_dict) {
            if (next >= pairs_count) return {};
            PyObject* pair = PyList_GetItem(items.get(), next++);  // borrowed
            PyObject* k = PyTuple_GetItem(pair, 0);
            PyObject* v = PyTuple_GetItem(pair, 1);
            if (k == nullptr || v == nullptr) throw PyErrSet{};
            key = str_key(k);
            return PyRef::borrow(v);
        }
        if (next >= size()) return {};
        PyRef item = PyRef::borrow(is_list ? PyList_GetItem(container.get(), next) : PyTuple_GetItem(container.get(), next));
        ++next;
        if (!item) throw PyErrSet{};
        return item;
    }

    // Takes the converted value of the item next_item gave.
    void take(PropertyValue value) {
        if (!is_dict) {
            list.push_back(std::move(value));
            return;
        }
        pairs.emplace_back(std::move(key), std::move(value));
        if (PyObject_Length(container.get()) != length) throw Panic("dictionary changed size during iteration");
    }

    PropertyValue finish() {
        return is_dict ? PropertyValue::object(std::move(pairs)) : PropertyValue::list(std::move(list));
    }
};

// Converts a list, tuple or dict and everything nested in it, depth first in element order,
// on a stack of levels instead of the native stack. `counted`: the container itself is one level
// of nesting (it is not when it is a property map or a filter's dict).
PropertyValue convert_nested(PyObject* root, bool counted) {
    LevelsScope scope;
    std::vector<Level> levels;
    if (counted) enter_level();
    levels.emplace_back(root, PyDict_Check(root) != 0);
    for (;;) {
        PyRef item = levels.back().next_item();
        if (!item) {
            PropertyValue done = levels.back().finish();
            levels.pop_back();
            if (levels.empty()) return done;
            --nesting;
            levels.back().take(std::move(done));
            continue;
        }
        if (std::optional<PropertyValue> leaf = leaf_value(item.get())) {
            levels.back().take(std::move(*leaf));
            continue;
        }
        enter_level();
        levels.emplace_back(item.get(), PyDict_Check(item.get()) != 0);
    }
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

namespace {

std::optional<PropertyValue> leaf_value(PyObject* value) {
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
    if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value)) return std::nullopt;
    raise(PyExc_TypeError, kUnsupported);
}

}  // namespace

PropertyValue py_to_value(PyObject* value) {
    if (std::optional<PropertyValue> leaf = leaf_value(value)) return std::move(*leaf);
    return convert_nested(value, true);
}

ObjectPairs dict_to_pairs(PyObject* dict) {
    return std::move(convert_nested(dict, false).as_object());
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

namespace {

// A value that is no list or object as a new Python object; null for those two.
PyRef leaf_to_py(const PropertyValue& value) {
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
        case ValueTag::Object:
        case ValueTag::List:
            return {};
    }
    throw Panic("unknown property value variant");
}

// One list or object being converted: an object's dict is made first and filled pair by pair,
// each value converted before its name; a list's elements are all converted before the list is
// made with that length.
struct OutLevel {
    const PropertyValue* value = nullptr;
    std::size_t next = 0;
    PyRef dict;
    std::vector<PyRef> converted;

    explicit OutLevel(const PropertyValue& v) : value(&v) {
        if (v.tag() == ValueTag::Object) {
            dict = check(PyDict_New());
        } else {
            converted.reserve(v.as_list().size());
        }
    }
    bool is_object() const { return value->tag() == ValueTag::Object; }
    std::size_t size() const { return is_object() ? value->as_object().size() : value->as_list().size(); }
    const PropertyValue& item(std::size_t i) const {
        return is_object() ? value->as_object()[i].second : value->as_list()[i];
    }
    void take(PyRef converted_item) {
        if (is_object()) {
            PyRef key = make_str(value->as_object()[next].first);
            if (PyDict_SetItem(dict.get(), key.get(), converted_item.get()) < 0) throw PyErrSet{};
        } else {
            converted.push_back(std::move(converted_item));
        }
        ++next;
    }
    PyRef finish() {
        if (is_object()) return std::move(dict);
        PyRef list = check(PyList_New(static_cast<Py_ssize_t>(converted.size())));
        for (std::size_t i = 0; i < converted.size(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), converted[i].release());
        return list;
    }
};

}  // namespace

// Nested values are converted on a stack of levels, not by recursion: a stored value may be
// nested more deeply than a small thread stack would hold frames for.
PyRef value_to_py(const PropertyValue& value) {
    if (PyRef leaf = leaf_to_py(value)) return leaf;
    std::vector<OutLevel> levels;
    levels.emplace_back(value);
    for (;;) {
        OutLevel& top = levels.back();
        if (top.next == top.size()) {
            PyRef done = top.finish();
            levels.pop_back();
            if (levels.empty()) return done;
            levels.back().take(std::move(done));
            continue;
        }
        const PropertyValue& item = top.item(top.next);
        if (PyRef leaf = leaf_to_py(item)) {
            top.take(std::move(leaf));
        } else {
            levels.emplace_back(item);
        }
    }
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
    // A str passes the sequence check, but its items are str, not numbers.
    if (PyUnicode_Check(sequence)) raise_not_instance(sequence, "Sequence[float]");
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
