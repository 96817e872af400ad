// Trees named in the META page: the root page id recorded for a name, and the opening (and
// first creation) of a tree's record by name.
#pragma once

#include <memory>

#include "tree.hpp"

namespace kiln::meta {

// The name of the default tree in META.
inline constexpr std::string_view DEFAULT_TREE_NAME = "__kiln__default";

// The root page id recorded in META for `name`, or CollectionNotFound carrying the name.
Result<PageId> pid_for_name(PageCache& pc, const IVec& name, const EpochGuard& guard);

// A new record for the tree `name`; when META has no entry for it, the tree's first two pages
// (an empty leaf, then an index root over it) are allocated and the name is entered in META.
// A creator that loses the race for the name frees its two pages and takes the winner's root.
Result<std::shared_ptr<TreeRecord>> open_tree(const std::shared_ptr<Context>& context, const IVec& name,
                                              const EpochGuard& guard);

}  // namespace kiln::meta
