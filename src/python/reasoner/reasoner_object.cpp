// ELReasoner and Inference: UUID texts in and out, the inference lists, and the object layout
// around the core reasoner (rdf_owl/el_reasoner.hpp), which holds all the rules.
#include "python/reasoner/reasoner_object.hpp"

#include <fmt/format.h>

#include <new>
#include <string>
#include <vector>

#include "python/value_object.hpp"
#include "rdf_owl/el_reasoner.hpp"

namespace vetchdb::python::reasoner {
namespace {

using base::Uuid;

// What an Inference object holds: three texts, a snapshot that does not follow the reasoner.
struct InferenceTexts {
    // The first two fields are written by Uuid::to_string, so their form does not depend on which
    // accepted text form the caller used for the ids.
    std::string sub;
    std::string super_class;
    std::string rule;
};

using ReasonerObject = ValueObject<vetchdb::ELReasoner>;
using InferenceObject = ValueObject<InferenceTexts>;

// Gives direct access to the reasoner inside the Python object and takes no borrow itself. The
// methods below first hold a Shared or Exclusive borrow from borrow_of and keep it for as long as
// they use this reference.
vetchdb::ELReasoner& state(PyObject* self) { return as_value_object<vetchdb::ELReasoner>(self)->value; }
BorrowCell& borrow_of(PyObject* self) { return as_value_object<vetchdb::ELReasoner>(self)->borrow; }

// A class id in any of the four UUID text forms; ValueError "Invalid UUID: {}" otherwise.
Uuid class_id(const std::string& text) {
    // Used by the asserting methods, where a malformed id must stop the call. The query methods
    // call Uuid::parse themselves, because for them a malformed id is an ordinary negative answer.
    auto id = Uuid::parse(text);
    if (!id) raise(PyExc_ValueError, fmt::format("Invalid UUID: {}", text));
    return *id;
}

// Turns core inferences into a new Python list in the same order, copying each into its own
// object. An empty vector gives an empty list, not None. If an object cannot be created or
// appended, the PyRef frees the partly built list as the exception leaves.
PyRef inference_list(const std::vector<vetchdb::Inference>& inferences) {
    PyRef list = check(PyList_New(0));
    for (const auto& inference : inferences) {
        InferenceTexts texts{inference.sub.to_string(), inference.super_class.to_string(),
                             std::string(completion_rule_name(inference.rule))};
        PyRef object = create_value_object(inference_type(), std::move(texts));
        // PyList_Append adds its own reference, so the local one is dropped at the end of each
        // pass and the list alone keeps the object alive.
        if (PyList_Append(list.get(), object.get()) < 0) throw PyErrSet{};
    }
    return list;
}

PyRef id_list(const std::vector<Uuid>& ids) {
    PyRef list = check(PyList_New(0));
    for (const auto& id : ids)
        if (PyList_Append(list.get(), make_str(id.to_string()).get()) < 0) throw PyErrSet{};
    return list;
}

// Binds `params` (all required str) and returns their texts in order.
template <std::size_t N>
std::vector<std::string> string_args(std::string_view qualname, const Param (&params)[N], PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
    // N is deduced from the parameter table, so the result has exactly one text per entry and
    // callers may index it by table position. The texts are copied before the caller takes its
    // borrow, so a wrong argument type is reported before the borrow is attempted.
    auto bound = bind_arguments(qualname, params, args, nargs, kwnames);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < N; ++i) texts.push_back(to_string_arg(bound[i], params[i].name));
    return texts;
}

// Unwraps a core result or raises RuntimeError with the core's message. Only assert_subclass and
// assert_existential need it; the other core calls here return their values directly.
template <class T>
T or_raise_runtime(base::Result<T, DbError> result) {
    if (!result) raise(PyExc_RuntimeError, result.error().message());
    return std::move(*result);
}

// METH_FASTCALL functions take more parameters than PyCFunction, but the method table has a single
// pointer type. CPython picks the real signature from the flags, so this macro must be paired with
// METH_FASTCALL | METH_KEYWORDS. The step through void* keeps compilers from warning about the
// mismatched function types.
#define VETCH_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))
using FastArgs = PyObject* const*;

// ---- ELReasoner ---------------------------------------------------------------------------

PyObject* reasoner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Either container may be null as well as empty, so each is tested before its size is
        // read. Any positional or keyword argument is refused before memory is allocated.
        if ((args != nullptr && PyTuple_Size(args) > 0) || (kwargs != nullptr && PyDict_Size(kwargs) > 0))
            raise(PyExc_TypeError, "ELReasoner() takes no arguments");
        PyObject* self = allocate_instance(type);
        auto* object = as_value_object<vetchdb::ELReasoner>(self);
        // allocate_instance supplies the Python object, and the C++ members are constructed in
        // place here. Both must exist before self is returned, since the methods take the borrow
        // cell first and then the reasoner, and value_dealloc expects a constructed object.
        new (&object->value) vetchdb::ELReasoner();
        new (&object->borrow) BorrowCell();
        return self;
    });
}

