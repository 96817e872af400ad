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
// Memory layout: the labels and parents maps, which a classification walks end to end, keep their
// nodes in a NodePool of their own, and an insert that rehashes one of them copies it afresh: the
// copy keeps the map's iteration order and takes its nodes from a new pool one after another, so
// the walk runs through memory in order instead of jumping between scattered nodes.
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

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/graph_index.hpp"

namespace vetchdb {

// Memory for the nodes of one hash map, handed out from blocks in the order asked for; a freed
// node goes on a free list of its size and is handed out again first. The blocks go back when the
// pool does. Ordinary pages: the taxonomy is built before a classification's large arrays, and
// taking huge pages here slowed those down. Locked, because a map moved from still holds the pool
// of the map it moved to.
class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool();

    // Single objects of up to kLargest bytes and alignment up to 16 come from here.
    static constexpr std::size_t kLargest = 256;
    void* allocate(std::size_t bytes);
    void deallocate(void* p, std::size_t bytes) noexcept;

private:
    static constexpr std::size_t kGrain = 16;
    struct Free {
        Free* next;
    };
    std::mutex mutex_;
    Free* free_[kLargest / kGrain] = {};  // by size in grains, less one
    std::vector<void*> blocks_;
    std::byte* cursor_ = nullptr;
    std::size_t left_ = 0;       // bytes free at cursor_
    std::size_t next_block_ = 1024;  // doubles up to 1 MiB
};

// A standard allocator whose single small objects (a hash map's nodes) come from a NodePool and
// everything else (bucket arrays) from std::allocator. Copies share the pool; a container's copy
// starts a new one (select_on_container_copy_construction), and the pool moves with a container
// on move assignment and swap, never on copy assignment.
template <class T>
class NodePoolAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    NodePoolAllocator() : pool_(std::make_shared<NodePool>()) {}
    // Declared so that a move copies too: an allocator moved from keeps its pool.
    NodePoolAllocator(const NodePoolAllocator&) noexcept = default;
    NodePoolAllocator& operator=(const NodePoolAllocator&) noexcept = default;
    template <class U>
    NodePoolAllocator(const NodePoolAllocator<U>& other) noexcept : pool_(other.pool_) {}

    NodePoolAllocator select_on_container_copy_construction() const { return {}; }

    T* allocate(std::size_t n) {
        if (!pooled(n)) return std::allocator<T>().allocate(n);
        return static_cast<T*>(pool_->allocate(sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!pooled(n)) return std::allocator<T>().deallocate(p, n);
        pool_->deallocate(p, sizeof(T));
    }

    template <class U>
    friend bool operator==(const NodePoolAllocator& a, const NodePoolAllocator<U>& b) noexcept {
        return a.pool_ == b.pool_;
    }

private:
    template <class U>
    friend class NodePoolAllocator;
    // Bucket arrays are arrays of pointers: only larger single objects are nodes.
    static constexpr bool pooled(std::size_t n) {
        return n == 1 && sizeof(T) > sizeof(void*) && sizeof(T) <= NodePool::kLargest && alignof(T) <= 16;
    }
    std::shared_ptr<NodePool> pool_;
};

class TaxonomyIndex final : public GraphIndex {
public:
    using IdSet = std::unordered_set<Uuid>;
    using PrefixMap = std::map<std::string, std::string>;  // prefix -> namespace IRI, byte order
    // The maps whose nodes lie in iteration order (see Memory layout above).
    using LinkMap = std::unordered_map<Uuid, std::vector<Uuid>, std::hash<Uuid>, std::equal_to<Uuid>,
                                       NodePoolAllocator<std::pair<const Uuid, std::vector<Uuid>>>>;
    using LabelMap = std::unordered_map<Uuid, std::string, std::hash<Uuid>, std::equal_to<Uuid>,
                                        NodePoolAllocator<std::pair<const Uuid, std::string>>>;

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
    const LinkMap& parents() const { return parents_; }
    const LabelMap& labels() const { return labels_; }
    const std::unordered_map<std::string, Uuid>& class_by_label() const { return class_by_label_; }
    const std::unordered_map<Uuid, std::optional<IdSet>>& descendant_cache() const { return descendant_cache_; }
    const std::unordered_map<std::string, Uuid>& class_by_iri() const { return class_by_iri_; }
    const std::unordered_map<Uuid, std::string>& iris() const { return iris_; }
    const std::unordered_map<Uuid, std::vector<Uuid>>& instance_of() const { return *instance_of_; }
    const PrefixMap& prefixes() const { return *prefixes_; }
    // Link-list entries add_subclass has compared so far, looking for a pair linked already: its
    // work, which stays within the shorter list of each pair (tests bound it).
    std::uint64_t link_entries_read() const { return link_entries_read_; }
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
    LinkMap parents_;
    LabelMap labels_;
    std::unordered_map<std::string, Uuid> class_by_label_;
    std::unordered_map<Uuid, std::optional<IdSet>> descendant_cache_;
    std::size_t cached_sets_ = 0;  // entries of descendant_cache_ that hold a set
    std::unordered_map<std::string, Uuid> class_by_iri_;
    std::unordered_map<Uuid, std::string> iris_;
    std::shared_ptr<InstanceMap> instance_of_;
    std::shared_ptr<const PrefixMap> prefixes_;
    std::uint64_t link_entries_read_ = 0;
};

}  // namespace vetchdb
