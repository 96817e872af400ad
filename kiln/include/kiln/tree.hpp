// Trees of an open kiln database: the Tree handle with its point operations, atomic batches
// (Batch), range iteration (Bound, TreeIter), and the byte-view argument type they take.
//
// A Tree is a reference-counted handle on one shared tree record; copies share it, and every
// handle obtained for one name from one Db sees the same data. When the last handle on a record
// goes, the log is flushed (errors are only logged), so writes through it become durable.
//
// Thread safety: every operation may be called from any number of threads at once. Point
// operations run lock-free; batches and transactions (kiln/transaction.hpp) take a
// process-wide gate exclusively, so while one applies, every other tree operation of the
// process waits. Visibility: a write is seen by every operation that starts after it returned.
// Durability: a write is durable once a flush (Tree::flush, Db::flush, or the periodic flusher)
// returned after it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiln/error.hpp"
#include "kiln/ivec.hpp"
#include "kiln/types.hpp"

namespace kiln {

class TreeRecord;
struct TreeNode;
struct Page;

// A borrowed byte string argument: accepts IVec, std::string_view, byte spans and vectors.
// The bytes must stay alive for the duration of the call only.
struct ByteView {
    std::span<const std::uint8_t> bytes;

    ByteView(std::span<const std::uint8_t> b) : bytes(b) {}  // NOLINT(implicit)
    ByteView(const IVec& v) : bytes(v.bytes()) {}              // NOLINT(implicit)
    ByteView(std::string_view s)                                // NOLINT(implicit)
        : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
    ByteView(const char* s) : ByteView(std::string_view(s)) {}  // NOLINT(implicit)
    ByteView(const std::string& s) : ByteView(std::string_view(s)) {}  // NOLINT(implicit)
    ByteView(const std::vector<std::uint8_t>& v) : bytes(v.data(), v.size()) {}  // NOLINT(implicit)
    IVec to_ivec() const { return IVec(bytes.data(), bytes.size()); }
};

// A set of writes to one tree, applied all together by Tree::apply_batch. A later write of a
// key replaces the earlier one; the order in which the writes are applied is unspecified.
class Batch {
public:
    using Writes = std::unordered_map<IVec, std::optional<IVec>, IVecHash, IVecEq>;

    void insert(ByteView key, ByteView value) { writes_.insert_or_assign(key.to_ivec(), value.to_ivec()); }
    void remove(ByteView key) { writes_.insert_or_assign(key.to_ivec(), std::nullopt); }
    std::size_t size() const { return writes_.size(); }
    bool empty() const { return writes_.empty(); }
    const Writes& writes() const { return writes_; }
    // `Batch { writes: {[1]: Some([2]), [3]: None} }`
    std::string debug() const;

private:
    Writes writes_;
};

// One end of a key range.
struct Bound {
    enum class Kind : std::uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
    Kind kind = Kind::Unbounded;
    IVec key;  // meaningless for Unbounded

    static Bound included(ByteView key) { return {Kind::Included, key.to_ivec()}; }
    static Bound excluded(ByteView key) { return {Kind::Excluded, key.to_ivec()}; }
    static Bound unbounded() { return {Kind::Unbounded, IVec()}; }
    // "Included([1, 2])", "Excluded([])", "Unbounded"
    std::string debug() const;
};

// Taken by a thread around a scan of many steps (of any iterators, of any trees) that writes
// nothing while it lives, such as a count over a range of keys: the leaves its steps reach pass
// the engine's read gate and pin the reclamation epoch inside this scope, which touches no
// shared counter, instead of entering and leaving both on their own. Every
// `kLeavesPerEntry` leaves, at the step that reaches the next one, the scope leaves the gate
// and the epoch and enters them again (when nothing else of the thread is inside them), so a
// batch or transaction of another thread waits for at most that many leaves of the scan, and
// reclamation is held back no longer. The thread must not apply a batch or transaction while
// it holds one (that would wait for its own scope). Belongs to the thread that made it, and
// scopes of one thread end in the reverse order they began; not movable.
class ReadScope {
public:
    static constexpr unsigned kLeavesPerEntry = 64;

