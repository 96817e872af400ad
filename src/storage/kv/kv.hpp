// The key-value interface the storage layer is written against.
//
// `KvEngine` is a database of named trees; `KvTree` is one tree, an ordered map from byte keys
// to byte values (unsigned byte-wise order, a key before every longer key it prefixes). Two
// implementations exist: the adapter over the embedded engine kiln (kv/kiln) and an in-memory
// engine for tests (memory_engine.hpp). The tree name "default" always means the engine's own
// default tree.
//
// Everything returned (values, iterator items) is an owned copy, except the views of
// `KvIter::next_view`, `next_value`, `next_run` and `next_values`. Every failure is a DbError of
// the variant Storage carrying a KvError. All operations may be called from any thread at the
// same time. `apply_batch` and `transaction` are atomic (after a crash too); `update` is an
// atomic read-modify-write of one key; `clear` is not atomic. Iterators read the live tree step
// by step, not a snapshot, and stay valid after the tree handle that made them is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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

// A pending write seen in place: the key, and the value to store or none to remove the key.
struct KvWriteView {
    ByteView key;
    std::optional<ByteView> value;
};

// Bytes copied into large blocks that are allocated one after the other and never moved or
// resized, so a view of copied bytes stays valid while the chunks live (moves of the chunks
// included). No write has a buffer (and a heap header) of its own.
class ByteChunks {
public:
    ByteChunks() = default;
    // The moved-from chunks are empty (they keep no room in blocks they gave away).
    ByteChunks(ByteChunks&& other) noexcept
        : blocks_(std::move(other.blocks_)),
          free_(std::exchange(other.free_, nullptr)),
          left_(std::exchange(other.left_, 0)),
          next_(std::exchange(other.next_, 0)) {
        other.blocks_.clear();
    }
    ByteChunks& operator=(ByteChunks&& other) noexcept {
        if (this != &other) {
            blocks_ = std::move(other.blocks_);
            other.blocks_.clear();
            free_ = std::exchange(other.free_, nullptr);
            left_ = std::exchange(other.left_, 0);
            next_ = std::exchange(other.next_, 0);
        }
        return *this;
    }
    // Where `bytes` now live (never null, also for no bytes).
    const std::uint8_t* copy(ByteView bytes);

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint8_t* free_ = nullptr;  // the unused rest of the newest chunk
    std::size_t left_ = 0;
    std::size_t next_ = 0;  // size of the next chunk
};

// A list of pending writes in compact form: each write is two views (24 bytes), and the bytes
// they view are copied into chunks the list owns. Moving the list keeps every view valid.
class KvWrites {
public:
    KvWrites() = default;
    KvWrites(std::initializer_list<KvWrite> writes);
    // The moved-from list is empty and may be written again.
    KvWrites(KvWrites&& other) noexcept : entries_(std::move(other.entries_)), bytes_(std::move(other.bytes_)) {
        other.entries_.clear();
    }
    KvWrites& operator=(KvWrites&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            other.entries_.clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }

    // Appends a write of `key`: `value` stored, or none to remove the key.
    void add(ByteView key, std::optional<ByteView> value);
    void put(ByteView key, ByteView value) { add(key, value); }
    void remove(ByteView key) { add(key, std::nullopt); }
    // Write `i` stores `value` instead (none: removes its key); the bytes it had stay in the
    // chunks until the list goes.
    void set_value(std::size_t i, std::optional<ByteView> value);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t count) { entries_.reserve(count); }
    KvWriteView operator[](std::size_t i) const;

    // Rearranging without copying bytes. Write `to` takes the value of write `from`.
    void move_value(std::size_t from, std::size_t to) {
        entries_[to].value = entries_[from].value;
        entries_[to].value_length = entries_[from].value_length;
    }
    // Write `to` becomes write `from` (key and value).
    void move_write(std::size_t from, std::size_t to) { entries_[to] = entries_[from]; }
    // Keeps the first `count` writes.
    void truncate(std::size_t count) { entries_.resize(count); }
    // Write k becomes the write at order[k] (`order` is a permutation of the positions).
    void reorder(std::span<const std::uint32_t> order);

    class const_iterator {
    public:
        const_iterator(const KvWrites* list, std::size_t at) : list_(list), at_(at) {}
        KvWriteView operator*() const { return (*list_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        const KvWrites* list_;
        std::size_t at_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

private:
    // A view of copied bytes: the start and the length; a length of kLong means the length is
    // the 8 bytes just before the start (for bytes of 4 GiB or more). A null value removes.
    struct Part {
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
    };
    static constexpr std::uint32_t kLong = UINT32_MAX;
    struct Entry {
        const std::uint8_t* key;
        const std::uint8_t* value;
        std::uint32_t key_length;
        std::uint32_t value_length;
    };
    Part store(ByteView bytes);
    static ByteView view_of(const std::uint8_t* data, std::uint32_t length);

    std::vector<Entry> entries_;
    ByteChunks bytes_;
};

using KvPair = std::pair<Bytes, Bytes>;
// An entry seen in place: views that stay valid until the next step of the iterator that
// returned them (or its destruction).
using KvPairView = std::pair<ByteView, ByteView>;

// Consecutive entries seen in place, as views that stay valid until the next step of the
// iterator that returned them (or its destruction): the key of entry i is `prefix` followed by
// `keys[i]`, its value `values[i]`. Both lists have the same length, at least one.
struct KvRun {
    ByteView prefix;
    std::span<const ByteView> keys;
    std::span<const ByteView> values;
};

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
    // The next entries at once (for scans that read each entry once and would rather not pay a
    // step per entry): the entries `next_view` would yield one by one, as many as the engine
    // has at hand. This default steps `next_view` for one entry.
    virtual std::optional<DbResult<KvRun>> next_run();
    // The next entries' values at once, as `next_run` yields entries (for scans that need no
    // key; the views stay valid until the next step); this default steps `next_value` for one.
    virtual std::optional<DbResult<std::span<const ByteView>>> next_values();

private:
    KvPair lent_;
    ByteView lent_key_, lent_value_;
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
    KvWrites writes;
};

class KvEngine {
public:
    virtual ~KvEngine() = default;
    virtual std::string_view name() const = 0;
    // Opens the named tree, creating it empty when it does not exist.
    virtual DbResult<KvTreeHandle> open_tree(std::string_view name) = 0;
    // Applies every write of every listed tree as one atomic unit. Every named tree is opened
    // (and so created) first, even one with no writes; if one cannot be opened nothing is
    // written. Within a tree, a later write to a key replaces an earlier one. The engine reads
    // the lists in place and may merge or drop them (lists of one tree named twice); whatever it
    // leaves stays the caller's, who frees it where it likes (a large write off its own thread).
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