// These tables set both the keyword names and the positions used as texts[i] below. Reordering an
// entry changes the positional call as well as the index each method must read.
constexpr Param kRegisterParams[] = {{"node_id"}, {"label"}};
// Shared by assert_subclass and is_subclass_of, so a renamed keyword changes both methods.
constexpr Param kPairParams[] = {{"sub"}, {"super_class"}};
constexpr Param kConjunctionParams[] = {{"left"}, {"right"}, {"result"}};
constexpr Param kExistentialParams[] = {{"sub"}, {"role"}, {"filler"}};
// The role comes first here but second in kExistentialParams. The methods follow suit: the domain
// axiom reads its role from texts[0], the restriction from texts[1].
constexpr Param kDomainParams[] = {{"role"}, {"filler"}, {"result"}};
constexpr Param kNodeParam[] = {{"node"}};

PyObject* register_class(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.register_class", kRegisterParams, args, nargs, kwnames);
        BorrowCell::Exclusive borrow(borrow_of(self));
        // The id is parsed before the reasoner is touched, so a malformed one raises ValueError
        // and registers nothing. The label is passed on as given, with no check beyond being a
        // str.
        Uuid id = class_id(texts[0]);
        state(self).register_class(id, std::move(texts[1]));
        return PyRef::borrow(Py_None).release();
    });
}

PyObject* assert_subclass(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.assert_subclass", kPairParams, args, nargs, kwnames);
        BorrowCell::Exclusive borrow(borrow_of(self));
        // Both ids are parsed before the axiom is asserted, so the taxonomy does not change when
        // the second is malformed. If both are malformed, the error names sub.
        Uuid sub = class_id(texts[0]);
        Uuid super_class = class_id(texts[1]);
        return inference_list(or_raise_runtime(state(self).assert_subclass(sub, super_class))).release();
    });
}

PyObject* assert_conjunction(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.assert_conjunction", kConjunctionParams, args, nargs, kwnames);
        BorrowCell::Exclusive borrow(borrow_of(self));
        Uuid left = class_id(texts[0]);
        Uuid right = class_id(texts[1]);
        Uuid result = class_id(texts[2]);
        // The core call returns its inferences directly, not a Result, so there is no error to
        // turn into RuntimeError; only the id parsing above can reject the axiom's content.
        return inference_list(state(self).assert_conjunction(left, right, result)).release();
    });
}

PyObject* assert_existential(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.assert_existential", kExistentialParams, args, nargs, kwnames);
        BorrowCell::Exclusive borrow(borrow_of(self));
        // Only texts[0] and texts[2] are class ids. The role in texts[1] is free text and is moved
        // into the core unparsed, so a role such as "hasPart" is accepted.
        Uuid sub = class_id(texts[0]);
        Uuid filler = class_id(texts[2]);
        return inference_list(or_raise_runtime(state(self).assert_existential(sub, std::move(texts[1]), filler)))
            .release();
    });
}

