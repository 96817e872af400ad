// The living-file set of garbage collection.
#include "wendex/index/living_files.hpp"

#include "wendex/directory/directory.hpp"

namespace wendex {

// Builds the set of file names still needed: "meta.json" and the files of each segment meta the
// inventory lists, with repeated names stored once.
std::unordered_set<std::string> living_segment_files(const SegmentMetaInventory& inventory) {
    std::unordered_set<std::string> living{std::string(kMetaFilepath)};
    for (const SegmentMeta& meta : inventory.list()) {
        for (std::string& name : meta.list_files()) living.insert(std::move(name));
    }
    return living;
}

}  // namespace wendex
