// The HNSW vector index: a layered graph of points held in memory, generic over the element type
// T of the vectors and the distance D (a yardage::Metric), with insertion, k-nearest-neighbour
// search (optionally filtered) and their parallel forms on the data-parallel pool.
//
// The method bodies live in tangle/src/hnsw/hnsw_impl.hpp and are compiled once per instantiated
// (element type, distance) pair (tangle/include/tangle/instances.hpp lists them).
//
// Thread safety: insert, search and their parallel forms may be called from any number of
// threads at once on one index. Destruction must be the last call. Indexes are not copyable.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/huge_pages.hpp"
#include "base/prefetch.hpp"
#include "base/result.hpp"
#include "tangle/level_sampler.hpp"
#include "tangle/point_arena.hpp"
#include "tangle/rw_lock.hpp"
#include "yardage/distances.hpp"

namespace tangle {

// The most layers an index has (and the number of neighbour-list slots a point may use).
inline constexpr std::uint64_t NB_MAX_LAYER = 16;
// The largest neighbour bound M an index accepts.
inline constexpr std::uint64_t MAX_NB_CONNECTION = 256;

// A point's level and its rank in the list of points of that level.
struct PointId {
    std::uint8_t layer = 0;
    std::int32_t rank = 0;
    friend bool operator==(const PointId&, const PointId&) = default;
};

// One search hit.
struct Neighbour {
    std::uint64_t data_id = 0;  // the origin id the point was inserted with
    float distance = 0.0f;      // eval(query, point)
    PointId p_id;
};

// The work of the layer searches one thread ran (searches and insertions alike), summed until
// the thread resets them: what a benchmark divides a search's time by. Each layer search adds
// its own counts once, when it ends.
struct SearchCounts {
    std::uint64_t layer_searches = 0;
    std::uint64_t expanded = 0;        // candidates whose neighbour lists were read
    std::uint64_t listed = 0;          // neighbour entries read, each tested against the visit marks
    std::uint64_t first_visits = 0;    // of those, points met for the first time in the search
    std::uint64_t spared = 0;          // of those, points passed over by the triangle inequality
    std::uint64_t distances = 0;       // distances computed (exactly, or bounded by the limit)
    std::uint64_t admitted = 0;        // points pushed onto the candidate heap
    std::uint64_t result_pushes = 0;   // points pushed onto the result heap
    std::uint64_t result_pops = 0;     // points taken off the result heap (trimming, removals)
    std::uint64_t filter_calls = 0;    // questions asked of a filter
    SearchCounts& operator+=(const SearchCounts& o) {
        layer_searches += o.layer_searches;
        expanded += o.expanded;
        listed += o.listed;
        first_visits += o.first_visits;
        spared += o.spared;
        distances += o.distances;
        admitted += o.admitted;
        result_pushes += o.result_pushes;
        result_pops += o.result_pops;
        filter_calls += o.filter_calls;
        return *this;
    }
};
// The calling thread's counts.
SearchCounts& thread_search_counts();

// Restricts which points a search returns (not where it walks). `allows` is called on the
// searching thread while it holds a point's read lock, must not touch the index, and must give
// the same answer for one id throughout one search.
class SearchFilter {
public:
    virtual ~SearchFilter() = default;
    virtual bool allows(std::uint64_t origin_id) const = 0;
    // The same answers as one bit per origin id, when the filter has them so (empty otherwise):
    // id i is allowed when bit i % 64 of word i / 64 is set; an id past the words is refused. A
    // search then tests the bit itself instead of calling `allows`.
    std::span<const std::uint64_t> bits() const { return bits_; }

protected:
    // `words` must give the answers of `allows` for every origin id and outlive the filter.
    void set_bits(std::span<const std::uint64_t> words) { bits_ = words; }

private:
    std::span<const std::uint64_t> bits_;
};

enum class HnswErrorKind : std::uint8_t {
    InvalidParameter,  // a construction parameter outside what the index accepts
    DistanceRefused,   // the distance has no value for a pair of vectors (its domain check)
    DimensionMismatch, // a vector or query of another length than the index's fixed dimension
    Io,                // a dump that cannot be written or a dump file that cannot be reloaded
};

struct HnswError {
    HnswErrorKind kind;
    std::string message;
};

template <class T>
class Point;

// Reaches the internals of points, point stores and indexes to write and rebuild dumps
// (tangle/src/hnswio).
struct HnswIoAccess;

// An entry of a list being built or of the selection's heap: a point and its distance to the
// reference of the collection that holds it (the query, or the point owning the list). A
// neighbour list keeps the serial and the distance only (ListEntry), and so do a layer search's
// heaps.
template <class T>
struct PointWithDistance {
    Point<T>* point = nullptr;
    float dist_to_ref = 0.0f;
    // point->serial(), kept beside the pointer (in what would be padding) so that a search can
    // test whether it visited the point without touching the point's memory.
    std::uint32_t serial = 0;
};

// An entry of a neighbour list as the list holds it: the serial of a point of the same index
// (PointIndexation::point_of finds the point) and its distance to the list's owner.
struct ListEntry {
    std::uint32_t serial = 0;
    float dist_to_ref = 0.0f;
};

// A neighbour list in one flat block: a header (size, capacity), the serials of its points
// (all a search reads: it tests its visit marks with them and finds the points from them; 32
// entries fill two cache lines), their distances to the list's owner, then one mark byte per
// entry that the index keeps beside it (0 when the entry is written; moved with it by insert
// and erase). Entry k is (serials()[k], dists()[k]). The block is either its own allocation or
// lent by the owner (placed behind the owner's vector, see Point::create_owned); growing past a
// lent block's capacity moves the list to an allocation of its own. Growing reallocates, so a
// list is read and written under its owner's lock, with one exception: a lent block is never
// freed while its owner lives, and a reader may copy its serials without the lock
// (Point::copy_list0_serials). For that reader, the block address, the size, the generation,
// the serials and the distances are written with release stores (plain moves on x86), and every
// change ends with a new generation. Reading it by entry (operator[], iteration) yields
// ListEntry values; entries are written from PointWithDistance values (their serial and
// distance).
template <class T>
class NeighbourList {
public:
    using value_type = ListEntry;

