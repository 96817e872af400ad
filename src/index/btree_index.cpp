// BTreeIndex: maintenance and the range walks of its lookups.
#include "index/btree_index.hpp"

#include <type_traits>

namespace vetchdb {

// Keeps an ordered map from property value to the nodes holding it, and answers comparison queries
// by walking part of it. Each ordering query becomes a half-open iterator pair, which collect
// joins into one id list in ascending value order; equality reads a single entry.
base::Result<void, DbError> BTreeIndex::insert(PropertyValue value, const Uuid& node) {
    auto it = entries_.lower_bound(value);
    // lower_bound yields either the equal key or the place where the new one belongs, so the same
    // iterator serves as the insertion hint.
    if (it == entries_.end() || key_order(value, it->first) != 0) it = entries_.emplace_hint(it, std::move(value), EntryList{});
    it->second.add(node);
    return {};
}

base::Result<void, DbError> BTreeIndex::remove(const PropertyValue& value, const Uuid& node) {
    auto it = entries_.find(value);
    // A value that isn't indexed is no error; the key is erased only when the list's remove
    // returns true.
    if (it != entries_.end() && it->second.remove(node)) entries_.erase(it);
    return {};
}

IdList BTreeIndex::collect(Map::const_iterator first, Map::const_iterator last) const {
    IdList out;
    for (auto it = first; it != last; ++it) it->second.append_to(out);
    return out;
}

base::Result<IdList, DbError> BTreeIndex::lookup(const IndexQuery& query) const {
    return std::visit(
        [&](const auto& q) -> base::Result<IdList, DbError> {
            using Q = std::decay_t<decltype(q)>;
            if constexpr (std::is_same_v<Q, IndexQuery::Equals>) {
                const auto it = entries_.find(q.value);
                return it == entries_.end() ? IdList{} : it->second.ids();
            } else if constexpr (std::is_same_v<Q, IndexQuery::GreaterThan>) {
                // With keys 1, 3 and 5, "greater than 3" starts at 5, while lower_bound below
                // starts at 3.
                return collect(entries_.upper_bound(q.value), entries_.end());
            } else if constexpr (std::is_same_v<Q, IndexQuery::GreaterThanOrEqual>) {
                return collect(entries_.lower_bound(q.value), entries_.end());
            } else if constexpr (std::is_same_v<Q, IndexQuery::LessThan>) {
                return collect(entries_.begin(), entries_.lower_bound(q.value));
            } else if constexpr (std::is_same_v<Q, IndexQuery::LessThanOrEqual>) {
                return collect(entries_.begin(), entries_.upper_bound(q.value));
            } else if constexpr (std::is_same_v<Q, IndexQuery::Range>) {
                // Tested first, so the walk never sees crossed bounds.
                if (key_order(q.low, q.high) > 0) return IdList{};
                // Both bounds are inclusive: over keys 1, 3, 5 and 7, the range 3 to 5 stops
                // before 7.
                return collect(entries_.lower_bound(q.low), entries_.upper_bound(q.high));
            } else {
                return base::fail(DbError::index("BTree index does not support full-text search"));
            }
        },
        query.variant());
}

base::Result<void, DbError> BTreeIndex::clear() {
    entries_ = Map{};
    return {};
}

}  // namespace vetchdb
