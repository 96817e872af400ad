// Graph.upsert, upsert_many and delete: request and link conversion, outcome tuples, and the
// delete-by-key body. The upsert itself is the core's Graph::upsert.
#include "python/graph/upsert_methods.hpp"

#include <fmt/format.h>
#include <shared_mutex>

#include "python/graph/convert.hpp"
#include "python/graph/method_support.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::python::graph {
namespace {

// The value under `key` in a dict, or an empty reference when absent. The reference is owned:
// converting one value may run Python code (__index__, __float__, __iter__) that takes the
// others out of the dict.
PyRef dict_item(PyObject* dict, const char* key) {
    PyRef name = make_str(key);
    // PyDict_GetItemWithError returns null both for an absent key and for a failed lookup. Only
    // the failure leaves a Python error set, so check_error tells the two apart, and an absent key
    // goes on to give an empty reference.
    PyObject* value = PyDict_GetItemWithError(dict, name.get());
    if (value == nullptr) check_error();
    return PyRef::borrow(value);
}

// The str under `key`; KeyError "{what} missing '{key}'" when absent, TypeError when not a str.
std::string required_text(PyObject* dict, const char* key, std::string_view what) {
    PyRef value = dict_item(dict, key);
    if (!value) raise(PyExc_KeyError, fmt::format("{} missing '{}'", what, key));
    return str_key(value.get());
}

std::string required_link_key(PyObject* link, const char* key) { return required_text(link, key, "link"); }

// "stub": only a bool (NumPy's included) turns it on; any other value counts as false.
bool stub_flag(PyObject* link) {
    PyRef value = dict_item(link, "stub");
    if (!value) return false;
    // Python has exactly two bool objects, so comparing the pointer with Py_True is enough. The
    // int 1 is not a bool: {"stub": 1} passes both tests by and ends in the final return as false.
    if (PyBool_Check(value.get())) return value.get() == Py_True;
    if (is_numpy_bool(value.get())) {
        // PyObject_IsTrue gives 1, 0 or -1. On -1 the exception is already set, and PyErrSet
        // carries it out.
        int truth = PyObject_IsTrue(value.get());
        if (truth < 0) throw PyErrSet{};
        return truth == 1;
    }
    return false;
}

// The links of one upsert, in list order (the caller has checked that `links` is a list). Each
// link is held while it converts, as the list may lose it meanwhile.
std::vector<UpsertLink> parse_links(PyObject* links) {
    std::vector<UpsertLink> out;
    if (links == nullptr) return out;
    // The length is read once. Entries appended during a conversion are ignored. If the list
    // shrinks instead, PyList_GetItem returns null with IndexError set, and the null test in the
    // loop throws that error rather than returning fewer links than the list had.
    Py_ssize_t n = PyList_Size(links);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef held = PyRef::borrow(PyList_GetItem(links, i));
        PyObject* link = held.get();
        if (link == nullptr) throw PyErrSet{};
        if (!PyDict_Check(link)) raise(PyExc_TypeError, "each link must be a dict");
        UpsertLink parsed;
        // The fields are read in a fixed order, so a link with several faults reports the first in
        // that order: without 'type' and 'target_key', the KeyError names 'type'.
        parsed.type = required_link_key(link, "type");
        parsed.target_label = required_link_key(link, "target_label");
        parsed.target_key = required_link_key(link, "target_key");
        // Unlike the three texts before it, this value need not be a str, so it goes through
        // py_to_value and has its own check for absence.
        PyRef target = dict_item(link, "target_key_value");
        if (!target) raise(PyExc_KeyError, "link missing 'target_key_value'");
        parsed.target_key_value = py_to_value(target.get());
        // An absent "props" leaves the link's property map as constructed. A None here is not
        // treated as absent: it fails the dict check and raises TypeError, whereas None for a
        // request's vector, model or links means not given.
        if (PyRef props = dict_item(link, "props")) {
            if (!PyDict_Check(props.get())) raise(PyExc_TypeError, "link 'props' must be a dict");
            parsed.props = dict_to_properties(props.get());
        }
        parsed.create_target_stub = stub_flag(link);
        out.push_back(std::move(parsed));
    }
    return out;
}