    NeighbourList() = default;
    ~NeighbourList() { release(); }
    NeighbourList(NeighbourList&& o) noexcept { set_block(o.take_block()); }
    NeighbourList& operator=(NeighbourList&& o) noexcept {
        if (this != &o) {
            release();
            set_block(o.take_block());
        }
        return *this;
    }
    NeighbourList(const NeighbourList&) = delete;
    NeighbourList& operator=(const NeighbourList&) = delete;

    std::size_t size() const { return block_ != nullptr ? block_->size : 0; }
    // A number that every change of the list (entries, order, marks) changes: the same number
    // later means the same list, for a reader that let the lock go in between.
    std::uint32_t generation() const { return block_ != nullptr ? block_->generation : 0; }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return block_ != nullptr ? block_->capacity : 0; }
    // Bytes of a block of `capacity` entries (what a lent block must provide, 8-byte aligned).
    static constexpr std::size_t block_bytes(std::size_t capacity) {
        return (sizeof(Header) + capacity * (sizeof(std::uint32_t) + sizeof(float) + 1) + 7) &
               ~std::size_t{7};
    }
    // Bytes at the start of a block of `capacity` entries that a search reads: the header and
    // the serials, and the distances when `with_dists`.
    static constexpr std::size_t searched_bytes(std::size_t capacity, bool with_dists = false) {
        return sizeof(Header) +
               capacity * (sizeof(std::uint32_t) + (with_dists ? sizeof(float) : 0));
    }
    // Makes the empty list use `memory` (block_bytes(capacity) bytes that outlive the list).
    void lend(void* memory, std::size_t capacity) {
        release();
        auto* block = static_cast<Header*>(memory);
        *block = Header{0, static_cast<std::uint32_t>(capacity), 1, 0};
        set_block(block);
    }
    // Whether the list lives in the block at `block` (an acquire load: a reader without the
    // owner's lock may ask).
    bool lives_in(const void* block) const {
        return __atomic_load_n(&block_, __ATOMIC_ACQUIRE) == block;
    }
    // Copies the serials of the list in the block at `block` into out[0..room), and its
    // distances into dists[0..room) unless `dists` is null, without the owner's lock; returns
    // their number and the generation read before them, or -1 when the size read exceeds the
    // room or the block's capacity (a size being rewritten). The copy is the list's only if the
    // caller finds the generation unchanged afterwards (generation_in) with no writer in between
    // (see RwLock::look).
    static std::ptrdiff_t copy_serials(const void* block, std::uint32_t* out, std::size_t room,
                                       std::uint32_t& generation, float* dists = nullptr) {
        const auto* h = static_cast<const Header*>(block);
        generation = __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE);
        const std::size_t n = __atomic_load_n(&h->size, __ATOMIC_ACQUIRE);
        if (n > room || n > h->capacity) return -1;
        const auto* serials = reinterpret_cast<const std::uint32_t*>(h + 1);
        for (std::size_t k = 0; k < n; ++k) out[k] = __atomic_load_n(serials + k, __ATOMIC_ACQUIRE);
        if (dists != nullptr) {
            const float* d = reinterpret_cast<const float*>(serials + h->capacity);
            for (std::size_t k = 0; k < n; ++k) __atomic_load(d + k, dists + k, __ATOMIC_ACQUIRE);
        }
        return static_cast<std::ptrdiff_t>(n);
    }
    static std::uint32_t generation_in(const void* block) {
        return __atomic_load_n(&static_cast<const Header*>(block)->generation, __ATOMIC_ACQUIRE);
    }
    // A list without a block has empty arrays; their address is formed from the integer, since
    // arithmetic on a null pointer is undefined even when nothing is read through it.
    const std::uint32_t* serials() const {
        return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<std::uintptr_t>(block_) + sizeof(Header));
    }
    const float* dists() const {
        return reinterpret_cast<const float*>(serials() + capacity());
    }
    const std::uint8_t* marks() const {
        return reinterpret_cast<const std::uint8_t*>(dists() + capacity());
    }
    void set_mark(std::size_t k, std::uint8_t mark) {
        marks_mut()[k] = mark;
        next_generation();
    }
    // Sets the marks of entries at..size() to 0.
    void clear_marks_from(std::size_t at) {
        for (std::size_t k = at; k < size(); ++k) marks_mut()[k] = 0;
        if (block_ != nullptr) next_generation();
    }
    value_type operator[](std::size_t k) const { return {serials()[k], dists()[k]}; }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ListEntry;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;
        Iterator() = default;
        Iterator(const NeighbourList* list, std::size_t k) : list_(list), k_(k) {}
        value_type operator*() const { return (*list_)[k_]; }
        Iterator& operator++() {
            ++k_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++k_;
            return old;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        const NeighbourList* list_ = nullptr;
        std::size_t k_ = 0;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

    // Replaces the entries by `entries` (in their order), keeping room for at least `capacity`.
    template <class E>
    void assign(std::span<const E> entries, std::size_t capacity = 0) {
        const std::size_t want = std::max(entries.size(), capacity);
        if (want > this->capacity()) reallocate(want, 0);
        if (block_ == nullptr) return;
        std::size_t n = 0;
        for (const E& e : entries) put(n++, e.serial, e.dist_to_ref);
        set_size(n);
        next_generation();
    }
    template <class E>
    void assign(const std::vector<E>& entries, std::size_t capacity = 0) {
        assign(std::span<const E>(entries), capacity);
    }
    // Inserts `e` before entry `at`, growing the block when full.
    template <class E>
    void insert(std::size_t at, const E& e) {
        const std::size_t n = size();
        if (n == capacity()) reallocate(std::max<std::size_t>(4, n + n / 2 + 1), n);
        std::uint32_t* s = serials_mut();
        float* d = dists_mut();
        std::uint8_t* m = marks_mut();
        for (std::size_t k = n; k > at; --k) {
            store_word(s[k], s[k - 1]);
            store_dist(d[k], d[k - 1]);
            m[k] = m[k - 1];
        }
        put(at, e.serial, e.dist_to_ref);
        set_size(n + 1);
        next_generation();
    }
    template <class E>
    void push_back(const E& e) {
        insert(size(), e);
    }
    void erase(std::size_t at) {
        const std::size_t n = size();
        std::uint32_t* s = serials_mut();
        float* d = dists_mut();
        std::uint8_t* m = marks_mut();
        for (std::size_t k = at; k + 1 < n; ++k) {
            store_word(s[k], s[k + 1]);
            store_dist(d[k], d[k + 1]);
            m[k] = m[k + 1];
        }
        set_size(n - 1);
        next_generation();
    }
    void clear() {
        if (block_ == nullptr) return;
        set_size(0);
        next_generation();
    }

private:
    struct Header {
        std::uint32_t size;
        std::uint32_t capacity;
        std::uint32_t lent;  // 1: the memory belongs to the owner, never freed here
        std::uint32_t generation;  // changes with every change of the entries or marks
    };

    std::uint32_t* serials_mut() {
        return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uintptr_t>(block_) + sizeof(Header));
    }
    float* dists_mut() { return const_cast<float*>(dists()); }
    std::uint8_t* marks_mut() { return const_cast<std::uint8_t*>(marks()); }
    // The words a reader without the lock copies (see copy_serials) are written only here.
    static void store_word(std::uint32_t& word, std::uint32_t value) {
        __atomic_store_n(&word, value, __ATOMIC_RELEASE);
    }
    static void store_dist(float& word, float value) {
        __atomic_store(&word, &value, __ATOMIC_RELEASE);
    }
    void set_size(std::size_t n) { store_word(block_->size, static_cast<std::uint32_t>(n)); }
    void next_generation() { store_word(block_->generation, block_->generation + 1); }
    void set_block(Header* block) { __atomic_store_n(&block_, block, __ATOMIC_RELEASE); }
    Header* take_block() {
        Header* b = block_;
        set_block(nullptr);
        return b;
    }
    void put(std::size_t k, std::uint32_t serial, float dist) {
        store_word(serials_mut()[k], serial);
        store_dist(dists_mut()[k], dist);
        marks_mut()[k] = 0;
    }
    // A block of `capacity` entries holding the first `keep` entries of the current one.
    void reallocate(std::size_t capacity, std::size_t keep) {
        auto* fresh = static_cast<Header*>(::operator new(block_bytes(capacity)));
        *fresh = Header{static_cast<std::uint32_t>(keep), static_cast<std::uint32_t>(capacity),
                        0, generation() + 1};
        NeighbourList next;
        next.block_ = fresh;
        for (std::size_t k = 0; k < keep; ++k) {
            next.put(k, serials()[k], dists()[k]);
            next.marks_mut()[k] = marks()[k];
        }
        *this = std::move(next);
    }
    void release() {
        Header* b = take_block();
        if (b != nullptr && b->lent == 0) ::operator delete(b);
    }

    Header* block_ = nullptr;
};

