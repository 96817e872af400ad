#include "rdf_owl/turtle/turtle_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rdf_owl/turtle/graph_export.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"
#include "storage/keys.hpp"
#include "storage/storage.hpp"
#include "transaction/transaction.hpp"
#include "types/text_format.hpp"

namespace vetchdb::rdf_owl {
namespace {

const std::string kRdfType = std::string(kRdfNamespace) + "type";
const std::string kSubClassOf = std::string(kRdfsNamespace) + "subClassOf";
const std::string kRdfsLabel = std::string(kRdfsNamespace) + "label";
const std::string kRdfsComment = std::string(kRdfsNamespace) + "comment";
const std::string kOwlClass = std::string(kOwlNamespace) + "Class";
const std::string kOwlNamedIndividual = std::string(kOwlNamespace) + "NamedIndividual";

bool is_vocabulary(std::string_view key) {
    return key.starts_with(kRdfNamespace) || key.starts_with(kRdfsNamespace) || key.starts_with(kOwlNamespace) ||
           key.starts_with(kXsdNamespace);
}

// An "iri" text written by imports before resource keys were full IRIs (":x", "x").
bool is_legacy_iri(const PropertyValue* iri) {
    if (iri == nullptr || iri->tag() != ValueTag::String) return false;
    const std::string& s = iri->as_string();
    return !s.starts_with("_:") && s.find("://") == std::string::npos;
}

const PropertyValue* find_property(const Node& node, std::string_view name) {
    const auto it = node.properties.find(std::string(name));
    return it == node.properties.end() ? nullptr : &it->second;
}

std::string edge_key(const Uuid& source, const Uuid& target, std::string_view type) {
    std::string key(reinterpret_cast<const char*>(source.bytes.data()), 16);
    key.append(reinterpret_cast<const char*>(target.bytes.data()), 16);
    key.append(type);
    return key;
}

std::string catalogue_json(const std::map<std::string, std::string>& prefixes) {
    std::string out = "{";
    for (const auto& [prefix, iri] : prefixes) {
        if (out.size() > 1) out += ',';
        text::append_json_string(out, prefix);
        out += ':';
        text::append_json_string(out, iri);
    }
    out += '}';
    return out;
}

// What the label lookups need of a node: class nodes and nodes with an old-style "iri".
struct Brief {
    std::string label;
    NodeKind kind = NodeKind::Individual;
    std::optional<PropertyValue> iri;  // the "iri" property, when the node has one
};

class Importer {
public:
    Importer(const Graph& graph, TaxonomyIndex& taxonomy, importer::TurtleDocument doc)
        : graph_(graph), taxonomy_(taxonomy), doc_(std::move(doc)) {
        report_.warnings = std::move(doc_.warnings);
    }

    DbResult<TurtleImportReport> run() {
        TRY(scan_stored_nodes());
        classify();
        TRY(declared_classes_pass());
        TRY(hierarchy_pass());
        TRY(individuals_pass());
        TRY(membership_pass());
        TRY(other_triples_pass());
        TRY(literal_properties_pass());
        // Read before anything is written: an unreadable catalogue fails the import whole.
        const auto stored = TRY(rdf_prefixes(graph_));
        auto merged = stored;
        for (const auto& [prefix, iri] : doc_.prefixes) merged[prefix] = iri;
        if (legacy_name_matches_ > 0) {
            report_.warnings.push_back(fmt::format(
                "{} nodo(s) con `iri` de un import anterior a 0.5.10 (`:x`) coinciden por nombre con nodos de este "
                "documento: se crearon nodos nuevos, no se fusionaron. Para una sola identidad, re-importa en una "
                "base nueva.",
                legacy_name_matches_));
        }
        count_skipped();

        TRY(commit_plan());
        if (merged != stored) {
            // After the commit the document's records are in the graph; a catalogue that cannot
            // be stored costs only the prefixes of later exports, so it is a note, not a failure
            // that would invite a retry of an import already done.
            const std::string json = catalogue_json(merged);
            auto written = graph_->storage->catalog().insert(storage::meta_key("rdf_prefixes"), storage::as_view(json));
            if (!written) {
                report_.warnings.push_back(
                    fmt::format("catálogo de prefijos RDF no guardado: {}", written.error().to_string()));
                merged = stored;
            }
        }
        taxonomy_.set_prefixes(std::move(merged));
        return std::move(report_);
    }

private:
    // ---- The stored graph, read once ----

