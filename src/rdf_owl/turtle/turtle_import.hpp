// Turtle import: one RDF/OWL document written into the property graph as class nodes,
// individuals, placeholders, "subClassOf" / "instanceOf" edges, link edges and literal
// properties, with the caller's class taxonomy updated to match and the document's namespace
// prefixes merged into the stored catalogue (catalog meta "rdf_prefixes").
//
// Identity: every node and edge the import writes carries in "iri" the resource key (IRI, or
// document-scoped blank-node key) or predicate IRI it stands for; existing nodes are found by
// it, so importing the same text twice writes nothing the second time.
//
// The import is planned whole before anything is written: the plan reads the stored graph once
// (every node, for the identity and label lookups) plus the outgoing edges of the stored nodes
// it links from, and answers later reads from its own pending writes. The planned nodes and
// edges are then written in one transaction; the catalogue is merged after the commit. A
// syntax error, a rejected hierarchy (a self-loop) or a failed read leaves the graph and the
// catalogue as they were; the caller drops the taxonomy it handed in.
//
// Not safe to run two imports on one graph at once (both would create a node for one IRI):
// `Graph::import_turtle` serialises them and owns the taxonomy snapshot and its install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.hpp"
#include "rdf_owl/taxonomy.hpp"

namespace vetchdb::rdf_owl {

struct TurtleImportReport {
    std::uint64_t classes_added = 0;         // class nodes created (an adopted class is not counted)
    std::uint64_t subclass_edges_added = 0;  // "subClassOf" edges written
    std::uint64_t instances_added = 0;       // individuals created with a label, placeholders promoted
    std::uint64_t edges_created = 0;         // "instanceOf" edges and link edges written
    std::uint64_t placeholders_created = 0;  // untyped resources given a placeholder node
    std::uint64_t triples_skipped = 0;       // triples passed over (vocabulary-only subjects, ...)
    std::vector<std::string> warnings;       // document notes first, then the passes' notes
};

// Imports `text` into `graph`, recording classes, links, memberships and prefixes in
// `taxonomy`. Errors: the document's RdfParse error; Other "add_subclass: self-loops are not
// allowed in a class hierarchy"; the graph's read, commit and catalogue errors. On error
// nothing of the document is in the graph; `taxonomy` may have changed and must be dropped.
DbResult<TurtleImportReport> import_turtle(std::string_view text, const Graph& graph, TaxonomyIndex& taxonomy);

}  // namespace vetchdb::rdf_owl