// A stored vector with its neighbour lists. Created once, never moved; neighbour lists name it
// by its serial (PointIndexation::point_of); owned by the layer list of its level. The record fills one cache
// line and an owned vector starts at the next, so a distance reads the record's line and the
// vector's own lines, nothing more.
template <class T>
class alignas(64) Point {
public:
    using List = NeighbourList<T>;

    PointId p_id() const { return p_id_; }
    std::uint64_t origin_id() const { return origin_id_; }
    // Dense number of the point among all points of its index (0, 1, 2, ... in registration
    // order): indexes the visited marks of a search.
    std::uint32_t serial() const { return serial_; }
    std::span<const T> data() const { return {data_, size_}; }
    // The vector's squared norm and the least binary exponent of its non-zero components, for
    // distances that keep them per vector (cosine), else 0.
    double norm() const { return norm_; }
    int least_exponent() const { return least_exponent_; }

    // Guards the neighbour lists. Held for reading while a search walks a list (at layer 0 a
    // search may copy the list without it, see copy_list0_serials), for writing while a list
    // changes; never held while waiting for another point's lock.
    RwLock& lock() const { return lock_; }
    // Neighbour list of `layer` (read it under lock()); empty when never written.
    const List& list(std::size_t layer) const {
        static const List kEmpty;
        if (layer == 0) return list0_;
        return layer - 1 < nb_upper_ ? upper_[layer - 1] : kEmpty;
    }
    // Mutable list of `layer`, created on demand (call under lock() held for writing).
    List& mutable_list(std::size_t layer) {
        if (layer == 0) return list0_;
        if (layer > nb_upper_) {
            auto grown = std::make_unique<List[]>(layer);
            for (std::size_t l = 0; l < nb_upper_; ++l) grown[l] = std::move(upper_[l]);
            upper_ = std::move(grown);
            nb_upper_ = static_cast<std::uint8_t>(layer);
        }
        return upper_[layer - 1];
    }
    // Copies the serials of the layer-0 list into out[0..room) without taking lock(), while
    // the list lives in the block lent right behind an owned vector of `len` elements
    // (create_owned) and no writer changes it meanwhile; returns their number, or -1 when a
    // writer holds the lock or may have changed the list during the copy (the caller then reads
    // the list under the lock). `len` must be the length of an owned vector behind the record,
    // or the list must not live there: the block is looked at only once the list is seen to
    // live at that address.
    // The distances are copied into dists[0..room) as well unless `dists` is null.
    std::ptrdiff_t copy_list0_serials(std::size_t len, std::uint32_t* out, std::size_t room,
                                      float* dists = nullptr) const {
        if (RwLock::holds_writer(lock_.look())) return -1;
        const char* block = inline_list0(len);
        if (!list0_.lives_in(block)) return -1;
        std::uint32_t generation = 0;
        const std::ptrdiff_t n = List::copy_serials(block, out, room, generation, dists);
        if (n < 0 || RwLock::holds_writer(lock_.look()) || !list0_.lives_in(block) ||
            List::generation_in(block) != generation)
            return -1;
        return n;
    }
    // Number of layers whose list may be non-empty.
    std::size_t list_slots() const { return 1 + nb_upper_; }
    void clear_lists() {
        list0_ = List();
        upper_.reset();
        nb_upper_ = 0;
    }

