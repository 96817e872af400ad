// Graph.import_turtle, export_turtle, export_owl_file, rdf_prefixes and validate_shapes: the
// argument texts, the result dicts (their key order is part of the API) and the durable file
// write of the OWL export; the work is the semantic layer's.
#include "python/graph/semantic_methods.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/file_target.hpp"
#include "python/graph/convert.hpp"
#include "python/graph/method_support.hpp"
#include "runtime/runtime.hpp"
#include "shacl/validate_graph.hpp"

namespace vetchdb::python::graph {
namespace {

// Raises ValueError "embedded null byte" for a text the OS would read cut short.
void refuse_nul(const std::string& text) {
    // A Python str may hold a null character and std::string keeps it, but a C path ends there:
    // "out.ttl\0.bak" would name the file "out.ttl".
    if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
}

// Serves both export_turtle and export_owl_file, so a key added here shows up in both. A Python
// dict keeps insertion order, which makes the order of these calls the order the caller sees.
PyRef export_report_dict(const rdf_owl::TurtleExportReport& report) {
    PyRef dict = check(PyDict_New());
    dict_set(dict, "classes", py_u64(report.classes));
    dict_set(dict, "subclass_edges", py_u64(report.subclass_edges));
    dict_set(dict, "individuals", py_u64(report.individuals));
    dict_set(dict, "type_triples", py_u64(report.type_triples));
    dict_set(dict, "edges", py_u64(report.edges));
    dict_set(dict, "literals", py_u64(report.literals));
    dict_set(dict, "triples_written", py_u64(report.triples_written));
    // A list of texts rather than a count; when nothing was skipped the key is still present, with
    // an empty list.
    dict_set(dict, "skipped", str_list(report.skipped));
    return dict;
}

// Built only after a successful import: a failed one has already raised in value_or_raise. The
// counts are taken from the report as they are, with nothing computed here.
PyRef import_report_dict(const rdf_owl::TurtleImportReport& report) {
    PyRef dict = check(PyDict_New());
    dict_set(dict, "classes_added", py_u64(report.classes_added));
    dict_set(dict, "subclass_edges_added", py_u64(report.subclass_edges_added));
    dict_set(dict, "instances_added", py_u64(report.instances_added));
    dict_set(dict, "triples_skipped", py_u64(report.triples_skipped));
    dict_set(dict, "edges_created", py_u64(report.edges_created));
    dict_set(dict, "placeholders_created", py_u64(report.placeholders_created));
    dict_set(dict, "warnings", str_list(report.warnings));
    return dict;
}

PyRef violation_dict(const shacl::ShaclViolation& violation) {
    PyRef dict = check(PyDict_New());
    dict_set(dict, "focus_node", make_str(violation.focus_node.to_string()));
    dict_set(dict, "shape", make_str(violation.shape));
    dict_set(dict, "constraint", make_str(violation.constraint));
    // The key is present even without a path, so callers can read it without testing for it; the
    // same goes for value.
    dict_set(dict, "path", violation.path ? make_str(*violation.path) : PyRef::borrow(Py_None));
    // Converted by value_to_py, not turned into text, so the offending value reaches Python as a
    // value of its own kind.
    dict_set(dict, "value", violation.value ? value_to_py(*violation.value) : PyRef::borrow(Py_None));
    dict_set(dict, "message", make_str(violation.message));
    dict_set(dict, "severity", make_str(shacl::severity_name(violation.severity)));
    return dict;
}

PyRef shacl_report_dict(const shacl::ShaclReport& report) {
    PyRef dict = check(PyDict_New());
    dict_set(dict, "conforms", py_bool(report.conforms));
    // Starts empty and grows by PyList_Append, which takes its own reference; the temporary from
    // violation_dict then drops its own. PyList_SetItem in hit_list steals instead, so the two
    // patterns must not be mixed.
    PyRef violations = check(PyList_New(0));
    for (const auto& violation : report.violations)
        if (PyList_Append(violations.get(), violation_dict(violation).get()) < 0) throw PyErrSet{};
    dict_set(dict, "violations", violations);
    dict_set(dict, "notes", str_list(report.notes));
    dict_set(dict, "shapes", py_u64(report.shapes));
    dict_set(dict, "property_shapes", py_u64(report.property_shapes));
    dict_set(dict, "constraints", py_u64(report.constraints));
    dict_set(dict, "ignored", str_list(report.ignored));
    dict_set(dict, "warnings", str_list(report.warnings));
    return dict;
}

// Unlike the search table, these entries leave out the flag set to false there: the argument is
// required. The methods rely on that and use bound[0] without a null test.
constexpr Param kTurtleParam[] = {{"ttl_source"}};
constexpr Param kPathParam[] = {{"path"}};
constexpr Param kShapesParam[] = {{"shapes_turtle"}};

}  // namespace

// The view points into a string the caller owns and must keep alive until the call returns. The
// const covers the handle only: the import changes the stored graph through it.
DbResult<rdf_owl::TurtleImportReport> run_import_turtle(const vetchdb::Graph& graph, std::string_view text) {
    return graph.import_turtle(text);
}

DbResult<rdf_owl::TurtleExportReport> run_export_owl_file(const vetchdb::Graph& graph, const std::string& path) {
    // The document is produced in full before the path is touched, so a failed export returns here
    // and leaves an existing file as it was.
    rdf_owl::TurtleExport exported = TRY(graph.export_turtle());
    // On the runtime's blocking pool; the calling thread waits (it is not a runtime thread).
    auto joined = runtime::spawn_blocking([&] { return base::write_file_whole(path, exported.document, "vetch-owl"); }).join();
    // Two failures are told apart. This one means the task itself did not finish; the next means
    // it ran and the write failed with an errno. The task uses path and exported by reference,
    // which holds because join() has waited for it.
    if (!joined) return base::fail(DbError::io(IoError::custom("background task failed")));
    if (!*joined) return base::fail(DbError::io(IoError::from_errno(joined->error())));
    // The document is dropped, as it is now in the file. The explicit move is needed because a
    // member of a local is not moved by a plain return.
    return std::move(exported.report);
}

// A graph that breaks its shapes is a successful run whose report has conforms false; the error
// side is for runs that could not be carried out.
DbResult<shacl::ShaclReport> run_validate_shapes(const vetchdb::Graph& graph, std::string_view shapes_turtle) {
    return shacl::validate_graph(graph, shapes_turtle);
}

// Accented letters are written as UTF-8 bytes. A hex escape takes in every hex digit that follows,
// so "\xad" and the "a" after it are split into two literals; joined, they would be read as one
// escape too large for a char.
const char kImportTurtleDoc[] =
    "import_turtle($self, ttl_source)\n--\n\n"
    "Importa una fuente Turtle (OWL/RDF) en el grafo.\n"
    "\n"
    "Registra las clases (owl:Class), la jerarqu\xc3\xad" "a de subclases (rdfs:subClassOf) y los\n"
    "individuos (rdf:type SomeClass) en el grafo persistido y actualiza el TaxonomyIndex, lo que\n"
    "habilita los predicados VTQL instanceOf y subClassOf con inferencia transitiva.\n"
    "\n"
    "Args:\n"
    "    ttl_source (str): contenido Turtle como cadena (no un nombre de archivo).\n"
    "\n"
    "Returns:\n"
    "    dict: {classes_added, subclass_edges_added, instances_added, edges_created,\n"
    "    placeholders_created, triples_skipped, warnings}. triples_skipped cuenta solo los\n"
    "    triples que no dejaron nada en el grafo (metadatos de clase, tipos desconocidos, axiomas\n"
    "    que el modelo no guarda); las propiedades de datos de los individuos se importan y no\n"
    "    se cuentan.\n"
    "\n"
    "Requires:\n"
    "    una compilaci\xc3\xb3n con la capa sem\xc3\xa1ntica (src/rdf_owl).\n";

// The keys named here are those set by export_report_dict, in the same order, and have to be kept
// in step with it.
const char kExportTurtleDoc[] =
    "export_turtle($self)\n--\n\n"
    "Exporta el contenido RDF del grafo como Turtle.\n"
    "\n"
    "Returns:\n"
    "    tuple[str, dict]: el documento y el informe {classes, subclass_edges, individuals,\n"
    "    type_triples, edges, literals, triples_written, skipped}. skipped tiene una l\xc3\xad" "nea\n"
    "    por cada valor o arista sin forma Turtle (bytes, objetos, NaN, propiedades de aristas,\n"
    "    aristas hacia nodos sin \"iri\"), con su motivo; vac\xc3\xad" "o significa export fiel.\n"
    "\n"
    "Requires:\n"
    "    una compilaci\xc3\xb3n con la capa sem\xc3\xa1ntica (src/rdf_owl).\n";

// The promise to leave the old file whole rests on the write in run_export_owl_file and holds for
// regular files; a device or FIFO is written in place.
const char kExportOwlFileDoc[] =
    "export_owl_file($self, path)\n--\n\n"
    "Exporta el contenido RDF del grafo a un archivo Turtle (.ttl).\n"
    "\n"
    "Devuelve el mismo informe que export_turtle. El archivo se escribe entero o no se toca: un\n"
    "fallo de escritura deja el archivo anterior intacto. No crea carpetas.\n";

const char kRdfPrefixesDoc[] =
    "rdf_prefixes($self)\n--\n\n"
    "Prefijos declarados por los documentos Turtle importados en este grafo\n"
    "\n"
    "Returns:\n"
    "    dict: {prefijo: namespace}, fusionados entre importaciones; vac\xc3\xad" "o si nunca se\n"
    "    import\xc3\xb3 Turtle.\n";

// Lists the keys in the order shacl_report_dict and violation_dict set them; a change in either
// needs the same change in this text.
const char kValidateShapesDoc[] =
    "validate_shapes($self, shapes_turtle)\n--\n\n"
    "Valida el grafo contra shapes SHACL escritas en Turtle.\n"
    "\n"
    "Returns:\n"
    "    dict: {conforms, violations, notes, shapes, property_shapes, constraints, ignored,\n"
    "    warnings}; cada violaci\xc3\xb3n es {focus_node, shape, constraint, path, value, message,\n"
    "    severity}. ignored lista con su motivo cada t\xc3\xa9rmino sh:* que este validador no\n"
    "    comprueba (vac\xc3\xad" "o: las shapes se aplican enteras). Un Turtle mal formado lanza\n"
    "    RuntimeError con l\xc3\xad" "nea y columna. El grafo no se modifica.\n"
    "\n"
    "Requires:\n"
    "    una compilaci\xc3\xb3n con SHACL (src/shacl).\n";

PyObject* graph_import_turtle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // Binding comes before the borrow, the reverse of the search methods, so a wrong argument
        // list raises without the graph object being borrowed.
        auto bound = bind_arguments("Graph.import_turtle", kTurtleParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        // Copied into a std::string while the interpreter lock is held, since the Python str may
        // not be read once run_released has let it go. Being ahead of lock_graph, a wrong type is
        // reported even when the graph is closed.
        std::string text = to_string_arg(bound[0], "ttl_source");
        // value_or_raise either yields the report or raises the error, the test the search methods
        // write out by hand.
        auto report = value_or_raise(run_released(lock_graph(self), [&](const vetchdb::Graph& graph) {
            return run_import_turtle(graph, text);
        }));
        return import_report_dict(report).release();
    });
}