    DbResult<void> scan_stored_nodes() {
        auto nodes = graph_->storage->entities().iter();
        while (auto item = nodes->next()) {
            if (!*item) return base::fail(std::move(item->error()));
            Node node = TRY(Node::from_msgpack((*item)->second));
            if (const PropertyValue* iri = find_property(node, "iri"); iri && iri->tag() == ValueTag::String) {
                // The first node in id order wins, as the property index lists them.
                auto [it, added] = stored_iris_.try_emplace(iri->as_string(), node.id);
                if (!added && node.id < it->second) it->second = node.id;
            }
            track(node);
        }
        return {};
    }

    // Keeps the label lookups in step with `node` (stored, or as the plan will write it).
    void track(const Node& node) {
        const PropertyValue* iri = find_property(node, "iri");
        const bool wanted = node.kind == NodeKind::Class || is_legacy_iri(iri);
        auto old = briefs_.find(node.id);
        if (old != briefs_.end() && (!wanted || old->second.label != node.label)) {
            std::erase(by_label_[old->second.label], node.id);
            briefs_.erase(old);
            old = briefs_.end();
        }
        if (!wanted) return;
        if (old == briefs_.end()) by_label_[node.label].push_back(node.id);
        briefs_[node.id] = Brief{node.label, node.kind, iri ? std::optional<PropertyValue>(*iri) : std::nullopt};
    }

    // The class node of `label` first in id order (as a label scan lists them), if any.
    std::optional<Uuid> first_class(const std::string& label, bool without_iri) const {
        std::optional<Uuid> best;
        const auto ids = by_label_.find(label);
        if (ids == by_label_.end()) return best;
        for (const Uuid& id : ids->second) {
            const Brief& b = briefs_.at(id);
            if (b.kind != NodeKind::Class || (without_iri && b.iri)) continue;
            if (!best || id < *best) best = id;
        }
        return best;
    }

    std::uint64_t legacy_matches(const std::string& label, const std::string& local) const {
        std::uint64_t n = 0;
        const auto ids = by_label_.find(label);
        if (ids == by_label_.end()) return 0;
        for (const Uuid& id : ids->second) {
            const Brief& b = briefs_.at(id);
            if (!b.iri || !is_legacy_iri(&*b.iri)) continue;
            std::string_view rest = b.iri->as_string();
            while (rest.starts_with(':')) rest.remove_prefix(1);
            if (importer::local_name(rest) == local) ++n;
        }
        return n;
    }

    // ---- Reads that see the plan ----

    // The node as the plan will leave it.
    DbResult<const Node*> node(const Uuid& id) {
        if (auto p = planned_.find(id); p != planned_.end()) return &p->second;
        if (auto l = loaded_.find(id); l != loaded_.end()) return &l->second;
        Node stored = TRY(graph_->storage->get_node(id));
        return &loaded_.emplace(id, std::move(stored)).first->second;
    }

    // The planned record of `id`, starting from the stored one; written at commit.
    DbResult<Node*> node_for_update(const Uuid& id) {
        if (auto p = planned_.find(id); p != planned_.end()) return &p->second;
        Node copy = *TRY(node(id));
        loaded_.erase(id);
        plan_order_.push_back(id);
        return &planned_.emplace(id, std::move(copy)).first->second;
    }

    Node& plan_new_node(Node n) {
        created_.insert(n.id);
        plan_order_.push_back(n.id);
        return planned_.emplace(n.id, std::move(n)).first->second;
    }

    std::optional<Uuid> find_node_by_iri(const std::string& key) {
        if (auto c = iri_cache_.find(key); c != iri_cache_.end()) return c->second;
        std::optional<Uuid> found;
        if (auto s = stored_iris_.find(key); s != stored_iris_.end()) found = s->second;
        iri_cache_.emplace(key, found);
        return found;
    }

    std::string compact(std::string_view iri) const { return importer::compact_iri(iri, doc_.prefixes); }