    struct Deleter {
        void operator()(Point* p) const;
    };
    using Ptr = std::unique_ptr<Point, Deleter>;

    // A point owning a copy of `v`, stored right behind the point record, and, when
    // `list0_capacity` > 0, a block for that many layer-0 neighbours right behind the vector
    // (a point's vector and its layer-0 list are read together, in adjacent lines). In
    // `memory` when given (owned_bytes(v.size(), list0_capacity) bytes aligned to 64, which
    // must outlive the point and are not freed with it), else in an allocation of its own.
    static Ptr create_owned(std::span<const T> v, PointId id, std::uint64_t origin_id,
                            std::size_t list0_capacity = 0, void* memory = nullptr);
    static std::size_t owned_bytes(std::size_t len, std::size_t list0_capacity);

private:
    Point() = default;
    friend struct Deleter;
    // Where an owned vector lies (create_owned): right behind the record. Meaningful only for
    // points known to own theirs.
    const T* inline_data() const {
        return reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + sizeof(Point));
    }
    // Where the layer-0 block lent by create_owned lies for a vector of `len` elements (a
    // point's layer-0 list keeps that block: its capacity is never exceeded). Computed from the
    // address alone, to be prefetched before the record is read.
    const char* inline_list0(std::size_t len) const {
        return reinterpret_cast<const char*>(this) + sizeof(Point) +
               ((len * sizeof(T) + 7) & ~std::size_t{7});
    }
    template <class, class>
    friend class Hnsw;
    template <class>
    friend class PointIndexation;
    friend struct HnswIoAccess;

    const T* data_ = nullptr;
    double norm_ = 0.0;
    List list0_;
    std::uint64_t origin_id_ = 0;
    std::unique_ptr<List[]> upper_;  // layers 1 .. nb_upper_
    std::uint32_t size_ = 0;
    std::uint32_t serial_ = 0;
    mutable RwLock lock_;
    PointId p_id_;
    std::uint8_t nb_upper_ = 0;
    bool borrowed_memory_ = false;  // the record lives in memory its creator owns
    std::int16_t least_exponent_ = 0;
};

static_assert(sizeof(Point<float>) == 64, "a point record fills one cache line");

// The points of an index, one list per level, plus the level sampler, the point count and the
// entry point. A point of level L is stored once, in the list of layer L, at index `rank`.
template <class T>
class PointIndexation {
public:
    PointIndexation(std::uint64_t max_nb_connection, std::uint64_t nb_layer,
                    std::uint64_t max_elements);
    ~PointIndexation();
    PointIndexation(const PointIndexation&) = delete;
    PointIndexation& operator=(const PointIndexation&) = delete;

