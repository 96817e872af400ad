// Tree node operations: delta application, prefix compression, lookups, split and merge.
#include "node.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "fatal.hpp"

namespace kiln {

namespace {

std::span<const std::uint8_t> head(const IVec& v, std::size_t n) {
    return v.bytes().subspan(0, std::min(n, v.size()));
}

bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return compare_bytes(a, b) < 0;
}

// Position of the first stored key not below `key`.
std::size_t lower_bound(std::span<const IVec> keys, std::span<const std::uint8_t> key) {
    auto it = std::lower_bound(keys.begin(), keys.end(), key,
                               [](const IVec& k, std::span<const std::uint8_t> x) {
                                   return less(k.bytes(), x);
                               });
    return static_cast<std::size_t>(it - keys.begin());
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return compare_bytes(a, b) == 0;
}

// The key of a Set or Del link.
const IVec& link_key(const Link& link) {
    if (const auto* set = std::get_if<Link::Set>(&link.v)) return set->key;
    return std::get<Link::Del>(link.v).key;
}

// Appends handles that alias `from[begin, end)` (as IVec::alias_of makes them) to `to`. An alias
// is the handle's 24 bytes copied as they are, so a run of them is copied as one block over empty
// handles, which hold nothing to release: a leaf copy kept entries one handle at a time, a
// capacity check and a call each.
void append_aliases(NodeKeys& to, const NodeKeys& from, std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    const std::size_t at = to.size();
    to.resize(at + (end - begin));
    std::memcpy(static_cast<void*>(to.data() + at), static_cast<const void*>(from.data() + begin),
                (end - begin) * sizeof(IVec));
}

// The most links an aliasing copy takes at once: with a leaf of Dropped::kMaxEntries entries,
// the copy's positions stay within the 32 bits of Owned.
constexpr std::size_t kMaxAliasedLinks = 8;
static_assert(TreeNode::Dropped::kMaxEntries + kMaxAliasedLinks <= 32);

std::string keys_debug(const NodeKeys& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += keys[i].debug();
    }
    return out + "]";
}

// A leaf holding at least this many key and value bytes is never merged, however few keys it
// has, and a split of a leaf of twice this size balances bytes rather than keys (below).
constexpr std::size_t kLargeLeafBytes = 16 * 1024;
// A leaf of more keys than this splits; an index of more than kMaxIndexKeys.
constexpr std::size_t kMaxLeafKeys = 16;
// A leaf of two keys or more that a group of writes leaves holding more key and value bytes
// than this is cut too, into pieces of about kLargeLeafBytes: a node logged whole past a quarter
// of a segment (128 KiB at the default 512 KiB) goes to a blob file of its own, written and
// synced with its directory at every rewrite. A few large values (property-index id lists that
// a load grows batch by batch) in one leaf of few keys would otherwise make each batch that
// touches them write such a file.
constexpr std::size_t kMaxLeafBytes = 4 * kLargeLeafBytes;
constexpr std::size_t kMaxIndexKeys = 256;

std::size_t leaf_bytes(const Leaf& leaf) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < leaf.keys.size(); ++i) bytes += leaf.keys[i].size() + leaf.values[i].size();
    return bytes;
}

// The number of entries the left half keeps when `leaf` (n >= 2 entries) splits. Normally half
// and one. A leaf of large values splits where the larger half holds the fewest bytes, among the
// points whose halves are each of 4 keys or more or of kLargeLeafBytes or more (so neither half
// is merged back at once): keys appended beside a large value then land in a small leaf, and a
// later split does not rewrite the large value every few inserts (which made loading keys next
// to a large value cost in proportion to the value, per insert).
std::size_t leaf_split_position(const Leaf& leaf) {
    const std::size_t n = leaf.keys.size();
    std::size_t best = n / 2 + 1;
    const std::size_t total = leaf_bytes(leaf);
    if (total < 2 * kLargeLeafBytes) return best;
    std::vector<std::size_t> before(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) before[i + 1] = before[i] + leaf.keys[i].size() + leaf.values[i].size();
    auto larger_half = [&](std::size_t keep) { return std::max(before[keep], total - before[keep]); };
    auto allowed = [&](std::size_t keep) {
        const bool left = keep >= 4 || before[keep] >= kLargeLeafBytes;
        const bool right = n - keep >= 4 || total - before[keep] >= kLargeLeafBytes;
        return left && right;
    };
    for (std::size_t keep = 1; keep < n; ++keep)
        if (allowed(keep) && (!allowed(best) || larger_half(keep) < larger_half(best))) best = keep;
    return best;
}

// The shortest full key above the full key of `left_last` and at or below that of
// `right_first` (both stored under `prefix`, left_last < right_first): the split key between
// them.
IVec leaf_separator(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> left_last,
                    std::span<const std::uint8_t> right_first) {
    std::size_t c = 0;
    const std::size_t m = std::min(left_last.size(), right_first.size());
    while (c < m && left_last[c] == right_first[c]) ++c;
    const std::size_t take = std::min(c + 1, right_first.size());
    return concat_key(prefix, right_first.subspan(0, take), 0);
}

}  // namespace

