// The validation run over a whole graph: reads the shapes, gathers each node shape's focus
// nodes and each property shape's value nodes from the stored graph, and evaluates them.
//
// Focus nodes: every stored node for a shape without targets; else per target, the nodes whose
// "iri" equals an sh:targetNode IRI (a note when there is none) and the non-class nodes
// labelled with an sh:targetClass local name (instances of subclasses are not targets); sorted
// by id bytes, each once per shape. Value nodes of a path: the focus node's property of that
// name (a List contributes its elements), then the targets of its outgoing edges of that type.
//
// Read-only; safe from any thread while the graph is open. Reads are not one snapshot: a
// concurrent write may be seen by some checks and not by others.
#pragma once

#include <string_view>

#include "graph/graph.hpp"
#include "shacl/validate.hpp"

namespace vetchdb::shacl {

// Errors: the shapes reader's (RdfParse); any storage or decode error met while reading the
// graph. A focus node or edge target deleted meanwhile (NodeNotFound) is passed over, resp.
// shown as an unknown node; any other failure to load one fails the call.
DbResult<ShaclReport> validate_graph(const Graph& graph, std::string_view shapes_turtle);

}  // namespace vetchdb::shacl
