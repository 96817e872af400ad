// The entry list of one index key: node ids without repeats, in insertion order. Shared by the
// hash and ordered indexes.
#pragma once

#include <algorithm>
#include <vector>

#include "base/uuid.hpp"

namespace vetchdb::entry_list {

// Appends `node` unless the list holds it (a linear scan: lists are per key).
inline void add(std::vector<base::Uuid>& list, const base::Uuid& node) {
    if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
}

// Removes every occurrence of `node`; true when the list is then empty (the key must go).
inline bool remove(std::vector<base::Uuid>& list, const base::Uuid& node) {
    std::erase(list, node);
    return list.empty();
}

}  // namespace vetchdb::entry_list
