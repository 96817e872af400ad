// The extension module "vetchdb": its definition, entry point and execution slot.
//
// Importing registers the classes and the version attributes and does nothing else: no thread
// starts and no file is opened (the runtime is built by the first call that needs it).
#include "python/classes.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::python {

namespace {

constexpr const char kVersion[] = "0.5.14";
constexpr const char kAuthor[] = "The vetchdb developers";

// Appends `name` to the module's __all__ (creating the list on first use), then sets the
// attribute.
void add_attribute(PyObject* module, const char* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
    } else if (!PyList_Check(all.get())) {
        raise(PyExc_TypeError, "'__all__' of the module is not a list");
    }
    PyRef key = make_str(name);
    if (PyList_Append(all.get(), key.get()) < 0) {
        PyErr_Clear();
        throw Panic("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, key.get(), value) < 0) throw PyErrSet{};
}

int init_module(PyObject* module) {
    return guarded_status([&] {
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "'module' object expected");
        watch_forks();
        struct Entry {
            const char* name;
            LazyType& (*type)();
        };
        static constexpr Entry kClasses[] = {
            {"Graph", graph_type},
            {"VtqlResult", vtql_result_type},
            {"ProfileResult", profile_result_type},
            {"QueryResult", query_result_type},
            {"Transaction", transaction_type},
            {"BulkLoader", bulk_loader_type},
            {"ELReasoner", el_reasoner_type},
            {"Inference", inference_type},
        };
        for (auto& entry : kClasses)
            add_attribute(module, entry.name, reinterpret_cast<PyObject*>(entry.type().get()));
        add_attribute(module, "__version__", make_str(kVersion).get());
        add_attribute(module, "__author__", make_str(kAuthor).get());
        return 0;
    });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "vetchdb",
    "VetchDB Python module",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vetchdb::python

PyMODINIT_FUNC PyInit_vetchdb(void) { return PyModuleDef_Init(&vetchdb::python::g_module); }
