// Conversions between Python values and property values, shared by every class of the module.
//
// All four run on the calling thread with the interpreter lock held and produce owned values:
// nothing returned to the core refers to a Python object. Failures throw PyErrSet with the
// Python error set (the caller adds the "while processing '...'" note where an argument is
// concerned).
#pragma once

#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "python/binding/binding.hpp"
#include "types/property_value.hpp"

namespace vetchdb::python::graph {

// One Python value to a property value. Tried in order: None, bool (and NumPy's boolean
// scalars), a 64-bit integer, a float, str, bytes, list, tuple, dict. Anything else is refused
// with TypeError "unsupported property value type (...)".
PropertyValue py_to_value(PyObject* value);

// A dict (the caller has checked the type) to its (name, value) pairs in the dict's order, walked
// as the binding layer walks every dict (a dict changed by a value's conversion is refused).
// Keys must be str.
ObjectPairs dict_to_pairs(PyObject* dict);

// A dict (the caller has checked the type) to a property map. Keys must be str.
PropertyMap dict_to_properties(PyObject* dict);
// The same with `convert` for each value (the bulk loader accepts fewer value types).
PropertyMap dict_to_properties(PyObject* dict, PropertyValue (*convert)(PyObject*));

// The binding layer's TypeError "'T' object is not an instance of 'expected'" ("'None' is not
// an instance of 'expected'" for None), with no argument note.
[[noreturn]] void raise_not_instance(PyObject* value, const char* expected);
// NumPy's boolean scalar, recognised by its type's module and name so NumPy is never imported.
bool is_numpy_bool(PyObject* value);
// The UTF-8 text of a str (a subclass included); TypeError as raise_not_instance otherwise.
std::string str_key(PyObject* key);

// A property value to a new Python object (lists stay lists, objects become dicts in pair
// order, floats stay floats).
PyRef value_to_py(const PropertyValue& value);

// The nearest 32-bit float of a double, as the hardware rounds (beyond the float range: an
// infinity from half a spacing past the largest float on).
float narrow_to_float(double v);

// A sequence of numbers to 32-bit floats (values beyond the float range become infinities).
// A str is refused although it is a sequence ("'str' object is not an instance of
// 'Sequence[float]'"), any other non-sequence as not an instance of 'Sequence'.
std::vector<float> float_vector(PyObject* sequence);

// An edge endpoint given as text, in any form base::Uuid::parse takes. Raises ValueError
// "Invalid {role} UUID: {reason}" (role "source" or "target") with the parser's reason.
base::Uuid parse_endpoint(std::string_view text, std::string_view role);

// An id as a new str in the hyphenated lower-case form (as base::Uuid::to_string writes it).
PyRef uuid_to_py(const base::Uuid& id);

}  // namespace vetchdb::python::graph
