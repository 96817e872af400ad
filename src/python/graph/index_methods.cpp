// Graph.create_index, describe_index, drop_index and list_indexes: the index type text, the
// analyzer options and the result shapes; the work is the index registry's.
#include "python/graph/index_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/index_manager.hpp"
#include "python/graph/convert.hpp"
#include "python/graph/method_support.hpp"

namespace vetchdb::python::graph {
namespace {

// The index type text, compared exactly (no case folding, no trimming).
IndexType parse_index_type(const std::string& text) {
    // The spelling list_indexes shows in its doc example, 'Hash', is refused here: 'hash' matches,
    // while 'Hash' and ' hash' fall through to the ValueError. A caller who feeds a listed type
    // back into create_index has to lower it first.
    if (text == "hash") return IndexType::Hash;
    if (text == "btree") return IndexType::BTree;
    if (text == "fulltext") return IndexType::FullText;
    if (text == "taxonomy") return IndexType::Taxonomy;
    raise(PyExc_ValueError,
          fmt::format("Invalid index type '{}'. Use 'hash', 'btree', 'fulltext' or 'taxonomy'", text));
}

// These are the keys parse_analyzer accepts. A new option has to be added here, read in
// parse_analyzer, named in its error text and written by analyzer_dict; a key read there but
// absent here would be refused as unknown.
constexpr std::array<const char*, 4> kAnalyzerKeys = {"language", "stemming", "stopwords", "ascii_folding"};

// The value under `key`, or null when the key is absent or maps to None (borrowed).
PyObject* analyzer_value(PyObject* dict, const char* key) {
    // `name` owns the temporary key string for the length of the lookup. The result is borrowed
    // from the dict, so it stays valid only while the dict still holds it.
    PyRef name = make_str(key);
    PyObject* value = PyDict_GetItemWithError(dict, name.get());
    // PyDict_GetItemWithError returns null both for an absent key and for a failed lookup, and
    // only the second leaves an exception set. Without this check a failure would pass for an
    // absent option and take its default.
    if (value == nullptr) check_error();
    return value == Py_None ? nullptr : value;
}

// A switch: a bool (NumPy's included; the integers 0 and 1 are not), else `fallback`.
bool analyzer_switch(PyObject* dict, const char* key, bool fallback) {
    // Absent and None look the same from here, so {"stemming": None} means the same as leaving
    // stemming out: the fallback decides.
    PyObject* value = analyzer_value(dict, key);
    if (value == nullptr) return fallback;
    // True and False are singletons, so comparing the pointer with Py_True is enough.
    if (PyBool_Check(value)) return value == Py_True;
    if (is_numpy_bool(value)) {
        // A NumPy bool is a different type from Python's bool, so its truth has to be asked for. A
        // negative answer means a Python exception is already set, and PyErrSet carries that one
        // out instead of raising a new one.
        int truth = PyObject_IsTrue(value);
        if (truth < 0) throw PyErrSet{};
        return truth == 1;
    }
    raise_not_instance(value, "bool");
}

// The analyzer options of a dict: every value is read first (language, stemming, stopwords,
// ascii_folding), then the keys are checked in the dict's own order, so a wrongly typed value
// of a known key wins over an unknown key.
FullTextAnalyzer parse_analyzer(PyObject* dict) {
    FullTextAnalyzer analyzer;
    // Only A-Z is lowered, so "Spanish" is stored as "spanish". Whether the language exists is not
    // checked at this point.
    if (PyObject* language = analyzer_value(dict, "language")) analyzer.language = ascii_lower(str_key(language));
    // Naming a language turns the three switches on by default. {"language": "spanish",
    // "stemming": False} gives stemming off, stopwords and ascii_folding on; {"stemming": True}
    // gives stemming alone with no language; {} leaves the language unset and the three switches
    // off.
    const bool given = analyzer.language.has_value();
    analyzer.stemming = analyzer_switch(dict, "stemming", given);
    analyzer.stopwords = analyzer_switch(dict, "stopwords", given);
    analyzer.ascii_folding = analyzer_switch(dict, "ascii_folding", given);
    // PyDict_Next keeps its place in `position`, which must start at 0, and hands out borrowed
    // references. The dict must not gain or lose keys during the walk.
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        std::string name = str_key(key);
        // The array holds C strings but `name` is a std::string, so std::find compares the text
        // and not the pointers. The match is exact: "Language" is an unknown key.
        if (std::find(kAnalyzerKeys.begin(), kAnalyzerKeys.end(), name) == kAnalyzerKeys.end())
            raise(PyExc_ValueError,
                  fmt::format("analyzer: unknown key '{}'; valid keys are language, stemming, stopwords, "
                              "ascii_folding",
                              name));
    }
    return analyzer;
}

// The cast gives null when the graph has no index manager or one of another type. Callers must
// test for that: describe_index then answers None and list_indexes an empty list. The returned
// pointer shares ownership, so the registry outlives the call that uses it.
std::shared_ptr<IndexManager> registry_of(const vetchdb::Graph& graph) {
    return std::dynamic_pointer_cast<IndexManager>(graph->index_manager);
}

// Plain C++ data, so graph_describe_index can fill it while the interpreter lock is released and
// build the Python dict afterwards.
struct IndexDescription {
    IndexMetadata metadata;
    std::optional<FullTextAnalyzer> analyzer;
};

// The four keys are written in every case, with None for a missing language. The result can be
// passed back as create_index's analyzer and parses to the same options, because the explicit
// switches override the defaults a language would bring.
PyRef analyzer_dict(const FullTextAnalyzer& analyzer) {
    PyRef dict = check(PyDict_New());
    dict_set(dict, "language", analyzer.language ? make_str(*analyzer.language) : PyRef::borrow(Py_None));
    dict_set(dict, "stemming", py_bool(analyzer.stemming));
    dict_set(dict, "stopwords", py_bool(analyzer.stopwords));
    dict_set(dict, "ascii_folding", py_bool(analyzer.ascii_folding));
    return dict;
}

// The "analyzer" key is present even for an index without one, where it maps to None, so callers
// can read it without testing for the key.
PyRef description_dict(const IndexDescription& found) {
    PyRef dict = check(PyDict_New());
    dict_set(dict, "name", make_str(found.metadata.name));
    dict_set(dict, "label", make_str(found.metadata.label));
    dict_set(dict, "property", make_str(found.metadata.property));
    dict_set(dict, "type", make_str(index_type_name(found.metadata.index_type)));
    dict_set(dict, "analyzer", found.analyzer ? analyzer_dict(*found.analyzer) : PyRef::borrow(Py_None));
    return dict;
}

// The order fixes the slots graph_create_index reads: bound[0] is label and bound[3] is analyzer.
// The entries marked false may be omitted, which leaves a null in their slot.
constexpr Param kCreateParams[] = {{"label"}, {"property"}, {"index_type", false}, {"analyzer", false}};
constexpr Param kNameParam[] = {{"index_name"}};

}  // namespace