    // Number of points stored in the list of `layer` (0 at or past nb_layer).
    std::uint64_t layer_point_count(std::size_t layer) const {
        return layer < layer_counts_.size() ? layer_counts_[layer].load(std::memory_order_acquire)
                                            : 0;
    }
    // Number of points whose level is `layer` or higher: the points that cross that layer.
    std::uint64_t points_at_or_above(std::size_t layer) const {
        std::uint64_t n = 0;
        for (std::size_t l = layer; l < layer_counts_.size(); ++l)
            n += layer_counts_[l].load(std::memory_order_acquire);
        return n;
    }
    std::uint64_t nb_point() const { return nb_point_.load(std::memory_order_acquire); }
    std::uint64_t nb_layer() const { return nb_layer_; }
    std::uint64_t max_nb_connection() const { return max_nb_connection_; }
    Point<T>* entry_point() const { return entry_point_.load(std::memory_order_acquire); }
    // The points found from their serials alone (see PointSlots).
    const PointSlots& slots() const { return slots_; }
    // Whether the squared norm and least exponent of the point of serial `serial` are in the
    // store's arrays (norm_of, exponent_of) as well as in its record. They are for the points
    // registered with a norm > 0 (as a distance that keeps norms registers every point), from
    // serial 0 up to the room the index was sized for (max_elements). A layer search then
    // computes such a point's distance from its vector and these, without its record's line:
    // one line in five of a point's at 64 dimensions, whose loads took a share of the fill
    // buffers that held the vectors' (cosine searches of 100k x 64 ran 5-6% faster).
    bool has_norm(std::uint32_t serial) const {
        return serial < norms_set_.load(std::memory_order_relaxed);
    }
    double norm_of(std::uint32_t serial) const { return norms_[serial]; }
    std::int16_t exponent_of(std::uint32_t serial) const { return exponents_[serial]; }
    // The squared norm and least exponent of `p`, of serial `serial`: from the store's arrays
    // where they are, else from its record.
    void norm_and_exponent(std::uint32_t serial, const Point<T>* p, double& norm,
                           std::int16_t& exponent) const {
        if (has_norm(serial)) [[likely]] {
            norm = norm_of(serial);
            exponent = exponent_of(serial);
        } else {
            norm = p->norm();
            exponent = static_cast<std::int16_t>(p->least_exponent());
        }
    }
    void prefetch_norm(std::uint32_t serial) const { __builtin_prefetch(norms_.get() + serial); }
    // Whether the point of serial `serial` has a unit copy of its vector (copy_of): the copies
    // of b / |b| in binary16 that a cosine index keeps (yardage/halves.hpp), from serial 0 up to
    // the room the index was sized for, while the vectors keep one length. A bounded search
    // reads a point's copy in place of its vector, half its lines, and its vector only when the
    // copy leaves its distance open (DistCosine::eval_batch_under_halves).
    bool has_copy(std::uint32_t serial) const {
        return serial < copies_set_.load(std::memory_order_relaxed);
    }
    const std::uint16_t* copy_of(std::uint32_t serial) const {
        return copies_.get() + std::size_t{serial} * copy_stride_;
    }
    void prefetch_copy(std::uint32_t serial) const {
        base::prefetch_lines(copy_of(serial), copy_stride_ * sizeof(std::uint16_t));
    }
    // The origin ids by serial, as the norms are kept (set by add_point from serial 0 up to the
    // room the index was sized for; a reloaded index has none): a filtered search asks its
    // filter about a point without the point's record line, which it does not read otherwise
    // (the ids of 100k points take 800 KB, mostly in cache, where the records do not fit).
    // Filtered cosine searches of 100k x 64 ran 2-5% faster with a filter of every other id,
    // about 8% with one that looks the ids up in a hash set (whose lookup waited for the
    // record's line).
    bool has_origin(std::uint32_t serial) const {
        return serial < origins_set_.load(std::memory_order_relaxed);
    }
    // Whether every serial below `count` has its origin id in the array.
    bool has_origins_below(std::uint64_t count) const {
        return count <= origins_set_.load(std::memory_order_relaxed);
    }
    void prefetch_origin(std::uint32_t serial) const {
        __builtin_prefetch(origins_.get() + serial);
    }
    // The origin id of p, of serial `serial`: from the array when it has it, else from p's
    // record.
    std::uint64_t origin_of(const Point<T>* p, std::uint32_t serial) const {
        return has_origin(serial) ? origins_[serial] : p->origin_id();
    }
    // The origin id of the point of serial `serial` (see point_of).
    std::uint64_t origin_of(std::uint32_t serial) const {
        return has_origin(serial) ? origins_[serial] : point_of(serial)->origin_id();
    }
    // The point of serial `serial` (one this store registered: named by a neighbour list or a
    // point, read under a lock that orders it after the registration).
    Point<T>* point_of(std::uint32_t serial) const {
        return static_cast<Point<T>*>(serial < slots_.end()
                                          ? static_cast<void*>(slots_.at(serial))
                                          : table_.get(serial));
    }
    LevelSampler& level_sampler() { return level_sampler_; }
    const LevelSampler& level_sampler() const { return level_sampler_; }

    // Where the progress line " setting number of points {} " goes at every 50,000th point:
    // standard output (the default, which the C interface keeps) or, for an index living
    // inside a host program whose standard output is not its own, the log at debug level.
    bool progress_on_stdout() const { return progress_on_stdout_.load(std::memory_order_relaxed); }
    void set_progress_on_stdout(bool on) { progress_on_stdout_.store(on, std::memory_order_relaxed); }

    // Calls f(point) for every point of `layer`, in rank order, under the layer lock (read).
    template <class F>
    void for_each_point(std::size_t layer, F&& f) const {
        std::shared_lock guard(layers_mutex_);
        if (layer < points_by_layer_.size())
            for (const auto& p : points_by_layer_[layer]) f(*p);
    }