    ReadScope();
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    friend class TreeIter;
    struct Held;
    // Called by a step that is about to reach a leaf, before it enters the gate itself.
    static void at_leaf();
    // The innermost scope the calling thread holds.
    static thread_local Held* current_;
    std::unique_ptr<Held> held_;
};

// Forward iteration over the pairs of one tree between two bounds, in ascending key order.
// Between two steps (`next` or `next_view`) the iterator holds no lock: it keeps the version of
// the leaf it reads (the page record as it was when the step reached it, held so that neither
// a replacement nor the reclamation of old versions takes it away) and continues by key, so
// concurrent writes, splits and merges never disturb it. Keys are returned strictly ascending
// and never twice; within one leaf it returns the leaf as it was when it reached it.
//
// Not thread-safe: one iterator belongs to one thread at a time (it may move between threads).
class TreeIter {
public:
    using Item = std::pair<IVec, IVec>;

    TreeIter(std::shared_ptr<TreeRecord> tree, Bound lo, Bound hi);
    TreeIter(TreeIter&&) noexcept;
    TreeIter& operator=(TreeIter&&) noexcept;
    TreeIter(const TreeIter&) = delete;
    TreeIter& operator=(const TreeIter&) = delete;
    ~TreeIter();

    // The next pair; nothing at the end; an error as one item (the iterator keeps its place and
    // may be stepped again). After the end, a later call finds keys inserted beyond the last
    // key returned.
    std::optional<Result<Item>> next();

    // The next pair as views: the same pairs as `next`, without sharing or allocating a value
    // per pair. The value is a view of the stored value's bytes in the leaf the iterator holds;
    // the key too, or of the iterator's own bytes when the leaf stores keys without their common
    // prefix. The views stay valid until the next call of `next`/`next_view` on this iterator
    // or its destruction. Both kinds of step may be mixed.
    using ItemView = std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>;
    std::optional<Result<ItemView>> next_view();

    // The next value alone, a view as in `next_view`: the same pairs' values, for a scan that
    // needs no key. The stored keys are not read (the leaf's bound stands for them against the
    // range's end, except in the leaf the end falls in), and once an iterator has stepped this
    // way the leaves ahead have only their values fetched. May be mixed with the other steps.
    std::optional<Result<std::span<const std::uint8_t>>> next_value();

    // The next pairs of the leaf the iterator reaches, at once: the pairs `next_view` would
    // return one by one, at least one and at most `most` of them, all from one leaf, lent in
    // place as its stored handles. The full key of pair i is `prefix` followed by `keys[i]`'s
    // bytes (the leaf stores its keys without their common prefix). The views stay valid until
    // the next step of this iterator or its destruction; a run taken with `values` alone is a
    // value step (see `next_value`: the leaves ahead have only their values fetched, and a
    // caller should not read its keys). May be mixed with the other steps.
    struct Run {
        std::span<const std::uint8_t> prefix;
        std::span<const IVec> keys;
        std::span<const IVec> values;
    };
    enum class RunOf : std::uint8_t { Pairs, Values };
    std::optional<Result<Run>> next_run(std::size_t most, RunOf of = RunOf::Pairs);

private:
    // The first stored pair after `lo_` (by its kind) up to the range's end: walks under the
    // gate and an epoch guard (from `hint`, the right sibling of the leaf read last, when it
    // still covers the key), holds the leaf's page record and makes it the iterator's leaf,
    // at the pair's position. False at the end of the range. Defined in iter.cpp, its only user.
    Result<bool> seek(std::optional<PageId> hint);
    // One step: `pos_` moves to the next pair of the held leaf, or a seek continues after the
    // leaf. False at the end of the range.
    Result<bool> advance();
    // Makes `lo_` exclude the key at `pos_` (steps do not update it per key: a long key would
    // cost an allocation each time).
    void settle();
    // Gives back the held leaf (after `settle` when `lo_` still needs its key).
    void let_go();
    // The full key at `i` of the held leaf: the stored key, or the leaf's prefix followed by
    // it in `key_`.
    std::span<const std::uint8_t> key_at(std::size_t i);
    // Called by a step that moved to the leaf `landed`: finds it among the children of
    // `parent_` and brings the leaves after it into the cache ahead of the scan.
    void fetch_ahead(PageId landed);
    // Queues the first cache lines of the stored bytes of the shared (not inline) handles
    // among `handles` (none empty), as many as fit.
    void queue_lines(std::span<const IVec> handles);
    // Asks for up to `most` queued lines.
    void fetch_queued(std::size_t most);

