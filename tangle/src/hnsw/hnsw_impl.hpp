// Method bodies of the HNSW index (tangle/hnsw.hpp): construction, level sampling glue, layer
// search, insertion with neighbour selection and reverse update, k-nearest-neighbour search
// (optionally filtered), parallel insertion and search, and teardown.
//
// Included only by the translation units that instantiate an (element type, distance) pair:
// tangle's instance files and tests that need a distance of their own.
//
// Locking: a point's neighbour lists are guarded by its RwLock; every walk copies the list
// under the read lock (or, at layer 0, without it, checking that no writer changed it: see
// detail::list_serials) and computes distances after, and no thread ever holds two
// point locks at once (so concurrent insertions that reach each other cannot deadlock). The
// entry point is an atomic pointer written under `entry_mutex_`; the layer lists under
// `layers_mutex_` (their sizes are mirrored in atomics for lock-free reads).
//
// Insertion computes all of the new point's neighbour lists before the point is registered, so
// a vector the distance refuses part-way fails the insertion without leaving a stored,
// half-linked point behind; the point becomes visible to others only through the reverse
// updates (or as the first entry point).
//
// Reachability: every point must stay reachable from layer 0, where each search ends. Hence a
// layer counts as empty only when no point of that level or higher exists, a new point is
// linked back in each layer in which it chose a neighbour, a full list drops a covered entry
// rather than its long links, and the search descends greedily through the upper layers.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <type_traits>
#include <unordered_set>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "tangle/hnsw.hpp"
#include "tangle/parallel.hpp"

namespace tangle {

namespace detail {

inline constexpr const char* kHnswTarget = "tangle::hnsw";

// A buffer of trivial values for the layer search, which sizes its buffers for a whole
// neighbour list and trims them once per expanded point: new elements are left uninitialised
// (zeroing what is about to be written cost a memset call per buffer each time), and a resize
// within the capacity is a store of the size, inline (as std::vector's out-of-line resize, it
// was 2-3% of a build).
template <class U>
class ScratchVector {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);

public:
    ScratchVector() = default;
    ~ScratchVector() { ::operator delete(data_); }
    ScratchVector(const ScratchVector&) = delete;
    ScratchVector& operator=(const ScratchVector&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    U* data() { return data_; }
    const U* data() const { return data_; }
    U& operator[](std::size_t i) { return data_[i]; }
    const U& operator[](std::size_t i) const { return data_[i]; }
    U* begin() { return data_; }
    U* end() { return data_ + size_; }
    U& front() { return data_[0]; }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }
    // New elements (past the old size) are uninitialised.
    void resize(std::size_t n) {
        if (n > capacity_) [[unlikely]]
            grow(n);
        size_ = n;
    }
    void push_back(const U& v) {
        if (size_ == capacity_) [[unlikely]]
            grow(size_ + 1);
        data_[size_++] = v;
    }

private:
    [[gnu::noinline]] void grow(std::size_t at_least) {
        const std::size_t capacity = std::max({at_least, 2 * capacity_, std::size_t{64}});
        U* fresh = static_cast<U*>(::operator new(capacity * sizeof(U)));
        if (size_ > 0) std::memcpy(fresh, data_, size_ * sizeof(U));
        ::operator delete(data_);
        data_ = fresh;
        capacity_ = capacity;
    }
    U* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A filter's answer for one origin id: from its bits when it has them (one load and a test,
// where a virtual call per admitted point cost more than the bit), else from `allows`.
class FilterCheck {
public:
    explicit FilterCheck(const SearchFilter* filter)
        : filter_(filter), words_(filter != nullptr ? filter->bits().data() : nullptr),
          nb_words_(filter != nullptr ? filter->bits().size() : 0) {}
    bool operator()(std::uint64_t origin_id) const {
        if (words_ != nullptr) {
            const std::uint64_t word = origin_id >> 6;
            return word < nb_words_ && ((words_[word] >> (origin_id & 63)) & 1) != 0;
        }
        return filter_->allows(origin_id);
    }

private:
    const SearchFilter* filter_;
    const std::uint64_t* words_;
    std::size_t nb_words_;
};

// An entry of a layer search's heaps: a point's distance to the query and the point's serial
// (PointIndexation::point_of finds the point). Half the size of a PointWithDistance, it halves
// the moves of every push and pop and of the final sort; the heaps' algorithms read the
// distances only, so their layouts are those of the same heaps of PointWithDistance.
struct Reached {
    float dist_to_ref = 0.0f;
    std::uint32_t serial = 0;
};

// Scratch space of one search or insertion. Per point serial, a 2-byte tag that says whether
// this search visited the point (and then `known` holds its distance once computed). The tag
// changes with every search, so starting a search clears nothing (only when the tags wrap, once
// in 65k searches). Two bytes per point keep the tags of 100k points within 200 KB of cache; the
// distances beside them are written for the points computed and read only by an insertion.
template <class T>
struct SearchContext {
    std::vector<std::uint16_t> tags;
    std::vector<float> known;
    std::uint16_t epoch = 0;  // tag of "visited" in this search
    ScratchVector<Reached> frontier;  // a layer search's candidates, nearest on top (min-heap)
    ScratchVector<Reached> results;   // a layer search's results, farthest on top (max-heap)
    std::vector<PointWithDistance<T>> candidates;  // the selection's, nearest on top (min-heap)
    ScratchVector<Point<T>*> batch;
    // The serials of a layer search's batch, as its neighbour list holds them: the heap entries
    // are built from them and the distance, not from the point records, and passed to the
    // heaps' growth as values (an entry written field by field and read back whole waits for
    // its stores).
    ScratchVector<std::uint32_t> batch_serials;
    // The unit copies a bounded search reads for its batch (null for a point it reads the vector
    // of: see PointIndexation::has_copy).
    ScratchVector<const std::uint16_t*> batch_copies;
    std::vector<std::uint16_t> unit_copy;  // an insertion's copy of its vector (Hnsw::unit_copy)
    // The points this context's recent searches met while sparing by the triangle inequality,
    // and those they spared (see search_layer), older ones counting half at every 2^16 met.
    std::uint32_t recent_met = 0, recent_spared = 0;
    void note_sparing(std::size_t met, std::size_t spared) {
        recent_met += static_cast<std::uint32_t>(met);
        recent_spared += static_cast<std::uint32_t>(spared);
        if (recent_met >= (1u << 16)) {
            recent_met /= 2;
            recent_spared /= 2;
        }
    }
    // Whether the recent searches spared fewer than one point in 64 by the triangle: data
    // without clusters, where a search's points are spread over the index. Cosine builds of
    // N(0, 1) data spared none; of clustered data, one in 20 to one in 2 (a median of one in 15
    // at 30k x 128, one in 7 at 100k x 64).
    bool spread() const { return recent_met >= 1024 && recent_spared * 64 < recent_met; }
    ScratchVector<float> dists;
    ScratchVector<std::uint32_t> list_copy;  // a list's serials copied without its lock
    ScratchVector<float> list_dists;        // and its distances, when asked for
    // Whether the layer search reads the records of the points it computes distances for, or
    // only their vectors (see prefetch_point).
    bool reads_records = true;
    // The selection's walk by rounds (select_in_rounds): the candidates nearest first, and per
    // candidate how many kept entries it has met, its verdict, and a refused pair's value.
    std::vector<PointWithDistance<T>> order;
    std::vector<std::uint32_t> met;
    std::vector<std::uint8_t> verdict;
    std::vector<float> refused_value;
    std::vector<std::uint32_t> round;