    // Registers a new point of `level` holding a copy of `v` (squared norm `norm` and least
    // exponent `least_exponent`, see Point::norm), its neighbour lists (lists[l] for layer l,
    // nearest first; the layer-0 list keeps room for `list0_capacity` entries) and its unit
    // copy, if any (has_copy), all set before any other thread can see the point; returns it
    // with the new count.
    std::pair<Point<T>*, std::uint64_t> add_point(std::span<const T> v, std::uint64_t origin_id,
                                                  std::uint8_t level, double norm = 0.0,
                                                  int least_exponent = 0,
                                                  std::span<const std::vector<PointWithDistance<T>>>
                                                      lists = {},
                                                  std::size_t list0_capacity = 0,
                                                  std::span<const std::uint16_t> unit_copy = {});
    // Offers `p` as the entry point: taken when there is none or p's level is strictly higher.
    void check_entry_point(Point<T>* p);
    // Decides the first point atomically: when there is no entry point, calls make_point()
    // (which registers a point) under the entry-point lock and makes its result the entry
    // point, returning {that point, true}; otherwise returns {the entry point, false}.
    template <class MakePoint>
    std::pair<Point<T>*, bool> set_first_or_get_entry(MakePoint&& make_point);

private:
    friend struct HnswIoAccess;
    // What borrowed vectors live in (a reload's mapping), released after the points; declared
    // first so that it is destroyed last.
    std::shared_ptr<const void> borrowed_;
    // What the points add_point creates live in (under layers_mutex_); destroyed after them.
    // Points of the run of one size from serial 0 lie in slots_, the others in arena_ (their
    // addresses in table_).
    PointArena arena_;
    PointSlots slots_;
    PointTable table_;
    // The norms by serial (see has_norm): allocated for norms_room_ serials by the point of
    // serial 0, set by each point in turn under the layer lock while the run of points with
    // norms lasts; serials below norms_set_ have theirs.
    base::HugeArray<double> norms_;
    base::HugeArray<std::int16_t> exponents_;
    std::uint64_t max_elements_ = 0;
    std::uint64_t norms_room_ = 0;
    std::atomic<std::uint32_t> norms_set_{0};
    void note_norm(std::uint32_t serial, double norm, std::int16_t exponent);
    // The unit copies by serial (see has_copy), copy_stride_ halves apart (whole cache lines):
    // allocated by the point of serial 0 for copies_room_ serials, set by each point in turn
    // under the layer lock while the run lasts; serials below copies_set_ have theirs.
    base::HugeArray<std::uint16_t> copies_;
    std::size_t copy_length_ = 0, copy_stride_ = 0;
    std::uint64_t copies_room_ = 0;
    std::atomic<std::uint32_t> copies_set_{0};
    void note_copy(std::uint32_t serial, std::span<const std::uint16_t> copy);
    // The origin ids by serial (see has_origin): allocated by the point of serial 0 for
    // origins_room_ serials, set by each point in turn under the layer lock before any other
    // thread can see its serial; serials below origins_set_ have theirs.
    base::HugeArray<std::uint64_t> origins_;
    std::uint64_t origins_room_ = 0;
    std::atomic<std::uint32_t> origins_set_{0};
    void note_origin(std::uint32_t serial, std::uint64_t origin_id);
    // Taken for writing by every insertion, for a moment: a waiter spins before it sleeps
    // (std::shared_mutex slept at once, and a sleeper runs again only milliseconds later when
    // the threads outnumber the processors).
    mutable RwLock layers_mutex_;
    std::vector<std::vector<typename Point<T>::Ptr>> points_by_layer_;
    std::array<std::atomic<std::uint64_t>, NB_MAX_LAYER> layer_counts_{};
    LevelSampler level_sampler_;
    std::atomic<std::uint64_t> nb_point_{0};
    std::mutex entry_mutex_;
    std::atomic<Point<T>*> entry_point_{nullptr};
    std::uint64_t max_nb_connection_;
    std::uint64_t nb_layer_;
    std::atomic<bool> progress_on_stdout_{true};
};

namespace detail {
template <class T>
struct SearchContext;
// What a distance prepares of a vector that it compares with many points (D::Prepared, made by
// D::prepare and read by D::eval_prepared), held for one search or insertion; nothing for the
// distances that prepare nothing (type void).
template <class D>
struct PreparedSlot {
    using type = void;
};
template <class D>
    requires requires { typename D::Prepared; }
struct PreparedSlot<D> {
    using type = typename D::Prepared;
    type value;
};
template <class T>
class ContextPool;
}  // namespace detail

template <class T, class D>
class Hnsw {
    static_assert(yardage::Metric<D, T>, "D is no distance over T");

public:
    using Result = base::Result<void, HnswError>;
    using SearchResult = base::Result<std::vector<Neighbour>, HnswError>;
    using BulkSearchResult = base::Result<std::vector<std::vector<Neighbour>>, HnswError>;
    using Item = std::pair<std::span<const T>, std::uint64_t>;

    // A new empty index. Fails when max_nb_connection is 0 or above 256, or max_layer is 0.
    // nb_layer = min(max_layer, 16); max_elements only sizes memory.
    static base::Result<std::unique_ptr<Hnsw>, HnswError> create(std::uint64_t max_nb_connection,
                                                                 std::uint64_t max_elements,
                                                                 std::uint64_t max_layer,
                                                                 std::uint64_t ef_construction,
                                                                 D distance = D{});
    ~Hnsw();
    Hnsw(const Hnsw&) = delete;
    Hnsw& operator=(const Hnsw&) = delete;

