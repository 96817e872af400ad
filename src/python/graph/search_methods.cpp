// Graph.search_hybrid and search_hybrid_explain: the request built from the nine arguments and
// the Python shape of the hits and of the explanation.
#include "python/graph/search_methods.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "embeddings/hybrid.hpp"
#include "python/graph/convert.hpp"
#include "python/graph/method_support.hpp"
#include "python/graph/upsert_methods.hpp"

namespace vetchdb::python::graph {
namespace {

// Each branch fetches k times this many candidates before the fusion.
constexpr std::size_t kOverfetch = 4;

// The position in this table is the index hybrid_request reads from bound: bound[3] is k, bound[8]
// is rrf_k. An entry moved or inserted here must be moved there too. All nine may be left out.
constexpr Param kSearchParams[] = {{"text", false},  {"vector", false}, {"model", false},
                                   {"k", false},     {"ef", false},     {"label", false},
                                   {"props", false}, {"text_index", false}, {"rrf_k", false}};

// Null when omitted or None.
PyObject* given(PyObject* value) { return value == Py_None ? nullptr : value; }

// Any object the interpreter turns into a float (__float__ or __index__); None is refused.
double float_arg(PyObject* value, std::string_view argument) {
    // None is tested first so that it is refused by raise_wrong_type, with the argument named,
    // like the other type errors raised in this file.
    if (value == Py_None) raise_wrong_type(value, "float", argument);
    double v = PyFloat_AsDouble(value);
    // -1.0 is both a valid result and the error return of PyFloat_AsDouble, so only a pending
    // exception tells them apart; a caller's real -1.0 passes through.
    if (v == -1.0 && PyErr_Occurred()) rethrow_with_argument_note(argument);
    return v;
}

// Only an omitted argument or None gives nullopt. An empty str is still a given text and goes
// through to_string_arg.
std::optional<std::string> optional_text(PyObject* value, std::string_view argument) {
    if (!given(value)) return std::nullopt;
    return to_string_arg(value, argument);
}

// The arguments converted in signature order (B4), then the graph cloned (B5), then the
// vector-model pairing and the filter's props, which come after the closed test.
struct BoundSearch {
    // Holds converted C++ values, not Python objects, because the search reads it while the
    // interpreter lock is released.
    HybridSearchRequest request;
    vetchdb::Graph graph;
};

// Shared by both methods, which differ only in the qualname they pass. The caller already holds
// the shared borrow on self. The order of the steps decides which error wins: a bad k is reported
// before a vector that lacks its model.
BoundSearch hybrid_request(std::string_view qualname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    // One slot per entry of kSearchParams, null where the caller left the argument out.
    auto bound = bind_arguments(qualname, kSearchParams, args, nargs, kwnames);
    HybridSearchRequest request;
    request.text = optional_text(bound[0], "text");
    std::optional<std::vector<float>> vector;
    if (given(bound[1])) vector = vector_arg(bound[1], "vector");
    std::optional<std::string> model = optional_text(bound[2], "model");
    // Tested without given(), so an explicit None is not taken as omitted here, whereas ef=None on
    // the next line is. When omitted, k keeps the value HybridSearchRequest starts with.
    if (bound[3]) request.k = static_cast<std::size_t>(to_index_arg(bound[3], "k"));
    if (given(bound[4])) request.ef = to_index_arg(bound[4], "ef");
    std::optional<std::string> label = optional_text(bound[5], "label");
    // Only the type is checked at this point; the contents are converted after the graph is
    // locked. The pointer is borrowed from the call's arguments. Dict subclasses pass
    // PyDict_Check.
    PyObject* props = given(bound[6]);
    if (props && !PyDict_Check(props)) raise_wrong_type(props, "dict", "props");
    request.text_index = optional_text(bound[7], "text_index");
    // Like k, an explicit None is not read as omitted: float_arg refuses it. The Python double is
    // narrowed because the request keeps a float.
    if (bound[8]) request.rrf_k = narrow_to_float(float_arg(bound[8], "rrf_k"));
    // Not open to the Python caller. With k = 10 each branch is asked for 4 * 10 = 40 candidates.
    request.overfetch = kOverfetch;

    // Placed after the type conversions, so on a closed graph a wrongly typed argument is still
    // the error reported, while a vector without its model is not.
    vetchdb::Graph graph = lock_graph(self);
    // The same pairing helper the upsert methods use. It gives back both parts or nothing, so
    // request.vector and request.model are set together or not at all.
    auto embedding = upsert_vector_args(std::move(vector), std::move(model));
    if (embedding) {
        request.vector = std::move(embedding->first);
        request.model = std::move(embedding->second);
    }
    // With neither given, request.filter stays unset. The test on props is on the pointer, so
    // props={} still makes a filter, one with no property pairs.
    if (label || props) {
        HybridFilter filter;
        filter.label = std::move(label);
        if (props) filter.props = dict_to_pairs(props);
        request.filter = std::move(filter);
    }
    // Named locals in a braced return are copied unless moved, and the request may hold a long
    // vector.
    return {std::move(request), std::move(graph)};
}

// Tests the optional, not the number: a stored 0 becomes the int 0, and None means there is no
// value.
PyRef optional_u64(const std::optional<std::size_t>& value) {
    return value ? py_u64(*value) : PyRef::borrow(Py_None);
}

PyRef py_float(float value) { return check(PyFloat_FromDouble(value)); }

PyRef optional_float(const std::optional<float>& value) {
    return value ? py_float(*value) : PyRef::borrow(Py_None);
}

// None stands for a branch that did not run, which differs from a dict with returned = 0: that
// branch ran and found nothing.
PyRef branch_dict(const std::optional<BranchStats>& stats) {
    if (!stats) return PyRef::borrow(Py_None);
    PyRef dict = check(PyDict_New());
    dict_set(dict, "requested", py_u64(stats->requested));
    dict_set(dict, "returned", py_u64(stats->returned));
    dict_set(dict, "underfilled", py_bool(stats->underfilled()));
    return dict;
}

// The array is kept in a local because the view points into it and must stay valid until make_str
// has read it.
PyRef node_id_str(const base::Uuid& id) {
    const auto text = id.to_chars();
    return make_str(std::string_view(text.data(), text.size()));
}

// A new list of one dict per hit, the values that `values` gives a hit under `names`, in order.
// The key objects are made once per list: a str keeps its hash, so each key hashes once, not
// once per hit.
template <class Hit, std::size_t N, class Values>
PyRef hit_list(const std::vector<Hit>& hits, const char* const (&names)[N], Values values) {
    // N ties the names to the row: a `values` that returns an array of another length does not
    // compile.
    std::array<PyRef, N> keys;
    for (std::size_t i = 0; i < N; ++i) keys[i] = make_str(names[i]);
    // The list starts with null slots, one per hit. If a later step throws, the partly filled list
    // is released, which list deallocation allows. No hits gives an empty list.
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(hits.size())));
    for (std::size_t h = 0; h < hits.size(); ++h) {
        PyRef dict = check(PyDict_New());
        std::array<PyRef, N> row = values(hits[h]);
        // PyDict_SetItem takes its own references, so keys and row keep theirs and drop them when
        // they go out of scope.
        for (std::size_t i = 0; i < N; ++i)
            if (PyDict_SetItem(dict.get(), keys[i].get(), row[i].get()) < 0) throw PyErrSet{};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(h), dict.release());  // steals; the slot was empty
    }
    return list;
}

