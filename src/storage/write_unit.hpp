// WriteUnit: the writes of one logical change of the graph, gathered over several trees and
// applied as ONE engine transaction, so the change lands whole or not at all.
//
// While the unit is open, its reads see its own pending writes over the stored trees: a point
// read returns the pending value (a pending removal reads as absent), and a prefix scan merges
// the pending keys into the tree's keys in key order. This lets one writer build a whole write
// set (nodes, versions, edges, adjacency, property-index lists) where later steps read what
// earlier steps wrote, without storing anything until `commit`.
//
// The unit also keeps the stored record counts (Storage::record_counts) exact: it remembers,
// for each key of "entities" and "edges" that it read from the stored tree, whether the key was
// there, and at commit adds the pending records that are new and subtracts the removed ones
// that were stored (reading the few pending keys it never read), writing the new counts in the
// same engine transaction.
//
// Not thread-safe: one unit belongs to one writer. The trees themselves may change under it
// (they are read live), so writers of the same keys must still be serialised by the caller.
// The Storage must outlive the unit.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    // What `get` answers for each of `keys` (best in ascending key order), in their order. The
    // stored tree is read by one walk instead of one descent per key: a key that sorts before
    // the stored entry the walk stands on is absent without a look, one a step or two ahead is
    // reached by stepping, and only a key further on takes a descent (a batch of new keys that
    // sort together costs one; keys too far apart for the walk to pay are read one by one).
    // Stops at the first read error: `values` then holds the answers of the keys before it.
    // Safe beside other reads of a tree with no unindexed keys put fresh, as `get` is.
    struct Reads {
        std::vector<std::optional<Bytes>> values;
        std::optional<DbError> error;
    };
    Reads get_all(std::string_view tree, std::span<const ByteView> keys);
    DbResult<bool> contains(std::string_view tree, ByteView key);
    void put(std::string_view tree, ByteView key, ByteView value);
    // A put of a key with no write pending, such as one that holds an id the caller drew at
    // random just now: the unit files it unindexed and indexes it only when `tree` is next read (a
    // large write of new records pays no index insert per key). A key put this way twice (or
    // also put otherwise) is still one write, in the place of its first staging, with the
    // value of its last; size(), the record counts and the commit see it once.
    void put_fresh(std::string_view tree, ByteView key, ByteView value);
    // put_fresh of a key the caller also knows is not stored in `tree`: the record counts take
    // it as new without reading the tree for it.
    void put_new(std::string_view tree, ByteView key, ByteView value);
    void remove(std::string_view tree, ByteView key);
    // Room for `count` more pending writes of `tree` (a batch that knows its size grows each
    // tree's list and index once instead of step by step).
    void reserve(std::string_view tree, std::size_t count);
    // Checks the keys put fresh into `tree` for repeats now, on the caller's thread, instead of
    // at the next size() or commit (a writer staging trees on several threads calls it for its
    // own trees when it is done).
    void settle(std::string_view tree);
    // settle(), and a tree that holds only fresh keys, none repeated, is also put in key order:
    // the order the engine applies a tree's writes in, which it then finds done instead of
    // sorting them while the commit waits. Worth it for keys that share long prefixes (the
    // engine ranks by the first 8 bytes cheaply and compares the rest one pair at a time), and
    // cheaper than settle() for keys staged in ascending order, which are distinct unread.
    void settle_in_key_order(std::string_view tree);

    // Keys (with values) of `tree` that begin with `prefix`, pending writes merged in, in key
    // order; at most `limit` entries.
    DbResult<std::vector<KvPair>> scan_prefix(std::string_view tree, ByteView prefix,
                                               std::size_t limit = SIZE_MAX);

    // Whether `tree` has a write pending.
    bool has_writes(std::string_view tree) const;

    // Number of pending writes over all trees.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Applies every pending write with one KvEngine::transaction, the record counts included,
    // and empties the unit: each tree's list moves to the engine as it is, no key or value is
    // copied (what the engine leaves of a large unit is freed on a thread of its own); each
    // tree's writes go in staging order (one write per key; in key order after
    // settle_in_key_order), trees in name order. On failure nothing of the unit is stored (the
    // engine's guarantee) and the unit is empty as well; a failed engine transaction also marks
    // the Storage handle failed (see Storage::check_writable), so no later write builds on the
    // lost ones.
    DbResult<void> commit();