// One request dict of upsert_many; value conversion errors carry no argument note.
UpsertRequest parse_request(PyObject* item) {
    if (!PyDict_Check(item)) raise(PyExc_TypeError, "upsert_many: each request must be a dict");
    UpsertRequest request;
    // The two identity texts come first, then props, vector, model and links. The first faulty
    // field decides the error, and since the request is returned by value, nothing half converted
    // reaches the caller.
    request.label = required_text(item, "label", "request");
    request.key = required_text(item, "key", "request");
    PyRef props = dict_item(item, "props");
    if (!props) raise(PyExc_KeyError, "request missing 'props'");
    if (!PyDict_Check(props.get())) raise(PyExc_TypeError, "'props' must be a dict");
    request.props = dict_to_properties(props.get());
    std::optional<std::vector<float>> vector;
    // Absent and None both leave the optional empty. An empty list still goes through
    // float_vector, so if that accepts it, the vector counts as given and needs a model.
    if (PyRef value = dict_item(item, "vector"); value && value.get() != Py_None) vector = float_vector(value.get());
    std::optional<std::string> model;
    if (PyRef value = dict_item(item, "model"); value && value.get() != Py_None) model = str_key(value.get());
    if (PyRef links = dict_item(item, "links"); links && links.get() != Py_None) {
        if (!PyList_Check(links.get())) raise(PyExc_TypeError, "'links' must be a list");
        request.links = parse_links(links.get());
    }
    // The pairing is tested after the links are parsed, so a request with a vector, no model and a
    // malformed link reports the link. graph_upsert tests the pairing first and would report the
    // ValueError for the same input.
    request.embedding = upsert_vector_args(std::move(vector), std::move(model));
    return request;
}

// Builds the Python pair (outcome name, node id text). PyTuple_SetItem takes over the reference it
// is given, so each string is released into it; keeping ownership here as well would drop the
// reference twice.
PyRef outcome_tuple(const std::pair<UpsertOutcome, Uuid>& done) {
    PyRef pair = check(PyTuple_New(2));
    PyTuple_SetItem(pair.get(), 0, make_str(upsert_outcome_name(done.first)).release());
    PyTuple_SetItem(pair.get(), 1, make_str(done.second.to_string()).release());
    return pair;
}

// Folds an explicit None into the null used for an argument that was not passed. A null input
// comes back as null, so callers can test one condition for both cases.
PyObject* none_if_absent(PyObject* value) { return value == Py_None ? nullptr : value; }

// The order fixes the indexes graph_upsert reads: bound[0] is the label and bound[5] the links.
// The entries marked false may be left out, and the order must agree with the signature in
// kUpsertDoc.
constexpr Param kUpsertParams[] = {{"label"},          {"key"},          {"props"},
                                   {"vector", false}, {"model", false}, {"links", false}};
constexpr Param kUpsertManyParams[] = {{"requests"}};
constexpr Param kDeleteParams[] = {{"label"}, {"key"}, {"value"}};

}  // namespace

std::vector<float> vector_arg(PyObject* value, std::string_view argument) {
    try {
        // The error raised by float_vector stays set while PyErrSet is in flight, so the handler
        // can add the argument's name to it. parse_request calls float_vector directly and
        // therefore gets no such note.
        return float_vector(value);
    } catch (const PyErrSet&) {
        rethrow_with_argument_note(argument);
    }
}

std::optional<std::pair<std::vector<float>, std::string>> upsert_vector_args(std::optional<std::vector<float>> vector,
                                                                             std::optional<std::string> model) {
    // Presence is compared, not content. A vector without a model gives true != false and raises;
    // neither gives false != false and returns nullopt below.
    if (vector.has_value() != model.has_value())
        raise(PyExc_ValueError, "upsert: provide both 'vector' and 'model', or neither");
    if (!vector) return std::nullopt;
    return std::pair{std::move(*vector), std::move(*model)};
}

