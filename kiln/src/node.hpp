// Tree nodes: the record each tree page holds, the deltas (`Link`) appended to it, key prefix
// compression, the lookups of a tree walk and the node-level halves of split and merge.
//
// Every operation works on a node value the caller owns (a private copy); published nodes are
// immutable, so nothing here locks. A node or delta read from disk is checked first
// (`invariant_violation`, `link_violation`): damage that passed a checksum becomes a Corruption
// error there. Misuse in memory (a wrong delta for the node, a violated bound) is a fatal
// internal fault: the tree never builds such a delta.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arena.hpp"
#include "base/key_words.hpp"
#include "kiln/ivec.hpp"
#include "kiln/types.hpp"

namespace kiln {

// A node's arrays live in the small-block arena: a lookup reads them at random across the cache
// right after the page record, and a leaf's arrays (17 entries at most before a split) fit its
// blocks, so they sit in huge pages too instead of costing a page-table walk each.
using NodeKeys = std::vector<IVec, arena::Allocator<IVec>>;
using NodeChildren = std::vector<PageId, arena::Allocator<PageId>>;

struct Leaf {
    NodeKeys keys;    // stored (prefix-stripped) keys, strictly ascending
    NodeKeys values;  // same length as keys
    friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Index {
    NodeKeys keys;          // stored separators, strictly ascending
    NodeChildren pointers;  // child covering [keys[i], keys[i+1])
    friend bool operator==(const Index&, const Index&) = default;
};

// Declared Index first, Leaf second; on disk Leaf is tag 0 and Index tag 1.
using Data = std::variant<Index, Leaf>;

// An index node's separators as (order_prefix of the stored separator, child) pairs in one
// array, built once for a published index: a walk's binary search reads 16 bytes per probe with
// no length or tag to test, and the child it picks lies in the line it read last (the node's
// own key and child arrays would be two more misses).
class IndexWords {
public:
    explicit IndexWords(const Index& index);
    // What TreeNode::index_next_node gives for `stored`, the key without the node's prefix;
    // `index` is the node the words were built from.
    std::pair<std::size_t, PageId> next_node(const Index& index, std::span<const std::uint8_t> stored) const;
    // Asks for the lines of the first four halvings of a search.
    void prefetch() const;

private:
    struct Entry {
        std::uint64_t word;
        PageId child;
    };
    std::unique_ptr<Entry[]> entries_;
    std::size_t size_;
};

struct Link {
    struct Set { IVec key; IVec value; friend bool operator==(const Set&, const Set&) = default; };
    struct Del { IVec key; friend bool operator==(const Del&, const Del&) = default; };
    struct ParentMergeIntention {
        PageId pid;
        friend bool operator==(const ParentMergeIntention&, const ParentMergeIntention&) = default;
    };
    struct ParentMergeConfirm {
        friend bool operator==(const ParentMergeConfirm&, const ParentMergeConfirm&) = default;
    };
    struct ChildMergeCap {
        friend bool operator==(const ChildMergeCap&, const ChildMergeCap&) = default;
    };

    std::variant<Set, Del, ParentMergeIntention, ParentMergeConfirm, ChildMergeCap> v;

