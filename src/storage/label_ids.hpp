// The ids of the nodes of one label, for callers that need the set and not the records (the
// allowed set of a restricted search): read from the keys of "entities", each record only up
// to its label.
#pragma once

#include <string_view>
#include <vector>

#include "storage/storage.hpp"

namespace vetchdb::storage {

// The ids of the nodes of exactly `label`, in id order: the records Storage::get_nodes_with_label
// gives (with the same failures), none of them decoded. Errors: the scan's; a record whose label
// cannot be read; a key of "entities" that is no node key (the malformed-key error).
DbResult<std::vector<Uuid>> node_ids_with_label(const Storage& storage, std::string_view label);

}  // namespace vetchdb::storage