std::uint8_t common_prefix_len(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    std::size_t n = std::min({a.size(), b.size(), std::size_t{255}});
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return static_cast<std::uint8_t>(i);
}

IVec concat_key(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> stored,
                std::size_t new_prefix_len) {
    const std::size_t total = prefix.size() + stored.size();
    if (new_prefix_len >= total) return IVec();
    // Of `prefix` only the bytes past the new prefix are kept; `stored` may lose some too.
    if (new_prefix_len >= prefix.size()) return IVec(stored.subspan(new_prefix_len - prefix.size()));
    const auto kept = prefix.subspan(new_prefix_len);
    // Joined in place: a key of a node is short, and this runs for every key of a node whose
    // prefix shrinks.
    constexpr std::size_t kOnStack = 256;
    if (kept.size() + stored.size() <= kOnStack) {
        std::uint8_t joined[kOnStack];
        std::copy(kept.begin(), kept.end(), joined);
        std::copy(stored.begin(), stored.end(), joined + kept.size());
        return IVec(joined, kept.size() + stored.size());
    }
    std::vector<std::uint8_t> joined(kept.begin(), kept.end());
    joined.insert(joined.end(), stored.begin(), stored.end());
    return IVec(joined.data(), joined.size());
}

std::string Link::debug() const {
    return std::visit(
        [](const auto& l) -> std::string {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, Set>)
                return fmt::format("Set({}, {})", l.key.debug(), l.value.debug());
            else if constexpr (std::is_same_v<L, Del>)
                return fmt::format("Del({})", l.key.debug());
            else if constexpr (std::is_same_v<L, ParentMergeIntention>)
                return fmt::format("ParentMergeIntention({})", l.pid);
            else if constexpr (std::is_same_v<L, ParentMergeConfirm>)
                return "ParentMergeConfirm";
            else
                return "ChildMergeCap";
        },
        v);
}

std::size_t TreeNode::key_count() const { return keys().size(); }

void TreeNode::prefetch_shared() const {
    if (const auto* l = std::get_if<Leaf>(&data)) {
        for (const IVec& v : l->values) v.prefetch();
        for (const IVec& k : l->keys) k.prefetch();
    } else {
        for (const IVec& k : std::get<Index>(data).keys) k.prefetch();
    }
}

const NodeKeys& TreeNode::keys() const {
    return is_leaf() ? std::get<Leaf>(data).keys : std::get<Index>(data).keys;
}

NodeKeys& TreeNode::keys_mut() {
    return is_leaf() ? std::get<Leaf>(data).keys : std::get<Index>(data).keys;
}

std::string TreeNode::debug() const {
    auto opt = [](const std::optional<PageId>& p) {
        return p ? fmt::format("Some({})", *p) : std::string("None");
    };
    std::string payload;
    if (is_leaf()) {
        payload = fmt::format("Leaf(Leaf {{ keys: {}, values: {} }})", keys_debug(leaf().keys),
                              keys_debug(leaf().values));
    } else {
        payload = fmt::format("Index(Index {{ keys: {}, pointers: [{}] }})",
                              keys_debug(index().keys), fmt::join(index().pointers, ", "));
    }
    return fmt::format(
        "Node {{ prefix_len: {}, next: {}, merging_child: {}, merging: {}, lo: {}, hi: {}, data: {} }}",
        prefix_len, opt(next), opt(merging_child), merging, lo.debug(), hi.debug(), payload);
}

namespace {

// A page id a tree node may name: not META, not the counter, inside the page table.
bool tree_page_id(PageId pid) { return pid != META_PID && pid != COUNTER_PID && pid < PAGE_ID_LIMIT; }

}  // namespace

std::optional<std::string> TreeNode::invariant_violation() const {
    const auto lo_rest = lo.bytes().subspan(std::min<std::size_t>(prefix_len, lo.size()));
    if (hi.empty()) {
        if (prefix_len != 0) return fmt::format("prefix length {} without a hi bound", prefix_len);
    } else {
        if (!less(lo.bytes(), hi.bytes())) return "lo is not below hi";
        if (prefix_len > lo.size() || prefix_len > hi.size())
            return fmt::format("prefix length {} longer than a bound", prefix_len);
        if (!equal(head(lo, prefix_len), head(hi, prefix_len)))
            return "lo and hi do not share the prefix";
        if (!next) return "a hi bound without a right sibling";
    }
    if (next && !tree_page_id(*next)) return fmt::format("right sibling {} is not a tree page", *next);
    const auto& ks = keys();
    for (std::size_t i = 1; i < ks.size(); ++i)
        if (!less(ks[i - 1].bytes(), ks[i].bytes())) return fmt::format("keys {} and {} not ascending", i - 1, i);
    if (!ks.empty()) {
        if (!hi.empty() && !less(ks.back().bytes(), hi.bytes().subspan(prefix_len)))
            return "last key not below hi";
    }
    if (const auto* idx = std::get_if<Index>(&data)) {
        if (idx->keys.empty()) return "index without children";
        if (idx->pointers.size() != idx->keys.size()) return "index with a pointer count unlike its key count";
        if (compare_bytes(idx->keys.front().bytes(), lo_rest) > 0) return "first separator above lo";
        for (PageId p : idx->pointers)
            if (!tree_page_id(p)) return fmt::format("child {} is not a tree page", p);
        if (merging_child) {
            auto it = std::find(idx->pointers.begin(), idx->pointers.end(), *merging_child);
            if (it == idx->pointers.end() || it == idx->pointers.begin())
                return fmt::format("merging child {} is not a child after the first", *merging_child);
        }
    } else {
        const Leaf& leaf = std::get<Leaf>(data);
        if (leaf.values.size() != leaf.keys.size()) return "leaf with a value count unlike its key count";
        if (!ks.empty() && less(ks.front().bytes(), lo_rest)) return "first key below lo";
        if (merging_child) return "a leaf with a merging child";
    }
    return std::nullopt;
}

