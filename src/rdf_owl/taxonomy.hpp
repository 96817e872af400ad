// TaxonomyIndex: the in-memory class hierarchy of the semantic layer (which classes exist, with
// a label and optionally an IRI; which class is a direct subclass of which; which nodes are
// instances of which classes; the namespace prefixes of imported documents), with its cached
// transitive walks. It is also a GraphIndex: the graph's taxonomy "_taxonomy" and every index of
// type Taxonomy are held by the index registry behind that interface.
//
// Invariants:
//   - links are symmetric: X is in children[P] exactly when P is in parents[X];
//   - every registered or linked class has an entry in both children and parents;
//   - no class is its own direct subclass (cycles through two or more classes are accepted);
//   - a set cached in descendant_cache equals what `descendants` would compute now: every link
//     change drops the cached sets of the classes above it.
// List results built from sets come in no particular order.
//
// Copies: a copy duplicates the seven private maps (cached sets included) and shares
// `instance_of` and `prefixes`. `instance_of` is copied on the first write while shared;
// `prefixes` is never changed in place, only replaced. The counted maps' reference counts are
// atomic, so copies may be written and dropped on different threads.
//
// Thread safety: no locks. Every writer, and every query that may fill the descendant cache
// (`descendants`, `descendant_set`, `is_instance_of`, `is_subclass_of`), needs exclusive access;
// the holder provides it (the index registry's lock, the reasoner's owner). Readers that must
// not block writers work on a copy.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/graph_index.hpp"

namespace vetchdb {

class TaxonomyIndex final : public GraphIndex {
public:
    using IdSet = std::unordered_set<Uuid>;
    using PrefixMap = std::map<std::string, std::string>;  // prefix -> namespace IRI, byte order

    TaxonomyIndex();
    TaxonomyIndex(const TaxonomyIndex&) = default;
    TaxonomyIndex& operator=(const TaxonomyIndex&) = default;
    TaxonomyIndex(TaxonomyIndex&&) = default;
    TaxonomyIndex& operator=(TaxonomyIndex&&) = default;

    // ---- The class hierarchy ----

    // Names class `id` `label`: an old, different label of the id loses its class_by_label entry
    // (whichever class that entry names now); the id gets empty link entries when it has none.
    void register_class(const Uuid& id, std::string label);
    // Names class `id` by `iri` (an IRI or a blank-node label "_:..."); its old IRI's entry goes.
    void set_class_iri(const Uuid& id, std::string iri);
    // Links `subclass` below `superclass` (a pair already linked stays one link) and drops the
    // cached descendant sets of `superclass` and everything above it. Equal ids fail with Other
    // "add_subclass: self-loops are not allowed in a class hierarchy" and change nothing.
    base::Result<void, DbError> add_subclass(const Uuid& superclass, const Uuid& subclass) override;
    // Records `node` as an instance of `cls` (once), copying the shared instance map first when
    // another copy still holds it.
    void add_instance(const Uuid& node, const Uuid& cls);
    // Installs `prefixes` as a new shared map; copies holding the old one keep it.
    void set_prefixes(PrefixMap prefixes);

    // Every direct and indirect subclass of `cls`; `cls` itself only on a cycle through it.
    // Computed breadth-first and cached (also an empty set for an unknown class).
    std::vector<Uuid> descendants(const Uuid& cls);
    // The same set, as the cached set itself (valid until the next change of the index).
    const IdSet& descendant_set(const Uuid& cls);
    // Every direct and indirect superclass of `cls`; not cached.
    std::vector<Uuid> ancestors(const Uuid& cls) const;
    // A copy of `cls`'s parent list, empty for an unknown class.
    std::vector<Uuid> direct_superclasses(const Uuid& cls) const;
    // True when `superclass` is in `cls`'s parent list.
    bool has_direct_superclass(const Uuid& cls, const Uuid& superclass) const;
    // Drops the cached sets of `cls` and of every class above it (the entries stay, empty).
    void invalidate_descendant_cache(const Uuid& cls);
    // The registered classes (the keys of labels), in no particular order.
    std::vector<Uuid> registered_classes() const;

    // The class a query text names: an IRI ("://" inside) or blank-node label ("_:" first) only
    // through class_by_iri; a prefixed name through the expanded IRI when its prefix is known
    // and the IRI names a class; otherwise through class_by_label. None when nothing matches.
    std::optional<Uuid> resolve_class(std::string_view text) const;
    // Whether `node` (with label `label`) is an instance of `cls`: through its recorded classes
    // when it has any, else through the class registered under its label. A class of the node
    // counts when it is `cls` or below it.
    bool is_instance_of(const Uuid& node, std::string_view label, const Uuid& cls);
    // Whether `node` (a class, or a node whose label names a class) lies strictly below `cls`.
    bool is_subclass_of(const Uuid& node, std::string_view label, const Uuid& cls);

    // ---- The members, read-only ----
    const std::unordered_map<Uuid, std::vector<Uuid>>& children() const { return children_; }
    const std::unordered_map<Uuid, std::vector<Uuid>>& parents() const { return parents_; }
    const std::unordered_map<Uuid, std::string>& labels() const { return labels_; }
    const std::unordered_map<std::string, Uuid>& class_by_label() const { return class_by_label_; }
    const std::unordered_map<Uuid, std::optional<IdSet>>& descendant_cache() const { return descendant_cache_; }
    const std::unordered_map<std::string, Uuid>& class_by_iri() const { return class_by_iri_; }
    const std::unordered_map<Uuid, std::string>& iris() const { return iris_; }
    const std::unordered_map<Uuid, std::vector<Uuid>>& instance_of() const { return *instance_of_; }
    const PrefixMap& prefixes() const { return *prefixes_; }
    // Whether this index and `other` share one instance map (copies do until either writes).
    bool shares_instances_with(const TaxonomyIndex& other) const { return instance_of_ == other.instance_of_; }

    // ---- GraphIndex ----

    // A String value registers the node as a class under that text; other values are ignored.
    base::Result<void, DbError> insert(PropertyValue value, const Uuid& node) override;
    // Forgets class `node` (label, IRI, links both ways, cached sets of it and above it); its
    // instance records stay. The value is not looked at.
    base::Result<void, DbError> remove(const PropertyValue& value, const Uuid& node) override;
    // Equals with a String: the class registered under that label, as a list of one or none.
    // Anything else fails with Other "TaxonomyIndex only supports IndexQuery::Equals(String(label))".
    base::Result<IdList, DbError> lookup(const IndexQuery& query) const override;
    // Empties the seven maps and gives the index new, empty shared maps.
    base::Result<void, DbError> clear() override;
    // The number of registered classes.
    std::uint64_t len() const override { return labels_.size(); }
    const TaxonomyIndex* as_taxonomy() const override { return this; }

private:
    using InstanceMap = std::unordered_map<Uuid, std::vector<Uuid>>;

    std::unordered_map<Uuid, std::vector<Uuid>> children_;
    std::unordered_map<Uuid, std::vector<Uuid>> parents_;
    std::unordered_map<Uuid, std::string> labels_;
    std::unordered_map<std::string, Uuid> class_by_label_;
    std::unordered_map<Uuid, std::optional<IdSet>> descendant_cache_;
    std::size_t cached_sets_ = 0;  // entries of descendant_cache_ that hold a set
    std::unordered_map<std::string, Uuid> class_by_iri_;
    std::unordered_map<Uuid, std::string> iris_;
    std::shared_ptr<InstanceMap> instance_of_;
    std::shared_ptr<const PrefixMap> prefixes_;
};

}  // namespace vetchdb
