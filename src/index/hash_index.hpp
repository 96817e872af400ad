// HashIndex: the equality index of one property: a hash map from a property value to the ids
// of the nodes that carry it.
//
// Keys follow PropertyValue equality (Int 1 and Float 1.0 are two keys; 0.0 and -0.0 one key)
// with one exception: a NaN key is found again by a NaN of the same bit pattern, so removing
// the value that was inserted removes it. An Equals lookup of NaN finds nothing, as NaN equals
// no value. Each key's list holds a node id at most once, in insertion order; no key is left
// with an empty list.
//
// Thread safety: none of its own (see GraphIndex); lookups change nothing.
#pragma once

#include <unordered_map>

#include "index/entry_list.hpp"
#include "index/graph_index.hpp"
#include "index/key_order.hpp"

namespace vetchdb {

class HashIndex final : public GraphIndex {
public:
    HashIndex() = default;
    HashIndex(const HashIndex&) = delete;
    HashIndex& operator=(const HashIndex&) = delete;

    base::Result<void, DbError> insert(PropertyValue value, const Uuid& node) override;
    base::Result<void, DbError> remove(const PropertyValue& value, const Uuid& node) override;
    // Equals only; every other query fails with Index "Hash index only supports equality queries".
    base::Result<IdList, DbError> lookup(const IndexQuery& query) const override;
    // Removes every key; the table keeps its memory for later inserts.
    base::Result<void, DbError> clear() override;
    // Distinct keys.
    std::uint64_t len() const override { return entries_.size(); }

private:
    std::unordered_map<PropertyValue, EntryList, HashKeyHash, HashKeyEqual> entries_;
};

}  // namespace vetchdb
