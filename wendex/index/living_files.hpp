// The files an index still needs, as garbage collection of the managed directory keeps them:
// "meta.json" plus the seven component files of every segment meta still referenced anywhere
// (writer, merges, searchers, loaded metas), each with its current delete opstamp. Files of
// older delete generations, of segments nothing holds any more and of abandoned writes are not
// in the set.
#pragma once

#include <string>
#include <unordered_set>

#include "wendex/index/segment_meta.hpp"

namespace wendex {

// Lists the inventory once (call it while the meta lock is held, as garbage_collect does).
std::unordered_set<std::string> living_segment_files(const SegmentMetaInventory& inventory);

}  // namespace wendex
