// The graph's side of the Turtle export: the stored RDF prefix catalogue (catalog meta
// "rdf_prefixes"), the stored note of merged properties (catalog meta "rdf_merged_properties")
// and the export of the whole graph (every stored node and edge, the catalogue
// completed with the standard vocabularies, its empty prefix as the base namespace).
//
// Both entries are only read here; the Turtle import writes them. Safe to call from any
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

// The properties the Turtle imports merged (catalog meta "rdf_merged_properties", written by the
// import): a JSON object of resource keys to objects of property names to arrays of predicate
// IRIs. Empty when nothing is stored. Errors: the engine's, or Serialization "propiedades
// fusionadas RDF ilegibles: {}".
DbResult<MergedProperties> merged_properties(const Graph& graph);
// The stored form of `merged` (compact JSON, keys in byte order).
std::string merged_properties_json(const MergedProperties& merged);

// Exports every stored node and edge (storage order) with the catalogue, the four standard
// prefixes forced and the default namespace (importer::kDefaultPrefixIri) under the empty
// prefix when the catalogue has none, and the stored merged properties.
DbResult<TurtleExport> export_graph_turtle(const Graph& graph);

}  // namespace vetchdb::rdf_owl
