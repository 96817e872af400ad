// The graph's index operations (Graph::create_index, Graph::drop_index) and the index registry's
// hooks into opening (making and loading the registry, installing the class taxonomy).
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "graph/open.hpp"
#include "index/fulltext_index.hpp"
#include "index/graph_indexes.hpp"
#include "index/index_manager.hpp"
#include "storage/storage.hpp"

namespace vetchdb {
namespace {

std::shared_ptr<IndexManager> registry_of(const Graph& graph) { return std::dynamic_pointer_cast<IndexManager>(graph->index_manager); }

DbError no_registry() { return DbError::index("This graph has no index registry"); }

// An index change is a write: a database opened read-only refuses it before anything is looked at.
DbResult<void> refuse_read_only(const Graph& graph, std::string_view operation) {
    if (graph->read_only && graph->read_only->load()) {
        return base::fail(DbError::storage(KvError{
            fmt::format("esta base se abrió en modo solo-lectura; `{}` no está permitido. Abrirla con `Graph::open` "
                        "para escribir.",
                        operation),
            KvErrorKind::Unsupported}));
    }
    return {};
}

}  // namespace

DbResult<std::string> Graph::create_index(const std::string& label, const std::string& property, IndexType type,
                                          const std::optional<FullTextAnalyzer>& analyzer) const {
    TRY(refuse_read_only(*this, "create_index"));
    auto registry = registry_of(*this);
    if (!registry) return base::fail(no_registry());
    // No commit runs while the index is filled and registered: every commit after this one
    // finds the index and maintains it; every commit before it is in what the fill reads.
    std::lock_guard commits((*this)->commit_mutex);
    PopulationSource source{
        [this](std::string_view l, const PropertySelection& wanted, const NodeBatchSink& sink) {
            return stored_nodes_by_label(*(*this)->storage, l, wanted, sink);
        },
        [this] { return (*this)->storage->get_all_edges(); },
    };
    return registry->create_index(label, property, type, analyzer, source);
}

DbResult<void> Graph::drop_index(const std::string& name) const {
    TRY(refuse_read_only(*this, "drop_index"));
    auto registry = registry_of(*this);
    if (!registry) return base::fail(no_registry());
    return registry->drop_index(name);
}

namespace index {

TaxonomyIndex taxonomy_from_seed(TaxonomySeed seed) {
    TaxonomyIndex taxonomy;
    for (auto& [id, label] : seed.classes) taxonomy.register_class(id, std::move(label));
    for (auto& [iri, id] : seed.iris) taxonomy.set_class_iri(id, std::move(iri));
    for (const auto& [parent, child] : seed.subclass_links)
        if (auto linked = taxonomy.add_subclass(parent, child); !linked)
            VLOG_WARN("vetchdb::index", "Skipping subclass link {} -> {}: {}", parent.to_string(), child.to_string(),
                      linked.error().to_string());
    for (const auto& [node, cls] : seed.instances) taxonomy.add_instance(node, cls);
    taxonomy.set_prefixes(std::move(seed.prefixes));
    return taxonomy;
}

OpenExtensions with_index_registry(OpenExtensions extensions, FullTextOpener fulltext) {
    extensions.make_index_manager = [fulltext](const std::optional<std::filesystem::path>& dir,
                                               const std::shared_ptr<storage::Storage>& storage)
        -> DbResult<std::shared_ptr<IndexManagerApi>> {
        auto registry = std::make_shared<IndexManager>(dir, fulltext);
        TRY(registry->load(*storage));
        return std::shared_ptr<IndexManagerApi>(std::move(registry));
    };
    extensions.install_taxonomy = [](const Graph& graph, TaxonomySeed seed) -> DbResult<void> {
        auto registry = registry_of(graph);
        if (!registry) return base::fail(no_registry());
        registry->install_taxonomy_index(taxonomy_from_seed(std::move(seed)));
        return {};
    };
    return extensions;
}

void register_index_registry() { set_open_extensions(with_index_registry(open_extensions(), fulltext_opener())); }

namespace {

// Whatever links the graph's index operations opens its graphs with the registry.
const bool g_registered = (register_index_registry(), true);

}  // namespace

}  // namespace index
}  // namespace vetchdb
