// The key-value interface the storage layer is written against.
//
// `KvEngine` is a database of named trees; `KvTree` is one tree, an ordered map from byte keys
// to byte values (unsigned byte-wise order, a key before every longer key it prefixes). Two
// implementations exist: the adapter over the embedded engine kiln (kv/kiln) and an in-memory
// engine for tests (memory_engine.hpp). The tree name "default" always means the engine's own
// default tree.
//
// Everything returned (values, iterator items) is an owned copy, except the views of
// `KvIter::next_view`. Every failure is a DbError of
// the variant Storage carrying a KvError. All operations may be called from any thread at the
// same time. `apply_batch` and `transaction` are atomic (after a crash too); `update` is an
// atomic read-modify-write of one key; `clear` is not atomic. Iterators read the live tree step
// by step, not a snapshot, and stay valid after the tree handle that made them is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "types/db_error.hpp"

namespace vetchdb::storage {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <class T>
using DbResult = base::Result<T, DbError>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline ByteView as_view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One pending write: a value to store, or none to remove the key.
struct KvWrite {
    Bytes key;
    std::optional<Bytes> value;
};

using KvPair = std::pair<Bytes, Bytes>;
// An entry seen in place: views that stay valid until the next step of the iterator that
// returned them (or its destruction).
using KvPairView = std::pair<ByteView, ByteView>;

// A lazy scan. `next` yields the next entry, an error, or nothing at the end; `next_view` yields
// the same entries without copying them out (for scans that only read each entry once). The two
// may be mixed: each continues after the entry the other returned last.
class KvIter {
public:
    virtual ~KvIter() = default;
    virtual std::optional<DbResult<KvPair>> next() = 0;
    // This default steps `next` and lends the entry it keeps; engines that can lend their own
    // bytes override it.
    virtual std::optional<DbResult<KvPairView>> next_view();
    // The next entry's value alone (a view, as `next_view` lends it), for scans that need no
    // key; this default steps `next_view`.
    virtual std::optional<DbResult<ByteView>> next_value();

private:
    KvPair lent_;
};

// Read-modify-write function of `KvTree::update`: gets the current value (none when the key is
// absent) and returns the new one (none removes the key). It may be called more than once for
// one update, so it must have no side effects.
using UpdateFn = std::function<std::optional<Bytes>(const std::optional<Bytes>&)>;

class KvTree {
public:
    virtual ~KvTree() = default;
    virtual DbResult<std::optional<Bytes>> get(ByteView key) = 0;
    virtual DbResult<void> insert(ByteView key, ByteView value) = 0;
    virtual DbResult<void> remove(ByteView key) = 0;
    virtual DbResult<bool> contains_key(ByteView key) = 0;
    virtual std::unique_ptr<KvIter> iter() = 0;
    virtual std::unique_ptr<KvIter> scan_prefix(ByteView prefix) = 0;
    // Entries with key >= start, to the end of the tree.
    virtual std::unique_ptr<KvIter> range(ByteView start) = 0;
    virtual DbResult<void> apply_batch(std::vector<KvWrite> writes) = 0;
    virtual DbResult<void> update(ByteView key, const UpdateFn& fn) = 0;
    // Removes every key, one at a time; stops at the first failure.
    virtual DbResult<void> clear() = 0;
};

using KvTreeHandle = std::shared_ptr<KvTree>;

// Held by a thread around a scan of many steps that writes nothing while it lives (see
// KvEngine::hold_reads).
class KvReadHold {
public:
    virtual ~KvReadHold() = default;
};

// Writes of one tree inside a multi-tree transaction.
struct KvTreeWrites {
    std::string tree;
    std::vector<KvWrite> writes;
};

class KvEngine {
public:
    virtual ~KvEngine() = default;
    virtual std::string_view name() const = 0;
    // Opens the named tree, creating it empty when it does not exist.
    virtual DbResult<KvTreeHandle> open_tree(std::string_view name) = 0;
    // Applies every write of every listed tree as one atomic unit. Every named tree is opened
    // (and so created) first, even one with no writes; if one cannot be opened nothing is
    // written. Within a tree, a later write to a key replaces an earlier one. The engine may
    // take keys and values out of the lists (and merge or drop entries); whatever it leaves
    // stays the caller's, who frees it where it likes (a large write off its own thread).
    virtual DbResult<void> transaction(std::vector<KvTreeWrites>&& trees) = 0;
    // Returns when everything written so far is durable.
    virtual DbResult<void> flush() = 0;
    // For a scan of many steps (a count over a range of keys) on this thread that writes nothing
    // until the hold is dropped: whatever the engine takes per step to read safely beside
    // writers, taken once for the hold's life instead (none where the engine takes nothing).
    // The engine may let writers of other threads in between steps now and then (kiln does so
    // every few dozen leaves), so they never wait long for it. The thread must not write while
    // it holds it, and drops it on the thread that took it.
    virtual std::unique_ptr<KvReadHold> hold_reads() const { return nullptr; }
};

using KvEngineHandle = std::shared_ptr<KvEngine>;

// Exclusive upper bound of the keys that begin with `prefix`: drop trailing 0xFF bytes,
// increment the last remaining byte. None when no byte below 0xFF remains.
std::optional<Bytes> prefix_upper_bound(ByteView prefix);

// A stored number: the first min(length, 8) bytes read as an unsigned big-endian number.
std::uint64_t read_be_prefix_u64(ByteView value);
Bytes encode_be_u64(std::uint64_t value);

// The update function of every monotonic counter: stores max(current, v) as 8 bytes
// big-endian; never removes the key.
UpdateFn keep_max_u64(std::uint64_t v);

// "[65, 74]": each byte as two lower-case hex digits, separated by ", " (used in the storage
// layer's messages about malformed keys).
std::string hex_byte_list(ByteView bytes);

// Drains an iterator into a vector (tests and small scans).
DbResult<std::vector<KvPair>> collect(KvIter& iter);

}  // namespace vetchdb::storage