// The first line and the "--" after it follow CPython's convention for a text signature, which
// inspect.signature reads. The defaults written there are text only; the real ones are applied in
// graph_create_index and must be kept equal.
const char kCreateIndexDoc[] =
    "create_index($self, label, property, index_type=\"hash\", analyzer=None)\n--\n\n"
    "Create an index on a property\n"
    "\n"
    "Args:\n"
    "    label (str): Node label\n"
    "    property (str): Property name (for 'taxonomy', the edge type of the class hierarchy)\n"
    "    index_type (str): 'hash' (default), 'btree', 'fulltext' or 'taxonomy'\n"
    "    analyzer (dict, optional): full-text indexes only. Keys: language (a language name of\n"
    "        the full-text engine, such as \"spanish\"), and the booleans stemming, stopwords and\n"
    "        ascii_folding. language alone turns the three on; each can then be turned off.\n"
    "        The same analyzer is applied to every query on the index; changing it requires\n"
    "        drop_index followed by create_index.\n"
    "\n"
    "Returns:\n"
    "    str: The index name\n"
    "\n"
    "Example:\n"
    "    >>> graph.create_index(\"Person\", \"name\")\n"
    "    'Person_name'\n"
    "    >>> graph.create_index(\"Doc\", \"text\", \"fulltext\", analyzer={\"language\": \"spanish\"})\n"
    "    'Doc_text'\n";

const char kDescribeIndexDoc[] =
    "describe_index($self, index_name)\n--\n\n"
    "Describe one index: metadata plus, for a full-text index, its analyzer.\n"
    "\n"
    "Returns:\n"
    "    dict with the keys name, label, property, type and analyzer (None, or a dict with\n"
    "    language, stemming, stopwords and ascii_folding for a full-text index), or None when\n"
    "    no index has that name.\n";

const char kDropIndexDoc[] =
    "drop_index($self, index_name)\n--\n\n"
    "Drop an index\n"
    "\n"
    "Args:\n"
    "    index_name (str): Name of the index to drop\n"
    "\n"
    "Example:\n"
    "    >>> graph.drop_index(\"Person_name\")\n";

const char kListIndexesDoc[] =
    "list_indexes($self)\n--\n\n"
    "List all indexes\n"
    "\n"
    "Returns:\n"
    "    list[tuple]: (name, label, property, type) for each index, sorted by name\n"
    "\n"
    "Example:\n"
    "    >>> for name, label, prop, kind in graph.list_indexes():\n"
    "    ...     print(f\"{name}: {label}.{prop} [{kind}]\")\n"
    "    Person_name: Person.name [Hash]\n";

