// Edge-type names to 32-bit ids, assigned once, never changed or reused, persisted in the
// catalog tree:
//   "et"  + id (4 bytes BE)  -> name (UTF-8)
//   "etn" + name             -> id (4 bytes BE)
//   "etc"                    -> the last assigned id (4 bytes BE); absent until the first one
// Ids run from 1 to kMaxEdgeTypeId. Because an id's first byte is at most 0x6D, id keys never
// share a prefix with name keys ("etn", 0x6E).
//
// Thread-safe: lookups of known names share a read lock; a new name is assigned under the write
// lock, which is held across its catalog batch, so ids are handed out in order without gaps and
// become visible only once persisted.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storage/kv/kv.hpp"

namespace vetchdb::storage {

inline constexpr std::uint32_t kMaxEdgeTypeId = 0x6DFFFFFF;

class EdgeTypeInterner {
public:
    // Reads and checks the interner's entries of `catalog`.
    static DbResult<std::unique_ptr<EdgeTypeInterner>> load(KvTree& catalog);

    // The id of `name`, assigning and persisting the next one for a new name.
    DbResult<std::uint32_t> intern(KvTree& catalog, std::string_view name);

    // Reads that never assign: the id of a known name, the name of a known id (none otherwise).
    std::optional<std::uint32_t> find(std::string_view name) const;
    std::optional<std::string> name_of(std::uint32_t id) const;

    std::uint32_t last_id() const;

    EdgeTypeInterner(const EdgeTypeInterner&) = delete;
    EdgeTypeInterner& operator=(const EdgeTypeInterner&) = delete;

    // Test support: starts the counter at `last_id` without any catalog entry.
    void set_last_id_for_testing(std::uint32_t last_id);

private:
    EdgeTypeInterner() = default;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::uint32_t> by_name_;
    std::unordered_map<std::uint32_t, std::string> by_id_;
    std::uint32_t last_id_ = 0;
};

}  // namespace vetchdb::storage