DbResult<std::vector<std::pair<UpsertOutcome, Uuid>>> run_upsert_many(const vetchdb::Graph& graph,
                                                                      const std::vector<UpsertRequest>& requests) {
    std::vector<std::pair<UpsertOutcome, Uuid>> results;
    results.reserve(requests.size());
    for (const UpsertRequest& r : requests)
        results.push_back(TRY(graph.upsert(r.label, r.key, r.props, r.embedding, r.links)));
    return results;
}

DbResult<std::optional<Uuid>> run_delete(const vetchdb::Graph& graph, std::string_view label, std::string_view key,
                                         const PropertyValue& value) {
    // Both locks are declared before the transaction, so they are destroyed after it: even when
    // the transaction is dropped unfinished, that happens with the locks still held. The key's
    // lock comes first, then the shared hold on statement writes; keep this order when editing.
    auto lock = upsert::key_lock(label, key, value);
    std::shared_lock statement_writes(graph->statement_write_mutex);
    // The lookup's transaction carries the deletion: its log record makes the delete durable when
    // the commit returns, and the node goes with all its edges in one unit, so a crash leaves it
    // whole or gone (however many edges it has). Dropped unfinished when nothing is deleted.
    auto tx = graph.begin_transaction();
    // The number of matches picks the result: none returns an empty optional as a success, one
    // goes on to the deletion, and three return an error starting "3 nodes match" with nothing
    // deleted.
    auto found = TRY(tx->find_nodes(label, key, value));
    if (found.empty()) return std::optional<Uuid>{};
    if (found.size() > 1)
        return base::fail(DbError::ambiguous_upsert_key(fmt::format(
            "{} nodes match {}.{}={}; deduplicate before deleting", found.size(), label, key, value.to_debug_text())));
    // The id is copied out before the node is deleted. It is returned only once the commit has
    // succeeded, as a failed delete or commit leaves through TRY with the error.
    const Uuid id = found.front().id;
    TRY(tx->delete_node(id));
    TRY(tx->commit());
    return std::optional<Uuid>{id};
}

// The text up to the "--" line is the form from which CPython takes __text_signature__; the rest
// becomes __doc__. The array has external linkage only because the header declares it extern
// first, since a const at namespace scope is otherwise private to its file.
const char kUpsertDoc[] =
    "upsert($self, label, key, props, vector=None, model=None, links=None)\n--\n\n"
    "Idempotently write the desired state of a node keyed by `(label, key)`.\n"
    "\n"
    "Re-running the same upsert over unchanged data performs no writes.\n"
    "\n"
    "Args:\n"
    "    label (str): node label\n"
    "    key (str): name of the identity property; must be present in `props`\n"
    "    props (dict): full desired property map, including the key property\n"
    "    vector (list[float], optional): embedding vector; requires `model`\n"
    "    model (str, optional): embedding model name; requires `vector`\n"
    "    links (list[dict], optional): outgoing edges to reconcile, each a dict with \"type\",\n"
    "        \"target_label\", \"target_key\", \"target_key_value\", an optional \"props\" dict and an\n"
    "        optional \"stub\" bool (create the target when missing)\n"
    "\n"
    "Returns:\n"
    "    tuple: (outcome, node_id), outcome one of \"created\", \"updated\", \"unchanged\"\n"
    "\n"
    "Example:\n"
    "    >>> graph.upsert(\"Chunk\", \"key\", {\"key\": \"note:a\", \"path\": \"a.md\"})\n"
    "    ('created', '5f0c6f0e-8a7e-4d43-9a53-1f0b2d8c6a11')\n";

const char kUpsertManyDoc[] =
    "upsert_many($self, requests)\n--\n\n"
    "Upsert many nodes. Each item is a dict with the same fields as `upsert`:\n"
    "\"label\", \"key\", \"props\" and the optional \"vector\", \"model\", \"links\".\n"
    "\n"
    "Returns:\n"
    "    list[tuple]: (outcome, node_id) per item, in order\n";