    // Copies `v` into the index under `origin_id` (ids are not checked for uniqueness). A vector
    // the distance refuses against the points it meets fails the call before anything is stored.
    Result insert(std::span<const T> v, std::uint64_t origin_id);
    // At most k hits, nearest first; with a filter, only allowed points (possibly fewer than k).
    SearchResult search(std::span<const T> query, std::uint64_t k, std::uint64_t ef,
                        const SearchFilter* filter = nullptr) const;
    // Inserts every item on the data-parallel pool and returns when all are linked. On a refused
    // item the remaining ones are skipped and the first error is returned (items already inserted
    // stay).
    Result parallel_insert(std::span<const Item> items);
    // One result list per query, in query order.
    BulkSearchResult parallel_search(std::span<const std::span<const T>> queries, std::uint64_t k,
                                     std::uint64_t ef) const;
    BulkSearchResult parallel_search(const std::vector<std::vector<T>>& queries, std::uint64_t k,
                                     std::uint64_t ef) const;

    const PointIndexation<T>& point_indexation() const { return points_; }
    std::uint64_t nb_point() const { return points_.nb_point(); }
    std::uint64_t nb_layer() const { return nb_layer_; }
    std::uint64_t max_nb_connection() const { return max_nb_connection_; }
    std::uint64_t ef_construction() const { return ef_construction_; }
    const D& distance() const { return distance_; }
    // The vector length fixed by the first insertion (distances that fix one), if any yet.
    std::optional<std::uint64_t> fixed_dimension() const;

    bool extend_candidates() const { return extend_candidates_; }
    void set_extend_candidates(bool on) { extend_candidates_ = on; }
    bool keep_pruned() const { return keep_pruned_; }
    void set_keep_pruned(bool on) { keep_pruned_ = on; }
    bool searching() const { return searching_.load(std::memory_order_relaxed); }
    void set_searching(bool on) { searching_.store(on, std::memory_order_relaxed); }
    bool reloaded() const { return reloaded_; }
    // See PointIndexation::progress_on_stdout; set before the insertions it concerns.
    bool progress_on_stdout() const { return points_.progress_on_stdout(); }
    void set_progress_on_stdout(bool on) { points_.set_progress_on_stdout(on); }

    // Test hook: whether a search may pass over points by the triangle inequality, that is no
    // vector of the index has a scale that keeps it from doing so (see unscaled_).
    bool passes_by_triangle_for_testing() const {
        return !unscaled_.load(std::memory_order_relaxed);
    }
    // Test hook: makes level sampling reproducible (levels otherwise come from OS entropy).
    void reseed_level_sampler_for_testing(std::uint64_t seed) {
        points_.level_sampler().reseed_for_testing(seed);
    }

private:
    friend struct HnswIoAccess;
    using PWD = PointWithDistance<T>;
    Hnsw(std::uint64_t max_nb_connection, std::uint64_t max_elements, std::uint64_t nb_layer,
         std::uint64_t ef_construction, D distance);

    // A vector about to be compared with many points, with what the distance keeps per vector
    // and, for a query or a vector being inserted, what it prepared of it (or null).
    struct Probe {
        std::span<const T> v;
        double norm = 0.0;
        int least_exponent = 0;
        const typename detail::PreparedSlot<D>::type* prepared = nullptr;
    };
    Probe probe(std::span<const T> v) const;
    // probe(v) with what the distance prepares of v, kept in `slot` (which must outlive the
    // probe).
    Probe prepared_probe(std::span<const T> v, detail::PreparedSlot<D>& slot) const;
    // The unit copy of a vector about to be registered (PointIndexation::has_copy), made in
    // `copy` (the insertion's search context's); empty where the distance or the processor
    // keeps none.
    std::span<const std::uint16_t> unit_copy(const Probe& pv,
                                             std::vector<std::uint16_t>& copy) const;
    static Probe probe(const Point<T>* p) { return {p->data(), p->norm(), p->least_exponent()}; }

    HnswError refused(std::span<const T> a, std::span<const T> b, float value) const;
    // eval(a, p->data()), the distance's per-vector values reused.
    float eval_one(const Probe& a, const Point<T>* p) const;
    // out[j] = eval(a, pts[j]->data()) for j < count; fails on the first refused pair. A
    // finite `limit` is eval_many_unchecked's.
    Result eval_many(const Probe& a, Point<T>* const* pts, std::size_t count, float* out,
                     float limit = std::numeric_limits<float>::infinity()) const;
    // The same without the refusal check (out[j] may be NaN). With a finite `limit`, a
    // distance that cosine or L2 shows to be at least `limit` (and never refused) may be given
    // as +infinity instead (DistCosine::eval_batch_under, DistL2::eval_batch_under): for a
    // search that drops such points.
    // With `serials` (the points' serials, which a layer search has from the lists), a
    // distance that keeps norms takes them from the store (PointIndexation::has_norm) and the
    // vectors from the points' addresses, where the vectors lie behind the records: the records
    // are not read.
    // With `copies` as well (a bounded layer search's, see PointIndexation::has_copy), the pairs
    // of the points with one are bounded from their copies (copies[j], null for the others).
    void eval_many_unchecked(const Probe& a, Point<T>* const* pts, std::size_t count,
                             float* out, float limit = std::numeric_limits<float>::infinity(),
                             const std::uint32_t* serials = nullptr,
                             const std::uint16_t* const* copies = nullptr) const;
    // eval_many_unchecked's distances of a probe to `count` vectors b[j] of length `len` with
    // squared norms nb[j] and least exponents eb[j] (distances that keep norms).
    void eval_normed_batch(const Probe& a, const T* const* b, const double* nb,
                           const std::int16_t* eb, std::size_t len, std::size_t count, float* out,
                           float limit) const;
    // Whether some pts[j] is at most `bound` from e, walking j = 0, 1, ... and stopping at the
    // first; a refused pair fails the walk when the walk reaches it.
    base::Result<bool, HnswError> covered(const Probe& e, Point<T>* const* pts, std::size_t count,
                                          float bound) const;
    Result check_dimension(std::span<const T> v, bool is_query) const;
    Result fix_dimension(std::span<const T> v);

