// Graph's business-key methods, upsert, upsert_many and delete: the request and link dicts
// converted into the core's upsert requests, the outcome tuples, and the delete-by-key body.
// Listed in Graph's method table; each runs in the class's blocking call pattern, with the
// conversions of props, the vector-model pairing and the links after the closed test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "embeddings/upsert.hpp"
#include "python/binding/binding.hpp"

namespace vetchdb::python::graph {

PyObject* graph_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_upsert_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kUpsertDoc[];
extern const char kUpsertManyDoc[];
extern const char kDeleteDoc[];

// A vector argument: the float-vector conversion, with the argument note on failure.
std::vector<float> vector_arg(PyObject* value, std::string_view argument);
// The optional (vector, model) pair: both or neither, else ValueError "upsert: provide both
// 'vector' and 'model', or neither".
std::optional<std::pair<std::vector<float>, std::string>> upsert_vector_args(std::optional<std::vector<float>> vector,
                                                                             std::optional<std::string> model);

// One upsert as the core takes it (every field owned; no Python object).
struct UpsertRequest {
    std::string label;
    std::string key;
    PropertyMap props;
    std::optional<std::pair<std::vector<float>, std::string>> embedding;
    std::vector<UpsertLink> links;
};

// The requests one after another, each its own transaction; the first failure ends the run
// (the requests before it stay written) and is returned alone.
DbResult<std::vector<std::pair<UpsertOutcome, Uuid>>> run_upsert_many(const vetchdb::Graph& graph,
                                                                      const std::vector<UpsertRequest>& requests);
// Deletes the one node (label, key = value) under the key's lock: none when no node matches,
// AmbiguousUpsertKey when several do. The lookup runs in a transaction that is rolled back;
// the deletion is a direct write (the node, its edges, index entries and embeddings).
DbResult<std::optional<Uuid>> run_delete(const vetchdb::Graph& graph, std::string_view label, std::string_view key,
                                         const PropertyValue& value);

}  // namespace vetchdb::python::graph