std::optional<std::string> TreeNode::link_violation(const Link& link) const {
    if (merging) return "a link after the node was merged";
    return std::visit(
        [&](const auto& l) -> std::optional<std::string> {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, Link::Set> || std::is_same_v<L, Link::Del>) {
                if (!is_leaf()) return std::is_same_v<L, Link::Set> ? "tried to Set a value to an index"
                                                                    : "tried to attach a Del to an Index chain";
                if constexpr (std::is_same_v<L, Link::Set>) {
                    if (!hi.empty() && !less(l.key.bytes(), hi.bytes().subspan(prefix_len)))
                        return "assertion failed: *key < self.hi[self.prefix_len as usize..]";
                    if (less(l.key.bytes(), lo.bytes().subspan(prefix_len))) return "Set of a key below lo";
                }
                return std::nullopt;
            } else if constexpr (std::is_same_v<L, Link::ParentMergeIntention>) {
                if (merging_child)
                    return fmt::format("trying to merge {} into node {} which is already merging another child",
                                       link.debug(), debug());
                const auto* idx = std::get_if<Index>(&data);
                if (!idx) return "merge intention on a leaf";
                auto it = std::find(idx->pointers.begin(), idx->pointers.end(), l.pid);
                if (it == idx->pointers.end() || it == idx->pointers.begin())
                    return fmt::format("merge intention for {}, not a child after the first", l.pid);
                return std::nullopt;
            } else if constexpr (std::is_same_v<L, Link::ParentMergeConfirm>) {
                if (!merging_child) return "assertion failed: self.merging_child.is_some()";
                const auto* idx = std::get_if<Index>(&data);
                if (!idx) return "parent_merge_confirm called on leaf data";
                if (std::find(idx->pointers.begin(), idx->pointers.end(), *merging_child) == idx->pointers.end())
                    return "parent_merge_confirm: merging child not found";
                return std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        link.v);
}

void TreeNode::apply(const Link& link) {
    // A merge intention built in memory may name a child that moved right of this parent in
    // a race; the compare-and-swap of the page then fails, so only the node's own state is
    // checked for it here.
    if (const auto* intention = std::get_if<Link::ParentMergeIntention>(&link.v)) {
        if (merging) fatal("somehow a link was applied to a node after it was merged");
        if (merging_child)
            fatal(fmt::format("trying to merge {} into node {} which is already merging another child",
                              link.debug(), debug()));
        merging_child = intention->pid;
        return;
    }
    if (auto why = link_violation(link)) fatal(*why);
    std::visit(
        [&](const auto& l) {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, Link::Set>) {
                auto& leaf = std::get<Leaf>(data);
                std::size_t pos = lower_bound(leaf.keys, l.key.bytes());
                if (pos < leaf.keys.size() && equal(leaf.keys[pos].bytes(), l.key.bytes())) {
                    leaf.values[pos] = l.value;
                } else {
                    leaf.keys.insert(leaf.keys.begin() + pos, l.key);
                    leaf.values.insert(leaf.values.begin() + pos, l.value);
                }
            } else if constexpr (std::is_same_v<L, Link::Del>) {
                auto& leaf = std::get<Leaf>(data);
                std::size_t pos = lower_bound(leaf.keys, l.key.bytes());
                if (pos < leaf.keys.size() && equal(leaf.keys[pos].bytes(), l.key.bytes())) {
                    leaf.keys.erase(leaf.keys.begin() + pos);
                    leaf.values.erase(leaf.values.begin() + pos);
                }
            } else if constexpr (std::is_same_v<L, Link::ParentMergeConfirm>) {
                PageId child = *merging_child;
                merging_child.reset();
                auto& idx = std::get<Index>(data);
                auto it = std::find(idx.pointers.begin(), idx.pointers.end(), child);
                auto pos = it - idx.pointers.begin();
                idx.pointers.erase(it);
                idx.keys.erase(idx.keys.begin() + pos);
            } else if constexpr (std::is_same_v<L, Link::ChildMergeCap>) {
                merging = true;
            }
        },
        link.v);
}

TreeNode TreeNode::with_data(Data contents) const {
    TreeNode out;
    out.prefix_len = prefix_len;
    out.next = next;
    out.merging_child = merging_child;
    out.merging = merging;
    out.lo = lo;
    out.hi = hi;
    out.data = std::move(contents);
    return out;
}

