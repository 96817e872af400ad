// HnswIndex: the in-memory cosine vector index of one embedding model, built from every stored
// node embedding of that model. Up to kExactLimit points it is searched by an exact scan over
// its own copy of the vectors; above, through tangle's HNSW graph (M 24, 16 layers,
// ef_construction 400). It is never changed after its build and is shared read-only by every
// holder: any number of searches may run on one index at once.
//
// Only vectors with a cosine direction are points. A stored zero vector (squared norm 0) has
// none, so it has no distance to anything and no search answers it: it is left out at build,
// as is a vector with a non-finite component or one whose square overflows 32-bit floats
// (its distances would not be numbers); such a query is refused. A zero query is at distance
// 0 from every point, so every search answers it with the points in node id order (the HNSW
// graph cannot rank it).
//
// Also here: the cosine distance and the exact scan that hybrid search reuses, the per-model
// k-NN search over an optional set of allowed nodes (the vector branch of hybrid search and of
// the query language's similarity functions), and the test seams of these searches.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "tangle/hnsw.hpp"

namespace vetchdb {

using CosineHnsw = tangle::Hnsw<float, yardage::DistCosine>;

// One search hit: a node and its cosine distance to the query (0: the same direction).
struct VectorHit {
    Uuid node_id;
    float distance = 0.0f;
    friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// How a search over an allowed node set was answered (hybrid search reports it).
enum class VectorPath : std::uint8_t { Unfiltered, ExactOverAllowed, HnswFiltered };
// "unfiltered", "exact_over_allowed", "hnsw_filtered".
std::string_view vector_path_name(VectorPath path);

namespace embeddings {

// Points up to which an index keeps its vectors and answers by an exact scan.
inline constexpr std::size_t kExactLimit = 1024;
// From this many vectors a build inserts through tangle's parallel insert.
inline constexpr std::size_t kParallelInsertFrom = 128;
// HNSW parameters of every index, and the search breadth when a caller gives none.
inline constexpr std::uint64_t kMaxNbConnection = 24;
inline constexpr std::uint64_t kNbLayers = 16;
inline constexpr std::uint64_t kEfConstruction = 400;
inline constexpr std::uint64_t kDefaultEf = 30;
// The widest ef a filtered HNSW search grows to.
inline constexpr std::uint64_t kMaxFilteredEf = 4096;

// A key whose integer order is the total order of 32-bit floats (-NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN).
inline std::int32_t total_order_key(float f) {
    auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Keeps the first k of `items` under `before` (a strict total order), sorted; all of them when
// k is not smaller. Under a total order a partial sort gives the same first k as a full sort.
template <class T, class Before>
void keep_best(std::vector<T>& items, std::size_t k, Before before) {
    if (k < items.size()) {
        std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k), items.end(), before);
        items.resize(k);
    } else {
        std::sort(items.begin(), items.end(), before);
    }
}

// 1 - dot / sqrt(|a|^2 |b|^2) with 32-bit products summed sequentially in 64 bits, raised to 0
// when negative, narrowed to 32 bits; 0 when either squared norm is not positive. Equal lengths
// are the caller's duty.
float cosine_distance(std::span<const float> a, std::span<const float> b);
// Whether a vector has a cosine direction: every component finite, every square finite in 32
// bits, and a positive squared norm. Only such stored vectors are found by a search.
bool has_direction(std::span<const float> v);

// The k best of `list` for `query`: distance ascending (total order of 32-bit floats), equal
// distances by node id bytes ascending. Vectors without a direction are passed over; vectors
// of another length than the query's too (every caller checks the dimension first).
std::vector<VectorHit> exact_scan(std::span<const std::pair<Uuid, std::vector<float>>> list,
                                  std::span<const float> query, std::size_t k);

// Test seams, process-wide (null members do nothing). Set them only while no search or build runs.
struct Hooks {
    // After a build has scanned the stored embeddings of the model, before it builds.
    std::function<void(std::string_view model)> after_scan{};
    // Before each filtered HNSW search round, with that round's ef.
    std::function<void(std::uint64_t ef)> filtered_round{};
};
void set_hooks_for_testing(Hooks hooks);
// A copy of the seams in force (for the searches and builds of this library).
Hooks current_hooks();

}  // namespace embeddings

// The points of one index that a restricted search may answer: one bit per origin id, made
// once per search from the allowed nodes and asked in constant time about every point the
// search meets. Plain value; not shared between threads while it is filled.
class AllowedPoints {
public:
    AllowedPoints() = default;
    // Room for origin ids below `points`, none allowed yet.
    explicit AllowedPoints(std::size_t points) : words_((points + 63) / 64), room_(points) {}
    // Origin ids at or past the room are ignored.
    void insert(std::uint64_t origin_id) {
        const std::uint64_t word = origin_id >> 6, bit = std::uint64_t{1} << (origin_id & 63);
        if (origin_id >= room_ || (words_[word] & bit) != 0) return;
        words_[word] |= bit;
        ++count_;
    }
    bool contains(std::uint64_t origin_id) const {
        const std::uint64_t word = origin_id >> 6;
        return word < words_.size() && ((words_[word] >> (origin_id & 63)) & 1) != 0;
    }
    std::size_t size() const { return count_; }
    // The set as bits: origin id i is in it when bit i % 64 of word i / 64 is set (no bit at or
    // past the room is).
    std::span<const std::uint64_t> words() const { return words_; }

private:
    std::vector<std::uint64_t> words_;
    std::size_t room_ = 0;
    std::size_t count_ = 0;
};

class HnswIndex {
public:
    // Builds the index of `pairs` (node id, vector), all of length `dimension`. Errors (Other):
    // "HnswIndex::build_batch: no vectors provided"; "HnswIndex::build_batch: node {} has
    // dimension {}, expected {}" for the first vector of another length (nothing is built). A
    // vector without distances is left out with one warning for the whole build, zero vectors
    // with one debug line. Runs on the calling thread (the data-parallel pool helps from
    // kParallelInsertFrom vectors).
    static DbResult<std::shared_ptr<HnswIndex>> build_batch(std::string model,
                                                           std::vector<std::pair<Uuid, std::vector<float>>> pairs,
                                                           std::size_t dimension);

