// HnswIndex: build, exact and HNSW searches (plain and restricted to allowed nodes), the cosine
// distance and the exact scan, and the per-model search over the graph's cache.
#include "embeddings/hnsw_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "base/log.hpp"
#include "base/table_growth.hpp"
#include "storage/embedding_bytes.hpp"

namespace vetchdb {

namespace {

constexpr std::string_view kTarget = "vetchdb::embeddings";

bool better(const VectorHit& a, const VectorHit& b) {
    auto ka = embeddings::total_order_key(a.distance), kb = embeddings::total_order_key(b.distance);
    if (ka != kb) return ka < kb;
    return a.node_id < b.node_id;
}

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
embeddings::Hooks& hooks() {
    static embeddings::Hooks h;
    return h;
}

DbError hnsw_error(std::string_view model, const tangle::HnswError& e) {
    return DbError::other(fmt::format("HnswIndex({}): {}", model, e.message));
}

// Restricts a tangle search to the allowed points. The index's origin ids are 0..size()-1, so
// the set's bits answer for every point the search meets.
class AllowedFilter final : public tangle::SearchFilter {
public:
    AllowedFilter(const HnswIndex& index, const AllowedPoints& allowed) : index_(index), allowed_(allowed) {
        set_bits(allowed.words());
    }
    bool allows(std::uint64_t origin_id) const override { return index_.filter_allows(allowed_, origin_id); }

private:
    const HnswIndex& index_;
    const AllowedPoints& allowed_;
};

}  // namespace

std::string_view vector_path_name(VectorPath path) {
    switch (path) {
        case VectorPath::Unfiltered: return "unfiltered";
        case VectorPath::ExactOverAllowed: return "exact_over_allowed";
        case VectorPath::HnswFiltered: return "hnsw_filtered";
    }
    return "unfiltered";
}

namespace embeddings {

float cosine_distance(std::span<const float> a, std::span<const float> b) { return yardage::DistCosine{}.eval(a, b); }

bool has_direction(std::span<const float> v) {
    // A NaN or infinite component, or a square that overflows, makes the sum NaN or infinite.
    double n = yardage::DistCosine::squared_norm(v);
    return std::isfinite(n) && n > 0.0;
}

std::vector<VectorHit> exact_scan(std::span<const std::pair<Uuid, std::vector<float>>> list,
                                  std::span<const float> query, std::size_t k) {
    std::vector<VectorHit> hits;
    hits.reserve(list.size());
    for (const auto& [node, vector] : list) {
        if (vector.size() != query.size() || !has_direction(vector)) continue;
        hits.push_back({node, cosine_distance(query, vector)});
    }
    keep_best(hits, k, better);
    return hits;
}

void set_hooks_for_testing(Hooks h) {
    std::lock_guard lock(hooks_mutex());
    hooks() = std::move(h);
}

Hooks current_hooks() {
    std::lock_guard lock(hooks_mutex());
    return hooks();
}

}  // namespace embeddings

DbResult<std::shared_ptr<HnswIndex>> HnswIndex::build_batch(std::string model,
                                                           std::vector<std::pair<Uuid, std::vector<float>>> pairs,
                                                           std::size_t dimension) {
    if (pairs.empty()) return base::fail(DbError::other("HnswIndex::build_batch: no vectors provided"));
    for (const auto& [node, vector] : pairs)
        if (vector.size() != dimension)
            return base::fail(DbError::other(fmt::format("HnswIndex::build_batch: node {} has dimension {}, expected {}",
                                                         node.to_string(), vector.size(), dimension)));
    // Only vectors with a direction become points: a zero vector has no cosine distance to
    // anything, and one with a non-finite or overflowing component has none that is a number.
    std::size_t without_distances = 0, zeros = 0;
    Uuid first_without_distances;
    std::erase_if(pairs, [&](const auto& pair) {
        if (embeddings::has_direction(pair.second)) return false;
        if (std::isfinite(yardage::DistCosine::squared_norm(pair.second))) {
            ++zeros;
        } else if (without_distances++ == 0) {
            first_without_distances = pair.first;
        }
        return true;
    });
    if (without_distances)
        VLOG_WARN(kTarget, "HnswIndex({}): {} vectors without cosine distances left out (non-finite or overflowing "
                  "components; the first of node {})", model, without_distances, first_without_distances.to_string());
    if (zeros) VLOG_DEBUG(kTarget, "HnswIndex({}): {} zero vectors left out (no direction)", model, zeros);

    std::shared_ptr<HnswIndex> index(new HnswIndex());
    index->model_ = std::move(model);
    index->dimension_ = dimension;
    const std::size_t n = pairs.size();
    auto hnsw = CosineHnsw::create(embeddings::kMaxNbConnection, std::max<std::size_t>(n, 1), embeddings::kNbLayers,
                                   embeddings::kEfConstruction);
    if (!hnsw) return base::fail(hnsw_error(index->model_, hnsw.error()));
    index->hnsw_ = std::move(*hnsw);
    // The database lives in its host's process, whose standard output is not its own: the
    // index's progress line goes to the log.
    index->hnsw_->set_progress_on_stdout(false);
    index->id_to_node_.reserve(n);
    // Sized outside absl: a growth that runs out of memory must leave the table destructible.
    base::make_table_room(index->node_to_id_, n);
    for (std::uint64_t id = 0; id < n; ++id) {
        index->id_to_node_.push_back(pairs[id].first);
        index->node_to_id_.emplace(pairs[id].first, id);
    }
    if (n < embeddings::kParallelInsertFrom) {
        for (std::uint64_t id = 0; id < n; ++id)
            if (auto done = index->hnsw_->insert(pairs[id].second, id); !done)
                return base::fail(hnsw_error(index->model_, done.error()));
    } else {
        std::vector<CosineHnsw::Item> items;
        items.reserve(n);
        for (std::uint64_t id = 0; id < n; ++id) items.emplace_back(std::span<const float>(pairs[id].second), id);
        if (auto done = index->hnsw_->parallel_insert(items); !done)
            return base::fail(hnsw_error(index->model_, done.error()));
    }
    index->hnsw_->set_searching(true);
    if (n <= embeddings::kExactLimit) index->vectors_ = std::move(pairs);
    return index;
}

std::optional<std::uint64_t> HnswIndex::point_of(const Uuid& node) const {
    auto it = node_to_id_.find(node);
    if (it == node_to_id_.end()) return std::nullopt;
    return it->second;
}

AllowedPoints HnswIndex::points_of(std::span<const Uuid> nodes) const {
    AllowedPoints points(id_to_node_.size());
    for (const Uuid& node : nodes)
        if (auto it = node_to_id_.find(node); it != node_to_id_.end()) points.insert(it->second);
    return points;
}

DbResult<void> HnswIndex::check_query(std::span<const float> query) const {
    if (query.size() != dimension_)
        return base::fail(DbError::other(
            fmt::format("HnswIndex({}): query dimension {} != index dimension {}", model_, query.size(), dimension_)));
    double n = yardage::DistCosine::squared_norm(query);
    if (!std::isfinite(n))
        return base::fail(DbError::other(
            fmt::format("HnswIndex({}): the query vector has a non-finite component or one whose square overflows", model_)));
    return {};
}

std::vector<VectorHit> HnswIndex::every_point_at_zero(std::size_t k, const AllowedPoints* allowed) const {
    std::vector<VectorHit> hits;
    hits.reserve(allowed ? allowed->size() : size());
    for (std::uint64_t id = 0; id < id_to_node_.size(); ++id)
        if (!allowed || allowed->contains(id)) hits.push_back({id_to_node_[id], 0.0f});
    embeddings::keep_best(hits, k, better);
    return hits;
}

std::vector<VectorHit> HnswIndex::map_neighbours(const std::vector<tangle::Neighbour>& found) const {
    std::vector<VectorHit> hits;
    hits.reserve(found.size());
    for (const auto& n : found)
        if (const Uuid* node = node_of(n.data_id)) hits.push_back({*node, n.distance});
    return hits;
}

DbResult<std::vector<VectorHit>> HnswIndex::search(std::span<const float> query, std::size_t k, std::uint64_t ef) const {
    TRY(check_query(query));
    if (size() == 0 || k == 0) return std::vector<VectorHit>{};
    if (exact()) return embeddings::exact_scan(vectors_, query, k);
    if (!embeddings::has_direction(query)) return every_point_at_zero(k, nullptr);
    // A candidate list wider than the graph holds no more points: the bounds below change no
    // result and keep a huge k or ef from sizing anything.
    const std::uint64_t n = id_to_node_.size();
    auto found = hnsw_->search(query, std::min<std::uint64_t>(k, n), std::min<std::uint64_t>(ef, n));
    if (!found) return base::fail(hnsw_error(model_, found.error()));
    return map_neighbours(*found);
}

DbResult<std::vector<VectorHit>> HnswIndex::search_filtered(std::span<const float> query, std::size_t k,
                                                            std::uint64_t ef,
                                                            const AllowedPoints& allowed) const {
    TRY(check_query(query));
    if (size() == 0 || k == 0 || allowed.size() == 0) return std::vector<VectorHit>{};
    if (exact()) {
        // The allowed points' hits in the order of a scan of all points: the order is total
        // (ties by node id), so the points left out change nothing among those kept.
        std::vector<VectorHit> hits;
        hits.reserve(allowed.size());
        for (std::uint64_t id = 0; id < vectors_.size(); ++id)
            if (allowed.contains(id)) hits.push_back({vectors_[id].first, embeddings::cosine_distance(query, vectors_[id].second)});
        embeddings::keep_best(hits, k, better);
        return hits;
    }
    if (!embeddings::has_direction(query)) return every_point_at_zero(k, &allowed);
    const auto hook = embeddings::current_hooks().filtered_round;
    const std::uint64_t n = id_to_node_.size();
    const AllowedFilter filter(*this, allowed);
    std::uint64_t round_ef = std::min<std::uint64_t>(std::max<std::uint64_t>(ef, k), embeddings::kMaxFilteredEf);
    for (;;) {
        if (hook) hook(round_ef);
        auto found = hnsw_->search(query, std::min<std::uint64_t>(k, n), std::min(round_ef, n), &filter);
        if (!found) return base::fail(hnsw_error(model_, found.error()));
        std::erase_if(*found, [&](const tangle::Neighbour& n) { return !allowed.contains(n.data_id); });
        auto hits = map_neighbours(*found);
        if (hits.size() > k) hits.resize(k);
        if (hits.size() >= k || round_ef >= embeddings::kMaxFilteredEf) return hits;
        round_ef = std::min(round_ef * 4, embeddings::kMaxFilteredEf);
    }
}

namespace embeddings {

DbResult<ModelSearch> search_model(const Graph& graph, std::string_view model, std::span<const float> query,
                                   std::size_t k, std::uint64_t ef, const std::vector<Uuid>* allowed) {
    auto index = TRY(graph.vector_search(model));
    if (allowed == nullptr) return ModelSearch{TRY(index->search(query, k, ef)), VectorPath::Unfiltered};
    if (allowed->size() <= kExactLimit && index->size() > kExactLimit) {
        // A small set on a large index: its stored vectors, scored exactly, do not depend on
        // how well the HNSW graph connects those nodes.
        TRY(index->check_query(query));
        std::vector<std::pair<Uuid, std::vector<float>>> pairs;
        for (const Uuid& node : *allowed) {
            auto bytes = TRY(graph->storage->get_node_embedding_bytes(node, model));
            if (!bytes) continue;
            std::vector<float> vector;
            if (auto usual = storage::read_usual_embedding(*bytes)) {
                vector = std::move(usual->second);
            } else {
                auto record = TRY(Embedding::from_msgpack(*bytes));
                vector = std::move(record.vector);
            }
            if (vector.size() != index->dimension()) continue;
            pairs.emplace_back(node, std::move(vector));
        }
        return ModelSearch{exact_scan(pairs, query, k), VectorPath::ExactOverAllowed};
    }
    return ModelSearch{TRY(index->search_filtered(query, k, ef, *allowed)), VectorPath::HnswFiltered};
}

}  // namespace embeddings
}  // namespace vetchdb