    std::string debug() const;
    friend bool operator==(const Link&, const Link&) = default;
};

// The first 8 bytes of a key as a big-endian number, zero-padded: ordering by it, then by the
// whole key, is byte order (two keys that differ in their first 8 bytes differ here too).
inline std::uint64_t order_prefix(std::span<const std::uint8_t> key) { return base::word_at(key, 0); }

// The common leading length of two byte strings, capped at 255.
std::uint8_t common_prefix_len(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// prefix followed by stored, without the first `new_prefix_len` bytes of that sequence.
IVec concat_key(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> stored,
                std::size_t new_prefix_len);

// The position of `stored` (a key without its leaf's prefix) among a leaf's stored keys, if
// it is there.
std::optional<std::size_t> stored_position(std::span<const IVec> keys, std::span<const std::uint8_t> stored);

// One write of a group applied to a leaf at once: a full key inside the leaf's bounds, and the
// value to store or none to remove the key. The value is the caller's, alive for the call.
struct LeafWrite {
    std::span<const std::uint8_t> key;
    const std::optional<IVec>* value;
};

struct LeafCut;

struct TreeNode {
    std::uint8_t prefix_len = 0;
    std::optional<PageId> next;
    std::optional<PageId> merging_child;
    bool merging = false;
    IVec lo;
    IVec hi;
    Data data = Leaf{};

    // Hints the shared buffers of the node's keys and values into the cache (IVec::prefetch),
    // before a copy or the destruction of the node updates each of their reference counts.
    void prefetch_shared() const;

    bool is_leaf() const { return std::holds_alternative<Leaf>(data); }
    bool is_index() const { return std::holds_alternative<Index>(data); }
    const Leaf& leaf() const { return std::get<Leaf>(data); }
    const Index& index() const { return std::get<Index>(data); }
    std::size_t key_count() const;
    const NodeKeys& keys() const;

    // The first broken invariant of a node read from disk, or nullopt when it is well formed:
    // bounds (lo < hi, the prefix shared by both), strictly ascending keys inside the bounds,
    // an index with at least one child whose first separator covers lo, child, sibling and
    // merging-child ids that name tree pages, a merging child that is not the leftmost child.
    std::optional<std::string> invariant_violation() const;
    // Why `link` cannot follow this (well-formed) node, or nullopt when it may be applied.
    std::optional<std::string> link_violation(const Link& link) const;
    void apply(const Link& link);
    // A copy of this node with `link` applied. A key set or removed in a leaf is copied around
    // in one pass into vectors of the final size (a copy followed by `apply` would grow them and
    // move every key and value a second time).
    TreeNode applied(const Link& link) const;
    // What `applied` gives for keys set or removed in a leaf, built without a count update for
    // the entries kept: the copy aliases this node's keys and values (IVec::alias_of), taking
    // over their shares. `links` are Set and Del links of strictly ascending keys, applied
    // together (several deltas of one page written at once). `taken` receives what stays with
    // this node: the entries whose value (set of a stored key), or key and value (removal), are
    // no longer in the copy; `own` receives the copy's entries that hold shares of their own
    // (the set values, and the keys of new entries). Nothing (and no copy) for any other link,
    // for keys out of order, or for a leaf of more than Dropped::kMaxEntries entries. The caller
    // then either publishes the copy, after which this node gives up what the copy took
    // (`forget_taken`), or gives the copy shares of its own (`own_aliased`).
    struct Dropped {
        // Bit i: the entry at position i of this node. A leaf splits once it holds more than
        // 16 entries; a larger one (for a moment) is copied with shares of its own instead.
        static constexpr std::size_t kMaxEntries = 16;
        std::uint16_t values = 0;
        std::uint16_t keys = 0;
    };
    // Bit i: the entry at position i of the copy.
    struct Owned {
        std::uint32_t values = 0;
        std::uint32_t keys = 0;
    };
    std::optional<TreeNode> applied_aliasing(std::span<const Link* const> links, Dropped& taken, Owned& own) const;
    // A copy of this leaf whose keys and values all alias this node's, as `applied_aliasing`
    // builds them: for a rewrite that moves the leaf unchanged. Its `taken` is Dropped{} (the
    // copy takes every entry) and its `own` Owned{}.
    TreeNode aliased_copy() const;
    // Makes every aliased entry of a copy from `applied_aliasing` (given its `own`) a share of
    // its own, as `applied` would have built it.
    void own_aliased(const Owned& own);
    // For the older version once its copy is published: releases what the copy did not take
    // and gives up the rest without touching their counts.
    void forget_taken(const Dropped& taken);
    // Or, when the older version must stay readable after the copy is gone (an iterator holds
    // it), takes a share of every entry the copy took.
    void add_taken_shares(const Dropped& taken) const;
    // A copy of this leaf with `writes` (strictly ascending full keys inside [lo, hi)) applied
    // in one pass: the kept entries, the set ones and the new ones land in key order in vectors
    // of the final size. May hold more keys than a leaf splits at (see cut_leaves).
    TreeNode with_writes(std::span<const LeafWrite> writes) const;
    // What with_writes and then cut_leaves build, each leaf built once straight from this leaf's
    // entries and the writes (the group is never one oversized node): `rest` is empty when the
    // leaf fits, and `first` is then with_writes' leaf.
    LeafCut with_writes_cut(std::span<const LeafWrite> writes) const;
    // Cuts a leaf of more keys than it splits at, or of two keys or more holding more than
    // kMaxLeafBytes, into leaves of at most that many keys (fewer when one holds
    // kLargeLeafBytes or more first), of even counts otherwise: this node keeps
    // the first and the others are returned left to right, each with its full lo, none with a
    // right sibling yet except the last, which takes this node's. Nothing when it fits.
    std::vector<std::pair<TreeNode, IVec>> cut_leaves();
    // The stored form of a full key that lies in [lo, hi).
    std::span<const std::uint8_t> prefix_encode(std::span<const std::uint8_t> key) const;
    // The largest separator at or below key, with its child.
    std::pair<std::size_t, PageId> index_next_node(std::span<const std::uint8_t> key) const;
    // The position in a leaf of a full key, if stored.
    std::optional<std::size_t> leaf_position(std::span<const std::uint8_t> key) const;
    // The stored key and value for a full key, if present.
    std::optional<std::pair<IVec, IVec>> leaf_pair_for_key(std::span<const std::uint8_t> key) const;
    bool should_split() const;
    // Whether a leaf with `added` more keys should split (or be cut: see cut_leaves).
    bool should_split_with(std::size_t added) const;
    bool should_merge() const;
    // Splits off and returns the right half with the full split key; this node becomes the left.
    std::pair<TreeNode, IVec> split();
    // The same with the left keeping the first `keep` entries (0 < keep < key count).
    std::pair<TreeNode, IVec> split_at(std::size_t keep);
    // Adds the separator `at` (a full key) pointing at `to`; false when it was already there.
    bool parent_split(std::span<const std::uint8_t> at, PageId to);
    // A copy of this index with the separator `at` -> `to` added, built in one pass; nothing
    // when the separator is already there.
    std::optional<TreeNode> with_parent_split(std::span<const std::uint8_t> at, PageId to) const;
    // The same for several separators (full keys, ascending) at once; those already there or
    // outside this index's bounds are left out. Nothing when none is added.
    std::optional<TreeNode> with_parent_splits(std::span<const std::pair<IVec, PageId>> children) const;
    // Absorbs the frozen right sibling `right`.
    void receive_merge(const TreeNode& right);

    std::string debug() const;
    friend bool operator==(const TreeNode&, const TreeNode&) = default;

private:
    NodeKeys& keys_mut();
    // Gives a leaf's arrays back the room past their entries.
    void shrink_leaf();
    // A node with this one's header (prefix, sibling, merge state, bounds) holding `contents`.
    TreeNode with_data(Data contents) const;
};

// A leaf with writes applied and cut (TreeNode::with_writes_cut): the first leaf, which keeps
// the source's lo, and the others left to right with their lo.
struct LeafCut {
    TreeNode first;
    std::vector<std::pair<TreeNode, IVec>> rest;
};

}  // namespace kiln