// The order of the steps decides which error a caller sees. A non-dict analyzer is refused before
// lock_graph, so it wins over a closed graph; a bad index type or analyzer key is looked at after
// lock_graph, so on a closed graph "Graph is closed" wins over it.
PyObject* graph_create_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.create_index", kCreateParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string label = to_string_arg(bound[0], "label");
        std::string property = to_string_arg(bound[1], "property");
        // Only an omitted argument gives "hash". An explicit None is not null, so it goes to
        // to_string_arg like a given value, unlike analyzer below.
        std::string type_text = bound[2] ? to_string_arg(bound[2], "index_type") : "hash";
        // Omitted and None both end as null here: an omitted slot is null already and passes
        // through unchanged.
        PyObject* analyzer_options = bound[3] == Py_None ? nullptr : bound[3];
        if (analyzer_options && !PyDict_Check(analyzer_options))
            raise_wrong_type(analyzer_options, "dict", "analyzer");
        vetchdb::Graph graph = lock_graph(self);
        IndexType type = parse_index_type(type_text);
        std::optional<FullTextAnalyzer> analyzer;
        // The options are parsed whatever the index type is, and handed to the core with it. An
        // empty dict still fills the optional, so the core can tell it from no analyzer.
        if (analyzer_options) analyzer = parse_analyzer(analyzer_options);
        // The body captures C++ values only, since it runs without the interpreter lock. Capturing
        // by reference holds because run_released finishes the body before it returns.
        auto name = run_released(std::move(graph), [&](const vetchdb::Graph& g) {
            return g.create_index(label, property, type, analyzer);
        });
        // The error is raised here and not in the body, because creating a Python exception needs
        // the interpreter lock.
        if (!name) raise_db_error(name.error());
        return make_str(*name).release();
    });
}

PyObject* graph_describe_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.describe_index", kNameParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string name = to_string_arg(bound[0], "index_name");
        // The catalogue and then the index table, each under its own read lock: an index dropped
        // between the two is described without an analyzer.
        auto found = run_released(lock_graph(self), [&](const vetchdb::Graph& graph) -> std::optional<IndexDescription> {
            // A missing registry and an unknown name both lead to nullopt, which the caller sees
            // as None and not as an exception.
            auto registry = registry_of(graph);
            if (!registry) return std::nullopt;
            auto metadata = registry->metadata_of(name);
            if (!metadata) return std::nullopt;
            return IndexDescription{std::move(*metadata), registry->analyzer_of(name)};
        });
        if (!found) return PyRef::borrow(Py_None).release();
        return description_dict(*found).release();
    });
}

PyObject* graph_drop_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.drop_index", kNameParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string name = to_string_arg(bound[0], "index_name");
        // The core decides whether dropping a name is an error; whatever error it returns becomes
        // a RuntimeError below.
        auto dropped = run_released(lock_graph(self), [&](const vetchdb::Graph& graph) { return graph.drop_index(name); });
        if (!dropped) raise_db_error(dropped.error());
        return PyRef::borrow(Py_None).release();
    });
}

PyObject* graph_list_indexes(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        auto entries = run_released(lock_graph(self), [](const vetchdb::Graph& graph) {
            auto registry = registry_of(graph);
            std::vector<IndexMetadata> listed = registry ? registry->list_metadata() : std::vector<IndexMetadata>{};
            // Sorting happens in the body, so other Python threads can run meanwhile. Names
            // compare by bytes, so capitals come first: "Person_name" sorts before "doc_text".
            std::sort(listed.begin(), listed.end(),
                      [](const IndexMetadata& a, const IndexMetadata& b) { return a.name < b.name; });
            return listed;
        });
        PyRef list = check(PyList_New(0));
        for (const IndexMetadata& entry : entries) {
            PyRef row = check(PyTuple_New(4));
            // PyTuple_SetItem takes over the reference it is given, hence the release() on each
            // string. It works here because the tuple is new and nothing else refers to it yet.
            PyTuple_SetItem(row.get(), 0, make_str(entry.name).release());
            PyTuple_SetItem(row.get(), 1, make_str(entry.label).release());
            PyTuple_SetItem(row.get(), 2, make_str(entry.property).release());
            PyTuple_SetItem(row.get(), 3, make_str(index_type_name(entry.index_type)).release());
            // PyList_Append takes its own reference, so `row` still drops its one at the end of
            // the turn; a release() here would leak the tuple.
            if (PyList_Append(list.get(), row.get()) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

}  // namespace vetchdb::python::graph