// Names are matched to values by position alone. Every value is a PyRef, so swapping two names
// here without swapping them in the lambda of graph_search_hybrid compiles and mislabels the
// results.
constexpr const char* kHitKeys[] = {"node_id", "score", "text_rank", "vector_rank"};
// Must follow the order of the lambda in graph_search_hybrid_explain; each raw measure comes right
// after the rank of its branch.
constexpr const char* kExplainHitKeys[] = {"node_id", "score", "text_rank", "text_score", "vector_rank", "vector_distance"};

}  // namespace

// The text before the "--" line is what CPython exposes as __text_signature__; the rest becomes
// __doc__. The defaults here are only text: the effective ones are set in HybridSearchRequest, so
// the two have to be changed together.
const char kSearchHybridDoc[] =
    "search_hybrid($self, text=None, vector=None, model=None, k=10, ef=None, label=None, props=None, "
    "text_index=None, rrf_k=60.0)\n--\n\n"
    "Hybrid search: Reciprocal Rank Fusion of full-text (wendex) and vector rankings.\n"
    "\n"
    "Args:\n"
    "    text (str, optional): full-text query; needs a full-text index\n"
    "    vector (list[float], optional): query vector; requires `model`\n"
    "    model (str, optional): embedding model; requires `vector`\n"
    "    k (int): number of fused results (default 10)\n"
    "    ef (int, optional): HNSW ef_search (default 30)\n"
    "    label (str, optional): restrict to nodes of this label\n"
    "    props (dict, optional): restrict to property equalities, combined with AND\n"
    "    text_index (str, optional): full-text index name; auto-discovered if omitted\n"
    "    rrf_k (float): RRF constant (default 60.0)\n"
    "\n"
    "Returns:\n"
    "    list[dict]: {node_id, score, text_rank, vector_rank}, best first.\n";