private:
    // The pending writes of one tree: one entry per key, in order of first staging (a later
    // write of a key replaces the entry's value in place), found through a hash index of views
    // of the entries' keys. The list copies keys and values into its own chunks, whose bytes
    // never move (see KvWrites), so the views stay valid until the entries are taken; an entry
    // moved in the list keeps viewing the same bytes. The key order a prefix scan needs is an
    // index of the same views built at the first scan of the tree and kept from then on: trees that are never
    // scanned (most of them) pay no ordering cost per write.
    //
    // Fresh entries (put_fresh, put_new) join an unindexed tail. The first lookup, write or scan
    // of the tree indexes the tail, folding each repeated key into its first entry. size(),
    // writes() and take() only need to know that the tail holds no repeat: they compare the
    // sorted hashes of its keys (and look its keys up in the index when that is not empty), and
    // fold the tail as above when two keys may be equal. The index and the tail are kept lazily
    // behind const reads; the entries they describe are the same either way.
    class Pending {
    public:
        // The entry of `key`, or none.
        std::optional<KvWriteView> find(ByteView key) const;
        // `known_absent`: the key is not stored in the tree (see put_new); the mark stays once
        // given, a later write of the key does not clear it.
        void set(ByteView key, std::optional<ByteView> value, bool known_absent = false);
        // A fresh entry, at the end of the unindexed tail.
        void append(ByteView key, ByteView value, bool known_absent);
        void reserve(std::size_t count);
        // Whether the entry at `index` was marked not stored (of writes()).
        bool known_absent(std::size_t index) const { return index < absent_.size() && absent_[index]; }
        // The entries whose keys lie in [lo, hi) (to the end without `hi`), in key order.
        std::vector<KvWriteView> in_range(ByteView lo, const std::optional<Bytes>& hi);
        std::size_t size() const { return writes().size(); }
        bool empty() const { return writes_.empty(); }
        // The entries, one per key (the tail checked or folded first).
        const KvWrites& writes() const;
        // The entries, moved out; the tree has none left.
        KvWrites take();
        // Checks the tail for repeats (folds it when two keys may be equal).
        void settle() const;
        // settle(), then, when every entry is in the tail, puts the entries in key order.
        void settle_in_key_order();

    private:
        // Indexes the tail, folding each repeated key into its first entry.
        void index_tail() const;
        void mark_absent(std::size_t index) const;

        mutable KvWrites writes_;
        // Parallel to writes_ up to the last marked entry (empty while none is marked).
        mutable std::vector<bool> absent_;
        mutable absl::flat_hash_map<std::string_view, std::uint32_t> index_;
        // Entries [0, indexed_) are in index_; the rest are the tail.
        mutable std::size_t indexed_ = 0;
        // The tail holds no repeated key, nor a key of the index.
        mutable bool tail_checked_ = true;
        // Room the index should have once it is next added to (what reserve asked for).
        mutable std::size_t index_room_ = 0;
        mutable std::unique_ptr<absl::btree_map<std::string_view, std::uint32_t>> ordered_;
    };

    // The counted trees, "entities" (0) and "edges" (1).
    static constexpr std::string_view kCounted[2] = {"entities", "edges"};
    static int counted_index(std::string_view tree);

    DbResult<KvTree*> tree_handle(std::string_view tree);
    Pending& pending(std::string_view tree);
    // The pending writes of `tree`, or null when it has none listed.
    Pending* find_pending(std::string_view tree);
    const Pending* find_pending(std::string_view tree) const;
    // Empties writes_ and the shortcuts into it.
    void clear_pending();
    // Notes that `key` of `tree` was read from the stored tree (counted trees only).
    void note_stored(std::string_view tree, ByteView key, bool present);
    // The change of each counted tree's record count the pending writes make.
    DbResult<std::array<std::int64_t, 2>> count_changes();

    Storage* storage_;
    // Hashing of owned keys and views alike, so a key is looked up without a copy.
    struct ViewHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return absl::Hash<std::string_view>{}(key); }
    };
    struct ViewEq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };

    // Whether each key read from a counted tree's stored tree was there (before this unit).
    absl::flat_hash_map<std::string, bool, ViewHash, ViewEq> stored_[2];
    std::map<std::string, Pending, std::less<>> writes_;
    // The entry of writes_ of each of the ten trees every database has (kTreeNames order), once
    // listed: most writes name one of them, and a write set stages a million or more, several
    // parts at once (which only read this, as they only read writes_).
    std::array<Pending*, std::size(kTreeNames)> known_{};
    std::map<std::string, KvTreeHandle, std::less<>> opened_;  // trees outside Storage's ten
};

}  // namespace vetchdb::storage