TreeNode TreeNode::applied(const Link& link) const {
    const bool keyed = std::holds_alternative<Link::Set>(link.v) || std::holds_alternative<Link::Del>(link.v);
    if (!keyed || !is_leaf()) {
        TreeNode copy = *this;
        copy.apply(link);
        return copy;
    }
    if (auto why = link_violation(link)) fatal(*why);
    prefetch_shared();
    const auto* set = std::get_if<Link::Set>(&link.v);
    const IVec& key = set ? set->key : std::get<Link::Del>(link.v).key;
    const Leaf& from = leaf();
    const std::size_t n = from.keys.size();
    const std::size_t pos = lower_bound(from.keys, key.bytes());
    const bool found = pos < n && equal(from.keys[pos].bytes(), key.bytes());
    // Entries [0, pos) and [skip, n) are kept; the set key, if any, goes between them.
    const std::size_t skip = found ? pos + 1 : pos;
    Leaf to;
    const std::size_t size = pos + (set ? 1 : 0) + (n - skip);
    to.keys.reserve(size);
    to.values.reserve(size);
    to.keys.insert(to.keys.end(), from.keys.begin(), from.keys.begin() + static_cast<std::ptrdiff_t>(pos));
    to.values.insert(to.values.end(), from.values.begin(), from.values.begin() + static_cast<std::ptrdiff_t>(pos));
    if (set) {
        to.keys.push_back(found ? from.keys[pos] : set->key);
        to.values.push_back(set->value);
    }
    to.keys.insert(to.keys.end(), from.keys.begin() + static_cast<std::ptrdiff_t>(skip), from.keys.end());
    to.values.insert(to.values.end(), from.values.begin() + static_cast<std::ptrdiff_t>(skip), from.values.end());
    return with_data(std::move(to));
}

std::optional<TreeNode> TreeNode::applied_aliasing(std::span<const Link* const> links, Dropped& taken,
                                                   Owned& own) const {
    if (!is_leaf() || links.empty()) return std::nullopt;
    const Leaf& from = leaf();
    const std::size_t n = from.keys.size();
    if (n > Dropped::kMaxEntries) return std::nullopt;
    for (std::size_t j = 0; j < links.size(); ++j) {
        const Link& link = *links[j];
        if (!std::holds_alternative<Link::Set>(link.v) && !std::holds_alternative<Link::Del>(link.v)) return std::nullopt;
        if (j > 0 && !less(link_key(*links[j - 1]).bytes(), link_key(link).bytes())) return std::nullopt;
    }
    // Where each link's key stands: its position in this leaf, and whether it is stored there.
    std::array<std::pair<std::size_t, bool>, kMaxAliasedLinks> at;
    if (links.size() > at.size()) return std::nullopt;
    std::size_t size = n;
    for (std::size_t j = 0; j < links.size(); ++j) {
        if (auto why = link_violation(*links[j])) fatal(*why);
        const IVec& key = link_key(*links[j]);
        const std::size_t pos = lower_bound(from.keys, key.bytes());
        const bool found = pos < n && equal(from.keys[pos].bytes(), key.bytes());
        at[j] = {pos, found};
        if (std::holds_alternative<Link::Set>(links[j]->v)) size += found ? 0 : 1;
        else size -= found ? 1 : 0;
    }
    taken = {};
    own = {};
    Leaf to;
    to.keys.reserve(size);
    to.values.reserve(size);
    std::size_t kept = 0;  // the first entry of this leaf not yet copied or dropped
    auto keep_until = [&](std::size_t end) {
        append_aliases(to.keys, from.keys, kept, end);
        append_aliases(to.values, from.values, kept, end);
        kept = std::max(kept, end);
    };
    for (std::size_t j = 0; j < links.size(); ++j) {
        const auto [pos, found] = at[j];
        keep_until(pos);
        const auto bit = static_cast<std::uint16_t>(1u << pos);
        if (const auto* set = std::get_if<Link::Set>(&links[j]->v)) {
            const std::uint32_t mine = 1u << to.keys.size();
            if (found) {
                to.keys.push_back(IVec::alias_of(from.keys[pos]));
                taken.values |= bit;
            } else {
                to.keys.push_back(set->key);
                own.keys |= mine;
            }
            to.values.push_back(set->value);
            own.values |= mine;
        } else if (found) {
            taken.values |= bit;
            taken.keys |= bit;
        }
        if (found) ++kept;
    }
    keep_until(n);
    return with_data(std::move(to));
}

TreeNode TreeNode::aliased_copy() const {
    const Leaf& from = leaf();
    Leaf to;
    to.keys.reserve(from.keys.size());
    to.values.reserve(from.values.size());
    append_aliases(to.keys, from.keys, 0, from.keys.size());
    append_aliases(to.values, from.values, 0, from.values.size());
    return with_data(std::move(to));
}