// Repeats the signature of search_hybrid, since both methods bind through kSearchParams; a new
// parameter has to be added to both texts.
const char kSearchHybridExplainDoc[] =
    "search_hybrid_explain($self, text=None, vector=None, model=None, k=10, ef=None, label=None, props=None, "
    "text_index=None, rrf_k=60.0)\n--\n\n"
    "Same search as `search_hybrid`, plus why each hit ranked where it did.\n"
    "\n"
    "The RRF score is a sum of reciprocal ranks: it cannot tell whether a hit rose through text,\n"
    "vectors or both. This returns a dict with:\n"
    "    hits: list of {node_id, score, text_rank, text_score, vector_rank, vector_distance};\n"
    "        text_score is the raw BM25 score, vector_distance the cosine distance (0 = identical),\n"
    "        each None when the hit did not come through that branch\n"
    "    k, rrf_k, overfetch, candidates: the effective configuration\n"
    "    ef_search, text_index, allowed_set_size: what was actually used, including values the\n"
    "        caller did not pick\n"
    "    text, vector: per-branch {requested, returned, underfilled}, or None when the branch did\n"
    "        not run\n"
    "    vector_path: \"unfiltered\", \"exact_over_allowed\" or \"hnsw_filtered\" (only the last is\n"
    "        approximate), or None\n"
    "\n"
    "Example:\n"
    "    >>> why = graph.search_hybrid_explain(text=\"graph\", vector=q, model=\"mini\")\n"
    "    >>> why[\"hits\"][0][\"text_rank\"], why[\"vector_path\"]\n";

PyObject* graph_search_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // Held until the lambda returns, so it also covers the time the search runs without the
        // interpreter lock.
        BorrowCell::Shared borrow(graph_borrow(self));
        auto [request, graph] = hybrid_request("Graph.search_hybrid", self, args, nargs, kwnames);
        // The search captures request by reference, which is sound because run_released hands back
        // the result before this block ends. The graph clone is moved in.
        auto hits = run_released(std::move(graph), [&](const vetchdb::Graph& g) { return g.search_hybrid(request); });
        // raise_db_error leaves by exception, so the dereference below is reached only with a
        // result.
        if (!hits) raise_db_error(hits.error());
        return hit_list(*hits, kHitKeys,
                        [](const HybridHit& hit) {
                            return std::array<PyRef, 4>{node_id_str(hit.node_id), py_float(hit.score),
                                                        optional_u64(hit.text_rank), optional_u64(hit.vector_rank)};
                        })
            .release();
    });
}

PyObject* graph_search_hybrid_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        auto [request, graph] = hybrid_request("Graph.search_hybrid_explain", self, args, nargs, kwnames);
        auto explain =
            run_released(std::move(graph), [&](const vetchdb::Graph& g) { return g.search_hybrid_explain(request); });
        // Same path as graph_search_hybrid up to here; only the core call and the shape of the
        // result differ.
        if (!explain) raise_db_error(explain.error());
        PyRef dict = check(PyDict_New());
        dict_set(dict, "hits", hit_list(explain->hits, kExplainHitKeys, [](const HybridExplainHit& hit) {
                     return std::array<PyRef, 6>{node_id_str(hit.node_id), py_float(hit.score),
                                                 optional_u64(hit.text_rank), optional_float(hit.text_score),
                                                 optional_u64(hit.vector_rank), optional_float(hit.vector_distance)};
                 }));
        // These settings are read from the explanation, not from the request, so they show what
        // the core reports having used.
        dict_set(dict, "k", py_u64(explain->k));
        dict_set(dict, "rrf_k", py_float(explain->rrf_k));
        dict_set(dict, "overfetch", py_u64(explain->overfetch));
        dict_set(dict, "candidates", py_u64(explain->candidates));
        dict_set(dict, "ef_search", optional_u64(explain->ef_search));
        dict_set(dict, "text_index", explain->text_index ? make_str(*explain->text_index) : PyRef::borrow(Py_None));
        dict_set(dict, "allowed_set_size", optional_u64(explain->allowed_set_size));
        dict_set(dict, "text", branch_dict(explain->text));
        dict_set(dict, "vector", branch_dict(explain->vector));
        dict_set(dict, "vector_path", explain->vector_path ? make_str(vector_path_name(*explain->vector_path))
                                                           : PyRef::borrow(Py_None));
        return dict.release();
    });
}

}  // namespace vetchdb::python::graph
