// Graph.add_node_embedding, add_edge_embedding, add_path_reference_embedding,
// get_node_embedding and knn_nodes: argument conversion, UUID texts and result shapes; the
// records and the vector index are the core's.
#include "python/graph/embedding_methods.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "embeddings/hnsw_index.hpp"
#include "python/graph/convert.hpp"
#include "python/graph/method_support.hpp"
#include "python/graph/upsert_methods.hpp"

namespace vetchdb::python::graph {
namespace {

// Raises a core failure of a method that returns nothing; None otherwise.
PyObject* none_or_raise(const DbResult<void>& done) {
    // Raising here throws, so the line below is reached on success alone. It hands back a
    // reference the caller owns, as a method called by the interpreter has to, even for None.
    if (!done) raise_db_error(done.error());
    return PyRef::borrow(Py_None).release();
}

// The order in a table fixes the index in `bound`, so moving an entry also means changing the
// `bound[...]` reads of its method.
constexpr Param kAddNodeParams[] = {{"node_id"}, {"vector"}, {"model"}};
constexpr Param kAddEdgeParams[] = {{"edge_id"}, {"vector"}, {"model"}};
// Here the vector comes last, so it is read from `bound[3]` and not from `bound[1]` as in the two
// methods above.
constexpr Param kPathReferenceParams[] = {{"name"}, {"node_model"}, {"edge_model"}, {"vector"}};
constexpr Param kGetNodeParams[] = {{"node_id"}, {"model"}};
// The false marks `ef_search` as optional: when it is left out, `bound[3]` is null and must be
// tested before use.
constexpr Param kKnnParams[] = {{"query_vector"}, {"k"}, {"model"}, {"ef_search", false}};

}  // namespace

// The interpreter splits such a text at the "--" line: what precedes it becomes the signature
// shown by inspection tools, what follows becomes `__doc__`. The name before the parenthesis must
// equal the name in the method table, or the signature is not recognised.
const char kAddNodeEmbeddingDoc[] =
    "add_node_embedding($self, node_id, vector, model)\n--\n\n"
    "Agrega un embedding vectorial a un nodo existente.\n"
    "\n"
    "Args:\n"
    "    node_id (str): UUID del nodo\n"
    "    vector (list[float]): el vector; conviene una misma dimensión por modelo\n"
    "    model (str): nombre del modelo de embeddings\n"
    "\n"
    "Example:\n"
    "    >>> graph.add_node_embedding(node_id, [0.1, 0.2, 0.3], \"mini\")\n";

const char kAddEdgeEmbeddingDoc[] =
    "add_edge_embedding($self, edge_id, vector, model)\n--\n\n"
    "Agrega un embedding vectorial a una arista existente.\n"
    "\n"
    "Args:\n"
    "    edge_id (str): UUID de la arista (el que se devolvió al agregarla)\n"
    "    vector (list[float]): el vector; conviene una misma dimensión por modelo\n"
    "    model (str): nombre del modelo de embeddings\n"
    "\n"
    "Example:\n"
    "    >>> graph.add_edge_embedding(edge_id, [0.5, 0.5], \"rel\")\n";

const char kAddPathReferenceEmbeddingDoc[] =
    "add_path_reference_embedding($self, name, node_model, edge_model, vector)\n--\n\n"
    "Persiste un embedding de referencia de path para usar con\n"
    "path_embedding_similarity, path_knn_references y path_anomaly_score.\n"
    "\n"
    "La dimensión del vector debería ser dim(node_model) * 2 + dim(edge_model) * 2: la media de\n"
    "los nodos concatenada con la media de las aristas (formato E-7).\n"
    "\n"
    "Args:\n"
    "    name (str): nombre de la referencia\n"
    "    node_model (str): modelo de los embeddings de nodos\n"
    "    edge_model (str): modelo de los embeddings de aristas\n"
    "    vector (list[float]): el vector de referencia (no vacío, de norma no nula)\n"
    "\n"
    "Example:\n"
    "    >>> graph.add_path_reference_embedding(\"fraude\", \"mini\", \"rel\", [0.1, 0.9, 0.3, 0.2])\n";

const char kGetNodeEmbeddingDoc[] =
    "get_node_embedding($self, node_id, model)\n--\n\n"
    "Recupera el vector de embedding de un nodo.\n"
    "\n"
    "Args:\n"
    "    node_id (str): UUID del nodo\n"
    "    model (str): nombre del modelo de embeddings\n"
    "\n"
    "Returns:\n"
    "    list[float]: el vector guardado\n";

// The default of 30 is written out by hand, while the method takes `embeddings::kDefaultEf`; a
// change of that constant has to be repeated in this text.
const char kKnnNodesDoc[] =
    "knn_nodes($self, query_vector, k, model, ef_search=None)\n--\n\n"
    "Busca los k nodos más cercanos en el espacio de embeddings.\n"
    "\n"
    "El índice HNSW del modelo se construye en memoria en cada llamada, sin caché.\n"
    "\n"
    "Args:\n"
    "    query_vector (list[float]): el vector de consulta\n"
    "    k (int): cuántos vecinos devolver\n"
    "    model (str): nombre del modelo de embeddings\n"
    "    ef_search (int, optional): tamaño de la lista de candidatos de HNSW (más alto: mejor\n"
    "        recall y más lento); 30 por defecto. Solo cuenta en índices de más de 1024 puntos;\n"
    "        por debajo la búsqueda es exacta.\n"
    "\n"
    "Returns:\n"
    "    list[tuple[str, float]]: (node_id, distancia coseno), ordenados por similitud\n"
    "\n"
    "Example:\n"
    "    >>> for node_id, distance in graph.knn_nodes([0.1, 0.2, 0.3], 5, \"mini\"):\n"
    "    ...     print(node_id, distance)\n";

// The order of the steps decides which error a caller sees when several apply: first wrong
// arguments in parameter order, then a closed graph, and a malformed UUID last.
PyObject* graph_add_node_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.add_node_embedding", kAddNodeParams, args, nargs, kwnames);
        // Held to the end of the lambda, so the object stays borrowed also while the interpreter
        // lock is released.
        BorrowCell::Shared borrow(graph_borrow(self));
        // The arguments become owned C++ values while the interpreter lock is held, because the
        // core call below runs without it and may not touch a Python object.
        std::string id_text = to_string_arg(bound[0], "node_id");
        std::vector<float> vector = vector_arg(bound[1], "vector");
        std::string model = to_string_arg(bound[2], "model");
        vetchdb::Graph graph = lock_graph(self);
        // The role goes into the message as it stands, so a bad text raises ValueError "Invalid
        // node_id UUID: ..." followed by the parser's reason.
        base::Uuid id = parse_endpoint(id_text, "node_id");
        // The captures are references to locals of this frame, which outlive the call because its
        // result is awaited here. The vector is moved, since nothing reads it afterwards.
        return none_or_raise(run_released(std::move(graph), [&](const vetchdb::Graph& g) {
            return g.add_node_embedding(id, std::move(vector), model);
        }));
    });
}

