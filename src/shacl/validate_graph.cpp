/*
 * Validates a graph against a Turtle shapes document and gathers the results in one report. For
 * each node shape it collects the focus nodes, loads each into a shared context, and runs the
 * evaluator on the node itself and then on the values of each property path. The context lives for
 * the whole run, so edge targets and compiled patterns are reused between shapes. A node that has
 * gone missing is tolerated, while other storage errors end the run without a report.
 */
#include "shacl/validate_graph.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "storage/storage.hpp"

namespace vetchdb::shacl {
namespace {

// Separates a missing node, which callers step over, from real storage failures, which they pass
// on.
bool is_gone(const DbError& e) { return e.kind() == DbErrorKind::NodeNotFound; }

// Returns the union of all targets. A targetNode that matches nothing adds a note and is not an
// error.
DbResult<std::vector<Uuid>> focus_nodes(const Graph& graph, const NodeShape& shape, std::vector<std::string>& notes) {
    std::vector<Uuid> ids;
    const storage::Storage& store = *graph->storage;
    // A shape without targets applies to every node, class nodes included, because the kind filter
    // below affects label targets only.
    if (shape.targets.empty()) {
        for (const Node& n : TRY(store.get_all_nodes())) ids.push_back(n.id);
    }
    for (const ShapeTarget& target : shape.targets) {
        if (target.kind == ShapeTarget::Kind::Node) {
            auto found = TRY(store.lookup_property_index("iri", PropertyValue::string(target.value)));
            if (found.empty()) {
                notes.push_back(fmt::format("{}: sh:targetNode <{}> no existe en el grafo; nada que validar", shape.name,
                                            target.value));
            }
            ids.insert(ids.end(), found.begin(), found.end());
        } else {
            for (const Node& n : TRY(graph.get_nodes_by_label(target.value))) {
                // A class node may carry the same label as its instances but is not one of them.
                if (n.kind != NodeKind::Class) ids.push_back(n.id);
            }
        }
    }
    // Sorting puts equal ids side by side, which unique needs to remove them. A node matched by
    // two targets is then validated once, and the order follows the ids.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The value nodes of `path` at `focus`; edge targets enter the context's node cache.
DbResult<std::vector<ValueNode>> value_nodes(const Graph& graph, const Node& focus, const std::string& path,
                                             const std::vector<Edge>& outgoing, ValidationContext& ctx) {
    // The path names both a property and an edge type, and values from both are joined. A List is
    // spread one level: three elements count as three values, and an empty List adds none, so it
    // cannot satisfy a minCount of 1.
    std::vector<ValueNode> values;
    if (auto p = focus.properties.find(path); p != focus.properties.end()) {
        if (p->second.tag() == ValueTag::List) {
            for (const PropertyValue& v : p->second.as_list()) values.emplace_back(v);
        } else {
            values.emplace_back(p->second);
        }
    }
    for (const Edge& e : outgoing) {
        if (e.edge_type != path) continue;
        if (!ctx.nodes.contains(e.target)) {
            auto loaded = graph->storage->get_node(e.target);
            if (loaded) {
                ctx.nodes.emplace(e.target, std::move(*loaded));
            } else if (!is_gone(loaded.error())) {
                return base::fail(std::move(loaded.error()));
            }
        }
        // The target is added even if its node could not be found. It still counts towards
        // minCount and maxCount, and messages show it by its id.
        values.emplace_back(e.target);
    }
    return values;
}

}  // namespace

DbResult<ShaclReport> validate_graph(const Graph& graph, std::string_view shapes_turtle) {
    ShapesGraph shapes = TRY(read_shapes(shapes_turtle));
    // The graph is validated as one state: a commit landing meanwhile waits for the validation.
    const ReadGate::View view = graph->read_gate.view();
    ValidationContext ctx;
    // Without an index manager the taxonomy stays empty, and class checks fall back to comparing
    // labels.
    if (graph->index_manager) ctx.taxonomy = graph->index_manager->taxonomy_snapshot();
    ShaclReport report;
    for (const NodeShape& shape : shapes.node_shapes) {
        for (const Uuid& id : TRY(focus_nodes(graph, shape, report.notes))) {
            auto loaded = graph->storage->get_node(id);
            if (!loaded) {
                // Deleted since the targets were gathered: nothing left to validate.
                if (is_gone(loaded.error())) continue;
                return base::fail(std::move(loaded.error()));
            }
            // References into the cache stay valid while edge targets are added to it.
            const Node& focus = ctx.nodes.insert_or_assign(id, std::move(*loaded)).first->second;
            std::vector<ShaclViolation> found;
            if (!shape.constraints.empty()) {
                // Constraints placed directly on the shape see the focus node as their only value
                // and have no path.
                auto v = validate(shape.constraints, {ValueNode(id)}, id, std::nullopt, ctx);
                found.insert(found.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
            }
            if (!shape.property_shapes.empty()) {
                // The edges are fetched once per focus node and filtered again for each property
                // shape.
                const auto outgoing = TRY(graph.get_outgoing_edges(id));
                for (const PropertyShape& ps : shape.property_shapes) {
                    auto values = TRY(value_nodes(graph, focus, ps.path, outgoing, ctx));
                    auto v = validate(ps.constraints, values, id, ps.path, ctx);
                    found.insert(found.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
                }
            }
            // The evaluator leaves the shape name blank, so it is set here. A Warning, such as one
            // for an invalid pattern, is listed but does not make the graph non-conforming.
            for (ShaclViolation& v : found) {
                v.shape = shape.name;
                if (v.severity == ShaclSeverity::Violation) report.conforms = false;
                report.violations.push_back(std::move(v));
            }
        }
    }
    // These figures come from reading the shapes document and do not depend on how many focus
    // nodes were found.
    report.shapes = shapes.shapes;
    report.property_shapes = shapes.property_shapes;
    report.constraints = shapes.constraints;
    report.ignored = std::move(shapes.ignored);
    report.warnings = std::move(shapes.warnings);
    return report;
}

}  // namespace vetchdb::shacl