    void new_search(std::size_t nb_points) {
        epoch = static_cast<std::uint16_t>(epoch + 1);
        if (epoch == 0) {
            std::fill(tags.begin(), tags.end(), std::uint16_t{0});
            epoch = 1;
        }
        if (tags.size() < nb_points) grow(nb_points + nb_points / 4 + 64);
    }
    [[gnu::noinline, gnu::cold]] void grow(std::size_t size) {
        tags.resize(size, 0);
        known.resize(size, 0.0f);
    }
    void prefetch_mark(std::uint32_t serial) const {
        if (serial < tags.size()) __builtin_prefetch(tags.data() + serial);
    }
    [[gnu::always_inline]] std::uint16_t& tag(std::uint32_t serial) {
        if (serial >= tags.size()) [[unlikely]]
            grow(std::size_t{serial} * 2 + 64);
        return tags[serial];
    }
    // Marks a point visited; false when it already was.
    bool visit(std::uint32_t serial) {
        std::uint16_t& t = tag(serial);
        if (t == epoch) return false;
        t = epoch;
        return true;
    }
    // A visited point's distance, kept beside its tag once computed (the search's query is
    // then the only vector the value belongs to).
    void set_visited_distance(std::uint32_t serial, float d) { known[serial] = d; }
    // A visited point whose distance the search only showed to be at least `floor` (it dropped
    // the point at that limit): kept as -floor where floor > 0 (distances are never negative,
    // and a floor of 0 says nothing), else as +infinity.
    void set_visited_floor(std::uint32_t serial, float floor) { known[serial] = floor_value(floor); }
    static float floor_value(float floor) {
        return floor > 0.0f ? -floor : std::numeric_limits<float>::infinity();
    }
    // Whether the query's distance to a point is known exactly or shown above `bound` by this
    // search: then `d` is the distance, or a value above `bound` standing in for it (the floor
    // the search dropped the point at), on the same side of `bound` as the distance. A pair
    // dropped so is never one the distance refuses. Once the search is over, what an insertion
    // reuses for its new point's pairs in the shrinks of its neighbours' lists.
    bool distance_within(std::uint32_t serial, float bound, float& d) const {
        if (serial >= tags.size() || tags[serial] != epoch) return false;
        const float v = known[serial];
        if (v < 0.0f) {
            d = -v;
            return d > bound;
        }
        d = v;
        return v != std::numeric_limits<float>::infinity();
    }
};

// The serials of p's list at `layer`, and its distances in `dists` when `dist_copy` is not null.
// At layer 0, while the layer-0 blocks lie behind owned vectors of `len` elements
// (`inline_blocks`), they are copied into `copy` (and `dist_copy`) without the point's lock
// (Point::copy_list0_serials), unless a writer is at work; otherwise they are read in place
// under `guard`, which this takes and the caller keeps while it reads them. A search then writes
// nothing to the point's lock word: taking the read lock was an atomic read-modify-write of the
// point's record line per expanded point (about 2% of a single-thread search), and with several
// threads building, each one took the record line from the cache of the core holding it.
template <class T>
std::span<const std::uint32_t> list_serials(const Point<T>* p, std::size_t layer,
                                            bool inline_blocks, std::size_t len,
                                            std::size_t room, ScratchVector<std::uint32_t>& copy,
                                            ScratchVector<float>* dist_copy, const float*& dists,
                                            std::shared_lock<RwLock>& guard) {
    if (inline_blocks && layer == 0) {
        copy.resize(room);
        float* to = nullptr;
        if (dist_copy != nullptr) {
            dist_copy->resize(room);
            to = dist_copy->data();
        }
        const std::ptrdiff_t n = p->copy_list0_serials(len, copy.data(), room, to);
        if (n >= 0) {
            dists = to;
            return {copy.data(), static_cast<std::size_t>(n)};
        }
    }
    guard = std::shared_lock<RwLock>(p->lock());
    const auto& list = p->list(layer);
    dists = list.dists();
    return {list.serials(), list.size()};
}

// Requests the lines of an owned vector of `len` elements behind a point's record, and the
// record's line unless `with_record` is false, ahead of the distance that reads them (`len` is
// the query's length: reading the point's own would wait for the record; a prefetch past the
// allocation is harmless). A distance over vectors of one length found from the point
// addresses alone (Point::inline_data) reads no record: of the points an unfiltered layer
// search computes, only those it expands need theirs, which the search asks for when it sees
// which candidate comes next. The lines are the search's bottleneck (most of its time waits on
// them), and the record is one in nine at 128 dimensions.
template <class T>
inline void prefetch_point(const Point<T>* p, std::size_t len, bool with_record) {
    const std::size_t skip = with_record ? 0 : sizeof(Point<T>);
    base::prefetch_lines(reinterpret_cast<const char*>(p) + skip,
                         sizeof(Point<T>) + len * sizeof(T) - skip);
}

// libstdc++'s sift-up of `value` from first[hole] (its __push_heap): parents that compare below
// it move down into the hole until one does not.
template <class P, class Cmp>
[[gnu::always_inline]] inline void sift_up(P* first, std::ptrdiff_t hole, const P value,
                                           Cmp comp) {
    std::ptrdiff_t parent = (hole - 1) / 2;
    while (hole > 0 && comp(first[parent], value)) {
        first[hole] = first[parent];
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = value;
}

// std::pop_heap(h.begin(), h.end(), comp) exactly: the same comparisons in the same order and
// the same moves (libstdc++'s sift-down to a leaf, then sift-up), so that the heap keeps the
// same layout and equal keys leave it in the same order. Only the choice between two children
// is made without a branch: it goes either way about half the time, and a mispredicted
// branch per level was most of a pop's cost in the layer search. sift_after_pop is its sift
// of `value` (the former last entry, whose place the top took) into first[0, len).
template <class P, class Cmp>
inline void sift_after_pop(P* first, std::ptrdiff_t len, const P value, Cmp comp) {
    std::ptrdiff_t hole = 0;
    std::ptrdiff_t child = 0;
    while (child < (len - 1) / 2) {
        child = 2 * (child + 1);
        child -= static_cast<std::ptrdiff_t>(comp(first[child], first[child - 1]));
        first[hole] = first[child];
        hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = first[child - 1];
        hole = child - 1;
    }
    sift_up(first, hole, value, comp);
}
template <class H, class Cmp>
inline void pop_heap(H& h, Cmp comp) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(h.size());
    if (n < 2) return;
    auto* first = h.data();
    const auto value = first[n - 1];
    first[n - 1] = first[0];
    sift_after_pop(first, n - 1, value, comp);
}

// pop_heap then pop_back of a non-empty heap, returning the entry taken off the top.
template <class P, class Cmp>
[[gnu::always_inline]] inline P pop_top(ScratchVector<P>& h, Cmp comp) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(h.size());
    P* first = h.data();
    const P top = first[0];
    if (n >= 2) sift_after_pop(first, n - 1, first[n - 1], comp);
    h.resize(static_cast<std::size_t>(n - 1));
    return top;
}

// push_back(value) then std::push_heap exactly (libstdc++'s sift-up: the same comparisons and
// moves), with the value sifted up from registers rather than stored at the end and read back.
template <class P, class Cmp>
[[gnu::always_inline]] inline void push_heap(ScratchVector<P>& h, const P value, Cmp comp) {
    const std::ptrdiff_t hole = static_cast<std::ptrdiff_t>(h.size());
    h.resize(h.size() + 1);
    sift_up(h.data(), hole, value, comp);
}

struct Nearer {
    template <class P>
    bool operator()(const P& a, const P& b) const {
        return a.dist_to_ref > b.dist_to_ref;
    }
};
struct Farther {
    template <class P>
    bool operator()(const P& a, const P& b) const {
        return a.dist_to_ref < b.dist_to_ref;
    }
};

// Leaves in `res` its k nearest entries, nearest first, exactly as std::sort by Farther then a
// cut to k would: true when done, false (res untouched) when that is not certain. One pass keeps
// the k + 1 smallest distances in a sorted buffer; when they are all distinct, the first k are
// below every other entry and in the one order a sort can give them. Where two of them are
// equal, the sort's order among the equal entries is its own, and the caller sorts. A search
// wants a few hits of a few hundred results: sorting them all was 6% of its time.
template <class H>
bool keep_nearest(H& res, std::size_t k) {
    constexpr std::size_t kMaxKept = 32;
    if (k == 0 || k >= kMaxKept || res.size() <= k) return false;
    const std::size_t m = k + 1;
    Reached buf[kMaxKept];
    std::size_t nb = 0;
    for (const Reached& r : res) {
        std::size_t at;
        if (nb < m) {
            at = nb++;
        } else if (r.dist_to_ref < buf[m - 1].dist_to_ref) {
            at = m - 1;
        } else {
            continue;
        }
        for (; at > 0 && r.dist_to_ref < buf[at - 1].dist_to_ref; --at) buf[at] = buf[at - 1];
        buf[at] = r;
    }
    for (std::size_t i = 1; i < m; ++i)
        if (!(buf[i - 1].dist_to_ref < buf[i].dist_to_ref)) return false;
    std::copy(buf, buf + k, res.begin());
    res.resize(k);
    return true;
}

// Reuses search contexts across calls; thread-safe.
template <class T>
class ContextPool {
public:
    class Lease {
    public:
        Lease(ContextPool& pool, std::unique_ptr<SearchContext<T>> ctx)
            : pool_(pool), ctx_(std::move(ctx)) {}
        ~Lease() { pool_.give_back(std::move(ctx_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        SearchContext<T>& operator*() { return *ctx_; }

    private:
        ContextPool& pool_;
        std::unique_ptr<SearchContext<T>> ctx_;
    };

    Lease acquire() {
        std::unique_ptr<SearchContext<T>> ctx;
        {
            std::lock_guard g(mutex_);
            if (!free_.empty()) {
                ctx = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!ctx) ctx = std::make_unique<SearchContext<T>>();
        return Lease(*this, std::move(ctx));
    }

private:
    void give_back(std::unique_ptr<SearchContext<T>> ctx) {
        std::lock_guard g(mutex_);
        free_.push_back(std::move(ctx));
    }
    std::mutex mutex_;
    std::vector<std::unique_ptr<SearchContext<T>>> free_;
};

inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Point

template <class T>
void Point<T>::Deleter::operator()(Point* p) const {
    const bool borrowed = p->borrowed_memory_;
    p->~Point();
    if (!borrowed) ::operator delete(static_cast<void*>(p), std::align_val_t(alignof(Point)));
}

template <class T>
std::size_t Point<T>::owned_bytes(std::size_t len, std::size_t list0_capacity) {
    const std::size_t vector_bytes = (len * sizeof(T) + 7) & ~std::size_t{7};
    const std::size_t list_bytes = list0_capacity > 0 ? List::block_bytes(list0_capacity) : 0;
    return sizeof(Point) + vector_bytes + list_bytes;
}

template <class T>
typename Point<T>::Ptr Point<T>::create_owned(std::span<const T> v, PointId id,
                                              std::uint64_t origin_id,
                                              std::size_t list0_capacity, void* memory) {
    static_assert(sizeof(Point) % alignof(T) == 0);
    const std::size_t vector_bytes = (v.size() * sizeof(T) + 7) & ~std::size_t{7};
    const std::size_t list_bytes = list0_capacity > 0 ? List::block_bytes(list0_capacity) : 0;
    void* raw = memory != nullptr ? memory
                                  : ::operator new(owned_bytes(v.size(), list0_capacity),
                                                   std::align_val_t(alignof(Point)));
    Point* p = new (raw) Point();
    p->borrowed_memory_ = memory != nullptr;
    T* data = reinterpret_cast<T*>(static_cast<char*>(raw) + sizeof(Point));
    std::uninitialized_copy(v.begin(), v.end(), data);
    p->p_id_ = id;
    p->origin_id_ = origin_id;
    p->data_ = data;
    p->size_ = static_cast<std::uint32_t>(v.size());
    if (list_bytes > 0)
        p->list0_.lend(static_cast<char*>(raw) + sizeof(Point) + vector_bytes, list0_capacity);
    return Ptr(p);
}

// ---------------------------------------------------------------------------------------------
// PointIndexation

template <class T>
PointIndexation<T>::PointIndexation(std::uint64_t max_nb_connection, std::uint64_t nb_layer,
                                    std::uint64_t max_elements)
    : level_sampler_(max_nb_connection, nb_layer),
      max_nb_connection_(max_nb_connection),
      nb_layer_(nb_layer) {
    max_elements_ = max_elements;
    points_by_layer_.resize(nb_layer);
    // Reserve what the level law predicts for each layer (M^-i - M^-(i+1) of the points), with
    // some slack; the lists grow past it freely.
    const double m = static_cast<double>(max_nb_connection);
    double share_at_least = 1.0;
    for (std::uint64_t i = 0; i < nb_layer; ++i) {
        double share_above = m > 1.0 ? share_at_least / m : 0.0;
        double expected = (share_at_least - share_above) * static_cast<double>(max_elements);
        std::size_t want = static_cast<std::size_t>(std::min(expected * 1.1 + 16.0, 1e9));
        if (expected >= 1.0) points_by_layer_[i].reserve(want);
        share_at_least = share_above;
    }
}

template <class T>
PointIndexation<T>::~PointIndexation() {
    using namespace std::chrono;
    const auto wall_start = steady_clock::now();
    const double cpu_start = detail::process_cpu_seconds();
    VLOG_INFO(detail::kHnswTarget, "entering PointIndexation drop");
    Point<T>* entry = entry_point_.load(std::memory_order_acquire);
    std::size_t top = 0;
    {
        std::lock_guard g(entry_mutex_);
        if (entry != nullptr) {
            std::lock_guard pl(entry->lock());
            entry->clear_lists();
            top = entry->p_id().layer;
        }
    }
    {
        std::unique_lock g(layers_mutex_);
        for (std::size_t layer = 0; layer <= top && layer < points_by_layer_.size(); ++layer) {
            VLOG_TRACE(detail::kHnswTarget, "clearing layer {}", layer);
            points_by_layer_[layer].clear();
            layer_counts_[layer].store(0, std::memory_order_release);
        }
        VLOG_DEBUG(detail::kHnswTarget, "clearing self.points_by_layer...");
        points_by_layer_.clear();
    }
    entry_point_.store(nullptr, std::memory_order_release);
    VLOG_DEBUG(detail::kHnswTarget, "exiting PointIndexation drop");
    const auto wall = duration_cast<seconds>(steady_clock::now() - wall_start).count();
    const auto cpu = static_cast<long long>(detail::process_cpu_seconds() - cpu_start);
    VLOG_INFO(detail::kHnswTarget, " drop sys time(s) {} cpu time {}", wall, cpu);
}

template <class T>
std::pair<Point<T>*, std::uint64_t> PointIndexation<T>::add_point(
    std::span<const T> v, std::uint64_t origin_id, std::uint8_t level, double norm,
    int least_exponent, std::span<const std::vector<PointWithDistance<T>>> lists,
    std::size_t list0_capacity, std::span<const std::uint16_t> unit_copy) {
    Point<T>* p = nullptr;
    std::uint64_t count = 0;
    bool in_slots = false;
    {
        // Everything a reader of the layer lists may look at (lists, serial, the point count
        // a dump writes) is in place before the point is pushed, under the layer lock.
        std::unique_lock g(layers_mutex_);
        auto& list = points_by_layer_[level];
        PointId id{level, static_cast<std::int32_t>(list.size())};
        count = nb_point_.load(std::memory_order_relaxed) + 1;
        const std::size_t bytes = Point<T>::owned_bytes(v.size(), list0_capacity);
        void* memory = slots_.place(static_cast<std::uint32_t>(count - 1), bytes);
        in_slots = memory != nullptr;
        if (memory == nullptr) memory = arena_.allocate(bytes);
        auto owned = Point<T>::create_owned(v, id, origin_id, list0_capacity, memory);
        owned->norm_ = norm;
        owned->least_exponent_ = static_cast<std::int16_t>(least_exponent);
        for (std::size_t l = 0; l < lists.size(); ++l)
            if (!lists[l].empty() || l == 0)
                owned->mutable_list(l).assign(lists[l], l == 0 ? list0_capacity : 0);
        p = owned.get();
        p->serial_ = static_cast<std::uint32_t>(count - 1);
        note_norm(p->serial_, norm, owned->least_exponent_);
        note_origin(p->serial_, origin_id);
        note_copy(p->serial_, unit_copy);
        if (p->serial_ >= slots_.end()) table_.set(p->serial_, p);
        VLOG_TRACE(detail::kHnswTarget, "definitive pushing of point {}", id);
        list.push_back(std::move(owned));
        layer_counts_[level].store(list.size(), std::memory_order_release);
        nb_point_.store(count, std::memory_order_release);
    }
    // The next slots' memory is faulted in here, not by a later point's first write under the
    // layer lock.
    if (in_slots) slots_.fault_in_ahead(static_cast<std::uint32_t>(count - 1));
    if (count % 50000 == 0) {
        if (progress_on_stdout()) {
            // The one progress line the index writes to standard output.
            std::string line = fmt::format(" setting number of points {} \n", count);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        } else {
            VLOG_DEBUG(detail::kHnswTarget, " setting number of points {} ", count);
        }
    }
    VLOG_TRACE(detail::kHnswTarget, " setting number of points {} ", count);
    return {p, count};
}

template <class T>
void PointIndexation<T>::note_norm(std::uint32_t serial, double norm, std::int16_t exponent) {
    const std::uint32_t set = norms_set_.load(std::memory_order_relaxed);
    if (serial != set || !(norm > 0.0)) return;  // the run of serials with norms has ended
    if (serial == 0) {
        // Room for the points the index expects, up to 160 MB (a larger index reads the
        // norms of its later points from their records). The arrays are a shortcut only:
        // without the memory for them every point keeps reading its norm from its record.
        const std::uint64_t room = std::min<std::uint64_t>(max_elements_, std::uint64_t{1} << 24);
        if (room == 0) return;
        norms_ = base::HugeArray<double>::allocate(room);
        exponents_ = base::HugeArray<std::int16_t>::allocate(room);
        if (!norms_ || !exponents_) {
            norms_ = {};
            exponents_ = {};
            return;
        }
        norms_room_ = room;
    }
    if (serial >= norms_room_) return;
    norms_[serial] = norm;
    exponents_[serial] = exponent;
    norms_set_.store(serial + 1, std::memory_order_relaxed);
}

template <class T>
void PointIndexation<T>::note_copy(std::uint32_t serial, std::span<const std::uint16_t> copy) {
    if (serial != copies_set_.load(std::memory_order_relaxed) || copy.empty()) return;
    if (serial == 0) {
        // Room as for the norms, within 1 GiB; without the memory, searches read the vectors.
        const std::size_t stride_bytes = yardage::halves_stride(copy.size());
        const std::uint64_t room = std::min<std::uint64_t>(
            {max_elements_, std::uint64_t{1} << 24, (std::uint64_t{1} << 30) / stride_bytes});
        if (room == 0) return;
        // In huge pages: the copies are read at random, and in 4 KiB pages nearly every one
        // took a TLB miss beside its lines (cosine builds of N(0, 1) data ran 3-7% faster).
        copy_stride_ = stride_bytes / sizeof(std::uint16_t);
        copies_ = base::HugeArray<std::uint16_t>::allocate(room * copy_stride_);
        if (!copies_) return;
        copy_length_ = copy.size();
        copies_room_ = room;
    }
    if (serial >= copies_room_ || copy.size() != copy_length_) return;
    std::copy(copy.begin(), copy.end(), copies_.get() + std::size_t{serial} * copy_stride_);
    copies_set_.store(serial + 1, std::memory_order_relaxed);
}

template <class T>
void PointIndexation<T>::note_origin(std::uint32_t serial, std::uint64_t origin_id) {
    if (serial != origins_set_.load(std::memory_order_relaxed)) return;
    if (serial == 0) {
        // Room as for the norms (up to 128 MB); without the memory, the records serve.
        const std::uint64_t room = std::min<std::uint64_t>(max_elements_, std::uint64_t{1} << 24);
        if (room == 0) return;
        origins_ = base::HugeArray<std::uint64_t>::allocate(room);
        if (!origins_) return;
        origins_room_ = room;
    }
    if (serial >= origins_room_) return;
    origins_[serial] = origin_id;
    origins_set_.store(serial + 1, std::memory_order_relaxed);
}

template <class T>
void PointIndexation<T>::check_entry_point(Point<T>* p) {
    VLOG_TRACE(detail::kHnswTarget, "trying to get a lock on entry point");
    std::lock_guard g(entry_mutex_);
    Point<T>* current = entry_point_.load(std::memory_order_relaxed);
    if (current == nullptr) {
        VLOG_TRACE(detail::kHnswTarget, "initializing entry point");
        VLOG_DEBUG(detail::kHnswTarget, "Hnsw  , inserting  entry point {} ", p->p_id());
        entry_point_.store(p, std::memory_order_release);
        return;
    }
    if (current->p_id().layer >= p->p_id().layer) return;
    VLOG_DEBUG(detail::kHnswTarget, "Hnsw  , inserting  entry point {} ", p->p_id());
    VLOG_DEBUG(detail::kHnswTarget, "PointIndexation insert setting max level from {} to {}",
               current->p_id().layer, p->p_id().layer);
    entry_point_.store(p, std::memory_order_release);
}

template <class T>
template <class MakePoint>
std::pair<Point<T>*, bool> PointIndexation<T>::set_first_or_get_entry(MakePoint&& make_point) {
    if (Point<T>* e = entry_point_.load(std::memory_order_acquire)) return {e, false};
    std::lock_guard g(entry_mutex_);
    if (Point<T>* e = entry_point_.load(std::memory_order_relaxed)) return {e, false};
    Point<T>* p = make_point();
    VLOG_TRACE(detail::kHnswTarget, "initializing entry point");
    VLOG_DEBUG(detail::kHnswTarget, "Hnsw  , inserting  entry point {} ", p->p_id());
    entry_point_.store(p, std::memory_order_release);
    return {p, true};
}

// ---------------------------------------------------------------------------------------------
// Hnsw: construction and helpers

template <class T, class D>
Hnsw<T, D>::Hnsw(std::uint64_t max_nb_connection, std::uint64_t max_elements,
                 std::uint64_t nb_layer, std::uint64_t ef_construction, D distance)
    : points_(max_nb_connection, nb_layer, max_elements),
      ef_construction_(ef_construction),
      max_nb_connection_(max_nb_connection),
      nb_layer_(nb_layer),
      distance_(std::move(distance)),
      contexts_(std::make_unique<detail::ContextPool<T>>()) {}

template <class T, class D>
Hnsw<T, D>::~Hnsw() = default;

template <class T, class D>
base::Result<std::unique_ptr<Hnsw<T, D>>, HnswError> Hnsw<T, D>::create(
    std::uint64_t max_nb_connection, std::uint64_t max_elements, std::uint64_t max_layer,
    std::uint64_t ef_construction, D distance) {
    const std::uint64_t nb_layer = std::min(max_layer, NB_MAX_LAYER);
    if (max_nb_connection > MAX_NB_CONNECTION)
        return base::fail(HnswError{HnswErrorKind::InvalidParameter,
                                    "error max_nb_connection must be less equal than 256"});
    if (max_nb_connection == 0)
        return base::fail(HnswError{HnswErrorKind::InvalidParameter,
                                    "error max_nb_connection must be at least 1"});
    if (nb_layer == 0)
        return base::fail(
            HnswError{HnswErrorKind::InvalidParameter, "error max_layer must be at least 1"});
    std::unique_ptr<Hnsw> index(
        new Hnsw(max_nb_connection, max_elements, nb_layer, ef_construction, std::move(distance)));
    VLOG_INFO(detail::kHnswTarget, "Hnsw max_nb_connection {}", max_nb_connection);
    VLOG_INFO(detail::kHnswTarget, "Hnsw nb elements {}", max_elements);
    VLOG_INFO(detail::kHnswTarget, "Hnsw ef_construction {}", ef_construction);
    VLOG_INFO(detail::kHnswTarget, "Hnsw distance {:?}", D::type_path());
    VLOG_INFO(detail::kHnswTarget, "Hnsw extend candidates {}", false);
    return index;
}

template <class T, class D>
HnswError Hnsw<T, D>::refused(std::span<const T> a, std::span<const T> b, float value) const {
    return HnswError{HnswErrorKind::DistanceRefused, distance_.refusal(a, b, value)};
}

namespace detail {
// Distances with a batch form over the vectors of one length (yardage's eval_batch).
template <class D, class T>
concept HasBatch = requires(const D& d, std::span<const T> a, const T* const* b, std::size_t n,
                            float* out) { d.eval_batch(a, b, n, n, out); };
// Batch distances that can give +infinity for pairs shown to be at least a limit (L2's
// eval_batch_under).
template <class D, class T>
concept HasBoundedBatch = requires(const D& d, std::span<const T> a, const T* const* b,
                                   std::size_t n, float limit, float* out) {
    d.eval_batch_under(a, b, n, n, limit, out);
};
// Pure built-in distances whose pairs may be computed from either end (yardage's `symmetric`).
template <class D, class T>
concept Symmetric = yardage::is_symmetric<D>();
// Distances that keep a squared norm and a least exponent per vector and evaluate from them
// (cosine).
template <class D, class T>
concept UsesNorms = requires(const D& d, std::span<const T> a, const T* const* b,
                             const double* nb, const std::int16_t* eb, float* out) {
    d.eval_batch(a, 0.0, 0, b, nb, eb, std::size_t{0}, std::size_t{0}, out);
    { d.eval_normed(a, 0.0, 0, a, 0.0, 0) } -> std::same_as<float>;
    { D::squared_norm(a) } -> std::same_as<double>;
    { D::least_exponent(a) } -> std::same_as<int>;
};
// Distances that keep norms and bound a batch under a limit without them, asking for the norms
// of the pairs they compute only (cosine's eval_batch_under_norms).
template <class D, class T>
concept BoundsWithoutNorms = UsesNorms<D, T> && requires(const D& d, std::span<const T> a,
                                                         const T* const* b, float* out) {
    d.eval_batch_under_norms(a, 0.0, 0, b, std::size_t{0}, std::size_t{0}, 0.0f, out,
                             [](std::size_t, double&, std::int16_t&) {});
};
// Distances that keep norms and tell most pairs' side of a bound without their exact value
// (cosine's eval_batch_sided).
template <class D, class T>
concept SidedBatch = UsesNorms<D, T> && requires(const D& d, std::span<const T> a,
                                                 const T* const* b, const double* nb,
                                                 const std::int16_t* eb, float* out) {
    d.eval_batch_sided(a, 0.0, 0, b, nb, eb, std::size_t{0}, std::size_t{0}, 0.0f, out);
    { d.eval_sided(a, 0.0, 0, *b, 0.0, 0, std::size_t{0}, 0.0f) } -> std::same_as<float>;
};
static_assert(SidedBatch<yardage::DistCosine, float>);
// Distances whose stored vectors keep unit copies, which bound a search's pairs in place of the
// vectors (cosine's eval_batch_under_halves).
template <class D, class T>
concept UnitCopies = UsesNorms<D, T> && std::is_same_v<T, float> &&
                     requires(const D& d, std::span<const T> a, const T* const* b,
                              const std::uint16_t* const* h, float* out) {
    d.eval_batch_under_halves(a, 0.0, 0, b, h, std::size_t{0}, std::size_t{0}, 0.0f, out,
                              [](std::size_t, double&, std::int16_t&) {});
    { D::has_unit_copy(0.0, 0, std::size_t{0}) } -> std::same_as<bool>;
};
static_assert(UnitCopies<yardage::DistCosine, float>);
// Distances under which a search passes over a neighbour that the triangle inequality shows to
// be at its limit or beyond, from the distance the expanded point's list keeps (L2's and
// cosine's triangle_floor), and those of them that need every vector's scale for it (cosine's
// triangle_scaled).
template <class D, class T>
concept Triangle = std::is_same_v<T, float> && requires(float d, std::size_t n) {
    { D::triangle_floor(d, d, n) } -> std::same_as<double>;
};
// Those that also show it for the neighbours of a point beyond the limit, from how near they are
// to it (cosine's triangle_ceiling).
template <class D, class T>
concept TriangleCeiling = Triangle<D, T> && requires(float d, std::size_t n) {
    { D::triangle_ceiling(d, d, n) } -> std::same_as<double>;
};
template <class D, class T>
concept TriangleNeedsScale = Triangle<D, T> && requires(double na) {
    { D::triangle_scaled(na) } -> std::same_as<bool>;
};
// Distances that can tell from a vector's norm and least exponent that no pair of such vectors
// is refused (cosine).
template <class D, class T>
concept AlwaysValued = UsesNorms<D, T> && requires(double na, int ea, std::size_t n) {
    { D::always_valued(na, ea, n) } -> std::same_as<bool>;
};
}  // namespace detail

template <class T, class D>
auto Hnsw<T, D>::probe(std::span<const T> v) const -> Probe {
    if constexpr (detail::UsesNorms<D, T>) return {v, D::squared_norm(v), D::least_exponent(v)};
    else return {v, 0.0, 0};
}

template <class T, class D>
auto Hnsw<T, D>::prepared_probe(std::span<const T> v, detail::PreparedSlot<D>& slot) const
    -> Probe {
    Probe p = probe(v);
    if constexpr (requires { slot.value; }) {
        D::prepare(v, slot.value);
        p.prepared = &slot.value;
    }
    return p;
}

template <class T, class D>
std::span<const std::uint16_t> Hnsw<T, D>::unit_copy(const Probe& pv,
                                                     std::vector<std::uint16_t>& copy) const {
    if constexpr (detail::UnitCopies<D, T>) {
        // Kept only where a processor converts halves fast (the search's bound reads them).
        if (yardage::sum_kernels().unit_dot_any == nullptr) return {};
        copy.resize(pv.v.size());
        if (D::has_unit_copy(pv.norm, pv.least_exponent, pv.v.size()))
            yardage::unit_halves(pv.v, pv.norm, copy.data());
        else
            std::fill(copy.begin(), copy.end(), std::uint16_t{0x7E00});  // NaN: never bounds
        return copy;
    } else {
        return {};
    }
}

template <class T, class D>
float Hnsw<T, D>::eval_one(const Probe& a, const Point<T>* p) const {
    if constexpr (detail::UsesNorms<D, T>)
        return distance_.eval_normed(a.v, a.norm, a.least_exponent, p->data(), p->norm(),
                                     p->least_exponent());
    else if constexpr (!std::is_void_v<typename detail::PreparedSlot<D>::type>)
        return a.prepared != nullptr ? distance_.eval_prepared(*a.prepared, p->data())
                                     : distance_.eval(a.v, p->data());
    else return distance_.eval(a.v, p->data());
}

template <class T, class D>
auto Hnsw<T, D>::eval_many(const Probe& a, Point<T>* const* pts, std::size_t count, float* out,
                           float limit) const -> Result {
    if constexpr (detail::HasBatch<D, T> || detail::UsesNorms<D, T>) {
        eval_many_unchecked(a, pts, count, out, limit);
        for (std::size_t j = 0; j < count; ++j)
            if (!yardage::is_distance_value(out[j]))
                return base::fail(refused(a.v, pts[j]->data(), out[j]));
        return {};
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            if (i + 1 < count) __builtin_prefetch(pts[i + 1]->data().data());
            const float d = eval_one(a, pts[i]);
            if (!yardage::is_distance_value(d)) return base::fail(refused(a.v, pts[i]->data(), d));
            out[i] = d;
        }
        return {};
    }
}

template <class T, class D>
void Hnsw<T, D>::eval_normed_batch(const Probe& a, const T* const* b, const double* nb,
                                   const std::int16_t* eb, std::size_t len, std::size_t count,
                                   float* out, float limit) const {
    if constexpr (detail::AlwaysValued<D, T>) {
        if (limit < std::numeric_limits<float>::infinity()) {
            distance_.eval_batch_under(a.v, a.norm, a.least_exponent, b, nb, eb, len, count, limit,
                                       out);
            return;
        }
    }
    if constexpr (detail::UsesNorms<D, T>)
        distance_.eval_batch(a.v, a.norm, a.least_exponent, b, nb, eb, len, count, out);
}

template <class T, class D>
void Hnsw<T, D>::eval_many_unchecked(const Probe& a, Point<T>* const* pts, std::size_t count,
                                     float* out, float limit, const std::uint32_t* serials,
                                     const std::uint16_t* const* copies) const {
    if constexpr (detail::HasBatch<D, T> || detail::UsesNorms<D, T>) {
        // Runs of vectors of one length go to the batch kernel (bit-identical to eval) in chunks
        // that fit the stack; the vectors' first lines are fetched before a chunk starts.
        constexpr std::size_t kChunk = 64;
        const T* ptrs[kChunk];
        double norms[kChunk];
        std::int16_t exponents[kChunk];
        std::size_t i = 0;
        // A distance with a bounded batch (L2) gives the pairs it shows to be at `limit` or
        // beyond as +infinity, as eval_normed_batch does for cosine. A call of the lane kernel
        // costs about one chain of n dependent additions whatever its few vectors; the bounded
        // batch adds every vector in any order first, and about 60% of a search's calls (those
        // left with no point under the limit) then need no lane kernel at all. L2 searches ran
        // 1-5% faster at 96 and 128 dimensions, about the same at 64, builds 4-6% faster.
        auto batch = [&](const T* const* b, std::size_t len, std::size_t n, float* o) {
            if constexpr (detail::HasBoundedBatch<D, T>) {
                if (limit < std::numeric_limits<float>::infinity()) {
                    distance_.eval_batch_under(a.v, b, len, n, limit, o);
                    return;
                }
            }
            if constexpr (detail::HasBatch<D, T>) distance_.eval_batch(a.v, b, len, n, o);
        };
        if constexpr (!detail::UsesNorms<D, T>) {
            // Every vector right behind its record and of the probe's length: the addresses
            // come from the point addresses alone, without waiting for the records' lines.
            if (a.v.size() == uniform_length_.load(std::memory_order_relaxed)) {
                for (; i < count; i += kChunk) {
                    const std::size_t n = std::min(kChunk, count - i);
                    for (std::size_t j = 0; j < n; ++j) {
                        ptrs[j] = pts[i + j]->inline_data();
                        __builtin_prefetch(ptrs[j]);
                    }
                    batch(ptrs, a.v.size(), n, out + i);
                }
                return;
            }
        }
        if constexpr (detail::UsesNorms<D, T>) {
            if (serials != nullptr &&
                a.v.size() == uniform_length_.load(std::memory_order_relaxed)) {
                // A bounded batch reads the norms of the points it computes only (most of a
                // search's points are dropped by the bound, which needs none).
                const auto stored_norm = [&](std::size_t m, double& nb, std::int16_t& eb) {
                    points_.norm_and_exponent(serials[m], pts[m], nb, eb);
                };
                if constexpr (detail::UnitCopies<D, T>) {
                    if (copies != nullptr && limit < std::numeric_limits<float>::infinity()) {
                        for (; i < count; i += kChunk) {
                            const std::size_t n = std::min(kChunk, count - i);
                            for (std::size_t j = 0; j < n; ++j) ptrs[j] = pts[i + j]->inline_data();
                            distance_.eval_batch_under_halves(
                                a.v, a.norm, a.least_exponent, ptrs, copies + i, a.v.size(), n,
                                limit, out + i, [&](std::size_t j, double& nb, std::int16_t& eb) {
                                    stored_norm(i + j, nb, eb);
                                });
                        }
                        return;
                    }
                }
                if constexpr (detail::BoundsWithoutNorms<D, T>) {
                    if (limit < std::numeric_limits<float>::infinity()) {
                        for (; i < count; i += kChunk) {
                            const std::size_t n = std::min(kChunk, count - i);
                            for (std::size_t j = 0; j < n; ++j) ptrs[j] = pts[i + j]->inline_data();
                            distance_.eval_batch_under_norms(
                                a.v, a.norm, a.least_exponent, ptrs, a.v.size(), n, limit, out + i,
                                [&](std::size_t j, double& nb, std::int16_t& eb) {
                                    stored_norm(i + j, nb, eb);
                                });
                        }
                        return;
                    }
                }
                for (; i < count; i += kChunk) {
                    const std::size_t n = std::min(kChunk, count - i);
                    for (std::size_t j = 0; j < n; ++j) {
                        ptrs[j] = pts[i + j]->inline_data();
                        stored_norm(i + j, norms[j], exponents[j]);
                    }
                    eval_normed_batch(a, ptrs, norms, exponents, a.v.size(), n, out + i, limit);
                }
                return;
            }
        }
        while (i < count) {
            const std::size_t len = pts[i]->data().size();
            std::size_t n = 0;
            while (n < kChunk && i + n < count && pts[i + n]->data().size() == len) {
                ptrs[n] = pts[i + n]->data().data();
                if constexpr (detail::UsesNorms<D, T>) {
                    norms[n] = pts[i + n]->norm();
                    exponents[n] = static_cast<std::int16_t>(pts[i + n]->least_exponent());
                }
                __builtin_prefetch(ptrs[n]);
                ++n;
            }
            if constexpr (detail::UsesNorms<D, T>)
                eval_normed_batch(a, ptrs, norms, exponents, len, n, out + i, limit);
            else
                batch(ptrs, len, n, out + i);
            i += n;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            if (i + 1 < count) __builtin_prefetch(pts[i + 1]->data().data());
            out[i] = eval_one(a, pts[i]);
        }
    }
}

template <class T, class D>
void Hnsw<T, D>::note_scale(double norm) {
    if constexpr (detail::TriangleNeedsScale<D, T>)
        if (!D::triangle_scaled(norm)) unscaled_.store(true, std::memory_order_relaxed);
}

template <class T, class D>
void Hnsw<T, D>::note_vector(const Probe& pv) {
    note_length(pv.v.size());
    note_scale(pv.norm);
}

template <class T, class D>
void Hnsw<T, D>::note_length(std::size_t len) {
    std::uint64_t seen = uniform_length_.load(std::memory_order_relaxed);
    if (seen == len) return;
    if (seen == kLengthUnset &&
        uniform_length_.compare_exchange_strong(seen, len, std::memory_order_relaxed))
        return;
    if (seen != len) uniform_length_.store(kLengthMixed, std::memory_order_relaxed);
}

template <class T, class D>
std::optional<std::uint64_t> Hnsw<T, D>::fixed_dimension() const {
    std::uint64_t d = fixed_dimension_.load(std::memory_order_acquire);
    if (d == kNoDimension) return std::nullopt;
    return d;
}

template <class T, class D>
auto Hnsw<T, D>::fix_dimension(std::span<const T> v) -> Result {
    std::uint64_t expected = kNoDimension;
    if (fixed_dimension_.compare_exchange_strong(expected, v.size(), std::memory_order_acq_rel))
        return {};
    if (expected == v.size()) return {};
    return base::fail(HnswError{
        HnswErrorKind::DimensionMismatch,
        fmt::format("vector of dimension {} refused: the index holds vectors of dimension {}",
                    v.size(), expected)});
}

template <class T, class D>
auto Hnsw<T, D>::check_dimension(std::span<const T> v, bool is_query) const -> Result {
    if constexpr (yardage::fixes_dimension<D>()) {
        std::uint64_t d = fixed_dimension_.load(std::memory_order_acquire);
        if (d != kNoDimension && d != v.size())
            return base::fail(HnswError{
                HnswErrorKind::DimensionMismatch,
                fmt::format("{} of dimension {} refused: the index holds vectors of dimension {}",
                            is_query ? "query" : "vector", v.size(), d)});
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Layer search

template <class T, class D>
auto Hnsw<T, D>::covered(const Probe& e, Point<T>* const* pts, std::size_t count,
                         float bound) const -> base::Result<bool, HnswError> {
    // Built-in distances with a batch form are pure: a group is computed at once, and only the
    // order in which the values are read stays that of the walk. Any other distance (a
    // caller's function among them) is called exactly as the walk goes. An index-order sum is
    // one chain of dependent additions, so a single distance takes as long as a full set of
    // lanes: the walk starts with a group of one set of lanes and goes on in groups of two.
    // The cosine's pairs mostly sum in any order, one at a time at a few cycles per group of
    // components: there the first few points, where the answer is mostly found, are computed
    // one by one.
    constexpr bool batched = detail::HasBatch<D, T> || detail::UsesNorms<D, T>;
    constexpr std::size_t kSingles = detail::UsesNorms<D, T> ? 4
                                     : batched ? 0
                                               : std::numeric_limits<std::size_t>::max();
    constexpr std::size_t kMaxGroup = 16;
    // Only `d <= bound` is read. The cosine tells most pairs' side of `bound` from their dot
    // product summed in f32 (eval_batch_sided, and eval_sided for a single pair: inline, it
    // made clustered cosine builds 2-3% faster), without the exact value that costs several
    // times more, when every vector lies behind its record (all of the probe's length). Else
    // the groups run under the next float above the bound, where a pair shown at or past it is
    // +infinity (not covering, as its exact value is not; never a refused pair), and every
    // other pair has its exact value, a refused one its refusal; the single pairs then stay
    // exact: bounded one by one, they cost clustered cosine builds (M 16) about 4%, the pairs
    // near the bound there paying both sums.
    [[maybe_unused]] const bool sided = detail::SidedBatch<D, T> &&
                       e.v.size() == uniform_length_.load(std::memory_order_relaxed);
    const float limit = yardage::next_up(bound);
    const auto compute = [&](std::size_t k, std::size_t n, float* d) {
        if constexpr (detail::SidedBatch<D, T>) {
            if (sided && n == 1) {
                const Point<T>* p = pts[k];
                d[0] = distance_.eval_sided(e.v, e.norm, e.least_exponent, p->inline_data(),
                                            p->norm(), p->least_exponent(), e.v.size(), bound);
                return;
            }
            if (sided) {
                const T* ptrs[kMaxGroup];
                double norms[kMaxGroup];
                std::int16_t exponents[kMaxGroup];
                for (std::size_t j = 0; j < n; ++j) {
                    const Point<T>* p = pts[k + j];
                    ptrs[j] = p->inline_data();
                    norms[j] = p->norm();
                    exponents[j] = static_cast<std::int16_t>(p->least_exponent());
                }
                distance_.eval_batch_sided(e.v, e.norm, e.least_exponent, ptrs, norms, exponents,
                                           e.v.size(), n, bound, d);
                return;
            }
        }
        if (k < kSingles) d[0] = eval_one(e, pts[k]);
        else eval_many_unchecked(e, pts + k, n, d, limit);
    };
    float d[kMaxGroup];
    for (std::size_t k = 0; k < count;) {
        const std::size_t group = k < kSingles ? 1 : k == kSingles ? kMaxGroup / 2 : kMaxGroup;
        const std::size_t n = std::min(group, count - k);
        compute(k, n, d);
        for (std::size_t j = 0; j < n; ++j) {
            if (!yardage::is_distance_value(d[j]))
                return base::fail(refused(e.v, pts[k + j]->data(), d[j]));
            if (d[j] <= bound) return true;
        }
        k += n;
    }
    return false;
}

template <class T, class D>
auto Hnsw<T, D>::search_layer(detail::SearchContext<T>& ctx, const Probe& query,
                              Point<T>* entry, std::uint64_t ef, std::size_t layer,
                              const SearchFilter* filter, int own_level) const -> Result {
    auto& cand = ctx.frontier;
    auto& res = ctx.results;
    cand.clear();
    res.clear();
    VLOG_TRACE(detail::kHnswTarget, "entering search_layer with entry_point_id {} layer : {} ef {} ",
               entry->p_id(), layer, ef);
    // A layer is crossed by every point of its level or higher. Judging it empty by the points
    // of exactly its level would skip layer 0 while the first points all have higher levels,
    // leaving them without layer-0 links and out of reach of every bottom-layer search.
    if (points_.points_at_or_above(layer) == 0 && static_cast<int>(layer) > own_level) {
        VLOG_TRACE(detail::kHnswTarget, "search layer {}, empty layer", layer);
        return {};
    }
    if (entry->p_id().rank < 0) {
        VLOG_TRACE(detail::kHnswTarget, "search layer negative point id : {}", entry->p_id());
        return {};
    }
    ctx.new_search(points_.nb_point() + 1);
    // This search's work, added to the thread's counts however it ends.
    struct Counted {
        SearchCounts n;
        ~Counted() { thread_search_counts() += n; }
    } counted;
    SearchCounts& counts = counted.n;
    counts.layer_searches = 1;
    // Layer-0 blocks lie right behind the vectors when the vectors lie behind the records.
    const bool blocks_inline =
        layer == 0 && query.v.size() == uniform_length_.load(std::memory_order_relaxed);
    // Whether neighbours may be passed over by the triangle inequality (see `spare_from`
    // below): vectors of the query's length throughout, and under cosine a query of ordinary
    // scale. The lists' distances are then read with their serials.
    bool by_triangle = false;
    std::size_t spared = 0, met = 0;
    if constexpr (detail::Triangle<D, T>) {
        by_triangle = query.v.size() == uniform_length_.load(std::memory_order_relaxed);
        if constexpr (detail::TriangleNeedsScale<D, T>)
            by_triangle = by_triangle && D::triangle_scaled(query.norm);
    }
    // Whether the points of a bounded batch are bounded from their unit copies where they have
    // them (PointIndexation::has_copy), whose lines are then asked for in place of the vectors'.
    // A copy is half a vector's lines, but a point it leaves open (one under the limit) waits
    // for its vector's lines after it, and the copies take cache beside the vectors. They pay
    // where a search's points are spread over the whole index, on data without clusters: with
    // copies, cosine queries of N(0, 1) data ran 18-38% faster at 30k x 128 and 100k x 64, and
    // builds 2% (30k x 128), 8-10% (100k x 64) and 23-27% (the database's shape: M 24,
    // ef_construction 400, 50k x 128). On clustered data, whose searches stay among near
    // points that the caches mostly hold, they made builds and queries 3-9% slower. The
    // searches tell the two apart by how many points the triangle inequality spares
    // (SearchContext::spread).
    [[maybe_unused]] bool by_copies = false;
    if constexpr (detail::UnitCopies<D, T>)
        by_copies = ctx.spread() && points_.has_copy(0) &&
                    query.v.size() == uniform_length_.load(std::memory_order_relaxed) &&
                    D::halves_bound(query.v, query.norm, query.least_exponent, query.v.size());
    std::size_t block_bytes =
        NeighbourList<T>::searched_bytes(2 * max_nb_connection_ + 1, by_triangle);
    // Distances from the vectors behind the records alone (lane kernels, or the cosine with the
    // store's norms, see eval_many_unchecked), and a filter that asks about ids the store keeps
    // by serial, if any (PointIndexation::has_origin): the records are read only for the
    // points expanded.
    ctx.reads_records = !blocks_inline ||
                        !(detail::HasBatch<D, T> || detail::UsesNorms<D, T>) ||
                        (filter != nullptr && !points_.has_origins_below(points_.nb_point()));
    const float d0 = eval_one(query, entry);
    counts.distances = 1;
    if (!yardage::is_distance_value(d0)) return base::fail(refused(query.v, entry->data(), d0));
    VLOG_TRACE(detail::kHnswTarget, "       distance to entry point: {} ", d0);
    ctx.visit(entry->serial());
    ctx.set_visited_distance(entry->serial(), d0);
    cand.push_back({d0, entry->serial()});
    res.push_back({d0, entry->serial()});

    const detail::Nearer nearer;
    const detail::Farther farther;
    const detail::FilterCheck allows(filter);
    // With a filter, whether the result heap is known to hold allowed points only. Only the
    // seed enters it unasked; once the seed is judged (when the first allowed point arrives,
    // or by a removal of refused points), a removal would find nothing to remove and is
    // skipped, with its filter calls (each a call per result point, per expanded point).
    bool only_allowed = false;
    while (!cand.empty()) {
        const detail::Reached c = detail::pop_top(cand, nearer);
        if (res.empty()) return {};
        // The candidate expanded next, unless c's neighbours bring a nearer one: its list
        // block's lines are asked for now, to arrive while c's neighbours are computed.
        if (blocks_inline && !cand.empty()) {
            const Point<T>* next = points_.point_of(cand.front().serial);
            base::prefetch_lines(next->inline_list0(query.v.size()), block_bytes);
            if (!ctx.reads_records) __builtin_prefetch(next);
        }
        if (c.dist_to_ref > res.front().dist_to_ref) {
            if (filter == nullptr) {
                VLOG_TRACE(detail::kHnswTarget, "Fast return from search_layer, nb points : {} ",
                           res.size());
                return {};
            }
            if (res.size() >= ef && !only_allowed) {
                const std::size_t before = res.size();
                counts.filter_calls += before;
                res.resize(static_cast<std::size_t>(
                    std::remove_if(res.begin(), res.end(), [&](const detail::Reached& r) {
                        return !allows(points_.origin_of(r.serial));
                    }) - res.begin()));
                std::make_heap(res.begin(), res.end(), farther);
                counts.result_pops += before - res.size();
                only_allowed = true;
            }
        }
        // Whether this batch is bounded from the points' unit copies (by_copies).
        bool copies = false;
        // Collect the unvisited neighbours from a consistent view of the list (a copy, or the
        // list under the read lock); distances come after. The buffers are sized for the whole
        // list first and trimmed after (no growth check per entry).
        {
            std::shared_lock<RwLock> guard;
            const float* dists = nullptr;
            const auto listed = detail::list_serials(
                points_.point_of(c.serial), layer, blocks_inline, query.v.size(),
                2 * max_nb_connection_ + 1, ctx.list_copy,
                by_triangle && res.size() >= ef ? &ctx.list_dists : nullptr, dists, guard);
            const std::size_t n = listed.size();
            const std::uint32_t* serials = listed.data();
            ++counts.expanded;
            counts.listed += n;
            // Points in slots are found from their serials alone, the others through the
            // store's table.
            const PointSlots& slots = points_.slots();
            const std::uint32_t in_slots = slots.end();
            const bool bounded = !res.empty() && res.size() >= ef;  // see `limit` below
            // A neighbour e whose distance from c (kept in c's list) is at least `spare_from` is
            // at the limit or beyond by the triangle inequality (triangle_floor), from c's
            // distance to the query: it is dropped as a bounded distance would drop it (kept at
            // +infinity), without reading its vector. On clustered data that is a third of the
            // vectors a search at 30k x 128 reads (the long links out of the query's
            // cluster), on data without clusters next to none. Asked after the list is read, so
            // that a point registered before it was linked is seen: one of another length
            // (L2 would then compare other prefixes), or under cosine one of extreme scale.
            double spare_from = std::numeric_limits<double>::infinity();
            // Likewise a neighbour e nearer to c than `spare_below` (and not at 0 from it) when
            // c itself lies beyond the limit, as only a filtered search expands (it does not end
            // at the first such candidate): from c's distance, e is then beyond the limit too.
            // Of the neighbours of the far candidates that a filter allowing a tenth of a
            // clustered index makes the search expand, most are near them in their clusters.
            double spare_below = -1.0;
            if constexpr (detail::Triangle<D, T>) {
                bool holds = by_triangle && bounded &&
                             query.v.size() == uniform_length_.load(std::memory_order_relaxed);
                if constexpr (detail::TriangleNeedsScale<D, T>)
                    holds = holds && !unscaled_.load(std::memory_order_relaxed);
                if (holds) {
                    spare_from = D::triangle_floor(c.dist_to_ref, res.front().dist_to_ref,
                                                   query.v.size());
                    if constexpr (detail::TriangleCeiling<D, T>)
                        if (c.dist_to_ref > res.front().dist_to_ref)
                            spare_below = D::triangle_ceiling(
                                c.dist_to_ref, res.front().dist_to_ref, query.v.size());
                }
            }
            const bool sparing =
                spare_from < std::numeric_limits<double>::infinity() || spare_below > 0.0;
            std::size_t spared_now = 0;
            for (std::size_t k = 0; k < n; ++k) ctx.prefetch_mark(serials[k]);
            ctx.batch.resize(n);
            ctx.batch_serials.resize(n);
            copies = by_copies && bounded;
            if (copies) ctx.batch_copies.resize(n);
            std::size_t nb = 0;
            for (std::size_t k = 0; k < n; ++k)
                if (ctx.visit(serials[k])) {
                    if (sparing && ((static_cast<double>(dists[k]) >= spare_from &&
                                     dists[k] <= std::numeric_limits<float>::max()) ||
                                    (dists[k] > 0.0f &&
                                     static_cast<double>(dists[k]) <= spare_below))) {
                        ctx.set_visited_floor(serials[k], res.front().dist_to_ref);
                        ++spared_now;
                        continue;
                    }
                    Point<T>* e = serials[k] < in_slots
                                      ? reinterpret_cast<Point<T>*>(slots.at(serials[k]))
                                      : points_.point_of(serials[k]);
                    const std::uint16_t* copy = copies && points_.has_copy(serials[k])
                                                    ? points_.copy_of(serials[k])
                                                    : nullptr;
                    if (copies) ctx.batch_copies[nb] = copy;
                    if (copy != nullptr) {
                        points_.prefetch_copy(serials[k]);
                        if (ctx.reads_records) __builtin_prefetch(e);
                    } else {
                        detail::prefetch_point(e, query.v.size(), ctx.reads_records);
                    }
                    // A batch under a limit reads the norms of its survivors only.
                    if constexpr (detail::UsesNorms<D, T>)
                        if (!(detail::BoundsWithoutNorms<D, T> && bounded) &&
                            points_.has_norm(serials[k]))
                            points_.prefetch_norm(serials[k]);
                    if (filter != nullptr && points_.has_origin(serials[k]))
                        points_.prefetch_origin(serials[k]);
                    ctx.batch[nb] = e;
                    ctx.batch_serials[nb++] = serials[k];
                }
            ctx.batch.resize(nb);
            ctx.batch_serials.resize(nb);
            if (copies) ctx.batch_copies.resize(nb);
            counts.first_visits += nb + spared_now;
            counts.spared += spared_now;
            counts.distances += nb;
            // Where the triangle spares little (data without clusters, where all distances are
            // alike), reading the lists' distances costs more than it saves: the search stops
            // once it has met 256 new neighbours that way and spared fewer than one in 32 (at
            // one in 16 after 128, a quarter of the searches at 30k x 128 stopped, and spared
            // less than the lists' distances cost them).
            if (sparing) {
                spared += spared_now;
                met += nb + spared_now;
                ctx.note_sparing(nb + spared_now, spared_now);
                if (met >= 256 && spared * 32 < met) {
                    by_triangle = false;
                    block_bytes = NeighbourList<T>::searched_bytes(2 * max_nb_connection_ + 1);
                }
            }
        }
        // The distances of the new neighbours, in one call once all their lines are asked for.
        // Only they are computed: computing those of the candidate likely expanded next as well
        // (in the same call of a lane kernel, to be read when that candidate is expanded) made
        // L2 searches 2-9% slower at ef 16 and builds about 5%, their lines competing with the
        // current ones. With ef results in hand the search drops every point at or beyond the farthest
        // of them (and that bound only comes nearer), so a distance shown to be there need not
        // be computed exactly (cosine and L2: see eval_many_unchecked); it is kept as
        // +infinity, its distance not kept but the limit as its floor (set_visited_floor,
        // which a shrink may read: distance_within). An insertion's search is bounded too:
        // of its points (ef_construction wide) about a fifth are kept and pay the any-order sums
        // on top of their exact ones, but the exact sums of the others cost more (cosine builds
        // 2-3% faster at 96 and 128 dimensions, L2 4-6% at 64 to 128).
        const float limit = !res.empty() && res.size() >= ef
                                ? res.front().dist_to_ref
                                : std::numeric_limits<float>::infinity();
        ctx.dists.resize(ctx.batch.size());
        eval_many_unchecked(query, ctx.batch.data(), ctx.batch.size(), ctx.dists.data(), limit,
                            ctx.batch_serials.data(), copies ? ctx.batch_copies.data() : nullptr);
        // A point given +infinity keeps the limit as its floor; a selection, not a branch on
        // a value that is most often either.
        const float dropped = detail::SearchContext<T>::floor_value(limit);
        for (std::size_t i = 0; i < ctx.batch.size(); ++i) {
            const float d = ctx.dists[i];
            if (!yardage::is_distance_value(d))
                return base::fail(refused(query.v, ctx.batch[i]->data(), d));
            ctx.set_visited_distance(ctx.batch_serials[i],
                                     d == std::numeric_limits<float>::infinity() ? dropped : d);
        }
        for (std::size_t i = 0; i < ctx.batch.size(); ++i) {
            if (res.empty()) return {};
            const float de = ctx.dists[i];
            if (!(res.front().dist_to_ref > de || res.size() < ef)) continue;
            Point<T>* e = ctx.batch[i];
            const std::uint32_t serial = ctx.batch_serials[i];
            detail::push_heap(cand, {de, serial}, nearer);
            ++counts.admitted;
            if (filter == nullptr) {
                detail::push_heap(res, {de, serial}, farther);
                ++counts.result_pushes;
            } else if (++counts.filter_calls, allows(points_.origin_of(e, serial))) {
                // A refused seed holds its place only until the first allowed point arrives.
                if (res.size() == 1 && !only_allowed) {
                    ++counts.filter_calls;
                    if (!allows(points_.origin_of(res.front().serial))) {
                        res.pop_back();
                        ++counts.result_pops;
                    }
                }
                only_allowed = true;
                detail::push_heap(res, {de, serial}, farther);
                ++counts.result_pushes;
            }
            if (res.size() > ef) {
                detail::pop_top(res, farther);
                ++counts.result_pops;
            }
        }
    }
    // The seed, never judged when no allowed point arrived, is the one point that may be
    // refused: the results then hold allowed points only, and the caller asks nothing more.
    if (filter != nullptr && !only_allowed && res.size() == 1 &&
        (++counts.filter_calls, !allows(points_.origin_of(res.front().serial)))) {
        res.clear();
        ++counts.result_pops;
    }
    VLOG_TRACE(detail::kHnswTarget, "return from search_layer, nb points : {}", res.size());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Neighbour selection: takes the candidates from ctx.results (any order, positive distances).

template <class T, class D>
auto Hnsw<T, D>::select_neighbours(detail::SearchContext<T>& ctx, const Probe& v,
                                   std::uint64_t nb_conn, bool extend, std::size_t layer,
                                   std::vector<PWD>& out) const -> Result {
    const detail::Nearer nearer;
    auto& c = ctx.candidates;
    c.clear();
    for (const detail::Reached& r : ctx.results)
        c.push_back({points_.point_of(r.serial), r.dist_to_ref, r.serial});
    std::make_heap(c.begin(), c.end(), nearer);
    out.clear();
    VLOG_TRACE(detail::kHnswTarget, "entering select_neighbours : nb candidates: {}", c.size());
    if (c.size() <= nb_conn && !extend) {
        while (!c.empty()) {
            detail::pop_heap(c, nearer);
            out.push_back(c.back());
            c.pop_back();
        }
        return {};
    }
    if (c.size() <= nb_conn && extend) {
        std::unordered_set<Point<T>*> in_c;
        for (const PWD& p : c) in_c.insert(p.point);
        std::vector<Point<T>*> added;
        std::unordered_set<Point<T>*> in_x;
        for (const PWD& p : std::vector<PWD>(c)) {
            std::shared_lock guard(p.point->lock());
            const auto& list = p.point->list(0);
            for (std::size_t k = 0; k < list.size(); ++k) {
                Point<T>* n = points_.point_of(list.serials()[k]);
                if (!in_c.contains(n) && in_x.insert(n).second) added.push_back(n);
            }
        }
        VLOG_TRACE(detail::kHnswTarget, "select neighbours extend candidates from  : {} adding : {}",
                   c.size(), added.size());
        for (Point<T>* x : added) {
            const float d = eval_one(v, x);
            if (!yardage::is_distance_value(d)) return base::fail(refused(v.v, x->data(), d));
            c.push_back({x, d, x->serial()});
            std::push_heap(c.begin(), c.end(), nearer);
        }
    }
    std::vector<PWD> discarded;
    if constexpr (detail::Symmetric<D, T> && detail::HasBatch<D, T>)
        TRY(select_in_rounds(ctx, c, nb_conn, out, discarded));
    // The kept points, as covered takes them.
    ctx.batch.clear();
    for (const PWD& n : out) ctx.batch.push_back(n.point);
    while (!c.empty() && out.size() < nb_conn) {
        detail::pop_heap(c, nearer);
        const PWD e = c.back();
        c.pop_back();
        // The next candidate's lines are asked for while e is judged: the search that found
        // the candidates read their vectors, but ef_construction of them no longer fit the
        // nearer caches (clustered cosine builds at 30k x 128 ran about 2% faster).
        if (!c.empty()) detail::prefetch_point(c.front().point, v.v.size(), true);
        // Discarded when some kept neighbour is at least as near to e as the new vector is.
        auto discard = covered(probe(e.point), ctx.batch.data(), ctx.batch.size(), e.dist_to_ref);
        if (!discard) return base::fail(std::move(discard.error()));
        if (!*discard) {
            VLOG_TRACE(detail::kHnswTarget, "inserting neighbours : {} ", e.point->p_id());
            out.push_back(e);
            ctx.batch.push_back(e.point);
        } else {
            VLOG_TRACE(detail::kHnswTarget, "discarded neighbours : {} ", e.point->p_id());
            if (keep_pruned_) {
                discarded.push_back(e);
                std::push_heap(discarded.begin(), discarded.end(), nearer);
            }
        }
    }
    if (keep_pruned_) {
        while (!discarded.empty() && out.size() < nb_conn) {
            std::pop_heap(discarded.begin(), discarded.end(), nearer);
            out.push_back(discarded.back());
            discarded.pop_back();
        }
    }
    if (base::log::enabled(base::log::Level::Trace)) {
        VLOG_TRACE(detail::kHnswTarget, "exiting select_neighbours : nb candidates: {}", out.size());
        for (const PWD& n : out)
            VLOG_TRACE(detail::kHnswTarget, "   neighbours {} ", n.point->p_id());
    }
    return {};
}

// The walk of select_neighbours computes, for each candidate in turn (nearest first), its
// distances to the kept entries in their order until one is at most as far from it as the new
// vector (covered: passed over) or none is (kept: appended), and stops once nb_conn are kept.
// Computed one candidate at a time, each call of a lane kernel carries a handful of pairs at
// the cost of a full set of lanes. Here the same pairs are computed by rounds across
// candidates: every candidate still waiting meets each kept entry, as it is kept, in one batch
// call per kept entry (the distance is symmetric, so d(kept, candidate) has the bits of
// d(candidate, kept)). A candidate's pairs stop at its first covering entry, so each candidate
// the walk reaches gets exactly the walk's pairs, verdict, and refused pair (failing the
// selection when the walk reaches it, with the walk's text); only candidates past the point
// where nb_conn are kept may have had pairs computed in vain (about a sixth more pairs than
// the walk's on 128-d normal data with M 24, none where fewer than nb_conn are kept). For lane
// kernels only: the cosine's pairs are summed one by one, where the walk wastes little and
// the rounds' bookkeeping costs more than they save.
template <class T, class D>
auto Hnsw<T, D>::select_in_rounds(detail::SearchContext<T>& ctx, std::vector<PWD>& heap,
                                  std::uint64_t nb_conn, std::vector<PWD>& out,
                                  std::vector<PWD>& discarded) const -> Result {
    enum : std::uint8_t { kWaiting, kCovered, kRefused };
    const detail::Nearer nearer;
    auto& order = ctx.order;
    order.clear();
    while (!heap.empty()) {
        detail::pop_heap(heap, nearer);
        order.push_back(heap.back());
        heap.pop_back();
    }
    const std::size_t n = order.size();
    ctx.met.assign(n, 0);
    ctx.verdict.assign(n, kWaiting);
    ctx.refused_value.resize(n);
    ctx.round.resize(n);
    for (std::size_t i = 0; i < n; ++i) ctx.round[i] = static_cast<std::uint32_t>(i);
    std::size_t next = 0;
    for (;;) {
        // Verdicts in the walk's order, as far as the distances computed so far decide them.
        while (next < n && out.size() < nb_conn) {
            if (ctx.verdict[next] == kCovered) {
                VLOG_TRACE(detail::kHnswTarget, "discarded neighbours : {} ", order[next].point->p_id());
                if (keep_pruned_) {
                    discarded.push_back(order[next]);
                    std::push_heap(discarded.begin(), discarded.end(), nearer);
                }
            } else if (ctx.verdict[next] == kRefused) {
                return base::fail(refused(order[next].point->data(),
                                          out[ctx.met[next]].point->data(),
                                          ctx.refused_value[next]));
            } else if (ctx.met[next] == out.size()) {
                VLOG_TRACE(detail::kHnswTarget, "inserting neighbours : {} ", order[next].point->p_id());
                out.push_back(order[next]);
            } else {
                break;
            }
            ++next;
        }
        if (next == n || out.size() >= nb_conn) return {};
        // A round: every waiting candidate brought up to date with the kept entries (in
        // practice one new entry per round, met by all of them in one call). `round` keeps the
        // candidates that were waiting at the last round, nearest first.
        auto& round = ctx.round;
        std::uint32_t first = static_cast<std::uint32_t>(out.size());
        std::erase_if(round, [&](std::uint32_t i) {
            if (i < next || ctx.verdict[i] != kWaiting) return true;
            first = std::min(first, ctx.met[i]);
            return false;
        });
        for (std::size_t t = first; t < out.size(); ++t) {
            // A candidate covered or refused at an earlier t of this round stays at that t.
            ctx.batch.clear();
            for (std::uint32_t i : round)
                if (ctx.met[i] == t) ctx.batch.push_back(order[i].point);
            if (ctx.batch.empty()) continue;
            ctx.dists.resize(ctx.batch.size());
            eval_many_unchecked(probe(out[t].point), ctx.batch.data(), ctx.batch.size(),
                                ctx.dists.data());
            std::size_t k = 0;
            for (std::uint32_t i : round) {
                if (ctx.met[i] != t) continue;
                const float d = ctx.dists[k++];
                if (!yardage::is_distance_value(d)) {
                    ctx.verdict[i] = kRefused;
                    ctx.refused_value[i] = d;
                } else if (d <= order[i].dist_to_ref) {
                    ctx.verdict[i] = kCovered;
                } else {
                    ctx.met[i] = static_cast<std::uint32_t>(t + 1);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Insertion

template <class T, class D>
auto Hnsw<T, D>::insert(std::span<const T> v, std::uint64_t origin_id) -> Result {
    if constexpr (yardage::fixes_dimension<D>()) TRY(fix_dimension(v));
    if (!yardage::admits_vector(distance_, v)) {
        VLOG_WARN(detail::kHnswTarget,
                  "vector of origin id {} has a zero norm: it is left out of the index", origin_id);
        return {};
    }
    const auto level = static_cast<std::uint8_t>(points_.level_sampler().draw_level());
    detail::PreparedSlot<D> prepared;
    const Probe pv = prepared_probe(v, prepared);
    auto lease = contexts_->acquire();
    detail::SearchContext<T>& ctx = *lease;
    const std::span<const std::uint16_t> copy = unit_copy(pv, ctx.unit_copy);

    // The first point is decided under the entry-point lock, so two insertions racing into an
    // empty index cannot both take it: the loser links itself normally.
    auto [entry, first] = points_.set_first_or_get_entry(
        [&] {
            note_vector(pv);
            return points_
                .add_point(v, origin_id, level, pv.norm, pv.least_exponent, {},
                           2 * max_nb_connection_ + 1, copy)
                .first;
        });
    if (first) {
        VLOG_TRACE(detail::kHnswTarget, "Hnsw insert generated new point {} ", entry->p_id());
        return {};
    }

    const std::size_t top = entry->p_id().layer;
    const std::uint64_t m = max_nb_connection_;
    std::vector<std::vector<PWD>> lists(std::max<std::size_t>(top, level) + 1);

    float dist = eval_one(pv, entry);
    if (!yardage::is_distance_value(dist)) return base::fail(refused(v, entry->data(), dist));
    Point<T>* ep = entry;
    // Greedy descent through the layers above the new point's level, recording the point found
    // in each of them.
    for (std::size_t l = top; l > level; --l) {
        TRY(search_layer(ctx, pv, ep, 1, l, nullptr, -1));
        VLOG_TRACE(detail::kHnswTarget, "in insert :search_layer layer {}, returned {} points ", l,
                   ctx.results.size());
        if (ctx.results.empty()) {
            VLOG_TRACE(detail::kHnswTarget, "layer still empty  {} : got null list", l);
            continue;
        }
        const PWD e{points_.point_of(ctx.results.front().serial),
                    ctx.results.front().dist_to_ref, ctx.results.front().serial};
        if (lists[l].size() < m) lists[l].push_back(e);
        if (dist > e.dist_to_ref) {
            ep = e.point;
            dist = e.dist_to_ref;
        }
    }
    std::vector<PWD> chosen;
    for (std::size_t l = level + 1; l-- > 0;) {
        TRY(search_layer(ctx, pv, ep, ef_construction_, l, nullptr, level));
        VLOG_TRACE(detail::kHnswTarget, "in insert :search_layer layer {}, returned {} points ", l,
                   ctx.results.size());
        if (ctx.results.empty()) continue;
        const std::uint64_t nb_conn = l == 0 ? 2 * m : m;
        TRY(select_neighbours(ctx, pv, nb_conn, l == 0 && extend_candidates_, l, chosen));
        std::sort(chosen.begin(), chosen.end(), detail::Farther{});
        lists[l] = chosen;
        if (!chosen.empty()) ep = chosen.front().point;
    }

    // Every list is known: register the point with its lists and publish it.
    note_vector(pv);
    // The layer-0 list keeps room for the one entry a reverse update adds before trimming.
    Point<T>* p =
        points_.add_point(v, origin_id, level, pv.norm, pv.least_exponent, lists, 2 * m + 1,
                          copy)
            .first;
    VLOG_TRACE(detail::kHnswTarget, "Hnsw insert generated new point {} ", p->p_id());
    reverse_update_neighbourhood(p, lists, ctx);
    points_.check_entry_point(p);
    VLOG_TRACE(detail::kHnswTarget, "Hnsw exiting insert new point {} ", p->p_id());
    return {};
}

// Brings a list sorted by distance to its owner, one entry over `bound`, back to `bound` by
// dropping one entry: the farthest of those that a nearer kept entry already covers (an entry
// is covered when some nearer kept entry is at most as far from it as the owner is), or the
// farthest entry when none is covered. Dropping plainly the farthest would keep only the
// owner's nearest points; in clustered data that strips the long links between regions, and a
// search started in the wrong region no longer finds its way (recall stalls near 0.95 at ef 64
// on 100k clustered points, against 0.99 this way). Should the distance refuse a pair here
// (the list's points are stored, so this cannot fail), the farthest entry is dropped.
template <class T, class D>
void Hnsw<T, D>::shrink_list(std::vector<PWD>& list, std::vector<std::uint8_t>& states,
                             std::size_t fresh, std::size_t bound,
                             const detail::SearchContext<T>* searched) const {
    if constexpr (detail::HasBatch<D, T> || detail::UsesNorms<D, T>)
        if (drop_farthest_covered(list, states, fresh, searched)) return;
    // Every way out drops one entry; the states are not kept past this walk.
    states.assign(list.size() - 1, 0);
    std::vector<PWD> kept, covered;
    kept.reserve(list.size());
    auto& kept_points = base::thread_scratch<std::vector<Point<T>*>>([] {});
    kept_points.clear();
    for (const PWD& e : list) {
        auto is_covered = this->covered(probe(e.point), kept_points.data(), kept_points.size(),
                                        e.dist_to_ref);
        if (!is_covered) {
            list.pop_back();
            return;
        }
        if (!*is_covered) kept_points.push_back(e.point);
        (*is_covered ? covered : kept).push_back(e);
    }
    if (covered.empty()) {
        list.pop_back();
        return;
    }
    covered.pop_back();  // the farthest covered entry
    kept.insert(kept.end(), covered.begin(), covered.end());
    std::sort(kept.begin(), kept.end(), detail::Farther{});
    list = std::move(kept);
}

// shrink_list's choice found from the far end, for pure distances: an entry's state (kept, or
// covered by a nearer kept entry) is settled only when the search for the farthest covered entry
// needs it, and memoised. The farthest entries are the likeliest covered, so the answer mostly
// comes after one or two rows of distances instead of the whole walk (every entry against every
// kept one). The states are those of the walk in list order, as they follow from the same
// distances; the rest of the list keeps its order. Declines (false, list untouched) where the
// walk's outcome could differ: a refused pair anywhere (the walk might not reach it), two entries
// at one distance from the owner (the walk re-sorts them), or a list too long for the table of
// rows.
//
// The states settled here are handed back (`states`) and kept beside the list's entries, so the
// next shrink of the same list starts from them. An entry's state follows from the entries
// nearer than it alone. Dropping a covered entry changes no state (it covers nothing). An entry
// inserted at `fresh` changes the states after it only when it is kept and at most as far from
// one of them as that entry is from the owner: the distances from the fresh entry to those
// after it are computed, and the states from the first such entry on are settled afresh (an
// entry turning covered may free others); with lazy rows, an entry kept before is then met
// only with the fresh entry and the entries not known kept before (none of those covered it,
// whatever their states now). A known state stands for a row computed in full
// without a refused pair, and the new pairs with the fresh entry are checked too, so skipping a
// row hides no refusal the walk would have met; a refused new pair drops every known state.
template <class T, class D>
bool Hnsw<T, D>::drop_farthest_covered(std::vector<PWD>& list, std::vector<std::uint8_t>& states,
                                       std::size_t fresh,
                                       const detail::SearchContext<T>* searched) const {
    const std::size_t n = list.size();
    constexpr std::size_t kMaxEntries = 2 * MAX_NB_CONNECTION + 1;
    if (n < 2 || n > kMaxEntries) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!yardage::is_distance_value(list[i].dist_to_ref)) return false;
        if (i > 0 && !(list[i - 1].dist_to_ref < list[i].dist_to_ref)) return false;
    }
    enum : std::uint8_t { kUnknown, kKept, kCovered, kRefused };
    auto& state = base::thread_scratch<std::vector<std::uint8_t>>([] {});
    auto& rows = base::thread_scratch<std::vector<float>>([] {});  // row j: d(entry j, entry i) for i < j
    auto& points = base::thread_scratch<std::vector<Point<T>*>>([] {});
    auto& serials = base::thread_scratch<std::vector<std::uint32_t>>([] {});
    state.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        state[i] = states[i] == kKept || states[i] == kCovered ? states[i]
                                                               : std::uint8_t{kUnknown};
    if (rows.size() < n * n) rows.resize(n * n);
    points.resize(n);
    serials.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = list[i].point;
        serials[i] = list[i].serial;
    }
    state[0] = kKept;  // nothing nearer can cover the nearest entry
    auto& column = base::thread_scratch<std::vector<float>>([] {});  // d(fresh entry, entry j) for j > fresh
    bool known_after = false;
    if (fresh < n) {
        state[fresh] = fresh == 0 ? kKept : kUnknown;
        for (std::size_t j = fresh + 1; j < n; ++j) known_after |= state[j] != kUnknown;
    }
    if (known_after) {
        const std::size_t after = n - fresh - 1;
        column.resize(after);
        // Each value is only compared with its entry's distance to the owner, at most the
        // last entry's: a pair at or beyond the next float above that need not be exact.
        auto& column_bounds = base::thread_scratch<std::vector<float>>([] {});
        column_bounds.resize(after);
        for (std::size_t j = 0; j < after; ++j) column_bounds[j] = list[fresh + 1 + j].dist_to_ref;
        eval_from(points[fresh], points.data() + fresh + 1, serials.data() + fresh + 1, after,
                  column.data(), yardage::next_up(list[n - 1].dist_to_ref), searched,
                  column_bounds.data());
        for (std::size_t j = 0; j < after; ++j)
            if (!yardage::is_distance_value(column[j])) {
                known_after = false;
                for (std::size_t i = 1; i < n; ++i) state[i] = kUnknown;
                break;
            }
    }
    // Where the distance can refuse no pair of the list, a row is computed only as far as the
    // walk reads it: not past the first kept entry that covers, and not for entries already
    // known covered (they cover nothing). Rows are then never read in full for refusals, so the
    // outcome and the states settled are those of full rows.
    bool lazy = false;
    // Per entry, whether it was known kept in the list without the fresh entry (set when the
    // fresh entry changes states after it, lazy rows only).
    auto& kept_before = base::thread_scratch<std::vector<std::uint8_t>>([] {});
    kept_before.assign(n, 0);
    auto& same_bound = base::thread_scratch<std::vector<float>>([] {});  // a row's bounds
    // Lazy rows only: each entry's vector, squared norm and least exponent, and their length.
    auto& vectors = base::thread_scratch<std::vector<const T*>>([] {});
    auto& norms = base::thread_scratch<std::vector<double>>([] {});
    auto& exponents = base::thread_scratch<std::vector<std::int16_t>>([] {});
    [[maybe_unused]] std::size_t len = 0;
    if constexpr (detail::AlwaysValued<D, T> && detail::SidedBatch<D, T>) {
        // Vectors of one length throughout and the store's norms spare the records' lines
        // (a shrink meets up to 2M + 1 points, whose records are seldom in cache): while every
        // point's vector has the index's one length, no record is read at all.
        lazy = true;
        const std::uint64_t uniform_len = uniform_length_.load(std::memory_order_relaxed);
        const bool uniform = uniform_len < kLengthUnset;
        len = uniform ? static_cast<std::size_t>(uniform_len) : points[0]->data().size();
        vectors.resize(n);
        norms.resize(n);
        exponents.resize(n);
        for (std::size_t i = 0; i < n && lazy; ++i) {
            points_.norm_and_exponent(serials[i], points[i], norms[i], exponents[i]);
            vectors[i] = uniform ? points[i]->inline_data() : points[i]->data().data();
            lazy = (uniform || points[i]->data().size() == len) &&
                   D::always_valued(norms[i], exponents[i], len);
        }
    }
    // A row is only compared with its entry's distance to the owner (`d <= bound`) and checked
    // for refusals, so it is computed under the limit of the next float above that bound: a
    // pair shown to be at or beyond the limit (+infinity, never a refused pair) is not covering,
    // as its exact value is not, and every other pair has its exact value. The bounded batches
    // sum in any order in f32 and settle most pairs without the exact sums (cosine builds of
    // normal data at M 24 spent about a third of their distance work on these rows). Lazy rows
    // go further: a pair there is only told on its side of the bound (eval_batch_sided), which
    // needs the exact sums neither for the pairs clearly beyond it nor for those clearly within.
    auto settle = [&](auto& self, std::size_t j) -> std::uint8_t {
        if (state[j] != kUnknown) return state[j];
        const float bound = list[j].dist_to_ref;
        if constexpr (detail::SidedBatch<D, T>) {
            if (lazy) {
                // An entry kept before the fresh one came is covered now only by the fresh
                // entry (its pair is in `column`) or by an entry not known kept then (see
                // kept_before).
                const bool was_kept = kept_before[j] != 0;
                if (was_kept && column[j - fresh - 1] <= bound) return state[j] = kCovered;
                // A few pairs per call (a call per pair costs about as much as the pairs
                // saved). The fresh entry's pairs come from its search where it computed them.
                const detail::SearchContext<T>* reuse = j == fresh ? searched : nullptr;
                constexpr std::size_t kStep = 8;
                std::size_t at[kStep], put[kStep];
                const T* step[kStep];
                double step_norms[kStep];
                std::int16_t step_exponents[kStep];
                float d[kStep], told[kStep];
                std::uint8_t result = kKept;
                for (std::size_t i = 0; i < j && result == kKept;) {
                    std::size_t m = 0, nt = 0;
                    for (; i < j && m < kStep; ++i) {
                        if (state[i] == kCovered ||
                            (was_kept && (kept_before[i] != 0 || i == fresh)))
                            continue;
                        at[m] = i;
                        if (reuse == nullptr || !reuse->distance_within(serials[i], bound, d[m])) {
                            put[nt] = m;
                            step[nt] = vectors[i];
                            step_norms[nt] = norms[i];
                            step_exponents[nt++] = exponents[i];
                        }
                        ++m;
                    }
                    if (nt > 0) {
                        distance_.eval_batch_sided({vectors[j], len}, norms[j], exponents[j],
                                                   step, step_norms, step_exponents, len, nt,
                                                   bound, told);
                        for (std::size_t k = 0; k < nt; ++k) d[put[k]] = told[k];
                    }
                    for (std::size_t k = 0; k < m && result == kKept; ++k)
                        if (d[k] <= bound && self(self, at[k]) == kKept) result = kCovered;
                }
                return state[j] = result;
            }
        }
        const float limit = yardage::next_up(bound);
        float* row = rows.data() + j * n;
        const detail::SearchContext<T>* reuse = j == fresh ? searched : nullptr;
        if (reuse != nullptr) same_bound.assign(j, bound);
        eval_from(points[j], points.data(), serials.data(), j, row, limit, reuse,
                  same_bound.data());
        for (std::size_t i = 0; i < j; ++i)
            if (!yardage::is_distance_value(row[i])) return state[j] = kRefused;
        std::uint8_t result = kKept;
        for (std::size_t i = 0; i < j && result == kKept; ++i) {
            if (!(row[i] <= bound)) continue;
            const std::uint8_t by = self(self, i);
            if (by == kRefused) return state[j] = kRefused;
            if (by == kKept) result = kCovered;
        }
        return state[j] = result;
    };
    if (known_after) {
        // Settled ahead of the walk, which might not reach it: a refused pair on the way sends
        // the walk back to its plain course, from nothing known.
        const std::uint8_t st = settle(settle, fresh);
        if (st == kRefused)
            for (std::size_t i = 1; i < n; ++i) state[i] = kUnknown;
        if (st == kKept)
            for (std::size_t j = fresh + 1; j < n; ++j)
                if (state[j] == kKept && column[j - fresh - 1] <= list[j].dist_to_ref) {
                    // The states known now, but the fresh entry's, are those of the list without
                    // it (the nearer entries' states do not depend on it). An entry kept then is
                    // covered by no entry kept then, whatever their states now; the walk with
                    // lazy rows keeps that (kept_before) and leaves those pairs out.
                    if (lazy)
                        for (std::size_t i = 0; i < n; ++i)
                            kept_before[i] = state[i] == kKept && i != fresh;
                    for (std::size_t i = j; i < n; ++i) state[i] = kUnknown;
                    break;
                }
    }
    for (std::size_t j = n; j-- > 1;) {
        const std::uint8_t st = settle(settle, j);
        if (st == kRefused) return false;
        if (st == kCovered) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
            states.assign(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(n));
            states.erase(states.begin() + static_cast<std::ptrdiff_t>(j));
            return true;
        }
    }
    list.pop_back();  // nothing covered: the farthest goes
    states.assign(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(n - 1));
    return true;
}

template <class T, class D>
void Hnsw<T, D>::eval_from(const Point<T>* from, Point<T>* const* pts,
                           const std::uint32_t* serials, std::size_t count, float* out,
                           float limit, const detail::SearchContext<T>* searched,
                           const float* bounds) const {
    if (searched == nullptr || bounds == nullptr) {
        eval_many_unchecked(probe(from), pts, count, out, limit, serials);
        return;
    }
    auto& missing = base::thread_scratch<std::vector<Point<T>*>>([] {});
    auto& missing_serials = base::thread_scratch<std::vector<std::uint32_t>>([] {});
    auto& missing_at = base::thread_scratch<std::vector<std::uint32_t>>([] {});
    auto& computed = base::thread_scratch<std::vector<float>>([] {});
    missing.clear();
    missing_serials.clear();
    missing_at.clear();
    for (std::size_t j = 0; j < count; ++j)
        if (!searched->distance_within(serials[j], bounds[j], out[j])) {
            missing.push_back(pts[j]);
            missing_serials.push_back(serials[j]);
            missing_at.push_back(static_cast<std::uint32_t>(j));
        }
    if (missing.empty()) return;
    computed.resize(missing.size());
    eval_many_unchecked(probe(from), missing.data(), missing.size(), computed.data(), limit,
                        missing_serials.data());
    for (std::size_t k = 0; k < missing.size(); ++k) out[missing_at[k]] = computed[k];
}

// Adds p to the lists of the points it chose, in the layer it chose each of them in (bounded by
// 2M at layer 0 and M above, see shrink_list). Linking p back only at its own level,
// whatever layer it chose q in, would leave a point of level >= 1 without any incoming layer-0
// link, so that no bottom-layer search could reach it. p's own lists are read from `lists` (a
// private copy), so no lock of p is held while a neighbour's write lock is awaited.
template <class T, class D>
void Hnsw<T, D>::reverse_update_neighbourhood(Point<T>* p,
                                              const std::vector<std::vector<PWD>>& lists,
                                              const detail::SearchContext<T>& searched) {
    VLOG_TRACE(detail::kHnswTarget, "reverse update neighbourhood for  new point {} ", p->p_id());
    const std::size_t level = p->p_id().layer;
    for (std::size_t l = level + 1; l-- > 0;) {
        if (l >= lists.size()) continue;
        const std::size_t bound = l == 0 ? 2 * max_nb_connection_ : max_nb_connection_;
        auto& full = base::thread_scratch<std::vector<PWD>>([] {});
        auto& states = base::thread_scratch<std::vector<std::uint8_t>>([] {});
        for (const PWD& q : lists[l]) {
            if (q.point == p) continue;
            // A full list is shrunk from a copy taken under the read lock, and the result is
            // written under the write lock if the list is still that copy (the same generation;
            // else the shrink is done again there): the list ends as the shrink under the write
            // lock would leave it, but searches reading q's list no longer wait while the
            // shrink computes distances.
            bool shrunk_copy = false;
            std::size_t seen = 0;
            std::uint32_t seen_generation = 0;
            {
                std::shared_lock guard(q.point->lock());
                const auto& target = q.point->list(l);
                const std::size_t n = target.size();
                if (std::find(target.serials(), target.serials() + n, p->serial()) !=
                    target.serials() + n)
                    continue;
                if (n >= bound) {
                    seen = n;
                    seen_generation = target.generation();
                    const PWD entry{p, q.dist_to_ref, p->serial()};
                    const std::size_t at = static_cast<std::size_t>(
                        std::upper_bound(target.dists(), target.dists() + n, entry.dist_to_ref) -
                        target.dists());
                    full.clear();
                    for (const ListEntry& e : target)
                        full.push_back({points_.point_of(e.serial), e.dist_to_ref, e.serial});
                    full.insert(full.begin() + static_cast<std::ptrdiff_t>(at), entry);
                    states.assign(target.marks(), target.marks() + n);
                    states.insert(states.begin() + static_cast<std::ptrdiff_t>(at),
                                  std::uint8_t{0});
                    shrunk_copy = true;
                    guard.unlock();
                    shrink_list(full, states, at, bound, &searched);
                }
            }
            std::lock_guard guard(q.point->lock());
            auto& target = q.point->mutable_list(l);
            const std::size_t n = target.size();
            if (shrunk_copy && n == seen && target.generation() == seen_generation) {
                target.assign(full, l == 0 ? bound + 1 : 0);
                for (std::size_t k = 0; k < full.size(); ++k) target.set_mark(k, states[k]);
                continue;
            }
            if (std::find(target.serials(), target.serials() + n, p->serial()) !=
                target.serials() + n)
                continue;
            const PWD entry{p, q.dist_to_ref, p->serial()};
            // After the entries at most as far as p (the order of equal distances is arrival).
            const std::size_t at = static_cast<std::size_t>(
                std::upper_bound(target.dists(), target.dists() + n, entry.dist_to_ref) -
                target.dists());
            // The entries from p's place on may change state (p may cover them): their marks,
            // the states a shrink settled, are forgotten.
            if (n < bound) {
                target.insert(at, entry);
                target.clear_marks_from(at);
                continue;
            }
            full.clear();
            for (const ListEntry& e : target)
                full.push_back({points_.point_of(e.serial), e.dist_to_ref, e.serial});
            full.insert(full.begin() + static_cast<std::ptrdiff_t>(at), entry);
            states.assign(target.marks(), target.marks() + n);
            states.insert(states.begin() + static_cast<std::ptrdiff_t>(at), std::uint8_t{0});
            shrink_list(full, states, at, bound, &searched);
            target.assign(full, l == 0 ? bound + 1 : 0);
            for (std::size_t k = 0; k < full.size(); ++k) target.set_mark(k, states[k]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Search

template <class T, class D>
auto Hnsw<T, D>::search(std::span<const T> query, std::uint64_t k, std::uint64_t ef,
                        const SearchFilter* filter) const -> SearchResult {
    TRY(check_dimension(query, true));
    Point<T>* pivot = points_.entry_point();
    if (pivot == nullptr) return std::vector<Neighbour>{};
    detail::PreparedSlot<D> prepared;
    const Probe pq = prepared_probe(query, prepared);
    float best = eval_one(pq, pivot);
    if (!yardage::is_distance_value(best)) return base::fail(refused(query, pivot->data(), best));

    auto lease = contexts_->acquire();
    detail::SearchContext<T>& ctx = *lease;
    // Greedy descent: in each layer above 0, move to the nearest entry of the pivot's list while
    // that is strictly nearer, scanning the new pivot's list again (the first of equal distances
    // wins). A single scan per layer stops after one hop; on clustered data that often leaves
    // the pivot in a neighbouring cluster, from which the bottom-layer search misses the query's
    // own points (a point then fails to find itself in about 5% of 100k clustered points).
    // A point whose distance an earlier scan of the descent computed is not computed again: it
    // was no nearer than that scan's outcome, and the pivot's distance only decreases, so it can
    // never be strictly nearer than the pivot (a refused pair failed the search then). For the
    // same reason a distance shown to be at least the pivot's need not be exact (see
    // eval_many_unchecked's limit).
    ctx.new_search(points_.nb_point() + 1);
    ctx.visit(pivot->serial());
    for (std::size_t l = pivot->p_id().layer; l >= 1; --l) {
        for (bool moved = true; moved;) {
            moved = false;
            {
                std::shared_lock guard(pivot->lock());
                const auto& list = pivot->list(l);
                ctx.batch.resize(list.size());
                std::size_t nb = 0;
                for (std::size_t k = 0; k < list.size(); ++k) {
                    const std::uint32_t serial = list.serials()[k];
                    if (!ctx.visit(serial)) continue;
                    Point<T>* e = points_.point_of(serial);
                    detail::prefetch_point(e, query.size(), true);
                    ctx.batch[nb++] = e;
                }
                ctx.batch.resize(nb);
            }
            ctx.dists.resize(ctx.batch.size());
            TRY(eval_many(pq, ctx.batch.data(), ctx.batch.size(), ctx.dists.data(), best));
            Point<T>* found = nullptr;
            float found_dist = best;
            for (std::size_t i = 0; i < ctx.batch.size(); ++i) {
                if (ctx.dists[i] < found_dist) {
                    found_dist = ctx.dists[i];
                    found = ctx.batch[i];
                }
            }
            if (found != nullptr) {
                pivot = found;
                best = found_dist;
                moved = true;
            }
        }
    }
    const std::uint64_t width = std::max(ef, k);
    VLOG_DEBUG(detail::kHnswTarget, "pivot changed , current pivot {}", pivot->p_id());
    // The bottom layer is layer 0: the entry point (a stored point) crosses it.
    const std::size_t bottom = 0;
    TRY(search_layer(ctx, pq, pivot, width, bottom, filter, -1));

    auto& res = ctx.results;
    if (!detail::keep_nearest(res, k)) {
        std::sort(res.begin(), res.end(), detail::Farther{});
        if (res.size() > k) res.resize(k);
    }
    std::vector<Neighbour> out;
    out.reserve(res.size());
    for (const detail::Reached& r : res) {  // with a filter, allowed points only (search_layer)
        const Point<T>* p = points_.point_of(r.serial);
        out.push_back(Neighbour{p->origin_id(), r.dist_to_ref, p->p_id()});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parallel operations

template <class T, class D>
auto Hnsw<T, D>::parallel_insert(std::span<const Item> items) -> Result {
    VLOG_DEBUG(detail::kHnswTarget, "entering parallel_insert");
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<HnswError> first_error;
    parallel_for(items.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (failed.load(std::memory_order_relaxed)) return;
            auto r = insert(items[i].first, items[i].second);
            if (!r) {
                std::lock_guard g(error_mutex);
                if (!first_error) first_error = std::move(r.error());
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    VLOG_DEBUG(detail::kHnswTarget, "exiting parallel_insert");
    if (first_error) return base::fail(std::move(*first_error));
    return {};
}

template <class T, class D>
auto Hnsw<T, D>::parallel_search(std::span<const std::span<const T>> queries, std::uint64_t k,
                                 std::uint64_t ef) const -> BulkSearchResult {
    std::vector<std::vector<Neighbour>> out(queries.size());
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<HnswError> first_error;
    parallel_for(queries.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (failed.load(std::memory_order_relaxed)) return;
            auto r = search(queries[i], k, ef);
            if (!r) {
                std::lock_guard g(error_mutex);
                if (!first_error) first_error = std::move(r.error());
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            out[i] = std::move(*r);
        }
    });
    if (first_error) return base::fail(std::move(*first_error));
    return out;
}

template <class T, class D>
auto Hnsw<T, D>::parallel_search(const std::vector<std::vector<T>>& queries, std::uint64_t k,
                                 std::uint64_t ef) const -> BulkSearchResult {
    std::vector<std::span<const T>> spans(queries.begin(), queries.end());
    return parallel_search(std::span<const std::span<const T>>(spans), k, ef);
}

}  // namespace tangle
