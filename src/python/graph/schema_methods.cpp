// Graph's schema summary methods, node_count, rebuild_schema and get_stats: each copies what it
// reports out of the core with the interpreter lock released, then builds the Python result.
#include "python/graph/schema_methods.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "python/graph/method_support.hpp"
#include "schema/schema.hpp"

namespace vetchdb::python::graph {
namespace {

using NameSets = std::map<std::string, std::set<std::string>>;
using Counts = std::map<std::string, std::uint64_t>;

// The part of the summary that `take` picks, copied with the interpreter lock released (the
// summary is built first when it has not been since open).
template <class Take>
auto from_summary(PyObject* self, Take take) {
    using Part = decltype(take(std::declval<SchemaData&>()));
    // lock_graph runs before the interpreter lock is released, so its errors can be raised
    // directly. A core error travels back as a DbResult and becomes a RuntimeError in
    // value_or_raise, once the lock is held again.
    return value_or_raise(run_released(lock_graph(self), [&](const vetchdb::Graph& graph) -> DbResult<Part> {
        // On failure TRY returns the error from the body and `take` does not run. `data` is local
        // to this call, so `take` may move parts out of it. What it returns must be a plain C++
        // value that does not point into `data`, which is gone when the body ends.
        SchemaData data = TRY(graph.schema());
        return take(data);
    }));
}

// A method with one name argument: binds and converts it (B1-B3, the object borrowed from then
// on) and returns what `answer` builds for it.
template <class Answer>
PyObject* by_name(std::string_view qualname, const Param (&param)[1], PyObject* self, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, Answer answer) {
    // `answer` is called with the interpreter lock held and the borrow still in place; it releases
    // the lock itself through run_released or from_summary. It must return a PyRef, whose
    // reference is handed to the caller. The name lives in this frame, so `answer` may capture it
    // by reference in the body it runs.
    return guarded([&] {
        auto bound = bind_arguments(qualname, param, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        // The parameter's own name comes from the table, so a conversion error names "label" or
        // "edge_type" to suit the method.
        std::string name = to_string_arg(bound[0], param[0].name);
        return answer(name).release();
    });
}

// An unknown name counts as 0 and raises nothing. The match is exact: with {"Person": 2}, "Person"
// gives 2 and "person" gives 0.
std::uint64_t count_of(const Counts& counts, const std::string& name) {
    auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
}

// The names come out sorted by bytes, as the set keeps them. An unknown name and a name with an
// empty set both give an empty list, so the caller can't tell them apart.
std::vector<std::string> names_of(const NameSets& sets, const std::string& name) {
    auto found = sets.find(name);
    if (found == sets.end()) return {};
    return {found->second.begin(), found->second.end()};
}

// A Python dict keeps insertion order, so the keys appear in the map's sorted order.
PyRef count_dict(const Counts& counts) {
    PyRef dict = check(PyDict_New());
    for (const auto& [name, count] : counts) dict_set(dict, name, py_u64(count));
    return dict;
}

// The core keeps an empty set for a label or type whose items carry no property; such a name
// has no entry here.
PyRef names_dict(const NameSets& sets) {
    // With {"City": {}, "Person": {"age", "name"}} the result is {'Person': ['age', 'name']}. A
    // label can therefore be listed in node_labels and be missing from node_properties, and Python
    // callers should look it up with a default.
    PyRef dict = check(PyDict_New());
    for (const auto& [name, names] : sets)
        if (!names.empty()) dict_set(dict, name, str_list(names));
    return dict;
}

// by_name takes an array of exactly one Param, so adding a second parameter to one of these tables
// stops its methods from compiling.
constexpr Param kLabelParam[] = {{"label"}};
constexpr Param kEdgeTypeParam[] = {{"edge_type"}};

}  // namespace

const char kGetLabelsDoc[] =
    "get_labels($self)\n--\n\n"
    "Get all node labels in the graph\n"
    "\n"
    "Returns:\n"
    "    list[str]: List of unique node labels\n"
    "\n"
    "Example:\n"
    "    >>> graph.get_labels()\n"
    "    ['Person', 'Company', 'City']\n";

const char kGetEdgeTypesDoc[] =
    "get_edge_types($self)\n--\n\n"
    "Get all edge types in the graph\n"
    "\n"
    "Returns:\n"
    "    list[str]: List of unique edge types\n"
    "\n"
    "Example:\n"
    "    >>> graph.get_edge_types()\n"
    "    ['KNOWS', 'WORKS_AT']\n";

// The entries are the eight keys set in graph_get_schema; the example shows two of them.
const char kGetSchemaDoc[] =
    "get_schema($self)\n--\n\n"
    "Get complete schema information\n"
    "\n"
    "Returns:\n"
    "    dict: Schema information including labels, types, properties, and counts\n"
    "\n"
    "Example:\n"
    "    >>> schema = graph.get_schema()\n"
    "    >>> schema['node_labels']\n"
    "    ['Person', 'Company']\n"
    "    >>> schema['node_counts']\n"
    "    {'Person': 2, 'Company': 1}\n";

const char kGetLabelPropertiesDoc[] =
    "get_label_properties($self, label)\n--\n\n"
    "Get properties for a specific node label\n"
    "\n"
    "Args:\n"
    "    label (str): The node label\n"
    "\n"
    "Returns:\n"
    "    list[str]: List of property names\n"
    "\n"
    "Example:\n"
    "    >>> graph.get_label_properties('Person')\n"
    "    ['age', 'name']\n";

const char kGetLabelCountDoc[] =
    "get_label_count($self, label)\n--\n\n"
    "Get node count for a specific label\n"
    "\n"
    "Args:\n"
    "    label (str): The node label\n"
    "\n"
    "Returns:\n"
    "    int: Number of nodes with this label\n"
    "\n"
    "Example:\n"
    "    >>> print(f\"There are {graph.get_label_count('Person')} people\")\n"
    "    There are 2 people\n";

const char kGetEdgeTypePropertiesDoc[] =
    "get_edge_type_properties($self, edge_type)\n--\n\n"
    "Get properties for a specific edge type\n"
    "\n"
    "Args:\n"
    "    edge_type (str): The edge type\n"
    "\n"
    "Returns:\n"
    "    list[str]: List of property names\n"
    "\n"
    "Example:\n"
    "    >>> graph.get_edge_type_properties('KNOWS')\n"
    "    ['since']\n";

const char kGetEdgeTypeCountDoc[] =
    "get_edge_type_count($self, edge_type)\n--\n\n"
    "Get edge count for a specific type\n"
    "\n"
    "Args:\n"
    "    edge_type (str): The edge type\n"
    "\n"
    "Returns:\n"
    "    int: Number of edges with this type\n"
    "\n"
    "Example:\n"
    "    >>> print(f\"There are {graph.get_edge_type_count('KNOWS')} KNOWS edges\")\n"
    "    There are 1 KNOWS edges\n";

const char kNodeCountDoc[] =
    "node_count($self)\n--\n\n"
    "Get node count\n"
    "\n"
    "Counts the stored nodes on every call (the schema summary's totals are not consulted).\n";

const char kRebuildSchemaDoc[] =
    "rebuild_schema($self)\n--\n\n"
    "Rebuild schema cache\n"
    "\n"
    "The schema summary is built on the first read after opening and is not updated by writes;\n"
    "call this after bulk imports or major changes.\n"
    "\n"
    "Example:\n"
    "    >>> graph.rebuild_schema()\n";

const char kGetStatsDoc[] =
    "get_stats($self)\n--\n\n"
    "Get query planner statistics\n"
    "\n"
    "Returns:\n"
    "    dict: Statistics about the graph\n"
    "\n"
    "Example:\n"
    "    >>> stats = graph.get_stats()\n"
    "    >>> print(stats['total_nodes'], stats['avg_degree'])\n"
    "    3 0.67\n";

PyObject* graph_get_labels(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        // Moving the names out avoids a second copy; the rest of the summary is dropped with the
        // interpreter lock still released.
        auto labels = from_summary(self, [](SchemaData& data) { return std::move(data.node_labels); });
        return str_list(labels).release();
    });
}