    const std::string& model() const { return model_; }
    std::size_t dimension() const { return dimension_; }
    // Points of the index: the stored vectors with a direction.
    std::size_t size() const { return id_to_node_.size(); }
    // True when the index answers by an exact scan (it holds its vectors).
    bool exact() const { return size() <= embeddings::kExactLimit; }

    // At most k hits, best first. Errors (Other): "HnswIndex({}): query dimension {} != index
    // dimension {}"; the query refusals of check_query; the HNSW search's own error.
    DbResult<std::vector<VectorHit>> search(std::span<const float> query, std::size_t k, std::uint64_t ef) const;

    // The same restricted to the points of `allowed` (points_of): exactly over the index's
    // vectors when it holds them, else the filtered HNSW search, widening ef fourfold per round
    // from max(ef, k) up to kMaxFilteredEf until k hits are found.
    DbResult<std::vector<VectorHit>> search_filtered(std::span<const float> query, std::size_t k, std::uint64_t ef,
                                                     const AllowedPoints& allowed) const;
    // The same restricted to the points of `nodes` (a node without a point is passed over).
    DbResult<std::vector<VectorHit>> search_filtered(std::span<const float> query, std::size_t k, std::uint64_t ef,
                                                     std::span<const Uuid> nodes) const {
        return search_filtered(query, k, ef, points_of(nodes));
    }
    // The points of `nodes`, in time proportional to their number.
    AllowedPoints points_of(std::span<const Uuid> nodes) const;

    // Whether the point `origin_id` is one of `allowed`.
    bool filter_allows(const AllowedPoints& allowed, std::uint64_t origin_id) const {
        return origin_id < id_to_node_.size() && allowed.contains(origin_id);
    }

    // The dimension check and the refusal of a query whose distances would not be numbers:
    // Other "HnswIndex({}): query dimension {} != index dimension {}" and "HnswIndex({}): the
    // query vector has a non-finite component or one whose square overflows".
    DbResult<void> check_query(std::span<const float> query) const;

    // The points' vectors when exact() (in origin-id order), else empty.
    const std::vector<std::pair<Uuid, std::vector<float>>>& vectors() const { return vectors_; }
    const CosineHnsw& hnsw() const { return *hnsw_; }
    const Uuid* node_of(std::uint64_t origin_id) const {
        return origin_id < id_to_node_.size() ? &id_to_node_[origin_id] : nullptr;
    }
    std::optional<std::uint64_t> point_of(const Uuid& node) const;

private:
    HnswIndex() = default;
    // The hits of tangle's neighbours, in their order (an origin id without a node is dropped).
    std::vector<VectorHit> map_neighbours(const std::vector<tangle::Neighbour>& found) const;
    // The answer to a zero query: the points (of `allowed` when given) at distance 0, in node id
    // order, the first k.
    std::vector<VectorHit> every_point_at_zero(std::size_t k, const AllowedPoints* allowed) const;

    std::string model_;
    std::size_t dimension_ = 0;
    std::vector<std::pair<Uuid, std::vector<float>>> vectors_;
    std::unique_ptr<CosineHnsw> hnsw_;
    // Origin ids are 0..n-1 in build order, so the id -> node map is a dense list.
    std::vector<Uuid> id_to_node_;
    absl::flat_hash_map<Uuid, std::uint64_t, base::MixedUuidHash> node_to_id_;
};

namespace embeddings {

// A per-model k-NN search over the graph, optionally restricted to `allowed` nodes (each once,
// in any order): the model's
// cached index (built when missing); without a set its own search; with a set of at most
// kExactLimit nodes on a larger index an exact scan of those nodes' stored embeddings
// (ExactOverAllowed); otherwise the index's filtered search (HnswFiltered). Hits best first,
// at most k. Errors: the cache's build errors, the query checks, storage reads and decoding.
struct ModelSearch {
    std::vector<VectorHit> hits;
    VectorPath path = VectorPath::Unfiltered;
};
DbResult<ModelSearch> search_model(const Graph& graph, std::string_view model, std::span<const float> query,
                                   std::size_t k, std::uint64_t ef, const std::vector<Uuid>* allowed);

}  // namespace embeddings
}  // namespace vetchdb