    DbResult<Uuid> ensure_class_node(const std::string& key, bool declared) {
        if (auto found = find_node_by_iri(key)) return *found;
        const std::string local = importer::local_name(key);
        std::optional<std::string> other;
        if (auto c = class_label_iris_.find(local); c != class_label_iris_.end()) {
            other = c->second;
        } else if (auto first = first_class(local, false)) {
            const Brief& b = briefs_.at(*first);
            if (b.iri && b.iri->tag() == ValueTag::String) other = b.iri->as_string();
        }
        std::string label = local;
        if (other && *other != key) {
            label = compact(key);
            report_.warnings.push_back(fmt::format(
                "dos clases con local name `{}` (`{}` y `{}`): la segunda se etiquetó `{}`", local, *other, key, label));
        }
        Uuid id;
        if (auto adopt = first_class(label, true)) {
            id = *adopt;
            Node* n = TRY(node_for_update(id));
            n->properties["iri"] = PropertyValue::string(key);
            track(*n);
            report_.warnings.push_back(
                fmt::format("la clase `{}` existía sin IRI (import anterior a 0.5.10): se le asignó `{}`", label, key));
        } else {
            id = Uuid::new_v4();
            PropertyMap props;
            props.emplace("iri", PropertyValue::string(key));
            track(plan_new_node(Node{id, label, std::move(props), NodeKind::Class}));
            ++report_.classes_added;
            if (!declared) {
                report_.warnings.push_back(
                    fmt::format("la clase `{}` se usa sin declararla (`a owl:Class`): se creó", compact(key)));
            }
        }
        taxonomy_.register_class(id, label);
        taxonomy_.set_class_iri(id, key);
        iri_cache_[key] = id;
        class_label_iris_[label] = key;
        return id;
    }

    DbResult<Uuid> ensure_individual_node(const std::string& key, const std::optional<std::string>& label) {
        if (auto found = find_node_by_iri(key)) {
            if (!label) return *found;
            const Node* current = TRY(node(*found));
            if (find_property(*current, "rdf_placeholder") != nullptr) {
                Node* n = TRY(node_for_update(*found));
                n->properties.erase("rdf_placeholder");
                n->label = *label;
                track(*n);
                ++report_.instances_added;
            }
            return *found;
        }
        const Uuid id = Uuid::new_v4();
        PropertyMap props;
        props.emplace("iri", PropertyValue::string(key));
        if (label) {
            legacy_name_matches_ += legacy_matches(*label, importer::local_name(key));
            track(plan_new_node(Node{id, *label, std::move(props), NodeKind::Individual}));
            ++report_.instances_added;
        } else {
            props.emplace("rdf_placeholder", PropertyValue::boolean(true));
            track(plan_new_node(Node{id, importer::local_name(key), std::move(props), NodeKind::Individual}));
            ++report_.placeholders_created;
        }
        iri_cache_[key] = id;
        return id;
    }

    DbResult<Uuid> ensure_resource_node(const std::string& key) {
        if (auto t = first_type_.find(key); t != first_type_.end()) {
            return ensure_individual_node(key, importer::local_name(t->second));
        }
        return ensure_individual_node(key, std::nullopt);
    }

    DbResult<bool> ensure_edge(const Uuid& source, const Uuid& target, const std::string& type, const std::string& iri) {
        if (!created_.contains(source) && edges_loaded_.insert(source).second) {
            for (const Edge& e : TRY(graph_.get_outgoing_edges(source))) {
                edge_keys_.insert(edge_key(e.source, e.target, e.edge_type));
            }
        }
        if (!edge_keys_.insert(edge_key(source, target, type)).second) return false;
        PropertyMap props;
        props.emplace("iri", PropertyValue::string(iri));
        edges_.push_back(Edge{Uuid::new_v4(), source, target, type, std::move(props)});
        return true;
    }

    // ---- The passes ----

    std::string subject_key(const importer::Triple& t) const { return importer::subject_key(t.subject, doc_.document_hash); }
    std::optional<std::string> object_key(const importer::Triple& t) const {
        return importer::object_key(t.object, doc_.document_hash);
    }

    void classify() {
        std::unordered_set<std::string> vocabulary_typed;
        for (const auto& t : doc_.triples) {
            if (t.predicate.value != kRdfType || t.object.is_literal()) continue;
            std::string s = subject_key(t);
            std::string o = *object_key(t);
            if (o == kOwlClass) {
                declared_classes_.insert(std::move(s));
            } else if (o == kOwlNamedIndividual) {
                continue;
            } else if (is_vocabulary(o)) {
                vocabulary_typed.insert(std::move(s));
            } else {
                first_type_.try_emplace(std::move(s), std::move(o));
            }
        }
        for (const auto& s : vocabulary_typed) {
            if (!declared_classes_.contains(s) && !first_type_.contains(s)) vocabulary_only_.insert(s);
        }
    }

