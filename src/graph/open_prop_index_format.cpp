// Property-index format migration and taxonomy rebuild at open.
#include "graph/open_prop_index_format.hpp"

#include <unordered_set>

#include "base/log.hpp"
#include "types/json.hpp"

namespace vetchdb {

namespace {

constexpr const char* kTarget = "vetchdb::graph";
// Upper bound on the nodes read per step of the reindex, and so also the spacing of its progress
// lines: 2500 nodes read in full steps log at 1000 and 2000, and the closing message gives the
// total.
constexpr std::size_t kReindexBatch = 1000;

DbError unreadable_prefixes(std::string detail) {
    return DbError::serialization("catálogo de prefijos RDF ilegible: " + detail);
}

}  // namespace

DbResult<void> ensure_property_index_format(const Graph& graph) {
    storage::Storage& storage = *graph->storage;
    // A catalog without the entry reads as format 1, so it takes the migration path.
    const std::uint64_t format = TRY(storage::Storage::get_meta_u64(storage.catalog(), "prop_idx_format")).value_or(1);
    // Anything above 1 returns here, so a recorded format higher than kPropertyIndexFormat is left
    // untouched too.
    if (format > 1) return {};
    VLOG_INFO(kTarget, "Migrando índice de propiedades v{} → v{} (claves tipadas)…", format, kPropertyIndexFormat);

    // The keys are gathered before the first removal, so the scan does not walk entries that are
    // being deleted under it. All of them are in memory at once.
    std::vector<storage::Bytes> legacy_keys;
    auto scan = storage.default_tree().scan_prefix(storage::as_view("idx:prop:"));
    // Two layers: an empty `item` ends the scan, while a filled one may still carry a read error,
    // which has to be checked before the key is taken.
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        legacy_keys.push_back(std::move((*item)->first));
    }
    std::uint64_t removed = 0;
    for (const auto& key : legacy_keys) {
        TRY(storage.default_tree().remove(key));
        ++removed;
    }

    std::uint64_t reindexed = 0;
    std::optional<std::string> cursor;
    for (;;) {
        auto [nodes, next] = TRY(storage.scan_nodes_batch(std::nullopt, cursor, kReindexBatch));
        // Each call stages and commits its own write through the read gate, so the calling thread
        // must not hold a read view of this graph: the commit would be refused.
        for (const Node& node : nodes) TRY(graph.index_node_properties(node));
        reindexed += nodes.size();
        if (!next) break;
        VLOG_INFO(kTarget, "rebuild_property_index: {} nodos procesados…", reindexed);
        cursor = std::move(next);
    }
    // Recorded last: an error in the removal or the reindex returns before this line, the old
    // format stays in the catalog and the next open starts the migration over.
    TRY(storage.catalog().update(storage::meta_key("prop_idx_format"), storage::keep_max_u64(kPropertyIndexFormat)));
    VLOG_INFO(kTarget, "Índice de propiedades migrado: {} claves legadas eliminadas, {} nodos reindexados", removed,
              reindexed);
    return {};
}

DbResult<std::map<std::string, std::string>> read_rdf_prefixes(storage::Storage& storage) {
    std::map<std::string, std::string> prefixes;
    auto stored = TRY(storage.catalog().get(storage::meta_key("rdf_prefixes")));
    if (!stored) return prefixes;
    // A view into the bytes of `stored`, which must therefore outlive the reader.
    std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
    json::Reader reader(text);
    auto value = reader.parse_value();
    if (!value) return base::fail(unreadable_prefixes(reader.render(reader.fix(value.error()))));
    // parse_value stops after one value, so text left over behind a complete object is caught
    // here.
    if (auto end = reader.end(); !end) return base::fail(unreadable_prefixes(reader.render(reader.fix(end.error()))));
    if (value->kind != json::Value::Kind::Object)
        return base::fail(unreadable_prefixes("invalid type: expected a map of prefixes to namespace IRIs"));
    for (auto& [prefix, iri] : value->members) {
        // One bad entry rejects the whole catalogue; the prefixes gathered before it are not
        // returned.
        if (iri.kind != json::Value::Kind::String)
            return base::fail(unreadable_prefixes("invalid type: the namespace of prefix \"" + prefix + "\" is not a string"));
        prefixes[prefix] = std::move(iri.str);  // a later duplicate wins
    }
    return prefixes;
}

DbResult<std::optional<TaxonomySeed>> build_taxonomy_seed(storage::Storage& storage) {
    TaxonomySeed seed;
    // Serves the membership tests of the edge pass, which is why the node pass has to finish
    // before any edge is read.
    std::unordered_set<Uuid> classes;
    // Streamed: only the classes are kept, not every node of the database. Of a node only the
    // "iri" property is decoded; the others are skipped, so an open does not pay for every value.
    // The records are decoded where they lie, not copied out of the tree first.
    // The records of a leaf are taken at once and decoded into one Node, whose label and
    // property entries are reused from record to record.
    const PropertySelection iri_only = PropertySelection::only({"iri"});
    auto nodes = storage.entities().iter();
    Node node;
    while (auto values = nodes->next_values()) {
        if (!*values) return base::fail(std::move(values->error()));
        for (const storage::ByteView value : **values) {
            TRY(records::read_node_selected_into(value, iri_only, std::nullopt, node));
            if (node.kind != NodeKind::Class) continue;
            classes.insert(node.id);
            auto iri = node.properties.find("iri");
            // A class without a string "iri" still joins the taxonomy; it just gets no entry in
            // `iris`. The text and label are copied because the next record overwrites `node`.
            if (iri != node.properties.end() && iri->second.tag() == ValueTag::String)
                seed.iris.emplace_back(iri->second.as_string(), node.id);
            seed.classes.emplace_back(node.id, node.label);
        }
    }
    // Returns before the edges and prefixes are read, so an unreadable prefix catalogue yields no
    // error when there are no classes.
    if (classes.empty()) return std::optional<TaxonomySeed>{};
    const PropertySelection no_properties = PropertySelection::only({});
    auto edges = storage.edges().iter();
    while (auto item = edges->next_value()) {
        if (!*item) return base::fail(std::move(item->error()));
        Edge edge = TRY(records::read_edge_selected(**item, no_properties));
        // The pair is parent first: an edge Dog subClassOf Animal is stored as (Animal, Dog).
        // Instances keep the edge's own direction, (instance, class), and only their target is
        // checked to be a class.
        if (edge.edge_type == "subClassOf" && classes.contains(edge.source) && classes.contains(edge.target))
            seed.subclass_links.emplace_back(edge.target, edge.source);
        else if (edge.edge_type == "instanceOf" && classes.contains(edge.target))
            seed.instances.emplace_back(edge.source, edge.target);
    }
    seed.prefixes = TRY(read_rdf_prefixes(storage));
    return std::optional<TaxonomySeed>{std::move(seed)};
}

void rebuild_taxonomy(const Graph& graph) { install_taxonomy(graph, build_taxonomy_seed(*graph->storage)); }

void install_taxonomy(const Graph& graph, DbResult<std::optional<TaxonomySeed>> built) {
    // The lambda gives TRY a function to return from, so a failed build and a failed install both
    // end in the one warning below.
    auto result = [&]() -> DbResult<void> {
        auto seed = TRY(std::move(built));
        if (!seed) return {};
        auto install = open_extensions().install_taxonomy;
        // With no installer registered the seed is dropped and the step counts as a success.
        if (install) TRY(install(graph, std::move(*seed)));
        return {};
    }();
    if (!result) VLOG_WARN(kTarget, "Taxonomy rebuild skipped: {}", result.error().to_string());
}

}  // namespace vetchdb
