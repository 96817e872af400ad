// HashIndex: maintenance and equality lookups.
#include "index/hash_index.hpp"

#include <algorithm>

namespace vetchdb {

base::Result<void, DbError> HashIndex::insert(PropertyValue value, const Uuid& node) {
    auto it = entries_.find(value);
    if (it == entries_.end()) it = entries_.emplace(std::move(value), EntryList{}).first;
    it->second.add(node);
    return {};
}

base::Result<void, DbError> HashIndex::remove(const PropertyValue& value, const Uuid& node) {
    auto it = entries_.find(value);
    if (it != entries_.end() && it->second.remove(node)) entries_.erase(it);
    return {};
}

base::Result<IdList, DbError> HashIndex::lookup(const IndexQuery& query) const {
    const auto* equals = query.get_if<IndexQuery::Equals>();
    if (equals == nullptr) return base::fail(DbError::index("Hash index only supports equality queries"));
    const auto it = entries_.find(equals->value);
    // The key lookup matches a NaN by its bit pattern; a lookup answers only equal values.
    if (it == entries_.end() || !(it->first == equals->value)) return IdList{};
    return it->second.ids();
}

base::Result<void, DbError> HashIndex::clear() {
    entries_.clear();
    return {};
}

}  // namespace vetchdb
