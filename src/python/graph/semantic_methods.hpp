// Graph's semantic methods: import_turtle, export_turtle, export_owl_file, rdf_prefixes and
// validate_shapes. They own the Python boundary (argument texts, the result dicts with their key
// order, the exceptions); the work is the semantic layer's. Listed in Graph's method table; each
// runs in the class's blocking call pattern.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "graph/graph.hpp"
#include "python/binding/binding.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"
#include "rdf_owl/turtle/turtle_import.hpp"
#include "shacl/validate.hpp"

namespace vetchdb::python::graph {

// The operations behind the methods; they touch no Python object and run with the interpreter
// lock released.
//
// The import takes the registered taxonomy, imports into a copy and installs the copy; imports
// of one database run one at a time (the core Graph's import mutex), so two never drop each
// other's classes.
DbResult<rdf_owl::TurtleImportReport> run_import_turtle(const vetchdb::Graph& graph, std::string_view text);
// Writes the export document to `path` so that a failed write leaves a previous file whole: a
// temporary file in the same folder, fsynced and renamed over the target. A symbolic link is
// followed (the file it leads to is replaced, the link stays); a target that exists and is not a
// regular file (a device, a FIFO) is written in place.
// Parent folders are not created. Errors: the export's; Io with the OS error.
DbResult<rdf_owl::TurtleExportReport> run_export_owl_file(const vetchdb::Graph& graph, const std::string& path);
// The whole-graph SHACL run (focus nodes, value nodes, violations and notes). A node deleted
// meanwhile is passed over; any other load failure fails the call.
DbResult<shacl::ShaclReport> run_validate_shapes(const vetchdb::Graph& graph, std::string_view shapes_turtle);

PyObject* graph_import_turtle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_export_turtle(PyObject* self, PyObject*);
PyObject* graph_export_owl_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_rdf_prefixes(PyObject* self, PyObject*);
PyObject* graph_validate_shapes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kImportTurtleDoc[];
extern const char kExportTurtleDoc[];
extern const char kExportOwlFileDoc[];
extern const char kRdfPrefixesDoc[];
extern const char kValidateShapesDoc[];

}  // namespace vetchdb::python::graph
