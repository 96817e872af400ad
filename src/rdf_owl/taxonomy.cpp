// TaxonomyIndex: registration, links, the cached breadth-first walks, class resolution and the
// GraphIndex operations.
#include "rdf_owl/taxonomy.hpp"

#include <algorithm>
#include <deque>

namespace vetchdb {
namespace {

bool contains(const std::vector<Uuid>& list, const Uuid& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Adding an id the list already holds changes nothing, so add_instance may be repeated with the
// same pair; first-added order is kept.
void append_unique(std::vector<Uuid>& list, const Uuid& id) {
    if (!contains(list, id)) list.push_back(id);
}

// Breadth-first over `links` from the direct neighbours of `start` (except `start` itself):
// every class reached, `start` included only when a cycle leads back to it.
template <class LinkMap>
std::unordered_set<Uuid> reach(const LinkMap& links, const Uuid& start) {
    // The start is not marked visited here, which lets a cycle report it. With A above B and B
    // above A, a walk from A visits B, queues A again and ends with both.
    std::unordered_set<Uuid> visited;
    const auto first = links.find(start);
    if (first == links.end()) return visited;
    std::deque<Uuid> queue;
    for (const Uuid& next : first->second)
        if (next != start) queue.push_back(next);
    while (!queue.empty()) {
        const Uuid id = queue.front();
        queue.pop_front();
        // An id can be queued more than once before its first visit. If A leads to B and C, and
        // both lead to D, D is queued twice; the second one is dropped here, which also ends walks
        // around cycles.
        if (!visited.insert(id).second) continue;
        const auto it = links.find(id);
        if (it == links.end()) continue;
        for (const Uuid& next : it->second)
            if (!visited.contains(next)) queue.push_back(next);
    }
    return visited;
}

// After an insert that rehashed `map` (its bucket count is no longer `buckets_before`), replaces
// it by a copy: the copy keeps the iteration order and takes its nodes from a new pool in that
// order. Amortised like the rehash itself, which already touched every node.
template <class Map>
void lay_out_in_order(Map& map, std::size_t buckets_before) {
    // Copying the map gives the copy a fresh pool, and the move assignment brings that pool along
    // with the nodes. References, pointers and iterators into the old map are dead afterwards, so
    // callers do this after their last use of them.
    if (map.bucket_count() != buckets_before) map = Map(map);
}

}  // namespace

// Only raw memory is returned and no destructors run. Each allocator shares ownership of its pool,
// so the pool outlives the containers whose nodes lie in it.
NodePool::~NodePool() {
    for (void* block : blocks_) ::operator delete(block);
}

void* NodePool::allocate(std::size_t bytes) {
    // Rounds up to whole grains of 16 bytes: 40 bytes become 3 grains, or 48 bytes, served from
    // free_[2]. The size must lie between 1 and kLargest, since 256 bytes already use the last
    // slot, free_[15].
    const std::size_t grains = (bytes + kGrain - 1) / kGrain;
    const std::lock_guard lock(mutex_);
    if (Free* head = free_[grains - 1]) {
        free_[grains - 1] = head->next;
        return head;
    }
    const std::size_t size = grains * kGrain;
    // left_ starts at zero, so the first request also comes through here and takes a 1024-byte
    // block.
    if (left_ < size) {
        // The rest of the old block is given up: a few nodes' worth at most.
        const std::size_t block = std::max(next_block_, size);
        cursor_ = static_cast<std::byte*>(::operator new(block));
        blocks_.push_back(cursor_);
        left_ = block;
        next_block_ = std::min<std::size_t>(2 * next_block_, std::size_t{1} << 20);
    }
    void* p = cursor_;
    // Sizes are whole grains, so the cursor stays a multiple of 16 bytes from the start of its
    // block.
    cursor_ += size;
    left_ -= size;
    return p;
}

void NodePool::deallocate(void* p, std::size_t bytes) noexcept {
    // The size must be the one given to allocate, because it alone selects the free list; a
    // different one would later hand out the node as the wrong size.
    const std::size_t grains = (bytes + kGrain - 1) / kGrain;
    const std::lock_guard lock(mutex_);
    // The list link is written into the freed memory itself. One grain has room for a pointer, so
    // freeing needs no extra storage and cannot fail.
    Free* node = static_cast<Free*>(p);
    node->next = free_[grains - 1];
    free_[grains - 1] = node;
}

// Both shared maps exist from the start, so the accessors and lookups dereference them without a
// null check.
TaxonomyIndex::TaxonomyIndex()
    : instance_of_(std::make_shared<InstanceMap>()), prefixes_(std::make_shared<const PrefixMap>()) {}

void TaxonomyIndex::register_class(const Uuid& id, std::string label) {
    auto old = labels_.find(id);
    if (old != labels_.end() && old->second != label) class_by_label_.erase(old->second);
    // The label is copied as a key here and moved only into labels_ below, so this step has to
    // come first.
    class_by_label_.insert_or_assign(label, id);
    // Bucket counts are read before the inserts, since a later difference is the only sign that a
    // rehash took place.
    const std::size_t label_buckets = labels_.bucket_count(), parent_buckets = parents_.bucket_count();
    labels_.insert_or_assign(id, std::move(label));
    children_.try_emplace(id);
    parents_.try_emplace(id);
    lay_out_in_order(labels_, label_buckets);
    lay_out_in_order(parents_, parent_buckets);
}

void TaxonomyIndex::set_class_iri(const Uuid& id, std::string iri) {
    auto old = iris_.find(id);
    // Erasing comes before inserting so that setting the same IRI again ends with its entry
    // present.
    if (old != iris_.end()) class_by_iri_.erase(old->second);
    class_by_iri_.insert_or_assign(iri, id);
    iris_.insert_or_assign(id, std::move(iri));
}

base::Result<void, DbError> TaxonomyIndex::add_subclass(const Uuid& superclass, const Uuid& subclass) {
    if (superclass == subclass)
        return base::fail(DbError::other("add_subclass: self-loops are not allowed in a class hierarchy"));
    const std::size_t parent_buckets = parents_.bucket_count();
    std::vector<Uuid>& below = children_[superclass];
    std::vector<Uuid>& above = parents_[subclass];
    // Each link is listed once each way, so the shorter of the two lists tells whether the pair is
    // linked already: a class with many subclasses (or superclasses) is not scanned per link.
    const bool linked = above.size() <= below.size() ? contains(above, superclass) : contains(below, subclass);
    // Adds the shorter list's full length even if the scan stopped early: a subclass with 1 parent
    // under a class with 5000 subclasses adds 1.
    link_entries_read_ += std::min(above.size(), below.size());
    if (!linked) {
        below.push_back(subclass);
        above.push_back(superclass);
    }
    // Gives both classes an entry in both maps, even when one was never registered.
    children_.try_emplace(subclass);
    parents_.try_emplace(superclass);
    // Must follow the last use of `above`, which refers into parents_ and dangles once the map is
    // replaced.
    lay_out_in_order(parents_, parent_buckets);
    invalidate_descendant_cache(superclass);
    return {};
}

void TaxonomyIndex::add_instance(const Uuid& node, const Uuid& cls) {
    // Detaches before the write; otherwise the new record would show up in every copy sharing the
    // map. A sole owner writes in place.
    if (instance_of_.use_count() > 1) instance_of_ = std::make_shared<InstanceMap>(*instance_of_);
    append_unique((*instance_of_)[node], cls);
}

void TaxonomyIndex::set_prefixes(PrefixMap prefixes) {
    prefixes_ = std::make_shared<const PrefixMap>(std::move(prefixes));
}

const TaxonomyIndex::IdSet& TaxonomyIndex::descendant_set(const Uuid& cls) {
    auto& entry = descendant_cache_[cls];
    // An empty optional means not computed, while an empty set is a finished answer, so a class
    // without subclasses is walked only once.
    if (!entry) {
        entry = reach(children_, cls);
        ++cached_sets_;
    }
    return *entry;
}

std::vector<Uuid> TaxonomyIndex::descendants(const Uuid& cls) {
    const IdSet& set = descendant_set(cls);
    return {set.begin(), set.end()};
}

std::vector<Uuid> TaxonomyIndex::ancestors(const Uuid& cls) const {
    const auto set = reach(parents_, cls);
    return {set.begin(), set.end()};
}

std::vector<Uuid> TaxonomyIndex::direct_superclasses(const Uuid& cls) const {
    const auto it = parents_.find(cls);
    return it == parents_.end() ? std::vector<Uuid>{} : it->second;
}

bool TaxonomyIndex::has_direct_superclass(const Uuid& cls, const Uuid& superclass) const {
    const auto it = parents_.find(cls);
    return it != parents_.end() && contains(it->second, superclass);
}

void TaxonomyIndex::invalidate_descendant_cache(const Uuid& cls) {
    // Bulk loads link before anything is cached: no walk at all then.
    if (cached_sets_ == 0) return;
    // The class and everything above it: exactly the sets a new link below `cls` can change.
    std::unordered_set<Uuid> above = reach(parents_, cls);
    // The walk leaves out its start unless a cycle leads back, yet the class's own set is stale
    // too. With Animal above Dog above Puppy, a new link below Dog drops the sets of Dog and
    // Animal and keeps Puppy's.
    above.insert(cls);
    for (const Uuid& id : above) {
        auto it = descendant_cache_.find(id);
        if (it != descendant_cache_.end() && it->second) {
            it->second.reset();
            --cached_sets_;
        }
    }
}

std::vector<Uuid> TaxonomyIndex::registered_classes() const {
    // Classes known only through links have no label and do not appear.
    std::vector<Uuid> out;
    out.reserve(labels_.size());
    for (const auto& [id, label] : labels_) out.push_back(id);
    return out;
}

std::optional<Uuid> TaxonomyIndex::resolve_class(std::string_view text) const {
    auto find_in = [](const std::unordered_map<std::string, Uuid>& map, const std::string& key) -> std::optional<Uuid> {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    };
    if (text.find("://") != std::string_view::npos || (text.size() >= 2 && text.starts_with("_:")))
        return find_in(class_by_iri_, std::string(text));
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const auto ns = prefixes_->find(std::string(text.substr(0, colon)));
        if (ns != prefixes_->end()) {
            // A miss falls through to the label lookup with the whole text, so a label that
            // contains a colon can still be found. Text such as ex:Dog is tried first as the
            // namespace of ex followed by Dog.
            if (auto cls = find_in(class_by_iri_, ns->second + std::string(text.substr(colon + 1)))) return cls;
        }
    }
    return find_in(class_by_label_, std::string(text));
}

bool TaxonomyIndex::is_instance_of(const Uuid& node, std::string_view label, const Uuid& cls) {
    const auto recorded = instance_of_->find(node);
    // Once a node has a recorded class, its label is no longer consulted, even if none of the
    // recorded classes match.
    if (recorded != instance_of_->end() && !recorded->second.empty()) {
        const IdSet& below = descendant_set(cls);
        // Equality is tested separately because the descendant set normally lacks `cls` itself.
        return std::ranges::any_of(recorded->second, [&](const Uuid& c) { return c == cls || below.contains(c); });
    }
    const auto by_label = class_by_label_.find(std::string(label));
    if (by_label == class_by_label_.end()) return false;
    const Uuid named = by_label->second;
    return named == cls || descendant_set(cls).contains(named);
}

bool TaxonomyIndex::is_subclass_of(const Uuid& node, std::string_view label, const Uuid& cls) {
    // A registered class is judged by its id and the label is ignored. The inequality test matters
    // on cycles, where the set of `cls` contains `cls`.
    if (labels_.contains(node)) return node != cls && descendant_set(cls).contains(node);
    const auto by_label = class_by_label_.find(std::string(label));
    if (by_label == class_by_label_.end()) return false;
    const Uuid named = by_label->second;
    return named != cls && descendant_set(cls).contains(named);
}

base::Result<void, DbError> TaxonomyIndex::insert(PropertyValue value, const Uuid& node) {
    if (value.tag() == ValueTag::String) register_class(node, std::move(value.as_string()));
    return {};
}

base::Result<void, DbError> TaxonomyIndex::remove(const PropertyValue&, const Uuid& node) {
    invalidate_descendant_cache(node);  // while the class's links are still in place
    if (auto it = labels_.find(node); it != labels_.end()) {
        class_by_label_.erase(it->second);
        labels_.erase(it);
    }
    if (auto it = iris_.find(node); it != iris_.end()) {
        class_by_iri_.erase(it->second);
        iris_.erase(it);
    }
    if (auto it = parents_.find(node); it != parents_.end()) {
        // The list is moved out because erasing the entry destroys it, and the loop still needs
        // the ids.
        const std::vector<Uuid> former = std::move(it->second);
        parents_.erase(it);
        for (const Uuid& parent : former)
            if (auto p = children_.find(parent); p != children_.end()) std::erase(p->second, node);
    }
    if (auto it = children_.find(node); it != children_.end()) {
        const std::vector<Uuid> former = std::move(it->second);
        children_.erase(it);
        // Children are not attached to the removed class's parents: with Animal above Dog above
        // Puppy, removing Dog leaves Puppy without a superclass.
        for (const Uuid& child : former)
            if (auto c = parents_.find(child); c != parents_.end()) std::erase(c->second, node);
    }
    if (auto it = descendant_cache_.find(node); it != descendant_cache_.end()) {
        // The invalidation at the top normally emptied this entry, so the count drops only if a
        // set is still held.
        if (it->second) --cached_sets_;
        descendant_cache_.erase(it);
    }
    return {};
}

base::Result<IdList, DbError> TaxonomyIndex::lookup(const IndexQuery& query) const {
    const auto* equals = query.get_if<IndexQuery::Equals>();
    if (equals == nullptr || equals->value.tag() != ValueTag::String)
        return base::fail(DbError::other("TaxonomyIndex only supports IndexQuery::Equals(String(label))"));
    const auto it = class_by_label_.find(equals->value.as_string());
    // An unknown label is a successful, empty result; only an unsupported query is an error.
    if (it == class_by_label_.end()) return IdList{};
    return IdList{it->second};
}

base::Result<void, DbError> TaxonomyIndex::clear() {
    children_.clear();
    parents_.clear();
    labels_.clear();
    class_by_label_.clear();
    descendant_cache_.clear();
    // Has to return to zero together with the cache, since invalidation relies on this count to
    // skip its walk.
    cached_sets_ = 0;
    class_by_iri_.clear();
    iris_.clear();
    // A new map is installed rather than the old one emptied, because other copies may still share
    // it.
    instance_of_ = std::make_shared<InstanceMap>();
    prefixes_ = std::make_shared<const PrefixMap>();
    return {};
}

}  // namespace vetchdb
