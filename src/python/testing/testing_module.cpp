// "_vetchdb_testing": a private module, built with the tests only, that drives the binding
// layer directly so the Python tests can check its argument binding, conversions, interpreter
// lock release and panic handling.
#include <algorithm>
#include <thread>

#include "python/binding/binding.hpp"
#include "python/graph/convert.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::python {
namespace {

// echo(text, count=1, flag=False) -> text * count (+ "!" when flag)
PyObject* echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"text"}, {"count", false}, {"flag", false}};
        auto bound = bind_arguments("echo", kParams, args, nargs, kwnames);
        std::string text = to_string_arg(bound[0], "text");
        std::uint64_t count = bound[1] ? to_uint64_arg(bound[1], "count") : 1;
        bool flag = bound[2] ? to_bool_arg(bound[2], "flag") : false;
        std::string out;
        for (std::uint64_t i = 0; i < count; ++i) out += text;
        if (flag) out += "!";
        return make_str(out).release();
    });
}

// panic(message) raises the panic exception from inside a blocked region.
PyObject* panic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Param kParams[] = {{"message"}};
        auto bound = bind_arguments("panic", kParams, args, nargs, kwnames);
        std::string message = to_string_arg(bound[0], "message");
        ReleaseGil released;
        runtime::block_on([&]() -> int { throw Panic(message); });
        return nullptr;
    });
}

// sleep_released(seconds) blocks on the runtime with the interpreter lock released and returns
// the name of the thread a blocking job ran on.
PyObject* sleep_released(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"seconds"}};
        auto bound = bind_arguments("sleep_released", kParams, args, nargs, kwnames);
        double seconds = to_double_arg(bound[0], "seconds");
        std::string name;
        {
            ReleaseGil released;
            name = runtime::block_on([&] {
                return runtime::spawn_blocking([seconds] {
                           std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                           char buf[32] = {};
                           pthread_getname_np(pthread_self(), buf, sizeof buf);
                           return std::string(buf);
                       })
                    .join()
                    .value();
            });
        }
        return make_str(name).release();
    });
}

// nested_block_on() tries to block inside a blocked region: the runtime refuses with a panic.
PyObject* nested_block_on(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        ReleaseGil released;
        runtime::block_on([] { return runtime::block_on([] { return 0; }); });
        return nullptr;
    });
}

// value_roundtrip(value) -> (debug text of the property value, value converted back)
PyObject* value_roundtrip(PyObject*, PyObject* value) {
    return guarded([&] {
        PropertyValue converted = graph::py_to_value(value);
        PyRef debug = make_str(converted.to_debug_text());
        PyRef back = graph::value_to_py(converted);
        return check(PyTuple_Pack(2, debug.get(), back.get())).release();
    });
}

// properties(dict) -> sorted list of (name, debug text) of the converted property map
PyObject* properties(PyObject*, PyObject* value) {
    return guarded([&] {
        if (!PyDict_Check(value)) raise_wrong_type(value, "PyDict", "props");
        PropertyMap map = graph::dict_to_properties(value);
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& [name, item] : map) entries.emplace_back(name, item.to_debug_text());
        std::sort(entries.begin(), entries.end());
        PyRef list = check(PyList_New(0));
        for (const auto& [name, text] : entries) {
            PyRef a = make_str(name), b = make_str(text);
            PyRef pair = check(PyTuple_Pack(2, a.get(), b.get()));
            if (PyList_Append(list.get(), pair.get()) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

// float_vector(sequence) -> list of the 32-bit floats, widened back to Python floats
PyObject* float_vector(PyObject*, PyObject* value) {
    return guarded([&] {
        std::vector<float> v = graph::float_vector(value);
        PyRef list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (std::size_t i = 0; i < v.size(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(v[i])).release());
        return list.release();
    });
}

PyMethodDef g_methods[] = {
    {"value_roundtrip", value_roundtrip, METH_O, nullptr},
    {"properties", properties, METH_O, nullptr},
    {"float_vector", float_vector, METH_O, nullptr},
    {"echo", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(echo)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"panic", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(panic)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"sleep_released", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(sleep_released)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"nested_block_on", nested_block_on, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_vetchdb_testing", nullptr, 0, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vetchdb::python

PyMODINIT_FUNC PyInit__vetchdb_testing(void) { return PyModuleDef_Init(&vetchdb::python::g_module); }
