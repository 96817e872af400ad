#include "rdf_owl/turtle/graph_export.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread.hpp"
#include "graph/open_prop_index_format.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"

namespace vetchdb::rdf_owl {

DbResult<std::map<std::string, std::string>> rdf_prefixes(const Graph& graph) {
    return read_rdf_prefixes(*graph->storage);
}

DbResult<TurtleExport> export_graph_turtle(const Graph& graph) {
    // Every read under one view: the document shows each commit whole or not at all.
    ReadGate::View view = graph->read_gate.view();
    // The edges are read on a thread of their own while this one reads the nodes (on this one
    // when no thread starts); the nodes' error comes first, as when read one after the other.
    std::optional<DbResult<std::vector<Edge>>> edges;
    std::exception_ptr edges_failed;
    std::thread edge_reader;
    try {
        edge_reader = base::start_thread([&] {
            try {
                edges.emplace(graph->storage->get_all_edges());
            } catch (...) {
                edges_failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
    }
    auto nodes = [&] {
        try {
            return graph->storage->get_all_nodes();
        } catch (...) {
            if (edge_reader.joinable()) edge_reader.join();
            throw;
        }
    }();
    if (edge_reader.joinable()) {
        edge_reader.join();
        if (edges_failed) std::rethrow_exception(edges_failed);
    } else {
        edges.emplace(graph->storage->get_all_edges());
    }
    if (!nodes) return base::fail(std::move(nodes.error()));
    if (!*edges) return base::fail(std::move(edges->error()));
    // An edge end missing from the node list is read by id (one never stored is left out).
    TRY(graph->storage->add_missing_edge_ends(*nodes, **edges));
    const auto catalogue = TRY(rdf_prefixes(graph));
    view.release();
    const auto prefixes = export_prefix_map(catalogue, importer::kDefaultPrefixIri);
    return export_turtle(*nodes, **edges, prefixes.at(""), prefixes);
}

}  // namespace vetchdb::rdf_owl
