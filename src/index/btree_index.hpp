// BTreeIndex: the ordered index of one property: an ordered map from a property value to the
// ids of the nodes that carry it, answering equality, comparisons and ranges.
//
// Keys are ordered by `key_order` (index/key_order.hpp), a strict weak order that agrees with
// the shared order of property values wherever that order is consistent: values that order
// equal are one key (Int 1 and Float 1.0 share the key that came first), integers and floats
// compare exactly, NaN lies above every number and equals only NaN. Because the order runs
// across variants, a one-sided bound reaches into other variants (GreaterThan Int 5 also finds
// strings, byte strings, lists and objects). Results list the keys in ascending order, each
// key's ids in insertion order.
//
// Thread safety: none of its own (see GraphIndex); lookups change nothing.
#pragma once

#include <map>

#include "index/entry_list.hpp"
#include "index/graph_index.hpp"
#include "index/key_order.hpp"

namespace vetchdb {

class BTreeIndex final : public GraphIndex {
public:
    BTreeIndex() = default;
    BTreeIndex(const BTreeIndex&) = delete;
    BTreeIndex& operator=(const BTreeIndex&) = delete;

    base::Result<void, DbError> insert(PropertyValue value, const Uuid& node) override;
    base::Result<void, DbError> remove(const PropertyValue& value, const Uuid& node) override;
    // Every variant but FullText, which fails with Index "BTree index does not support full-text
    // search". A Range whose low end orders above its high end answers an empty list.
    base::Result<IdList, DbError> lookup(const IndexQuery& query) const override;
    base::Result<void, DbError> clear() override;
    // Distinct keys.
    std::uint64_t len() const override { return entries_.size(); }

private:
    using Map = std::map<PropertyValue, EntryList, KeyLess>;
    IdList collect(Map::const_iterator first, Map::const_iterator last) const;

    Map entries_;
};

}  // namespace vetchdb