namespace {
// Takes a share of every key and value of `l` whose bit is clear in `keys` or `values`.
void add_shares_but(const Leaf& l, std::uint32_t keys, std::uint32_t values) {
    for (std::size_t i = 0; i < l.keys.size(); ++i) {
        if (!(keys >> i & 1)) l.keys[i].add_share();
        if (!(values >> i & 1)) l.values[i].add_share();
    }
}
}  // namespace

void TreeNode::own_aliased(const Owned& own) { add_shares_but(std::get<Leaf>(data), own.keys, own.values); }

void TreeNode::forget_taken(const Dropped& taken) {
    Leaf& l = std::get<Leaf>(data);
    for (std::size_t i = 0; i < l.keys.size(); ++i) {
        if (taken.keys >> i & 1) l.keys[i] = IVec();
        else l.keys[i].forget();
        if (taken.values >> i & 1) l.values[i] = IVec();
        else l.values[i].forget();
    }
}

void TreeNode::add_taken_shares(const Dropped& taken) const {
    // What stays with this version at the changed entries kept its share; the rest went to the copy.
    add_shares_but(leaf(), taken.keys, taken.values);
}

std::span<const std::uint8_t> TreeNode::prefix_encode(std::span<const std::uint8_t> key) const {
    if (less(key, lo.bytes())) fatal("assertion failed: *self.lo <= *key");
    if (!hi.empty() && !less(key, hi.bytes())) fatal("assertion failed: *self.hi > *key");
    return key.subspan(prefix_len);
}

std::pair<std::size_t, PageId> TreeNode::index_next_node(std::span<const std::uint8_t> key) const {
    auto* idx = std::get_if<Index>(&data);
    if (!idx) fatal("index_next_node called on leaf");
    if (key.size() < prefix_len) fatal("index_next_node: key shorter than the node's prefix");
    auto s = key.subspan(prefix_len);
    auto it = std::upper_bound(idx->keys.begin(), idx->keys.end(), s,
                               [](std::span<const std::uint8_t> x, const IVec& k) {
                                   return less(x, k.bytes());
                               });
    if (it == idx->keys.begin()) fatal("failed to traverse index");
    std::size_t pos = static_cast<std::size_t>(it - idx->keys.begin()) - 1;
    return {pos, idx->pointers[pos]};
}

IndexWords::IndexWords(const Index& index) : entries_(new Entry[index.keys.size()]), size_(index.keys.size()) {
    for (std::size_t i = 0; i < size_; ++i) entries_[i] = {order_prefix(index.keys[i].bytes()), index.pointers[i]};
}

std::pair<std::size_t, PageId> IndexWords::next_node(const Index& index, std::span<const std::uint8_t> stored) const {
    // Separators of a smaller word sort below `stored` and of a larger one above it; only
    // those of the same word need the whole key.
    const std::uint64_t word = order_prefix(stored);
    const Entry* at = std::upper_bound(entries_.get(), entries_.get() + size_, word,
                                       [](std::uint64_t w, const Entry& e) { return w < e.word; });
    std::size_t above = static_cast<std::size_t>(at - entries_.get());
    while (above > 0 && entries_[above - 1].word == word && less(stored, index.keys[above - 1].bytes())) --above;
    if (above == 0) fatal("failed to traverse index");
    return {above - 1, entries_[above - 1].child};
}

void IndexWords::prefetch() const {
    if (size_ <= 32) {
        for (std::size_t at = 0; at < size_; at += 4) __builtin_prefetch(&entries_[at]);
        return;
    }
    for (std::size_t j = 1; j < 16; ++j) __builtin_prefetch(&entries_[size_ * j / 16]);
}

std::optional<std::size_t> TreeNode::leaf_position(std::span<const std::uint8_t> key) const {
    auto* leaf = std::get_if<Leaf>(&data);
    if (!leaf) fatal("leaf_pair_for_key called on index node");
    if (key.size() < prefix_len) fatal("leaf_pair_for_key: key shorter than the node's prefix");
    return stored_position(leaf->keys, key.subspan(prefix_len));
}

std::optional<std::size_t> stored_position(std::span<const IVec> keys, std::span<const std::uint8_t> stored) {
    const std::size_t pos = lower_bound(keys, stored);
    if (pos < keys.size() && equal(keys[pos].bytes(), stored)) return pos;
    return std::nullopt;
}

std::optional<std::pair<IVec, IVec>> TreeNode::leaf_pair_for_key(
    std::span<const std::uint8_t> key) const {
    auto pos = leaf_position(key);
    if (!pos) return std::nullopt;
    const Leaf& l = leaf();
    return std::make_pair(l.keys[*pos], l.values[*pos]);
}

bool TreeNode::should_split() const {
    return is_leaf() ? key_count() > kMaxLeafKeys : key_count() > kMaxIndexKeys;
}

bool TreeNode::should_split_with(std::size_t added) const {
    if (key_count() + added > kMaxLeafKeys) return true;
    const auto* l = std::get_if<Leaf>(&data);
    return l && l->keys.size() >= 2 && leaf_bytes(*l) > kMaxLeafBytes;
}

bool TreeNode::should_merge() const {
    return is_leaf() ? key_count() < 4 && leaf_bytes(leaf()) < kLargeLeafBytes : key_count() < 64;
}

