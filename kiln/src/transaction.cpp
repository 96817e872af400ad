// Batches and multi-tree transactions: Tree::apply_batch, TxTree reads and buffered writes, and
// the commit of a transaction's write sets as one unit.
#include "kiln/transaction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/free_aside.hpp"
#include "base/log.hpp"
#include "apply_pool.hpp"
#include "concurrency_control.hpp"
#include "fatal.hpp"
#include "tree.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::tree";
}

std::string Batch::debug() const {
    std::string out = "Batch { writes: {";
    bool first = true;
    for (const auto& [key, value] : writes_) {
        if (!first) out += ", ";
        first = false;
        out += key.debug();
        out += ": ";
        out += value ? fmt::format("Some({})", value->debug()) : std::string("None");
    }
    return out + "} }";
}

Result<void> Tree::apply_batch(const Batch& batch) const {
    auto gate = ConcurrencyControl::global().write();
    VLOG_TRACE(kTarget, "applying batch {}", batch.debug());
    const std::vector<UnitWrite> writes = unit_writes_of(batch.writes());
    return apply_atomically({UnitSet{rec_.get(), writes}});
}

// ---- TxTree ----------------------------------------------------------------------------------

namespace {
// The bytes as a string_view, to probe the write sets without building an IVec.
std::string_view view_of(ByteView key) {
    return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}
}  // namespace

Result<std::optional<IVec>> TxTree::get(ByteView key) {
    const std::string_view k = view_of(key);
    if (auto it = writes_.find(k); it != writes_.end()) return it->second;
    if (auto it = read_cache_.find(k); it != read_cache_.end()) return it->second;
    EpochGuard guard;
    std::optional<IVec> value = TRY(tree_.record()->get_in_gate(key.bytes, guard));
    read_cache_.emplace(key.to_ivec(), value);
    return value;
}

Result<std::optional<IVec>> TxTree::write(ByteView key, std::optional<IVec> value) {
    const std::string_view k = view_of(key);
    if (auto it = writes_.find(k); it != writes_.end()) {
        std::optional<IVec> old = std::move(it->second);
        it->second = std::move(value);
        return old;
    }
    // Once written, the key reads from the write set: a cached read of it is dead, and a key
    // not read yet is looked up without caching what is about to be replaced.
    std::optional<IVec> old;
    if (auto it = read_cache_.find(k); it != read_cache_.end()) {
        old = std::move(it->second);
        read_cache_.erase(it);
    } else {
        EpochGuard guard;
        old = TRY(tree_.record()->get_in_gate(key.bytes, guard));
    }
    writes_.emplace(key.to_ivec(), std::move(value));
    return old;
}

void TxTree::set(ByteView key, std::optional<IVec> value) {
    const std::string_view k = view_of(key);
    if (auto it = writes_.find(k); it != writes_.end()) {
        it->second = std::move(value);
        return;
    }
    // The write set now answers reads of the key; a cached read of it is dead.
    if (auto it = read_cache_.find(k); it != read_cache_.end()) read_cache_.erase(it);
    writes_.emplace(key.to_ivec(), std::move(value));
}

Result<std::optional<IVec>> TxTree::insert(ByteView key, ByteView value) { return write(key, value.to_ivec()); }

Result<std::optional<IVec>> TxTree::remove(ByteView key) { return write(key, std::nullopt); }

// ---- TxTreeSet -------------------------------------------------------------------------------

void TxTreeSet::Exclusive::release() {
    if (!entry_) return;
    delete static_cast<ConcurrencyControl::WriteEntry*>(entry_);
    entry_ = nullptr;
}

TxTreeSet::Exclusive TxTreeSet::enter_exclusive() {
    return Exclusive(new ConcurrencyControl::WriteEntry(ConcurrencyControl::global().write()));
}

Result<void> TxTreeSet::check_one_database(const std::vector<Tree>& trees) {
    for (std::size_t i = 1; i < trees.size(); ++i) {
        const auto& a = trees[i - 1].record()->context()->config()->get_path();
        const auto& b = trees[i].record()->context()->config()->get_path();
        if (a.compare(b) != 0)
            return base::fail(Error::unsupported("cannot use trees from multiple databases in the same transaction"));
    }
    return {};
}

Result<void> TxTreeSet::begin(const std::vector<Tree>& trees) {
    if (trees.empty()) fatal("a transaction needs at least one tree");
    TRY(check_one_database(trees));
    trees_.reserve(trees.size());
    for (const auto& t : trees) trees_.emplace_back(t);
    return {};
}

