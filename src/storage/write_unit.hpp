// WriteUnit: the writes of one logical change of the graph, gathered over several trees and
// applied as ONE engine transaction, so the change lands whole or not at all.
//
// While the unit is open, its reads see its own pending writes over the stored trees: a point
// read returns the pending value (a pending removal reads as absent), and a prefix scan merges
// the pending keys into the tree's keys in key order. This lets one writer build a whole write
// set (nodes, versions, edges, adjacency, property-index lists) where later steps read what
// earlier steps wrote, without storing anything until `commit`.
//
// Not thread-safe: one unit belongs to one writer. The trees themselves may change under it
// (they are read live), so writers of the same keys must still be serialised by the caller.
// The Storage must outlive the unit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.hpp"

namespace vetchdb::storage {

class WriteUnit {
public:
    explicit WriteUnit(Storage& storage) : storage_(&storage) {}
    WriteUnit(const WriteUnit&) = delete;
    WriteUnit& operator=(const WriteUnit&) = delete;

    Storage& storage() const { return *storage_; }

    DbResult<std::optional<Bytes>> get(std::string_view tree, ByteView key);
    DbResult<bool> contains(std::string_view tree, ByteView key);
    void put(std::string_view tree, Bytes key, Bytes value);
    void remove(std::string_view tree, Bytes key);

    // Keys (with values) of `tree` that begin with `prefix`, pending writes merged in, in key
    // order; at most `limit` entries.
    DbResult<std::vector<KvPair>> scan_prefix(std::string_view tree, ByteView prefix,
                                               std::size_t limit = SIZE_MAX);

    // Number of pending writes over all trees.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Applies every pending write with one KvEngine::transaction and empties the unit. On
    // failure nothing of the unit is stored (the engine's guarantee), the unit keeps its
    // writes, and the Storage handle is marked failed (see Storage::check_writable).
    DbResult<void> commit();

private:
    using Pending = std::map<Bytes, std::optional<Bytes>>;

    DbResult<KvTree*> tree_handle(std::string_view tree);
    Pending& pending(std::string_view tree);

    Storage* storage_;
    std::map<std::string, Pending, std::less<>> writes_;
    std::map<std::string, KvTreeHandle, std::less<>> opened_;  // trees outside Storage's ten
};

}  // namespace vetchdb::storage
