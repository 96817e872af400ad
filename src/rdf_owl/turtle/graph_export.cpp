#include "rdf_owl/turtle/graph_export.hpp"

#include "graph/open_prop_index_format.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"

namespace vetchdb::rdf_owl {

DbResult<std::map<std::string, std::string>> rdf_prefixes(const Graph& graph) {
    return read_rdf_prefixes(*graph->storage);
}

DbResult<TurtleExport> export_graph_turtle(const Graph& graph) {
    const auto nodes = TRY(graph->storage->get_all_nodes());
    const auto edges = TRY(graph->storage->get_all_edges());
    const auto catalogue = TRY(rdf_prefixes(graph));
    const auto prefixes = export_prefix_map(catalogue, importer::kDefaultPrefixIri);
    return export_turtle(nodes, edges, prefixes.at(""), prefixes);
}

}  // namespace vetchdb::rdf_owl