namespace {

// A prepared unit given as lists of views.
class ListedWrites final : public WriteSource {
public:
    explicit ListedWrites(const std::vector<std::vector<WriteView>>& lists) : lists_(lists) {}
    std::size_t lists() const override { return lists_.size(); }
    std::size_t count(std::size_t list) const override { return lists_[list].size(); }
    WriteView at(std::size_t list, std::size_t k) const override { return lists_[list][k]; }

private:
    const std::vector<std::vector<WriteView>>& lists_;
};

// Room for `n` elements, none constructed: the caller constructs and destroys them (here, on
// the threads that apply the unit, so that the first touch of a large unit's fresh pages does
// not run on one thread alone; see Released for their release).
template <class T>
class Room {
public:
    explicit Room(std::size_t n) : n_(n), at_(n == 0 ? nullptr : std::allocator<T>().allocate(n)) {}
    ~Room() { give_back(); }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    T* data() const { return at_; }
    // Frees the room now (its elements destroyed already, or trivially destructible).
    void give_back() {
        if (at_) std::allocator<T>().deallocate(at_, n_);
        at_ = nullptr;
    }

private:
    std::size_t n_;
    T* at_;
};

// Writes of a unit taken at a time by one thread: the writes cost unevenly (a value of a few
// bytes is kept inline, a longer one takes a block of the arena, whose fresh memory may have to
// be faulted in), so equal shares fixed up front would leave most threads idle behind one.
constexpr std::size_t kChunk = 2048;

// Runs `work(begin, end)` over [0, count) in chunks of kChunk on `threads` threads.
template <class Work>
void in_chunks(std::size_t count, unsigned threads, const Work& work) {
    run_tasks(threads, (count + kChunk - 1) / kChunk,
              [&](std::size_t c) { work(c * kChunk, std::min(count, (c + 1) * kChunk)); });
}

// Runs `work(at, i, k)` for each position `at` in [begin, end) of lists laid end to end, list i
// starting at starts[i] (ascending, one past the last list at the end): `at` is entry k of list i.
template <class Work>
void in_lists(const std::vector<std::size_t>& starts, std::size_t begin, std::size_t end, const Work& work) {
    std::size_t i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
    for (std::size_t at = begin; at < end; ++at) {
        while (at >= starts[i + 1]) ++i;
        work(at, i, at - starts[i]);
    }
}

// A unit's own lists: the views of its writes and the copies of its values.
struct UnitRooms {
    explicit UnitRooms(std::size_t n) : writes(n), values(n) {}
    Room<UnitWrite> writes;
    Room<std::optional<IVec>> values;
};

// Destroys `n` constructed values of `rooms` and frees the rooms when it goes (rooms of none).
struct Doomed {
    std::unique_ptr<UnitRooms> rooms;
    std::size_t n = 0;
    Doomed(std::unique_ptr<UnitRooms> rooms_, std::size_t n_) : rooms(std::move(rooms_)), n(n_) {}
    Doomed(Doomed&& other) noexcept : rooms(std::move(other.rooms)), n(std::exchange(other.n, 0)) {}
    Doomed& operator=(Doomed&&) = delete;
    ~Doomed() {
        if (rooms) std::destroy(rooms->values.data(), rooms->values.data() + n);
    }
};

// Lets go of the unit's lists and its `n` constructed values when it goes. Once the unit is
// applied the trees hold their own references to the values, so nothing waits on their
// release: a large unit's lists (a reference to drop for each long value, tens of megabytes of
// lists to give back: 10-16 ms of the commit of 900,000 writes on four threads) go to a thread
// of their own; a smaller one's values are released on `threads` threads here.
class Released {
public:
    Released(std::unique_ptr<UnitRooms>& rooms, std::size_t n, unsigned threads) : rooms_(rooms), n_(n), threads_(threads) {}
    ~Released() {
        if (n_ >= base::kFreeAsideFrom) {
            base::free_aside(Doomed(std::move(rooms_), n_));
            return;
        }
        std::optional<IVec>* values = rooms_->values.data();
        in_chunks(n_, threads_, [values](std::size_t begin, std::size_t end) { std::destroy(values + begin, values + end); });
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    std::unique_ptr<UnitRooms>& rooms_;
    std::size_t n_;
    unsigned threads_;
};

}  // namespace

Result<void> TxTreeSet::apply_writes(const std::vector<Tree>& trees,
                                     const std::vector<std::vector<WriteView>>& writes) {
    return apply_writes(trees, ListedWrites(writes));
}

Result<void> TxTreeSet::apply_writes(const std::vector<Tree>& trees, const WriteSource& writes) {
    // No memory for the unit's copies or lists fails it before anything is written; one that
    // runs out while it is applied is put back and reported by apply_atomically.
    try {
        if (trees.empty()) return {};
        if (writes.lists() != trees.size())
            return base::fail(Error::unsupported("a prepared unit needs one list of writes per tree"));
        TRY(check_one_database(trees));
        // The values become engine values before the gate is taken: the copies run while other
        // operations may still proceed, in chunks of the whole unit on as many threads as will
        // apply it (a large unit's copies are most of a million allocations). The unit's writes are
        // read from the caller's lists where they are, and its own lists (the values, the views of
        // them) are first written on those threads, not zeroed on this one beforehand.
        std::vector<std::size_t> starts(trees.size() + 1, 0);  // each tree's first write in the unit
        for (std::size_t i = 0; i < trees.size(); ++i) starts[i + 1] = starts[i] + writes.count(i);
        const std::size_t total = starts.back();
        const unsigned threads = unit_threads(total);
        auto rooms = std::make_unique<UnitRooms>(total);
        Room<UnitWrite>& unit = rooms->writes;
        Room<std::optional<IVec>>& values = rooms->values;
        // The views, and every value empty, before any value is copied: the sets are put in order
        // from the views, and all the values are alive for the release below even when a copy
        // fails for want of memory. Write `at` of the unit is write k of tree i.
        in_chunks(total, threads, [&](std::size_t begin, std::size_t end) {
            in_lists(starts, begin, end, [&](std::size_t at, std::size_t i, std::size_t k) {
                std::construct_at(values.data() + at);
                std::construct_at(unit.data() + at, UnitWrite{writes.at(i, k).key, values.data() + at});
            });
        });
        // Released after the gate (declared before it).
        const Released released(rooms, total, threads);
        std::vector<UnitSet> sets(trees.size());
        for (std::size_t i = 0; i < trees.size(); ++i)
            sets[i] = {trees[i].record().get(), std::span<const UnitWrite>(unit.data() + starts[i], starts[i + 1] - starts[i])};
        // The sets' orders (from their keys), then the copies in that order: the values a unit
        // stores in one leaf, and in the leaves after it, are allocated one after another, so a
        // scan in key order reads them in address order instead of at random (a unit of random
        // ids lands in its caller's order all over the tree). The write a later one of the same
        // key replaces is not applied and not copied.
        UnitOrder order(sets);
        order.run(threads);
        const auto& sorted = order.sorted();
        std::vector<std::size_t> sorted_starts(sorted.size() + 1, 0);  // each tree's first applied write
        for (std::size_t i = 0; i < sorted.size(); ++i) sorted_starts[i + 1] = sorted_starts[i] + sorted[i].size();
        in_chunks(sorted_starts.back(), threads, [&](std::size_t begin, std::size_t end) {
            // The slot of each write's value (its place in the unit) and its bytes (none: a
            // removal), in key order. A unit staged in key order reads its lists front to back
            // here; otherwise a write's slot lies anywhere in the unit.
            std::array<std::size_t, kChunk> slots;
            std::array<std::optional<std::span<const std::uint8_t>>, kChunk> sources;
            in_lists(sorted_starts, begin, end, [&](std::size_t at, std::size_t i, std::size_t k) {
                const auto slot = static_cast<std::size_t>(sorted[i][k].value - values.data());
                slots[at - begin] = slot;
                sources[at - begin] = writes.at(i, slot - starts[i]).value;
            });
            // The slots' and the bytes' lines are asked for a few copies early, so the misses
            // overlap.
            constexpr std::size_t kAhead = 16;
            const std::size_t n = end - begin;
            for (std::size_t j = 0; j < n; ++j) {
                if (j + kAhead < n) __builtin_prefetch(values.data() + slots[j + kAhead], 1);
                if (j + kAhead / 2 < n)
                    if (const auto& ahead = sources[j + kAhead / 2]; ahead) __builtin_prefetch(ahead->data());
                if (const auto& source = sources[j]) values.data()[slots[j]].emplace(source->data(), source->size());
            }
        });
        Exclusive gate = enter_exclusive();
        return apply_atomically(sets, order);
    } catch (const std::bad_alloc&) {
        return base::fail(unit_out_of_memory());
    }
}

Result<void> TxTreeSet::commit() {
    if (trees_.empty()) fatal("commit of a transaction without trees");
    std::vector<std::vector<UnitWrite>> writes;
    std::vector<UnitSet> sets;
    writes.reserve(trees_.size());
    sets.reserve(trees_.size());
    for (const auto& t : trees_) sets.push_back({t.tree().record().get(), writes.emplace_back(unit_writes_of(t.write_set()))});
    return apply_atomically(sets);
}

Result<void> TxTreeSet::flush_if_requested() {
    for (const auto& t : trees_) {
        if (!t.flush_requested()) continue;
        TRY(t.tree().flush());
        return {};
    }
    return {};
}

}  // namespace kiln