    // Beam search of one layer from `entry`; fills ctx.results (a farthest-first heap), with
    // a filter only with points it allows.
    // `own_level`: the level of a point being inserted, whose layer counts as non-empty.
    Result search_layer(detail::SearchContext<T>& ctx, const Probe& query, Point<T>* entry,
                        std::uint64_t ef, std::size_t layer, const SearchFilter* filter,
                        int own_level) const;
    Result select_neighbours(detail::SearchContext<T>& ctx, const Probe& v,
                             std::uint64_t nb_conn, bool extend, std::size_t layer,
                             std::vector<PWD>& out) const;
    // select_neighbours' walk over the candidates `heap` (a nearest-on-top heap, emptied) for
    // symmetric distances with lane kernels, by rounds across candidates; the same outcome.
    Result select_in_rounds(detail::SearchContext<T>& ctx, std::vector<PWD>& heap,
                            std::uint64_t nb_conn, std::vector<PWD>& out,
                            std::vector<PWD>& discarded) const;
    // `searched`: the context of p's insertion, whose last layer search computed p's distances
    // to the points it visited (SearchContext::distance_within).
    void reverse_update_neighbourhood(Point<T>* p, const std::vector<std::vector<PWD>>& lists,
                                      const detail::SearchContext<T>& searched);
    // `states` (one per entry of `list`, in and out): what is known of each entry's state in
    // the selection's walk over the list (kept or covered), 0 where nothing is; known states
    // were settled without list[fresh], the entry just inserted (fresh = list.size(): none).
    // `searched` (or null): a context holding distances from list[fresh]'s point.
    void shrink_list(std::vector<PWD>& list, std::vector<std::uint8_t>& states,
                     std::size_t fresh, std::size_t bound,
                     const detail::SearchContext<T>* searched) const;
    bool drop_farthest_covered(std::vector<PWD>& list, std::vector<std::uint8_t>& states,
                               std::size_t fresh,
                               const detail::SearchContext<T>* searched) const;
    // out[j] = eval(probe(from), pts[j]->data()) for j < count, computed in one call, or, where
    // only whether out[j] is at most bounds[j] is asked (`searched` and `bounds` not null, a
    // context holding distances from `from`), what SearchContext::distance_within gives for the
    // pairs `searched` settles. serials[j] is pts[j]'s serial: with it the distances read the
    // vectors behind the records and the store's norms, not the records (see
    // eval_many_unchecked). `limit` is eval_many_unchecked's (for the values computed).
    void eval_from(const Point<T>* from, Point<T>* const* pts, const std::uint32_t* serials,
                   std::size_t count, float* out, float limit,
                   const detail::SearchContext<T>* searched = nullptr,
                   const float* bounds = nullptr) const;

    PointIndexation<T> points_;
    std::uint64_t ef_construction_;
    std::uint64_t max_nb_connection_;
    std::uint64_t nb_layer_;
    std::uint64_t data_dimension_ = 0;
    bool extend_candidates_ = false;
    bool keep_pruned_ = false;
    std::atomic<bool> searching_{false};
    bool reloaded_ = false;
    D distance_;
    // The length of every point's vector while all of them have one length and hold their
    // vector right behind their record (Point::inline_data); kLengthUnset before the first
    // point, kLengthMixed once that no longer holds (a reload borrowing vectors, or mixed
    // lengths). Set before a point is registered, so a search that meets the point sees it.
    static constexpr std::uint64_t kLengthUnset = ~std::uint64_t{0} - 1;
    static constexpr std::uint64_t kLengthMixed = ~std::uint64_t{0};
    std::atomic<std::uint64_t> uniform_length_{kLengthUnset};
    void note_length(std::size_t len);
    // Whether some vector's scale keeps a search from passing over points by the triangle
    // inequality (cosine: a squared norm outside triangle_scaled's range). Set, like the
    // length, before the point is registered.
    std::atomic<bool> unscaled_{false};
    // Sets unscaled_ for a vector of squared norm `norm` outside that range (cosine).
    void note_scale(double norm);
    // note_length and note_scale of a vector about to be registered.
    void note_vector(const Probe& pv);
    // Length fixed by the first insertion, for distances that fix one; kNoDimension until then.
    static constexpr std::uint64_t kNoDimension = ~std::uint64_t{0};
    std::atomic<std::uint64_t> fixed_dimension_{kNoDimension};
    std::unique_ptr<detail::ContextPool<T>> contexts_;
};

}  // namespace tangle

template <>
struct fmt::formatter<tangle::PointId> : fmt::formatter<std::string_view> {
    auto format(const tangle::PointId& id, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "PointId({}, {})", static_cast<unsigned>(id.layer),
                              id.rank);
    }
};