std::pair<TreeNode, IVec> TreeNode::split() {
    const std::size_t n = key_count();
    KILN_ASSERT_MSG(n >= 2, "split called on a node with {} keys", n);
    if (!is_leaf()) return split_at(n / 2 + 1);
    auto halves = split_at(leaf_split_position(leaf()));
    shrink_leaf();
    return halves;
}

void TreeNode::shrink_leaf() {
    // A leaf keeps no room for the entries it gave away (its arrays come from blocks sized by
    // their capacity, and a leaf lives long).
    auto& l = std::get<Leaf>(data);
    l.keys.shrink_to_fit();
    l.values.shrink_to_fit();
}

std::pair<TreeNode, IVec> TreeNode::split_at(std::size_t keep) {
    const std::size_t n = key_count();
    KILN_ASSERT_MSG(keep > 0 && keep < n, "split of a node with {} keys at {}", n, keep);
    auto& keys = keys_mut();

    // The full split key.
    IVec split_at = is_leaf() ? leaf_separator(head(lo, prefix_len), keys[keep - 1].bytes(), keys[keep].bytes())
                              : concat_key(head(lo, prefix_len), keys[keep].bytes(), 0);
    if (split_at.empty()) fatal("assertion failed: !split_point.is_empty()");

    const std::uint8_t old_prefix_len = prefix_len;
    const IVec old_lo = lo;

    TreeNode right;
    right.lo = split_at;
    right.hi = hi;
    right.next = next;
    right.prefix_len = hi.empty() ? 0 : common_prefix_len(split_at.bytes(), hi.bytes());
    if (right.prefix_len < old_prefix_len)
        fatal(fmt::format(
            "new prefix length {} should be greater than or equal to the old prefix length {}",
            right.prefix_len, old_prefix_len));

    auto reencode = [&](const IVec& stored, std::uint8_t new_len) {
        return concat_key(head(old_lo, old_prefix_len), stored.bytes(), new_len);
    };

    // The right half's entries are moved out: the left drops them right after.
    NodeKeys right_keys;
    right_keys.reserve(n - keep);
    for (std::size_t i = keep; i < n; ++i)
        right_keys.push_back(right.prefix_len != old_prefix_len ? reencode(keys[i], right.prefix_len)
                                                                 : std::move(keys[i]));
    if (is_leaf()) {
        auto& leaf = std::get<Leaf>(data);
        const auto cut = leaf.values.begin() + static_cast<std::ptrdiff_t>(keep);
        right.data = Leaf{std::move(right_keys),
                          NodeKeys(std::make_move_iterator(cut), std::make_move_iterator(leaf.values.end()))};
        leaf.keys.resize(keep);
        leaf.values.resize(keep);
    } else {
        auto& idx = std::get<Index>(data);
        right.data = Index{std::move(right_keys),
                           NodeChildren(idx.pointers.begin() + keep, idx.pointers.end())};
        idx.keys.resize(keep);
        idx.pointers.resize(keep);
    }

    hi = split_at;
    next.reset();
    std::uint8_t left_prefix = common_prefix_len(lo.bytes(), split_at.bytes());
    if (left_prefix != old_prefix_len) {
        for (auto& k : keys_mut()) k = reencode(k, left_prefix);
        prefix_len = left_prefix;
    }

    auto check = [](const TreeNode& half, bool is_right) {
        const char* self = is_right ? "right" : "self";
        if (half.lo.empty() && half.hi.empty())
            fatal(fmt::format("assertion failed: !({}.lo.is_empty() && {}.hi.is_empty())", self, self));
        if (half.lo.empty() && half.prefix_len > 0)
            fatal(fmt::format("assertion failed: !({}.lo.is_empty() && ({}.prefix_len > 0))", self, self));
        if (half.lo.size() < half.prefix_len)
            fatal(fmt::format("assertion failed: {}.lo.len() >= {}.prefix_len as usize", self, self));
        if (!half.hi.empty() && half.hi.size() < half.prefix_len)
            fatal(fmt::format("assertion failed: {}.hi.len() >= {}.prefix_len as usize", self, self));
        if (half.hi.empty() && half.prefix_len != 0) fatal(half.debug());
        if (!half.hi.empty() && !(half.lo < half.hi)) fatal(half.debug());
    };
    check(*this, false);
    check(right, true);
    return {std::move(right), std::move(split_at)};
}