// Follows the same steps as the node method; the id names an edge, and a malformed one is reported
// with the role "edge_id".
PyObject* graph_add_edge_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.add_edge_embedding", kAddEdgeParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string id_text = to_string_arg(bound[0], "edge_id");
        std::vector<float> vector = vector_arg(bound[1], "vector");
        std::string model = to_string_arg(bound[2], "model");
        vetchdb::Graph graph = lock_graph(self);
        base::Uuid id = parse_endpoint(id_text, "edge_id");
        return none_or_raise(run_released(std::move(graph), [&](const vetchdb::Graph& g) {
            return g.add_edge_embedding(id, std::move(vector), model);
        }));
    });
}

PyObject* graph_add_path_reference_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.add_path_reference_embedding", kPathReferenceParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string name = to_string_arg(bound[0], "name");
        std::string node_model = to_string_arg(bound[1], "node_model");
        std::string edge_model = to_string_arg(bound[2], "edge_model");
        std::vector<float> vector = vector_arg(bound[3], "vector");
        // With no UUID to parse, nothing stands between taking the handle and running, so it is
        // passed on directly. `lock_graph` is still evaluated with the interpreter lock held, as
        // its errors need it.
        return none_or_raise(run_released(lock_graph(self), [&](const vetchdb::Graph& g) {
            return g.add_path_reference_embedding(std::move(name), std::move(node_model), std::move(edge_model),
                                                  std::move(vector));
        }));
    });
}

