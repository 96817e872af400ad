// Two late steps of opening a database directory: bringing the property index to its current
// format, and rebuilding the class hierarchy (taxonomy) from the stored class nodes and their
// "subClassOf" and "instanceOf" edges.
//
// Both run on the opening thread after recovery, before the graph is handed out (the taxonomy
// may be built beside the open's earlier steps when nothing is replayed, see open.cpp).
#pragma once

#include <map>
#include <string>

#include "graph/open.hpp"

namespace vetchdb {

// The current format of the property index (catalog meta "prop_idx_format"; absent means 1).
inline constexpr std::uint64_t kPropertyIndexFormat = 2;

// When the catalog records a format below 2: removes the legacy "idx:prop:" keys of the tree
// "default", writes the typed entries of every node again (batches of 1000 nodes) and records
// format 2. Its errors stop the open; work done stays and the step runs again next time.
DbResult<void> ensure_property_index_format(const Graph& graph);

// The stored RDF prefix catalogue (catalog meta "rdf_prefixes", a JSON object of strings);
// empty when absent. Errors: Serialization "catálogo de prefijos RDF ilegible: {}".
DbResult<std::map<std::string, std::string>> read_rdf_prefixes(storage::Storage& storage);

// The taxonomy of the stored classes, or none when there is no class node.
DbResult<std::optional<TaxonomySeed>> build_taxonomy_seed(storage::Storage& storage);

// Builds the taxonomy and installs it through the open extensions. A failure is logged as a
// warning ("Taxonomy rebuild skipped: {}") and the open goes on without a taxonomy.
void rebuild_taxonomy(const Graph& graph);
// The same with the taxonomy (or the failure to build it) already at hand.
void install_taxonomy(const Graph& graph, DbResult<std::optional<TaxonomySeed>> built);

}  // namespace vetchdb
