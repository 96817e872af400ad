// The graph's side of the Turtle export: the stored RDF prefix catalogue (catalog meta
// "rdf_prefixes") and the export of the whole graph (every stored node and edge, the catalogue
// completed with the standard vocabularies, its empty prefix as the base namespace).
//
// The stored catalogue is only read here; the Turtle import writes it. Safe to call from any
// thread while the graph is open (reads go through the storage layer's own synchronisation).
#pragma once

#include <map>
#include <string>

#include "graph/graph.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"

namespace vetchdb::rdf_owl {

// The stored catalogue, ordered by prefix bytes; empty when nothing is stored. Errors: the
// engine's, or Serialization "catálogo de prefijos RDF ilegible: {}".
DbResult<std::map<std::string, std::string>> rdf_prefixes(const Graph& graph);

// Exports every stored node and edge (storage order) with the catalogue, the four standard
// prefixes forced and the default namespace (importer::kDefaultPrefixIri) under the empty
// prefix when the catalogue has none.
DbResult<TurtleExport> export_graph_turtle(const Graph& graph);

}  // namespace vetchdb::rdf_owl