PyObject* graph_get_edge_types(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        auto types = from_summary(self, [](SchemaData& data) { return std::move(data.edge_types); });
        return str_list(types).release();
    });
}

// The eight entries come from one copy of the summary, so they belong together. Separate calls
// such as get_labels and get_label_count fetch it anew, and a rebuild between them can make their
// answers differ.
PyObject* graph_get_schema(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        // The lambda's `data` is the body's local summary and hides the outer one, which is still
        // being initialised at this point.
        SchemaData data = from_summary(self, [](SchemaData& data) { return std::move(data); });
        PyRef dict = check(PyDict_New());
        dict_set(dict, "node_labels", str_list(data.node_labels));
        dict_set(dict, "edge_types", str_list(data.edge_types));
        dict_set(dict, "node_counts", count_dict(data.node_counts));
        dict_set(dict, "edge_counts", count_dict(data.edge_counts));
        // The totals are the summary's own and can lag behind writes until rebuild_schema runs;
        // node_count gives the current number of nodes.
        dict_set(dict, "total_nodes", py_u64(data.total_nodes));
        dict_set(dict, "total_edges", py_u64(data.total_edges));
        // Built with names_dict and not count_dict, so labels without properties are left out here
        // although node_counts may list them.
        dict_set(dict, "node_properties", names_dict(data.node_properties));
        dict_set(dict, "edge_properties", names_dict(data.edge_properties));
        return dict.release();
    });
}