    DbResult<void> declared_classes_pass() {
        for (const auto& t : doc_.triples) {
            if (t.predicate.value == kRdfType && t.object.is_iri() && t.object.value == kOwlClass) {
                TRY(ensure_class_node(subject_key(t), true));
            }
        }
        return {};
    }

    DbResult<void> hierarchy_pass() {
        for (const auto& t : doc_.triples) {
            if (t.predicate.value != kSubClassOf || t.object.is_literal()) continue;
            const std::string s = subject_key(t);
            const std::string o = *object_key(t);
            const Uuid child = TRY(ensure_class_node(s, declared_classes_.contains(s)));
            const Uuid parent = TRY(ensure_class_node(o, declared_classes_.contains(o)));
            if (TRY(ensure_edge(child, parent, "subClassOf", kSubClassOf))) ++report_.subclass_edges_added;
            TRY(taxonomy_.add_subclass(parent, child));
        }
        return {};
    }

    DbResult<void> individuals_pass() {
        // Subjects in the order of their first rdf:type triple, whatever its object.
        std::vector<std::string> order;
        std::unordered_set<std::string> seen;
        for (const auto& t : doc_.triples) {
            if (t.predicate.value != kRdfType) continue;
            std::string s = subject_key(t);
            if (first_type_.contains(s) && seen.insert(s).second) order.push_back(std::move(s));
        }
        for (const auto& s : order) {
            if (declared_classes_.contains(s)) continue;
            const std::string& cls_key = first_type_.at(s);
            const Uuid cls = TRY(ensure_class_node(cls_key, declared_classes_.contains(cls_key)));
            const std::string label = TRY(node(cls))->label;
            TRY(ensure_individual_node(s, label));
        }
        return {};
    }

    DbResult<void> membership_pass() {
        for (const auto& t : doc_.triples) {
            if (t.predicate.value != kRdfType || t.object.is_literal()) continue;
            const std::string o = *object_key(t);
            if (o == kOwlClass || o == kOwlNamedIndividual || is_vocabulary(o)) continue;
            const std::string s = subject_key(t);
            if (declared_classes_.contains(s)) continue;
            const Uuid cls = TRY(ensure_class_node(o, declared_classes_.contains(o)));
            const auto n = find_node_by_iri(s);
            if (!n) continue;
            if (TRY(ensure_edge(*n, cls, "instanceOf", kRdfType))) ++report_.edges_created;
            taxonomy_.add_instance(*n, cls);
        }
        return {};
    }

    DbResult<void> other_triples_pass() {
        for (const auto& t : doc_.triples) {
            const std::string& p = t.predicate.value;
            if (p == kRdfType || p == kSubClassOf) continue;
            std::string s = subject_key(t);
            if (vocabulary_only_.contains(s)) continue;
            std::string name;
            if (p == kRdfsComment) {
                name = "rdfs_comment";
            } else if (p == kRdfsLabel) {
                name = "rdfs_label";
            } else if (is_vocabulary(p)) {
                continue;
            } else {
                name = importer::local_name(p);
                if (name.empty()) continue;
            }
            if (t.object.is_literal()) {
                // "iri" holds the node's identity and "rdf_placeholder" its placeholder mark: a
                // predicate of either name must not overwrite them.
                if (name == "iri" || name == "rdf_placeholder") {
                    const std::string renamed = compact(p);
                    report_.warnings.push_back(fmt::format(
                        "el predicado `{}` colisiona con la propiedad reservada `{}`: se escribió como `{}`", renamed,
                        name, renamed));
                    name = renamed;
                }
                PropertyValue v = importer::literal_value(t.object, report_.warnings);
                auto [entry, added] = pending_.try_emplace(s);
                if (added) pending_order_.push_back(s);
                entry->second[name].push_back(std::move(v));
                continue;
            }
            const std::string o = *object_key(t);
            const Uuid source = TRY(ensure_resource_node(s));
            const Uuid target = TRY(ensure_resource_node(o));
            std::string type = name;
            if (name == "instanceOf" || name == "subClassOf") {
                type = compact(p);
                report_.warnings.push_back(fmt::format(
                    "el predicado `{}` colisiona con la arista reservada `{}`: se escribió como `{}`", type, name, type));
            }
            if (TRY(ensure_edge(source, target, type, p))) ++report_.edges_created;
        }
        return {};
    }