PyObject* graph_export_turtle(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        auto exported = value_or_raise(
            run_released(lock_graph(self), [](const vetchdb::Graph& graph) { return graph.export_turtle(); }));
        // Both parts are built once the lock is held again, as they create Python objects.
        PyRef document = make_str(exported.document);
        PyRef report = export_report_dict(exported.report);
        // PyTuple_Pack takes its own references to both, so document and report still release
        // theirs at the end of the block.
        return check(PyTuple_Pack(2, document.get(), report.get())).release();
    });
}

PyObject* graph_export_owl_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto bound = bind_arguments("Graph.export_owl_file", kPathParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string path = to_string_arg(bound[0], "path");
        // Done before lock_graph and before the export, so a bad path costs no work and the
        // ValueError comes first even on a closed graph.
        refuse_nul(path);
        // Both the export and the disk write happen inside the released section, so other Python
        // threads can run during a slow write.
        auto report = value_or_raise(run_released(lock_graph(self), [&](const vetchdb::Graph& graph) {
            return run_export_owl_file(graph, path);
        }));
        return export_report_dict(report).release();
    });
}

PyObject* graph_rdf_prefixes(PyObject* self, PyObject*) {
    return guarded([&] {
        BorrowCell::Shared borrow(graph_borrow(self));
        auto prefixes = value_or_raise(
            run_released(lock_graph(self), [](const vetchdb::Graph& graph) { return graph.rdf_prefixes(); }));
        // Built even when there are no prefixes, so a graph that never imported Turtle gives an
        // empty dict, not None.
        PyRef dict = check(PyDict_New());
        for (const auto& [prefix, iri] : prefixes) dict_set(dict, prefix, make_str(iri));
        return dict.release();
    });
}

PyObject* graph_validate_shapes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Violations do not raise: they come back in the dict, and callers have to look at conforms.
    // Exceptions are left for bad arguments, a closed graph and runs that fail, such as on
    // malformed Turtle.
    return guarded([&] {
        auto bound = bind_arguments("Graph.validate_shapes", kShapesParam, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        // This local owns the shapes text for the whole run; run_validate_shapes receives only a
        // view of it.
        std::string text = to_string_arg(bound[0], "shapes_turtle");
        auto report = value_or_raise(run_released(lock_graph(self), [&](const vetchdb::Graph& graph) {
            return run_validate_shapes(graph, text);
        }));
        return shacl_report_dict(report).release();
    });
}

}  // namespace vetchdb::python::graph