PyObject* graph_get_label_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return by_name("Graph.get_label_properties", kLabelParam, self, args, nargs, kwnames, [&](const std::string& label) {
        // This asks the core's own get_label_properties and does not go through from_summary,
        // unlike the edge type method below. Its answer for an unknown label is therefore the
        // core's to decide, not names_of's.
        auto names = value_or_raise(run_released(
            lock_graph(self), [&](const vetchdb::Graph& graph) { return graph.get_label_properties(label); }));
        return str_list(names);
    });
}

PyObject* graph_get_label_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return by_name("Graph.get_label_count", kLabelParam, self, args, nargs, kwnames, [&](const std::string& label) {
        // The lookup runs inside the body, so a single integer leaves it and the copied summary is
        // freed without the interpreter lock. The count is the summary's, so nodes added since it
        // was built are missing until rebuild_schema.
        return py_u64(from_summary(self, [&](SchemaData& data) { return count_of(data.node_counts, label); }));
    });
}

PyObject* graph_get_edge_type_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return by_name("Graph.get_edge_type_properties", kEdgeTypeParam, self, args, nargs, kwnames,
                   [&](const std::string& edge_type) {
                       // An edge type that does not exist and one whose edges carry no property
                       // both give []. get_edge_types tells which of the two it is.
                       return str_list(from_summary(
                           self, [&](SchemaData& data) { return names_of(data.edge_properties, edge_type); }));
                   });
}

PyObject* graph_get_edge_type_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return by_name("Graph.get_edge_type_count", kEdgeTypeParam, self, args, nargs, kwnames,
                   [&](const std::string& edge_type) {
                       // An edge type the summary does not know gives 0, by way of count_of, and
                       // not an error.
                       return py_u64(
                           from_summary(self, [&](SchemaData& data) { return count_of(data.edge_counts, edge_type); }));
                   });
}

PyObject* graph_node_count(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        // This bypasses from_summary, so it needs no summary and sees nodes written since the last
        // build. After adding one node to a graph summarised with 3, it gives 4 while get_schema's
        // total_nodes still says 3.
        auto count = value_or_raise(
            run_released(lock_graph(self), [](const vetchdb::Graph& graph) { return graph.node_count(); }));
        return py_u64(count).release();
    });
}

PyObject* graph_rebuild_schema(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        // Only success or failure matters here, so the result is tested directly and None is
        // returned. The rebuild runs without the interpreter lock, which lets other Python threads
        // go on during a long one.
        auto rebuilt =
            run_released(lock_graph(self), [](const vetchdb::Graph& graph) { return graph.rebuild_schema(); });
        if (!rebuilt) raise_db_error(rebuilt.error());
        return PyRef::borrow(Py_None).release();
    });
}

PyObject* graph_get_stats(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        // The figures are copied out as a plain struct first; formatting waits until the
        // interpreter lock is held again, because make_str creates Python objects.
        PlannerStats stats = value_or_raise(
            run_released(lock_graph(self), [](const vetchdb::Graph& graph) { return graph.get_stats(); }));
        PyRef dict = check(PyDict_New());
        // The three values are str, not numbers: total_nodes is '3' here but the int 3 in
        // get_schema. Code that does arithmetic on them has to convert them first.
        dict_set(dict, "total_nodes", make_str(fmt::format("{}", stats.total_nodes)));
        dict_set(dict, "total_edges", make_str(fmt::format("{}", stats.total_edges)));
        // Fixed at two decimals, so the value is rounded: 2 edges over 3 nodes, 0.6667, would read
        // '0.67', and an average below 0.005 reads '0.00'.
        dict_set(dict, "avg_degree", make_str(fmt::format("{:.2f}", stats.avg_degree)));
        return dict.release();
    });
}

}  // namespace vetchdb::python::graph