    DbResult<void> literal_properties_pass() {
        for (const auto& s : pending_order_) {
            auto& names = pending_.at(s);
            const Uuid id = TRY(ensure_resource_node(s));
            std::vector<std::pair<std::string, PropertyValue>> changes;
            const Node* current = TRY(node(id));
            for (auto& [name, values] : names) {
                PropertyValue v = values.size() == 1 ? std::move(values.front()) : PropertyValue::list(std::move(values));
                const PropertyValue* old = find_property(*current, name);
                if (old != nullptr && *old == v) continue;
                changes.emplace_back(name, std::move(v));
            }
            if (changes.empty()) continue;
            Node* n = TRY(node_for_update(id));
            for (auto& [name, v] : changes) n->properties[name] = std::move(v);
            track(*n);
        }
        return {};
    }

    void count_skipped() {
        for (const auto& t : doc_.triples) {
            const std::string& p = t.predicate.value;
            bool skipped;
            if (vocabulary_only_.contains(subject_key(t))) {
                skipped = true;
            } else if (p == kRdfsLabel || p == kRdfsComment) {
                skipped = false;
            } else if (p == kRdfType) {
                skipped = t.object.is_literal() ||
                          (is_vocabulary(t.object.value) && t.object.value != kOwlClass && t.object.value != kOwlNamedIndividual);
            } else if (p == kSubClassOf) {
                skipped = t.object.is_literal();
            } else {
                skipped = is_vocabulary(p);
            }
            if (skipped) ++report_.triples_skipped;
        }
    }

    // Writes the plan in one transaction: every node first, then the edges. Nothing to write
    // (a document already imported) opens no transaction.
    DbResult<void> commit_plan() {
        if (plan_order_.empty() && edges_.empty()) return {};
        auto tx = graph_.begin_transaction();
        for (const Uuid& id : plan_order_) TRY(tx->add_node(std::move(planned_.at(id))));
        for (Edge& e : edges_) TRY(tx->add_edge(std::move(e)));
        return tx->commit();
    }

    const Graph& graph_;
    TaxonomyIndex& taxonomy_;
    importer::TurtleDocument doc_;
    TurtleImportReport report_;

    // The classification of the document's subjects.
    std::unordered_set<std::string> declared_classes_;
    std::unordered_map<std::string, std::string> first_type_;
    std::unordered_set<std::string> vocabulary_only_;
    std::unordered_map<std::string, std::map<std::string, std::vector<PropertyValue>>> pending_;
    std::vector<std::string> pending_order_;

    // The stored graph: "iri" text -> node, and the label lookups (kept up to date by `track`).
    std::unordered_map<std::string, Uuid> stored_iris_;
    std::unordered_map<Uuid, Brief> briefs_;
    std::unordered_map<std::string, std::vector<Uuid>> by_label_;

    // The plan: node records to write (new or changed, in first-write order), new edges.
    std::unordered_map<Uuid, Node> planned_;
    std::vector<Uuid> plan_order_;
    std::unordered_set<Uuid> created_;
    std::unordered_map<Uuid, Node> loaded_;  // stored records read and left unchanged
    std::vector<Edge> edges_;
    std::unordered_set<std::string> edge_keys_;  // (source, target, type) of stored and planned edges
    std::unordered_set<Uuid> edges_loaded_;      // stored sources whose edges are in edge_keys_

    std::unordered_map<std::string, std::optional<Uuid>> iri_cache_;
    std::unordered_map<std::string, std::string> class_label_iris_;
    std::uint64_t legacy_name_matches_ = 0;
};

}  // namespace

DbResult<TurtleImportReport> import_turtle(std::string_view text, const Graph& graph, TaxonomyIndex& taxonomy) {
    auto doc = TRY(importer::read_document(text));
    Importer importer(graph, taxonomy, std::move(doc));
    return importer.run();
}

}  // namespace vetchdb::rdf_owl
