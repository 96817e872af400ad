// The write unit: pending writes per tree, reads through them, one engine transaction.
#include "storage/write_unit.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/free_aside.hpp"
#include "storage/key_order.hpp"

namespace vetchdb::storage {

namespace {

std::string_view chars(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::optional<Bytes> owned(const std::optional<ByteView>& value) {
    if (!value) return std::nullopt;
    return Bytes(value->begin(), value->end());
}

// A large unit frees the keys and values the engine left it on a thread of its own, so its
// caller goes on (and answers) without waiting for a free per buffer.
void release_writes(std::vector<KvTreeWrites>&& trees, std::size_t writes) {
    if (writes < base::kFreeAsideFrom) {
        trees.clear();
        return;
    }
    base::free_aside(std::move(trees));
}

// Whether two of `hashes` (well mixed) are equal: they are spread over as many buckets by
// their high bits (a counting sort, linear where a full sort is not), and only the few in one
// bucket are compared.
bool any_equal(std::vector<std::uint64_t> hashes) {
    const std::size_t n = hashes.size();
    if (n < 2) return false;
    const int bits = std::bit_width(n);
    const int shift = 64 - bits;
    std::vector<std::uint32_t> start((std::size_t{1} << bits) + 1, 0);
    for (std::uint64_t h : hashes) ++start[(h >> shift) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<std::uint64_t> bucketed(n);
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::uint64_t h : hashes) bucketed[next[h >> shift]++] = h;
    }
    for (std::size_t b = 0; b + 1 < start.size(); ++b) {
        auto first = bucketed.begin() + start[b], last = bucketed.begin() + start[b + 1];
        if (last - first < 2) continue;
        std::sort(first, last);
        if (std::adjacent_find(first, last) != last) return true;
    }
    return false;
}

}  // namespace

std::optional<KvWriteView> WriteUnit::Pending::find(ByteView key) const {
    index_tail();
    auto it = index_.find(chars(key));
    if (it == index_.end()) return std::nullopt;
    return writes_[it->second];
}

void WriteUnit::Pending::mark_absent(std::size_t index) const {
    if (absent_.size() <= index) absent_.resize(index + 1, false);
    absent_[index] = true;
}

void WriteUnit::Pending::set(ByteView key, std::optional<ByteView> value, bool known_absent) {
    index_tail();
    if (index_room_ > index_.size()) index_.reserve(std::exchange(index_room_, 0));
    std::uint32_t at;
    if (auto it = index_.find(chars(key)); it != index_.end()) {
        at = it->second;
        writes_.set_value(at, value);
    } else {
        at = static_cast<std::uint32_t>(writes_.size());
        writes_.add(key, value);
        // The index views the list's copy of the key.
        const std::string_view view = chars(writes_[at].key);
        index_.emplace(view, at);
        if (ordered_) ordered_->emplace(view, at);
    }
    indexed_ = writes_.size();
    if (known_absent) mark_absent(at);
}

void WriteUnit::Pending::append(ByteView key, ByteView value, bool known_absent) {
    writes_.put(key, value);
    tail_checked_ = false;
    if (known_absent) mark_absent(writes_.size() - 1);
}

void WriteUnit::Pending::index_tail() const {
    if (indexed_ == writes_.size()) return;
    const std::size_t end = writes_.size();
    index_.reserve(std::max(std::exchange(index_room_, 0), end));
    std::size_t kept = indexed_;
    for (std::size_t i = indexed_; i < end; ++i) {
        auto [it, added] = index_.try_emplace(chars(writes_[i].key), static_cast<std::uint32_t>(kept));
        if (!added) {
            // A repeat: its value goes to the first entry of the key, which keeps its place.
            writes_.move_value(i, it->second);
            if (known_absent(i)) mark_absent(it->second);
            continue;
        }
        if (kept != i) {
            // The entry keeps viewing the same key bytes, so the view just indexed stays valid.
            writes_.move_write(i, kept);
            const bool absent = known_absent(i);
            if (kept < absent_.size()) absent_[kept] = absent;
            else if (absent) mark_absent(kept);
        }
        if (ordered_) ordered_->emplace(it->first, static_cast<std::uint32_t>(kept));
        ++kept;
    }
    writes_.truncate(kept);
    if (absent_.size() > kept) absent_.resize(kept);
    indexed_ = kept;
    tail_checked_ = true;
}

void WriteUnit::Pending::settle() const {
    if (tail_checked_ || indexed_ == writes_.size()) {
        tail_checked_ = true;
        return;
    }
    // Equal keys have equal hashes: with no two hashes equal (and no key in the index), the
    // tail holds no repeat and needs no index.
    std::vector<std::uint64_t> hashes;
    hashes.reserve(writes_.size() - indexed_);
    for (std::size_t i = indexed_; i < writes_.size(); ++i)
        hashes.push_back(absl::Hash<std::string_view>{}(chars(writes_[i].key)));
    bool may_repeat = any_equal(std::move(hashes));
    for (std::size_t i = indexed_; !may_repeat && !index_.empty() && i < writes_.size(); ++i)
        may_repeat = index_.contains(chars(writes_[i].key));
    if (may_repeat) {
        index_tail();
        return;
    }
    tail_checked_ = true;
}

void WriteUnit::Pending::settle_in_key_order() {
    // Only an unindexed list may move: the index and the ordered index hold positions.
    const std::size_t n = writes_.size();
    if (indexed_ != 0 || n < 2) {
        settle();
        return;
    }
    // Keys that ascend strictly are distinct: a list staged in key order needs no other check.
    bool in_order = true;
    for (std::size_t i = 1; i < n && in_order; ++i) in_order = chars(writes_[i - 1].key) < chars(writes_[i].key);
    if (in_order) {
        tail_checked_ = true;
        return;
    }
    settle();
    if (indexed_ != 0) return;  // the tail held a repeat, now folded
    auto key_of = [&](std::uint32_t i) { return writes_[i].key; };
    std::vector<std::uint32_t> order = byte_order(n, key_of);
    if (!absent_.empty()) {
        std::vector<bool> absent(n, false);
        for (std::size_t k = 0; k < n; ++k) absent[k] = known_absent(order[k]);
        absent_ = std::move(absent);
    }
    writes_.reorder(order);
}

const KvWrites& WriteUnit::Pending::writes() const {
    settle();
    return writes_;
}

void WriteUnit::Pending::reserve(std::size_t count) {
    writes_.reserve(writes_.size() + count);
    // The index grows when it is next added to: a tree written only fresh may never need it.
    index_room_ = std::max(index_room_, index_.size() + count);
}

std::vector<KvWriteView> WriteUnit::Pending::in_range(ByteView lo, const std::optional<Bytes>& hi) {
    index_tail();
    if (!ordered_) ordered_ = std::make_unique<absl::btree_map<std::string_view, std::uint32_t>>(index_.begin(), index_.end());
    std::vector<KvWriteView> out;
    const std::optional<std::string_view> end = hi ? std::optional(chars(*hi)) : std::nullopt;
    for (auto it = ordered_->lower_bound(chars(lo)); it != ordered_->end() && (!end || it->first < *end); ++it)
        out.push_back(writes_[it->second]);
    return out;
}

KvWrites WriteUnit::Pending::take() {
    settle();
    index_.clear();
    ordered_.reset();
    absent_.clear();
    indexed_ = 0;
    index_room_ = 0;
    tail_checked_ = true;
    KvWrites out = std::move(writes_);
    return out;
}

DbResult<KvTree*> WriteUnit::tree_handle(std::string_view tree) {
    if (KvTree* known = storage_->tree_by_name(tree)) return known;
    auto it = opened_.find(tree);
    if (it == opened_.end()) it = opened_.emplace(std::string(tree), TRY(storage_->engine()->open_tree(tree))).first;
    return it->second.get();
}

namespace {

// The first 8 bytes of `text` as a word, zeros after a shorter text's end.
constexpr std::uint64_t head_word(std::string_view text) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8 && i < text.size(); ++i) word |= std::uint64_t(std::uint8_t(text[i])) << (8 * i);
    return word;
}