PyObject* graph_get_node_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.get_node_embedding", kGetNodeParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string id_text = to_string_arg(bound[0], "node_id");
        std::string model = to_string_arg(bound[1], "model");
        vetchdb::Graph graph = lock_graph(self);
        base::Uuid id = parse_endpoint(id_text, "node_id");
        auto found = run_released(std::move(graph), [&](const vetchdb::Graph& g) { return g.get_node_embedding(id, model); });
        // `found` holds a vector only when the lookup succeeded, so this test has to precede the
        // loop below.
        if (!found) raise_db_error(found.error());
        PyRef list = check(PyList_New(0));
        // Each 32-bit component is widened to a Python float, so a stored 0.1 comes back as
        // 0.10000000149011612. The append takes its own reference, and the temporary drops its one
        // at the end of the statement.
        for (float component : found->vector)
            if (PyList_Append(list.get(), check(PyFloat_FromDouble(component)).get()) < 0) throw PyErrSet{};
        return list.release();
    });
}

PyObject* graph_knn_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.knn_nodes", kKnnParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::vector<float> query = vector_arg(bound[0], "query_vector");
        std::uint64_t k = to_index_arg(bound[1], "k");
        std::string model = to_string_arg(bound[2], "model");
        // Both an omitted argument (null) and an explicit None select the default. A given 0 is a
        // value like others and is not replaced by the default here.
        std::uint64_t ef = bound[3] && bound[3] != Py_None ? to_index_arg(bound[3], "ef_search") : embeddings::kDefaultEf;
        vetchdb::Graph graph = lock_graph(self);
        // The test sees the 32-bit values, so a component such as 1e39 that became an infinity in
        // narrowing is refused too. An empty query passes, because `all_of` holds for an empty
        // range. It comes after `lock_graph`, so a closed graph is reported first.
        if (!std::all_of(query.begin(), query.end(), [](float v) { return std::isfinite(v); }))
            raise(PyExc_ValueError, "knn_nodes: query_vector has a NaN or infinite component");
        // The index lives for this call only; the search runs with the interpreter lock released
        // too (it reads nothing of Python), and the index is dropped there.
        auto hits = run_released(std::move(graph), [&](const vetchdb::Graph& g) -> DbResult<std::vector<VectorHit>> {
            auto index = TRY(g.build_embedding_index(model));
            return index->search(query, static_cast<std::size_t>(k), ef);
        });
        // Failures of building the index and of searching it both arrive here and raise the same
        // kind of exception.
        if (!hits) raise_db_error(hits.error());
        PyRef list = check(PyList_New(0));
        // The hits keep the order in which the search returned them; no hits give an empty list.
        for (const VectorHit& hit : *hits) {
            PyRef pair = check(PyTuple_New(2));
            // `PyTuple_SetItem` takes over the reference it is given, hence `release()`. The list
            // append below does not, so `pair` keeps its own reference and drops it at the end of
            // the round.
            PyTuple_SetItem(pair.get(), 0, make_str(hit.node_id.to_string()).release());
            PyTuple_SetItem(pair.get(), 1, check(PyFloat_FromDouble(hit.distance)).release());
            if (PyList_Append(list.get(), pair.get()) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

}  // namespace vetchdb::python::graph