namespace {
// One entry of a leaf with a group of writes applied, before the leaf is built: its key as
// stored under the source leaf's prefix, the source's key object when the key was stored there
// (shared rather than copied), and its value (the source's or the write's).
struct MergedEntry {
    std::span<const std::uint8_t> stored;
    const IVec* key;
    const IVec* value;
};

// The entries of leaf `node` with `writes` (strictly ascending full keys inside its bounds)
// applied, in key order, each key stored under the node's prefix. Listed in the calling
// thread's scratch, valid until its next call.
std::span<const MergedEntry> merged_entries(const TreeNode& node, std::span<const LeafWrite> writes) {
    const auto* from = std::get_if<Leaf>(&node.data);
    if (!from) fatal("with_writes called on an index node");
    node.prefetch_shared();
    auto& out = base::thread_scratch<std::vector<MergedEntry>>([] {});
    const std::size_t n = from->keys.size();
    out.clear();
    out.reserve(n + writes.size());
    std::size_t at = 0;  // the first entry of `from` not yet taken or replaced
    auto keep_until = [&](std::size_t end) {
        for (; at < end; ++at) out.push_back({from->keys[at].bytes(), &from->keys[at], &from->values[at]});
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const auto stored = node.prefix_encode(writes[i].key);
        if (i > 0 && !less(writes[i - 1].key, writes[i].key)) fatal("with_writes: keys not strictly ascending");
        auto it = std::lower_bound(from->keys.begin() + static_cast<std::ptrdiff_t>(at), from->keys.end(), stored,
                                   [](const IVec& k, std::span<const std::uint8_t> x) { return less(k.bytes(), x); });
        keep_until(static_cast<std::size_t>(it - from->keys.begin()));
        const bool found = at < n && equal(from->keys[at].bytes(), stored);
        if (const auto& value = *writes[i].value)
            out.push_back(found ? MergedEntry{from->keys[at].bytes(), &from->keys[at], &*value}
                                : MergedEntry{stored, nullptr, &*value});
        if (found) ++at;
    }
    keep_until(n);
    return out;
}

// The leaf of `entries`, their keys stored under `new_len` bytes of prefix instead of the
// `old_len` they are merged under (a piece's prefix is at least its source's: its bounds lie
// inside the source's and share its prefix, so its stored keys are the source's without some
// leading bytes).
Leaf build_leaf(std::span<const MergedEntry> entries, std::uint8_t old_len, std::uint8_t new_len) {
    if (new_len < old_len)
        fatal(fmt::format("new prefix length {} should be greater than or equal to the old prefix length {}", new_len,
                          old_len));
    Leaf leaf;
    leaf.keys.reserve(entries.size());
    leaf.values.reserve(entries.size());
    const std::size_t strip = new_len - old_len;
    for (const MergedEntry& e : entries) {
        if (strip == 0) leaf.keys.push_back(e.key ? *e.key : IVec(e.stored));
        else leaf.keys.push_back(IVec(e.stored.subspan(std::min(strip, e.stored.size()))));
        leaf.values.push_back(*e.value);
    }
    return leaf;
}

// Where each leaf after the first starts when a leaf of `entries` is cut (see
// TreeNode::cut_leaves): nothing when it fits one leaf. Each piece takes its even share of what
// is left (so the last two hold 8 keys or more), or stops early once it holds kLargeLeafBytes.
std::vector<std::size_t> cut_starts(std::span<const MergedEntry> entries) {
    std::vector<std::size_t> starts;
    const std::size_t n = entries.size();
    if (n < 2) return starts;
    auto bytes_of = [&](std::size_t i) { return entries[i].stored.size() + entries[i].value->size(); };
    if (n <= kMaxLeafKeys) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total += bytes_of(i);
        if (total <= kMaxLeafBytes) return starts;
    }
    for (std::size_t at = 0; at < n;) {
        const std::size_t rest = n - at;
        const std::size_t pieces_left = (rest + kMaxLeafKeys - 1) / kMaxLeafKeys;
        const std::size_t share = (rest + pieces_left - 1) / pieces_left;
        std::size_t end = at, bytes = 0;
        while (end < at + share && bytes < kLargeLeafBytes) {
            bytes += bytes_of(end);
            ++end;
        }
        if (end < n) starts.push_back(end);
        at = end;
    }
    return starts;
}
}  // namespace

TreeNode TreeNode::with_writes(std::span<const LeafWrite> writes) const {
    return with_data(build_leaf(merged_entries(*this, writes), prefix_len, prefix_len));
}

LeafCut TreeNode::with_writes_cut(std::span<const LeafWrite> writes) const {
    const std::span<const MergedEntry> all = merged_entries(*this, writes);
    const std::vector<std::size_t> starts = cut_starts(all);
    LeafCut cut;
    if (starts.empty()) {
        cut.first = with_data(build_leaf(all, prefix_len, prefix_len));
        return cut;
    }
    // Each leaf is built once from the merged entries: its bounds are the split keys around it,
    // its prefix what they share, and each key is re-encoded (or shared) straight from its
    // source's encoding. Building the whole group as one leaf and cutting it after would copy
    // every entry twice; splitting one piece off after another would re-encode the left part at
    // every split where its prefix grows.
    const auto old_prefix = head(lo, prefix_len);
    std::vector<IVec> bounds;  // the split key before each piece after the first
    bounds.reserve(starts.size());
    for (std::size_t at : starts) {
        bounds.push_back(leaf_separator(old_prefix, all[at - 1].stored, all[at].stored));
        if (bounds.back().empty()) fatal("assertion failed: !split_point.is_empty()");
    }
    cut.rest.reserve(starts.size());
    for (std::size_t j = 0; j < starts.size(); ++j) {
        const std::size_t begin = starts[j], end = j + 1 < starts.size() ? starts[j + 1] : all.size();
        TreeNode piece;
        piece.lo = bounds[j];
        piece.hi = j + 1 < starts.size() ? bounds[j + 1] : hi;
        if (j + 1 == starts.size()) piece.next = next;
        piece.prefix_len = piece.hi.empty() ? 0 : common_prefix_len(piece.lo.bytes(), piece.hi.bytes());
        piece.data = build_leaf(all.subspan(begin, end - begin), prefix_len, piece.prefix_len);
        cut.rest.emplace_back(std::move(piece), bounds[j]);
    }
    // The first piece keeps this leaf's lo and header.
    const std::uint8_t first_prefix = common_prefix_len(lo.bytes(), bounds.front().bytes());
    cut.first = with_data(build_leaf(all.first(starts.front()), prefix_len, first_prefix));
    cut.first.hi = bounds.front();
    cut.first.next.reset();
    cut.first.prefix_len = first_prefix;
    return cut;
}

