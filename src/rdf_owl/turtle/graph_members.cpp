// The Graph members of the semantic layer: Turtle import with its taxonomy snapshot and install,
// Turtle export and the stored prefix catalogue.
#include <mutex>

#include "graph/graph.hpp"
#include "index/index_manager.hpp"
#include "rdf_owl/turtle/graph_export.hpp"
#include "rdf_owl/turtle/turtle_import.hpp"

namespace vetchdb {

DbResult<rdf_owl::TurtleImportReport> Graph::import_turtle(std::string_view text) const {
    // Held from the snapshot to the install: a second import would otherwise create its own
    // node for an IRI this one is creating, and its install would drop this one's classes.
    std::lock_guard lock((*this)->rdf_import_mutex);
    // The import rewrites stored nodes it read: no statement, upsert or delete by key may commit
    // a change to them in between (it would be lost), nor write back an older read afterwards.
    std::lock_guard statement_writes((*this)->statement_write_mutex);
    auto* registry = dynamic_cast<IndexManager*>((*this)->index_manager.get());
    std::optional<TaxonomyIndex> snapshot;
    if ((*this)->index_manager) snapshot = (*this)->index_manager->taxonomy_snapshot();
    TaxonomyIndex taxonomy = snapshot ? std::move(*snapshot) : TaxonomyIndex();
    auto report = TRY(rdf_owl::import_turtle(text, *this, taxonomy));
    if (registry != nullptr) registry->install_taxonomy_index(std::move(taxonomy));
    return report;
}

DbResult<rdf_owl::TurtleExport> Graph::export_turtle() const { return rdf_owl::export_graph_turtle(*this); }

DbResult<std::map<std::string, std::string>> Graph::rdf_prefixes() const { return rdf_owl::rdf_prefixes(*this); }

}  // namespace vetchdb
