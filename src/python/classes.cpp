// Type objects of the reasoner classes. Their members arrive with the reasoner; until then they
// are registered with their docstrings and cannot be instantiated from Python.
#include "python/classes.hpp"

namespace vetchdb::python {

// Installed by the macro below as the Py_tp_dealloc slot of both types. The destructor is called
// explicitly and must come first: it needs the object's storage, which the next call gives up.
void bare_dealloc(PyObject* self) {
    reinterpret_cast<BareObject*>(self)->~BareObject();
    free_instance(self);
}

namespace {

// With the second flag the type gets no tp_new, so calling it from Python raises TypeError.
// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass it either.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Each expansion has its own statics, built on the function's first call. They must be static
// because LazyType is given the address of `spec`, which in turn points to `slots`; the zero entry
// ends the slot list.
#define VETCH_BARE_TYPE(fn, qualname, doc)                                                      \
    LazyType& fn() {                                                                           \
        static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(doc)},                     \
                                      {Py_tp_dealloc, reinterpret_cast<void*>(bare_dealloc)},  \
                                      {0, nullptr}};                                           \
        static PyType_Spec spec = {qualname, sizeof(BareObject), 0, kFlags, slots};            \
        static LazyType type(&spec);                                                           \
        return type;                                                                           \
    }

// CPython cuts the part up to the "--" line into __text_signature__, provided the name before the
// parenthesis matches the type's. A hex escape takes in every hex digit after it, so keep a
// non-hex character behind each symbol.
constexpr const char kReasonerDoc[] =
    "ELReasoner()\n--\n\n"
    "An OWL-EL reasoner for class hierarchy classification.\n"
    "\n"
    "Completion rules:\n"
    "    CR1 (transitivity): A \xe2\x8a\x91 B, B \xe2\x8a\x91 C  =>  A \xe2\x8a\x91 C\n"
    "    CR2 (conjunction):  A \xe2\x8a\x91 B, A \xe2\x8a\x91 C, B \xe2\x8a\x93 C \xe2\x8a\x91 D  =>  A \xe2\x8a\x91 D\n"
    "    CR3 (existential):  A \xe2\x8a\x91 \xe2\x88\x83r.B, B \xe2\x8a\x91 C, \xe2\x88\x83r.C \xe2\x8a\x91 D  =>  A \xe2\x8a\x91 D\n"
    "\n"
    "Quick start:\n"
    "    import uuid\n"
    "    from vetchdb import ELReasoner\n"
    "    r = ELReasoner()\n"
    "    animal, mammal, dog = (str(uuid.uuid4()) for _ in range(3))\n"
    "    r.register_class(animal, \"Animal\")\n"
    "    r.register_class(mammal, \"Mammal\")\n"
    "    r.register_class(dog, \"Dog\")\n"
    "    r.assert_subclass(dog, mammal)\n"
    "    r.assert_subclass(mammal, animal)\n"
    "    r.classify_all()\n"
    "    assert r.is_subclass_of(dog, animal)\n";

constexpr const char kInferenceDoc[] =
    "A single inference derived by the EL reasoner.\n"
    "\n"
    "Attributes:\n"
    "    sub: UUID string of the subclass node\n"
    "    super_class: UUID string of the superclass node\n"
    "    rule: the completion rule that fired (\"CR1\", \"CR2\" or \"CR3\")\n";

}  // namespace

// CPython splits the name at its last dot: __module__ becomes "builtins" and __name__
// "ELReasoner".
VETCH_BARE_TYPE(el_reasoner_type, "builtins.ELReasoner", kReasonerDoc)
VETCH_BARE_TYPE(inference_type, "builtins.Inference", kInferenceDoc)

}  // namespace vetchdb::python