struct TreeNameHead {
    std::uint64_t word;
    std::size_t size;
};

constexpr auto kTreeNameHeads = [] {
    std::array<TreeNameHead, std::size(kTreeNames)> heads{};
    for (std::size_t i = 0; i < heads.size(); ++i) heads[i] = {head_word(kTreeNames[i]), kTreeNames[i].size()};
    return heads;
}();

// No two of the ten names share their length and first 8 bytes, so one of them at most can be
// a name's candidate, and only a name longer than 8 bytes needs its rest compared.
constexpr bool heads_distinct() {
    for (std::size_t i = 0; i < kTreeNameHeads.size(); ++i)
        for (std::size_t j = i + 1; j < kTreeNameHeads.size(); ++j)
            if (kTreeNameHeads[i].word == kTreeNameHeads[j].word && kTreeNameHeads[i].size == kTreeNameHeads[j].size)
                return false;
    return true;
}
static_assert(heads_distinct());

// The place of `tree` in kTreeNames, or -1.
int known_tree(std::string_view tree) {
    if (tree.empty()) return -1;
    std::uint64_t word = 0;
    std::memcpy(&word, tree.data(), std::min<std::size_t>(8, tree.size()));
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    for (std::size_t i = 0; i < kTreeNameHeads.size(); ++i) {
        if (kTreeNameHeads[i].size != tree.size() || kTreeNameHeads[i].word != word) continue;
        if (tree.size() > 8 && tree.substr(8) != kTreeNames[i].substr(8)) return -1;
        return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

WriteUnit::Pending& WriteUnit::pending(std::string_view tree) {
    const int known = known_tree(tree);
    if (known >= 0 && known_[known]) return *known_[known];
    auto it = writes_.find(tree);
    if (it == writes_.end()) it = writes_.emplace(std::string(tree), Pending{}).first;
    if (known >= 0) known_[known] = &it->second;
    return it->second;
}

WriteUnit::Pending* WriteUnit::find_pending(std::string_view tree) {
    return const_cast<Pending*>(std::as_const(*this).find_pending(tree));
}

const WriteUnit::Pending* WriteUnit::find_pending(std::string_view tree) const {
    // A known tree is listed only through pending(), which notes it.
    if (const int known = known_tree(tree); known >= 0) return known_[known];
    auto it = writes_.find(tree);
    return it == writes_.end() ? nullptr : &it->second;
}

void WriteUnit::clear_pending() {
    writes_.clear();
    known_.fill(nullptr);
}

int WriteUnit::counted_index(std::string_view tree) {
    if (tree == kCounted[0]) return 0;
    if (tree == kCounted[1]) return 1;
    return -1;
}

void WriteUnit::note_stored(std::string_view tree, ByteView key, bool present) {
    if (int i = counted_index(tree); i >= 0) {
        auto& known = stored_[i];
        if (!known.contains(chars(key))) known.emplace(std::string(chars(key)), present);
    }
}

DbResult<std::optional<Bytes>> WriteUnit::get(std::string_view tree, ByteView key) {
    if (const Pending* listed = find_pending(tree)) {
        if (auto w = listed->find(key)) return owned(w->value);
    }
    KvTree* handle = TRY(tree_handle(tree));
    auto value = TRY(handle->get(key));
    note_stored(tree, key, value.has_value());
    return value;
}

WriteUnit::Reads WriteUnit::get_all(std::string_view tree, std::span<const ByteView> keys) {
    // Steps the walk takes toward a key before it goes down the tree for it instead.
    constexpr std::size_t kSteps = 2;
    // Lookups after which a walk that went down the tree for nearly every one of them reads the
    // rest one by one (a plain read costs less than a descent that builds a walk).
    constexpr std::size_t kJudgeAfter = 64;
    Reads out;
    out.values.reserve(keys.size());
    const Pending* pending = nullptr;
    if (const Pending* listed = find_pending(tree); listed && !listed->empty()) pending = listed;
    KvTree* stored = nullptr;
    // `scan` stands just past `at`, the first stored entry not before `last`, the key looked up
    // last (none: the tree ends there).
    std::unique_ptr<KvIter> scan;
    std::optional<KvPairView> at;
    std::string_view last;
    std::size_t lookups = 0, descents = 0;
    bool one_by_one = false;
    auto step = [&]() -> DbResult<void> {
        auto item = scan->next_view();
        if (!item) {
            at.reset();
            return {};
        }
        if (!*item) return base::fail(std::move(item->error()));
        at = **item;
        return {};
    };
    auto look_up = [&](ByteView key) -> DbResult<std::optional<Bytes>> {
        if (!stored) stored = TRY(tree_handle(tree));
        if (one_by_one) return stored->get(key);
        const std::string_view text = chars(key);
        bool descend = !scan || text < last;
        for (std::size_t s = 0; !descend && s < kSteps && at && chars(at->first) < text; ++s) TRY(step());
        if (!descend && at && chars(at->first) < text) descend = true;
        if (descend) {
            ++descents;
            scan = stored->range(key);
            TRY(step());
        }
        last = text;
        std::optional<Bytes> value;
        if (at && chars(at->first) == text) value.emplace(at->second.begin(), at->second.end());
        if (++lookups == kJudgeAfter && descents * 10 > lookups * 9) {
            one_by_one = true;
            at.reset();
            scan.reset();
        }
        return value;
    };
    for (ByteView key : keys) {
        if (pending) {
            if (auto w = pending->find(key)) {
                out.values.push_back(owned(w->value));
                continue;
            }
        }
        auto value = look_up(key);
        if (!value) {
            out.error = std::move(value.error());
            return out;
        }
        note_stored(tree, key, value->has_value());
        out.values.push_back(std::move(*value));
    }
    return out;
}

DbResult<bool> WriteUnit::contains(std::string_view tree, ByteView key) {
    if (const Pending* listed = find_pending(tree)) {
        if (auto w = listed->find(key)) return w->value.has_value();
    }
    KvTree* handle = TRY(tree_handle(tree));
    bool present = TRY(handle->contains_key(key));
    note_stored(tree, key, present);
    return present;
}

void WriteUnit::put(std::string_view tree, ByteView key, ByteView value) { pending(tree).set(key, value); }

void WriteUnit::put_fresh(std::string_view tree, ByteView key, ByteView value) {
    pending(tree).append(key, value, false);
}

void WriteUnit::put_new(std::string_view tree, ByteView key, ByteView value) { pending(tree).append(key, value, true); }

void WriteUnit::remove(std::string_view tree, ByteView key) { pending(tree).set(key, std::nullopt); }

void WriteUnit::reserve(std::string_view tree, std::size_t count) { pending(tree).reserve(count); }

void WriteUnit::settle(std::string_view tree) {
    if (const Pending* listed = find_pending(tree)) listed->settle();
}

void WriteUnit::settle_in_key_order(std::string_view tree) {
    if (Pending* listed = find_pending(tree)) listed->settle_in_key_order();
}

DbResult<std::vector<KvPair>> WriteUnit::scan_prefix(std::string_view tree, ByteView prefix, std::size_t limit) {
    std::vector<KvPair> out;
    if (limit == 0) return out;
    KvTree* handle = TRY(tree_handle(tree));
    // Pending writes inside the prefix, walked beside the stored keys; a pending write of a key
    // wins over the stored entry of the same key.
    std::vector<KvWriteView> pending_in_prefix;
    if (Pending* listed = find_pending(tree); listed && !listed->empty())
        pending_in_prefix = listed->in_range(prefix, prefix_upper_bound(prefix));
    auto pend = pending_in_prefix.begin();
    const auto pend_end = pending_in_prefix.end();
    auto emit = [&](const KvWriteView& w) {
        if (w.value) out.emplace_back(Bytes(w.key.begin(), w.key.end()), Bytes(w.value->begin(), w.value->end()));
    };
    auto emit_pending_before = [&](const Bytes* stored_key) {
        // Emits pending inserts that sort before `stored_key` (all of them when null).
        while (pend != pend_end && out.size() < limit && (!stored_key || chars(pend->key) < chars(*stored_key))) {
            emit(*pend);
            ++pend;
        }
    };
    auto scan = handle->scan_prefix(prefix);
    while (out.size() < limit) {
        auto item = scan->next();
        if (!item) break;
        if (!*item) return base::fail(std::move(item->error()));
        KvPair& stored = **item;
        emit_pending_before(&stored.first);
        if (out.size() >= limit) break;
        if (pend != pend_end && chars(pend->key) == chars(stored.first)) {
            emit(*pend);
            ++pend;
            continue;
        }
        out.push_back(std::move(stored));
    }
    emit_pending_before(nullptr);
    return out;
}

std::size_t WriteUnit::size() const {
    std::size_t n = 0;
    for (const auto& [_, writes] : writes_) n += writes.size();
    return n;
}

DbResult<std::array<std::int64_t, 2>> WriteUnit::count_changes() {
    std::array<std::int64_t, 2> change{0, 0};
    for (int i = 0; i < 2; ++i) {
        const Pending* listed = find_pending(kCounted[i]);
        if (!listed) continue;
        KvTree* handle = nullptr;
        const Pending& pending = *listed;
        for (std::size_t w = 0; w < pending.writes().size(); ++w) {
            const auto& [key, value] = pending.writes()[w];
            bool was;
            if (pending.known_absent(w)) {
                was = false;
            } else if (auto known = stored_[i].find(chars(key)); known != stored_[i].end()) {
                was = known->second;
            } else {
                if (!handle) handle = TRY(tree_handle(kCounted[i]));
                was = TRY(handle->contains_key(key));
            }
            change[i] += static_cast<std::int64_t>(value.has_value()) - static_cast<std::int64_t>(was);
        }
    }
    return change;
}

namespace {

std::uint64_t moved(std::uint64_t count, std::int64_t change) {
    if (change >= 0) return count + static_cast<std::uint64_t>(change);
    auto down = static_cast<std::uint64_t>(-(change + 1)) + 1;
    return down > count ? 0 : count - down;
}

}  // namespace

bool WriteUnit::has_writes(std::string_view tree) const {
    const Pending* listed = find_pending(tree);
    return listed && !listed->empty();
}

DbResult<void> WriteUnit::commit() {
    if (empty()) return {};
    auto discard = [this] {
        clear_pending();
        for (auto& known : stored_) known.clear();
    };
    if (auto writable = storage_->check_writable(); !writable) {
        discard();
        return writable;
    }
    auto change = count_changes();
    for (auto& known : stored_) known.clear();
    if (!change) {
        discard();
        return base::fail(std::move(change.error()));
    }
    // From here to the engine's answer the counts are held: units commit one after the other,
    // each on the counts the previous one left.
    std::lock_guard counts_lock(storage_->counts_mutex_);
    if (auto loaded = storage_->load_counts_locked(); !loaded) {
        discard();
        return loaded;
    }
    const Storage::RecordCounts next{moved(storage_->counts_->nodes, (*change)[0]),
                                     moved(storage_->counts_->edges, (*change)[1])};
    const bool store_counts = !storage_->counts_stored_ || next != *storage_->counts_;
    if (store_counts) {
        Pending& catalog = pending("catalog");
        catalog.set(meta_key(kNodeCountMeta), encode_be_u64(next.nodes));
        catalog.set(meta_key(kEdgeCountMeta), encode_be_u64(next.edges));
    }
    // Each tree's entries move to the engine as they are: no key or value is copied.
    std::vector<KvTreeWrites> trees;
    trees.reserve(writes_.size());
    std::size_t count = 0;
    for (auto& [name, writes] : writes_) {
        count += writes.size();
        if (writes.size() != 0) trees.push_back({name, writes.take()});
    }
    clear_pending();
    auto done = storage_->engine()->transaction(std::move(trees));
    release_writes(std::move(trees), count);
    if (!done) {
        storage_->mark_failed(done.error());
        return base::fail(std::move(done.error()));
    }
    storage_->counts_ = next;
    if (store_counts) storage_->counts_stored_ = true;
    return {};
}

}  // namespace vetchdb::storage
