/*
 * Turns a stored graph into a Turtle document and handles the JSON record of merged properties
 * kept in the catalog. The export reads nodes, edges, prefixes and merged properties under one
 * read view, releases it, and then converts the copies in memory. Edges are read on a second
 * thread, which must be joined before its result is looked at. Failures in reading storage or the
 * JSON come back as a DbError, while exceptions pass on to the caller.
 */
#include "rdf_owl/turtle/graph_export.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread.hpp"
#include "graph/open_prop_index_format.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "storage/keys.hpp"
#include "storage/storage.hpp"
#include "types/json.hpp"
#include "types/text_format.hpp"

namespace vetchdb::rdf_owl {

DbResult<std::map<std::string, std::string>> rdf_prefixes(const Graph& graph) {
    return read_rdf_prefixes(*graph->storage);
}

namespace {

DbError unreadable_merged(std::string detail) {
    return DbError::serialization("propiedades fusionadas RDF ilegibles: " + detail);
}

}  // namespace

// An absent record is normal and gives an empty map; a record of the wrong shape is an error, with
// nothing partial returned. `text` only views the bytes of `stored`, which therefore has to
// outlive the reader.
DbResult<MergedProperties> merged_properties(const Graph& graph) {
    MergedProperties merged;
    auto stored = TRY(graph->storage->catalog().get(storage::meta_key("rdf_merged_properties")));
    if (!stored) return merged;
    std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
    json::Reader reader(text);
    auto value = reader.parse_value();
    if (!value) return base::fail(unreadable_merged(reader.render(reader.fix(value.error()))));
    if (auto end = reader.end(); !end) return base::fail(unreadable_merged(reader.render(reader.fix(end.error()))));
    constexpr std::string_view kShape = "invalid type: expected resource keys to property names to arrays of IRIs";
    if (value->kind != json::Value::Kind::Object) return base::fail(unreadable_merged(std::string(kShape)));
    for (auto& [key, names] : value->members) {
        if (names.kind != json::Value::Kind::Object) return base::fail(unreadable_merged(std::string(kShape)));
        for (auto& [name, iris] : names.members) {
            if (iris.kind != json::Value::Kind::Array) return base::fail(unreadable_merged(std::string(kShape)));
            // The entry is made here, inside the inner loop, so a key whose object is empty, as in
            // {"k":{}}, leaves no entry.
            std::vector<std::string>& out = merged[key][name];
            out.clear();  // a later duplicate wins
            for (auto& iri : iris.items) {
                if (iri.kind != json::Value::Kind::String) return base::fail(unreadable_merged(std::string(kShape)));
                out.push_back(std::move(iri.str));
            }
        }
    }
    return merged;
}

// Writes the form that merged_properties reads, for example {"k":{"p":["i1","i2"]}}.
std::string merged_properties_json(const MergedProperties& merged) {
    std::string out = "{";
    for (const auto& [key, names] : merged) {
        // Just the opening brace means no key has been written yet. The inner loop can't use the
        // length this way and needs its own flag.
        if (out.size() > 1) out += ',';
        text::append_json_string(out, key);
        out += ":{";
        bool first_name = true;
        for (const auto& [name, iris] : names) {
            if (!first_name) out += ',';
            first_name = false;
            text::append_json_string(out, name);
            out += ":[";
            for (std::size_t i = 0; i < iris.size(); ++i) {
                if (i > 0) out += ',';
                text::append_json_string(out, iris[i]);
            }
            out += ']';
        }
        out += '}';
    }
    out += '}';
    return out;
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
                // An exception leaving a thread's function would end the process, so it is carried
                // over and rethrown after the join.
                edges_failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
    }
    auto nodes = [&] {
        try {
            return graph->storage->get_all_nodes();
        } catch (...) {
            // Destroying a thread that is still joinable calls std::terminate, so it is joined
            // before the exception goes on.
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
    // `edges` is an optional around a result: one star gives the result, two give the list.
    if (!*edges) return base::fail(std::move(edges->error()));
    // An edge end missing from the node list is read by id (one never stored is left out).
    TRY(graph->storage->add_missing_edge_ends(*nodes, **edges));
    const auto catalogue = TRY(rdf_prefixes(graph));
    const auto merged = TRY(merged_properties(graph));
    view.release();
    // The entry for the empty prefix serves as the base below, and at("") would throw if the map
    // had none.
    const auto prefixes = export_prefix_map(catalogue, importer::kDefaultPrefixIri);
    return export_turtle(*nodes, **edges, prefixes.at(""), prefixes, merged);
}

}  // namespace vetchdb::rdf_owl