PyObject* assert_existential_domain(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.assert_existential_domain", kDomainParams, args, nargs, kwnames);
        BorrowCell::Exclusive borrow(borrow_of(self));
        // The indexes start at 1 because texts[0] is the role, which needs no UUID form.
        Uuid filler = class_id(texts[1]);
        Uuid result = class_id(texts[2]);
        return inference_list(state(self).assert_existential_domain(std::move(texts[0]), filler, result)).release();
    });
}

// The second parameter is required by the METH_NOARGS calling convention and carries nothing. The
// exclusive borrow is needed because classification adds the inferences it finds to the reasoner's
// state.
PyObject* classify_all(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Exclusive borrow(borrow_of(self));
        return inference_list(state(self).classify()).release();
    });
}

PyObject* is_subclass_of(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.is_subclass_of", kPairParams, args, nargs, kwnames);
        BorrowCell::Exclusive borrow(borrow_of(self));
        auto sub = Uuid::parse(texts[0]);
        // A text that is not a UUID cannot name a known class, so the answer is False instead of
        // the ValueError that the asserting methods raise. A non-str argument still fails earlier,
        // in string_args.
        if (!sub) return PyRef::borrow(Py_False).release();
        auto super_class = Uuid::parse(texts[1]);
        if (!super_class) return PyRef::borrow(Py_False).release();
        bool answer = state(self).is_subclass_of(*sub, *super_class);
        return PyRef::borrow(answer ? Py_True : Py_False).release();
    });
}

PyObject* superclasses(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.superclasses", kNodeParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(borrow_of(self));
        auto node = Uuid::parse(texts[0]);
        // A malformed id yields an empty list. The caller therefore cannot tell it from a class
        // that has no superclasses.
        return id_list(node ? state(self).taxonomy.ancestors(*node) : std::vector<Uuid>{}).release();
    });
}

PyObject* subclasses(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto texts = string_args("ELReasoner.subclasses", kNodeParam, args, nargs, kwnames);
        BorrowCell::Exclusive borrow(borrow_of(self));
        auto node = Uuid::parse(texts[0]);
        // Follows superclasses in the other direction of the taxonomy, with the same empty list
        // for a malformed id.
        return id_list(node ? state(self).taxonomy.descendants(*node) : std::vector<Uuid>{}).release();
    });
}

// Sums the sizes of the child sets, so it counts parent-child pairs and not classes. With animal
// having the children mammal and bird, and mammal having dog, the sum is 2 + 1 = 3. A class listed
// under two parents counts twice. Nothing is cached: each call walks the whole map, and the caller
// must hold a borrow meanwhile.
std::uint64_t axiom_count_of(const vetchdb::ELReasoner& reasoner) {
    std::uint64_t count = 0;
    for (const auto& [parent, children] : reasoner.taxonomy.children()) count += children.size();
    return count;
}

PyObject* axiom_count(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(borrow_of(self));
        return check(PyLong_FromUnsignedLongLong(axiom_count_of(state(self)))).release();
    });
}

PyObject* derived_count(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(borrow_of(self));
        // Reads the size of the derived collection directly, so no inference objects are built as
        // they would be by taking the length of derived_inferences.
        return check(PyLong_FromSize_t(state(self).derived.size())).release();
    });
}

PyObject* derived_inferences(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(borrow_of(self));
        // Each call builds new Inference objects from the current state. A list returned earlier
        // does not grow when later axioms derive more.
        return inference_list(state(self).collect_inferences()).release();
    });
}

PyObject* reasoner_repr(PyObject* self) {
    return guarded([&] {
        BorrowCell::Shared borrow(borrow_of(self));
        // Shows the same two numbers as axiom_count and derived_count, read under one borrow, for
        // example ELReasoner(axioms=3, derived=1).
        return make_str(fmt::format("ELReasoner(axioms={}, derived={})", axiom_count_of(state(self)),
                                    state(self).derived.size()))
            .release();
    });
}