std::vector<std::pair<TreeNode, IVec>> TreeNode::cut_leaves() {
    if (!is_leaf()) return {};
    LeafCut cut = with_writes_cut({});
    if (cut.rest.empty()) return {};
    *this = std::move(cut.first);
    return std::move(cut.rest);
}

bool TreeNode::parent_split(std::span<const std::uint8_t> at, PageId to) {
    auto grown = with_parent_split(at, to);
    if (!grown) return false;
    *this = std::move(*grown);
    return true;
}

std::optional<TreeNode> TreeNode::with_parent_split(std::span<const std::uint8_t> at, PageId to) const {
    const std::pair<IVec, PageId> child{IVec(at), to};
    return with_parent_splits({&child, 1});
}

std::optional<TreeNode> TreeNode::with_parent_splits(std::span<const std::pair<IVec, PageId>> children) const {
    const auto* idx = std::get_if<Index>(&data);
    if (!idx) fatal("tried to attach a ParentSplit to a Leaf chain");
    Index grown;
    grown.keys.reserve(idx->keys.size() + children.size());
    grown.pointers.reserve(idx->pointers.size() + children.size());
    std::size_t at = 0;  // the first separator of this index not yet copied
    for (const auto& [full, to] : children) {
        if (less(full.bytes(), lo.bytes()) || (!hi.empty() && !less(full.bytes(), hi.bytes()))) {
            VLOG_DEBUG("kiln::node", "parent_split skipped for a separator outside the parent's bounds");
            continue;
        }
        const auto stored = full.bytes().subspan(prefix_len);
        auto it = std::lower_bound(idx->keys.begin() + static_cast<std::ptrdiff_t>(at), idx->keys.end(), stored,
                                   [](const IVec& k, std::span<const std::uint8_t> x) { return less(k.bytes(), x); });
        const auto cut = it - idx->keys.begin();
        grown.keys.insert(grown.keys.end(), idx->keys.begin() + static_cast<std::ptrdiff_t>(at), it);
        grown.pointers.insert(grown.pointers.end(), idx->pointers.begin() + static_cast<std::ptrdiff_t>(at),
                              idx->pointers.begin() + cut);
        at = static_cast<std::size_t>(cut);
        if ((at < idx->keys.size() && equal(idx->keys[at].bytes(), stored)) ||
            (!grown.keys.empty() && !less(grown.keys.back().bytes(), stored))) {
            VLOG_DEBUG("kiln::node",
                       "parent_split skipped because parent already contains child at split point "
                       "due to deep race");
            continue;
        }
        grown.keys.emplace_back(stored);
        grown.pointers.push_back(to);
    }
    if (grown.keys.size() == at) return std::nullopt;
    grown.keys.insert(grown.keys.end(), idx->keys.begin() + static_cast<std::ptrdiff_t>(at), idx->keys.end());
    grown.pointers.insert(grown.pointers.end(), idx->pointers.begin() + static_cast<std::ptrdiff_t>(at),
                          idx->pointers.end());
    return with_data(std::move(grown));
}

void TreeNode::receive_merge(const TreeNode& right) {
    if (is_leaf() != right.is_leaf()) fatal("Can't merge incompatible Data!");
    std::uint8_t new_len = right.hi.empty() ? 0 : common_prefix_len(lo.bytes(), right.hi.bytes());
    if (new_len != prefix_len) {
        for (auto& k : keys_mut()) k = concat_key(head(lo, prefix_len), k.bytes(), new_len);
    }
    auto right_key = [&](const IVec& k) {
        return right.prefix_len != new_len
                   ? concat_key(head(right.lo, right.prefix_len), k.bytes(), new_len)
                   : k;
    };
    if (is_leaf()) {
        auto& leaf = std::get<Leaf>(data);
        for (const auto& k : right.leaf().keys) leaf.keys.push_back(right_key(k));
        for (const auto& v : right.leaf().values) leaf.values.push_back(v);
    } else {
        auto& idx = std::get<Index>(data);
        for (const auto& k : right.index().keys) idx.keys.push_back(right_key(k));
        for (PageId p : right.index().pointers) idx.pointers.push_back(p);
    }
    hi = right.hi;
    next = right.next;
    prefix_len = new_len;
}

}  // namespace kiln