const char kDeleteDoc[] =
    "delete($self, label, key, value)\n--\n\n"
    "Delete the node identified by a business key (label, key, value): the counterpart of\n"
    "`upsert` for incremental reconciliation.\n"
    "\n"
    "Returns:\n"
    "    str | None: the deleted node id, or None if no node matched (idempotent)\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: more than one node matches the key\n"
    "\n"
    "Example:\n"
    "    >>> graph.delete(\"Note\", \"key\", \"note:a\")\n"
    "    '5f0c6f0e-8a7e-4d43-9a53-1f0b2d8c6a11'\n";

PyObject* graph_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.upsert", kUpsertParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string label = to_string_arg(bound[0], "label");
        std::string key = to_string_arg(bound[1], "key");
        PyObject* props = bound[2];
        if (!PyDict_Check(props)) raise_wrong_type(props, "dict", "props");
        std::optional<std::vector<float>> vector;
        if (PyObject* given = none_if_absent(bound[3])) vector = vector_arg(given, "vector");
        std::optional<std::string> model;
        if (PyObject* given = none_if_absent(bound[4])) model = to_string_arg(given, "model");
        PyObject* links = bound[5] ? none_if_absent(bound[5]) : nullptr;
        if (links && !PyList_Check(links)) raise_wrong_type(links, "list", "links");
        // The label, key, vector and model are converted before this point, the props and links
        // after it. Moving a conversion across this line changes which error a caller sees when
        // the graph is closed and an argument is bad too.
        vetchdb::Graph graph = lock_graph(self);
        PropertyMap properties = dict_to_properties(props);
        auto embedding = upsert_vector_args(std::move(vector), std::move(model));
        std::vector<UpsertLink> parsed = parse_links(links);
        // The lambda captures only converted C++ values, so the core's work needs no Python
        // object. The conversions must therefore all be finished before this call.
        auto done = run_released(std::move(graph), [&](const vetchdb::Graph& g) {
            return g.upsert(label, key, properties, embedding, parsed);
        });
        if (!done) raise_db_error(done.error());
        return outcome_tuple(*done).release();
    });
}

PyObject* graph_upsert_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.upsert_many", kUpsertManyParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        PyObject* list = bound[0];
        if (!PyList_Check(list)) raise_wrong_type(list, "list", "requests");
        vetchdb::Graph graph = lock_graph(self);
        std::vector<UpsertRequest> requests;
        // The size is read again on each pass because parse_request may run Python code that
        // changes the list. Here a shrinking list ends the loop early and appended requests are
        // included, unlike in parse_links. Every request is converted before the first write, so a
        // malformed third request leaves the first two unwritten.
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
            PyRef item = PyRef::borrow(PyList_GetItem(list, i));  // held: the list may lose it meanwhile
            if (!item) throw PyErrSet{};
            requests.push_back(parse_request(item.get()));
        }
        auto done = run_released(std::move(graph), [&](const vetchdb::Graph& g) { return run_upsert_many(g, requests); });
        if (!done) raise_db_error(done.error());
        PyRef out = check(PyList_New(0));
        // PyList_Append takes its own reference, so the temporary tuple can drop its one at the
        // end of the statement. Results keep the order of the requests.
        for (const auto& result : *done)
            if (PyList_Append(out.get(), outcome_tuple(result).get()) < 0) throw PyErrSet{};
        return out.release();
    });
}

PyObject* graph_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.delete", kDeleteParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string label = to_string_arg(bound[0], "label");
        std::string key = to_string_arg(bound[1], "key");
        vetchdb::Graph graph = lock_graph(self);
        PropertyValue value = py_to_value(bound[2]);
        auto deleted = run_released(std::move(graph), [&](const vetchdb::Graph& g) { return run_delete(g, label, key, value); });
        if (!deleted) raise_db_error(deleted.error());
        // There are two levels to unpack: the result itself may be an error, handled above, and a
        // success may hold no id, which means no node matched and gives None.
        if (!*deleted) return PyRef::borrow(Py_None).release();
        return make_str((*deleted)->to_string()).release();
    });
}

}  // namespace vetchdb::python::graph