    std::shared_ptr<TreeRecord> tree_;
    Bound lo_;  // never Unbounded
    Bound hi_;
    // The leaf the steps read from: its page record (held), node and arrays.
    const Page* page_ = nullptr;
    const TreeNode* node_ = nullptr;
    const IVec* keys_ = nullptr;
    const IVec* values_ = nullptr;
    std::size_t count_ = 0;
    std::size_t pos_ = 0;        // position of the key returned last
    // Every key of the held leaf lies within the range's upper bound (its own bound does).
    bool below_hi_ = false;
    // A value step was taken: the leaves ahead need no keys fetched.
    bool values_only_ = false;
    bool lo_behind_ = false;     // lo_ does not yet exclude the key at pos_
    std::vector<std::uint8_t> key_;  // the held leaf's prefix, then the stored key of a view
    // The index above the leaf read last (as a walk from the root found it, then its right
    // siblings), the leaf's position among its children and the leaf steps since then: the
    // children after it are the leaves the scan reads next.
    std::optional<PageId> parent_;
    std::size_t parent_pos_ = 0;
    std::size_t ahead_steps_ = 0;
    // The lines of the stored keys and values of a leaf ahead, queued by a leaf step and asked
    // for a few at each step after it: asked for all at once, they would fill the processor's
    // miss buffers and stall the step until the first of them landed. Addresses only (the
    // leaf that held them may be gone by the time they are asked for, and a prefetch of any
    // address is harmless).
    static constexpr std::size_t kQueuedLines = 128;
    std::array<std::uintptr_t, kQueuedLines> queued_;
    std::size_t queued_from_ = 0;  // the first line not asked for
    std::size_t queued_to_ = 0;    // past the last line queued
    std::size_t lines_per_step_ = 0;
};

class Tree {
public:
    explicit Tree(std::shared_ptr<TreeRecord> record) : rec_(std::move(record)) {}

    // The tree's name as recorded in the database ("__kiln__default" for the default tree).
    const IVec& name() const;

    Result<std::optional<IVec>> get(ByteView key) const;
    // Writes key -> value; returns the previous value. Writing the stored value again writes
    // nothing.
    Result<std::optional<IVec>> insert(ByteView key, ByteView value) const;
    // Removes the key; returns the removed value. Removing an absent key writes nothing.
    Result<std::optional<IVec>> remove(ByteView key) const;
    // insert (value present) or remove (value absent).
    Result<std::optional<IVec>> insert_or_remove(ByteView key, std::optional<IVec> value) const;

    // Read-modify-write by compare-and-swap: `f` gets the current value (absent: nothing) and
    // returns the new one (nothing: remove). `f` runs outside every engine lock and may be
    // called again when another writer changed the key in between. Returns the value `f` was
    // last given (the value this update replaced).
    using UpdateFn = std::function<std::optional<IVec>(const std::optional<IVec>&)>;
    Result<std::optional<IVec>> update_value(ByteView key, const UpdateFn& f) const;

    // Applies every write of `batch` as one unit: all of them or, after an error or a crash,
    // none of them. See kiln/transaction.hpp for the same over several trees.
    Result<void> apply_batch(const Batch& batch) const;

    TreeIter iter_all() const;
    TreeIter iter_from(ByteView lower) const;
    TreeIter iter_prefix(ByteView prefix) const;
    TreeIter range(Bound lo, Bound hi) const;

    // Removes every key (not atomically: stops at the first error).
    Result<void> clear() const;

    // Makes everything written so far in this database durable; the bytes by which the
    // stable part of the log advanced.
    Result<std::int64_t> flush() const;

    // Multi-line dump of the tree's levels, for diagnostics.
    std::string dump() const;

    const std::shared_ptr<TreeRecord>& record() const { return rec_; }
    friend bool operator==(const Tree& a, const Tree& b) { return a.rec_ == b.rec_; }

private:
    std::shared_ptr<TreeRecord> rec_;
};

}  // namespace kiln