// Joins adjacent string literals at compile time, so every argument must be a literal. The "--"
// line after the signature lets CPython split off __text_signature__. The summary ends with one
// newline, so a body that should be set apart by a blank line has to begin with a newline of its
// own.
#define VETCH_DOC(signature, summary, body) signature "\n--\n\n" summary "\n" body

// Each entry's flags must match its function's signature: the fastcall methods go through
// VETCH_FASTCALL, the METH_NOARGS ones already have the PyCFunction type. The null entry ends the
// table. The byte escapes in the texts are UTF-8, and a hex escape swallows every hex digit after
// it, so do not put a digit or a letter from a to f directly behind one.
PyMethodDef g_reasoner_methods[] = {
    {"register_class", VETCH_FASTCALL(register_class), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("register_class($self, node_id, label)", "Register a class node in the reasoner's internal taxonomy.",
               "\nParameters:\n    node_id (str): the class UUID\n    label (str): the class label\n"
               "\nReturns:\n    None\n")},
    {"assert_subclass", VETCH_FASTCALL(assert_subclass), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("assert_subclass($self, sub, super_class)", "Assert a direct SubClassOf axiom: ``sub \xe2\x8a\x91 super_class``.",
               "Applies CR1 incrementally and returns any new inferences derived.\n"
               "\nParameters:\n    sub (str): UUID of the subclass\n    super_class (str): UUID of the superclass\n"
               "\nReturns:\n    list[Inference]\n")},
    {"assert_conjunction", VETCH_FASTCALL(assert_conjunction), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("assert_conjunction($self, left, right, result)",
               "Assert a conjunction inclusion axiom: ``left \xe2\x8a\x93 right \xe2\x8a\x91 result``.",
               "Applies CR2 immediately and returns any new inferences derived.\n"
               "\nParameters:\n    left, right, result (str): class UUIDs\n\nReturns:\n    list[Inference]\n")},
    {"assert_existential", VETCH_FASTCALL(assert_existential), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("assert_existential($self, sub, role, filler)",
               "Assert an existential restriction axiom: ``sub \xe2\x8a\x91 \xe2\x88\x83role.filler``.",
               "Applies CR3 incrementally against known existential domains.\n"
               "\nParameters:\n    sub, filler (str): class UUIDs\n    role (str): the role, compared byte for byte\n"
               "\nReturns:\n    list[Inference]\n")},
    {"assert_existential_domain", VETCH_FASTCALL(assert_existential_domain), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("assert_existential_domain($self, role, filler, result)",
               "Assert an existential domain axiom: ``\xe2\x88\x83role.filler \xe2\x8a\x91 result``.",
               "Applies CR3 incrementally against known existential restrictions.\n"
               "\nParameters:\n    role (str): the role\n    filler, result (str): class UUIDs\n"
               "\nReturns:\n    list[Inference]\n")},
    {"classify_all", classify_all, METH_NOARGS,
     VETCH_DOC("classify_all($self)", "Run CR1, CR2, and CR3 to saturation over all currently known axioms.",
               "\nReturns:\n    list[Inference]: the inferences newly derived; a second call returns [].\n")},
    {"is_subclass_of", VETCH_FASTCALL(is_subclass_of), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("is_subclass_of($self, sub, super_class)",
               "Check if ``sub`` is a subclass of ``super_class`` (direct or inferred).",
               "\nParameters:\n    sub, super_class (str): class UUIDs\n"
               "\nReturns:\n    bool: False for equal ids and for texts that are not UUIDs\n")},
    {"superclasses", VETCH_FASTCALL(superclasses), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("superclasses($self, node)",
               "All superclasses of ``node`` \xe2\x80\x94 direct and inferred \xe2\x80\x94 as UUID strings.",
               "\nParameters:\n    node (str): a class UUID\n\nReturns:\n    list[str]\n")},
    {"subclasses", VETCH_FASTCALL(subclasses), METH_FASTCALL | METH_KEYWORDS,
     VETCH_DOC("subclasses($self, node)",
               "All subclasses of ``node`` \xe2\x80\x94 direct and inferred \xe2\x80\x94 as UUID strings.",
               "\nParameters:\n    node (str): a class UUID\n\nReturns:\n    list[str]\n")},
    {"axiom_count", axiom_count, METH_NOARGS,
     VETCH_DOC("axiom_count($self)", "Number of direct SubClassOf edges currently asserted in the taxonomy.",
               "\nReturns:\n    int\n")},
    {"derived_count", derived_count, METH_NOARGS,
     VETCH_DOC("derived_count($self)", "Number of inferences derived so far (CR1 + CR2).", "\nReturns:\n    int\n")},
    {"derived_inferences", derived_inferences, METH_NOARGS,
     VETCH_DOC("derived_inferences($self)", "All inferences derived so far as :class:`Inference` objects.",
               "\nReturns:\n    list[Inference]: each with the rule that first derived it\n")},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Inference ----------------------------------------------------------------------------

const InferenceTexts& texts_of(PyObject* self) { return as_value_object<InferenceTexts>(self)->value; }

// The member pointer is a template argument, so each field gets its own function with the plain
// getter signature and the closure pointer stays unused. Every read makes a new str from the
// stored text.
template <std::string InferenceTexts::*Field>
PyObject* inference_get(PyObject* self, void*) {
    return guarded([&] {
        BorrowCell::Shared borrow(as_value_object<InferenceTexts>(self)->borrow);
        return make_str(texts_of(self).*Field).release();
    });
}

PyObject* inference_to_dict(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(as_value_object<InferenceTexts>(self)->borrow);
        const InferenceTexts& texts = texts_of(self);
        PyRef dict = check(PyDict_New());
        // The pairs hold pointers to the stored texts, so no string is copied for the loop.
        // Deduction turns each literal into const char*, which gives the three pairs one common
        // type although the names differ in length. The dict keeps this insertion order: sub,
        // super_class, rule.
        for (auto [key, value] : {std::pair{"sub", &texts.sub}, std::pair{"super_class", &texts.super_class},
                                  std::pair{"rule", &texts.rule}})
            if (PyDict_SetItemString(dict.get(), key, make_str(*value).get()) < 0) throw PyErrSet{};
        return dict.release();
    });
}

PyObject* inference_repr(PyObject* self) {
    return guarded([&] {
        BorrowCell::Shared borrow(as_value_object<InferenceTexts>(self)->borrow);
        const InferenceTexts& texts = texts_of(self);
        // The texts appear without quotes, so the output is meant for reading and is not a Python
        // expression that rebuilds the object.
        return make_str(fmt::format("Inference(sub={}, super_class={}, rule={})", texts.sub, texts.super_class,
                                    texts.rule))
            .release();
    });
}

// The null setters make the attributes read-only: assigning to one from Python raises
// AttributeError. Each name must match the member given to inference_get, and the all-null entry
// ends the table.
PyGetSetDef g_inference_getters[] = {
    {const_cast<char*>("sub"), inference_get<&InferenceTexts::sub>, nullptr, nullptr, nullptr},
    {const_cast<char*>("super_class"), inference_get<&InferenceTexts::super_class>, nullptr, nullptr, nullptr},
    {const_cast<char*>("rule"), inference_get<&InferenceTexts::rule>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_inference_methods[] = {
    {"to_dict", inference_to_dict, METH_NOARGS, "to_dict($self)\n--\n\nConvert to a plain Python dict.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// CPython recognises the leading signature only if it starts with the type's name after the last
// dot in the spec, so "ELReasoner()" here and "builtins.ELReasoner" below must change together.
constexpr const char kReasonerDoc[] =
    "ELReasoner()\n--\n\n"
    "An OWL-EL reasoner for class hierarchy classification.\n"
    "\n"
    "Supports:\n"
    "- **CR1** \xe2\x80\x94 transitivity: A \xe2\x8a\x91 B \xe2\x88\xa7 B \xe2\x8a\x91 C \xe2\x86\x92 A \xe2\x8a\x91 C\n"
    "- **CR2** \xe2\x80\x94 conjunction: A \xe2\x8a\x91 B \xe2\x88\xa7 A \xe2\x8a\x91 C \xe2\x88\xa7 B \xe2\x8a\x93 C \xe2\x8a\x91 D \xe2\x86\x92 A \xe2\x8a\x91 D\n"
    "- **CR3** \xe2\x80\x94 existential: A \xe2\x8a\x91 \xe2\x88\x83R.B \xe2\x88\xa7 B \xe2\x8a\x91 C \xe2\x88\xa7 \xe2\x88\x83R.C \xe2\x8a\x91 D \xe2\x86\x92 A \xe2\x8a\x91 D\n"
    "\n"
    "Quick start\n"
    "-----------\n"
    "    import uuid\n"
    "    from vetchdb import ELReasoner\n"
    "    r = ELReasoner()\n"
    "    animal, mammal, dog = (str(uuid.uuid4()) for _ in range(3))\n"
    "    r.register_class(animal, \"Animal\")\n"
    "    r.register_class(mammal, \"Mammal\")\n"
    "    r.register_class(dog, \"Dog\")\n"
    "    r.assert_subclass(mammal, animal)\n"
    "    r.assert_subclass(dog, mammal)\n"
    "    r.classify_all()\n"
    "    assert r.is_subclass_of(dog, animal)\n";

// There is no signature line here, in keeping with a type that Python code cannot construct.
constexpr const char kInferenceDoc[] =
    "A single inference derived by the EL reasoner.\n"
    "\n"
    "Attributes:\n"
    "    sub: UUID string of the subclass\n"
    "    super_class: UUID string of the superclass\n"
    "    rule: the completion rule that derived it (\"CR1\", \"CR2\" or \"CR3\")\n";

// Type slots store every entry as void*, so functions need this cast. The macro checks nothing: a
// function with the wrong signature for its slot id still compiles.
#define VETCH_SLOT(id, fn) {id, reinterpret_cast<void*>(fn)}

}  // namespace

// The function-local statics are initialised once, on the first call, and every later call returns
// the same LazyType. The slots and the spec are static too, because the spec points at the slots
// and the LazyType is built from the spec's address.
LazyType& el_reasoner_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kReasonerDoc)},
        VETCH_SLOT(Py_tp_new, reasoner_new),
        VETCH_SLOT(Py_tp_dealloc, value_dealloc<vetchdb::ELReasoner>),
        VETCH_SLOT(Py_tp_repr, reasoner_repr),
        {Py_tp_methods, g_reasoner_methods},
        {0, nullptr}};
    // The part of the name before the last dot becomes the type's __module__. The size must be
    // that of the whole ReasonerObject, so that the reasoner and its borrow cell fit. Without
    // Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
    static PyType_Spec spec = {"builtins.ELReasoner", sizeof(ReasonerObject), 0, Py_TPFLAGS_DEFAULT, slots};
    static LazyType type(&spec);
    return type;
}

// Called from the module's class table and again for each object inference_list creates; the
// static makes all of them use one type. The dealloc slot must name the same value type as the
// objects hold, InferenceTexts, or the wrong destructor would run.
LazyType& inference_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kInferenceDoc)},
        VETCH_SLOT(Py_tp_dealloc, value_dealloc<InferenceTexts>),
        VETCH_SLOT(Py_tp_repr, inference_repr),
        {Py_tp_getset, g_inference_getters},
        {Py_tp_methods, g_inference_methods},
        {0, nullptr}};
    // The DISALLOW_INSTANTIATION flag leaves the type without tp_new, so Inference() raises
    // TypeError in Python. Instances come from create_value_object in inference_list, which fills
    // the texts at once, so the getters need no check for an unset value.
    static PyType_Spec spec = {"builtins.Inference", sizeof(InferenceObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    static LazyType type(&spec);
    return type;
}

}  // namespace vetchdb::python::reasoner
