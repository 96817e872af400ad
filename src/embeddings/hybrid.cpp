// Hybrid search: the allowed set, the text branch through the index registry, the vector branch
// through the per-model search, and reciprocal-rank fusion.
#include "embeddings/hybrid.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "index/index_manager.hpp"
#include "storage/label_ids.hpp"

namespace vetchdb {

namespace embeddings {

void BranchRanking::record_distinct(const Uuid& node, std::optional<float> value) {
    auto [it, first] = ranks.try_emplace(node, ranks.size());
    if (!first) {
        it->second = ranks.size();
        return;
    }
    if (value) values.emplace(node, *value);
}

void BranchRanking::record_at(const Uuid& node, std::size_t rank, float value) {
    ranks[node] = rank;
    values.emplace(node, value);
}

float rrf_score(std::optional<std::size_t> text_rank, std::optional<std::size_t> vector_rank, float rrf_k) {
    float score = 0.0f;
    bool any = false;
    if (vector_rank) {
        score = 1.0f / (rrf_k + static_cast<float>(*vector_rank));
        any = true;
    }
    if (text_rank) {
        float term = 1.0f / (static_cast<float>(*text_rank) + rrf_k);
        score = any ? score + term : term;
    }
    return score;
}

namespace {

std::optional<float> value_of(const BranchRanking& b, const Uuid& node) {
    auto it = b.values.find(node);
    if (it == b.values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> rank_of(const BranchRanking& b, const Uuid& node) {
    auto it = b.ranks.find(node);
    if (it == b.ranks.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::vector<HybridExplainHit> fuse(const BranchRanking& text, const BranchRanking& vector, float rrf_k, std::size_t k) {
    std::vector<HybridExplainHit> hits;
    hits.reserve(text.ranks.size() + vector.ranks.size());
    auto add = [&](const Uuid& node) {
        auto tr = rank_of(text, node);
        auto vr = rank_of(vector, node);
        hits.push_back({node, rrf_score(tr, vr, rrf_k), tr, value_of(text, node), vr, value_of(vector, node)});
    };
    for (const auto& [node, rank] : text.ranks) add(node);
    for (const auto& [node, rank] : vector.ranks)
        if (!text.ranks.contains(node)) add(node);
    auto before = [](const HybridExplainHit& a, const HybridExplainHit& b) {
        auto ka = total_order_key(a.score), kb = total_order_key(b.score);
        if (ka != kb) return ka > kb;
        return a.node_id < b.node_id;
    };
    keep_best(hits, k, before);
    return hits;
}

}  // namespace embeddings

namespace {

using embeddings::BranchRanking;

// The allowed set into `set`, its ids ascending, each once; left empty (none) when the request
// has no effective filter. The label's ids come from the node keys, no record decoded; each
// property's from its index entry; the sets are intersected as sorted lists.
DbResult<void> allowed_set(const Graph& graph, const std::optional<HybridFilter>& filter,
                           std::optional<std::vector<Uuid>>& set) {
    if (!filter || (!filter->label && filter->props.empty())) return {};
    if (filter->label) set = TRY(storage::node_ids_with_label(*graph->storage, *filter->label));  // in id order
    for (const auto& [name, value] : filter->props) {
        auto ids = TRY(graph->storage->lookup_property_index(name, value));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (!set) {
            set = std::move(ids);
            continue;
        }
        std::vector<Uuid> kept;
        std::set_intersection(set->begin(), set->end(), ids.begin(), ids.end(), std::back_inserter(kept));
        *set = std::move(kept);
    }
    return {};
}

bool admits(const std::optional<std::vector<Uuid>>& allowed, const Uuid& node) {
    return !allowed || std::binary_search(allowed->begin(), allowed->end(), node);
}

// The index the text branch reads: the request's, else the full-text index of the filter's
// label, else the first full-text index listed.
DbResult<std::string> text_index_name(const IndexManager* registry, const HybridSearchRequest& request) {
    if (request.text_index) return *request.text_index;
    std::vector<IndexMetadata> fulltext;
    if (registry)
        for (auto& entry : registry->list_metadata())
            if (entry.index_type == IndexType::FullText) fulltext.push_back(std::move(entry));
    if (fulltext.empty())
        return base::fail(DbError::index("search_hybrid: no full-text index exists — create one with "
                                         "`create index on <Label>(<property>) type fulltext`"));
    if (request.filter && request.filter->label)
        for (const auto& entry : fulltext)
            if (entry.label == *request.filter->label) return entry.name;
    return fulltext.front().name;
}

// The text branch's hits: all of them (best first), or the first `best` only.
DbResult<ScoredList> text_lookup(const IndexManager* registry, const std::string& name, const std::string& text,
                                 std::optional<std::size_t> best = std::nullopt) {
    const DbError missing = DbError::index(fmt::format("Index not found: {}", name));
    if (!registry) return base::fail(missing);
    auto found = best ? registry->lookup_best(name, IndexQuery::full_text(text), *best)
                      : registry->lookup_scored(name, IndexQuery::full_text(text));
    // The registry words its own miss differently; the hybrid search reports it in its words.
    if (!found && found.error().kind() == DbErrorKind::Index &&
        found.error().message() == fmt::format("Index {} not found", name))
        return base::fail(missing);
    return found;
}

}  // namespace

DbResult<HybridExplain> Graph::search_hybrid_explain(const HybridSearchRequest& request) const {
    if (!request.text && !request.vector)
        return base::fail(DbError::other("search_hybrid: provide at least one of `text` or `vector`"));
    if (request.vector && !request.model)
        return base::fail(DbError::other("search_hybrid: a `vector` needs the `model` of its embeddings"));
    if (request.model && !request.vector)
        return base::fail(DbError::other("search_hybrid: a `model` was given without a `vector`"));

    HybridExplain out;
    out.k = request.k;
    out.rrf_k = request.rrf_k;
    out.overfetch = request.overfetch;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t candidates =
        request.overfetch != 0 && request.k > kMax / request.overfetch ? kMax : request.k * request.overfetch;
    candidates = std::max(candidates, request.k);
    out.candidates = candidates;

    std::optional<std::vector<Uuid>> allowed;
    TRY(allowed_set(*this, request.filter, allowed));
    if (allowed) out.allowed_set_size = allowed->size();

    BranchRanking text_ranking;
    if (request.text) {
        const auto* registry = dynamic_cast<const IndexManager*>((*this)->index_manager.get());
        auto name = TRY(text_index_name(registry, request));
        // The branch takes the first `candidates` admitted hits of the index's ranking. Without an
        // allowed set those are its first `candidates` hits, so the index is asked for no more.
        // With one, an index of the filter's own label holds (as far as the filter's label goes)
        // allowed nodes only: its first hits are asked for, and four times as many each time
        // they admit too few, until enough are admitted or the ranking is exhausted. The ranking's
        // first n hits are the first n of the whole (lookup_best), so the hits taken are those
        // of the whole ranking. Any other index may hold no allowed node at all, and is read whole
        // at once.
        std::optional<std::size_t> ask;
        if (!allowed) {
            ask = candidates;
        } else if (registry && request.filter->label) {
            if (auto entry = registry->metadata_of(name); entry && entry->label == *request.filter->label)
                ask = candidates;
        }
        for (std::size_t seen = 0, taken = 0;;) {
            const ScoredList scored = TRY(text_lookup(registry, name, *request.text, ask));
            for (std::size_t i = seen; i < scored.size() && taken < candidates; ++i) {
                if (!admits(allowed, scored[i].id)) continue;
                ++taken;
                text_ranking.record_distinct(scored[i].id, scored[i].score);
            }
            if (!allowed || taken == candidates || !ask || scored.size() < *ask) break;
            seen = scored.size();
            constexpr std::size_t kMaxAsk = std::numeric_limits<std::size_t>::max() / 4;
            ask = *ask > kMaxAsk ? std::nullopt : std::optional<std::size_t>(*ask * 4);
        }
        out.text = BranchStats{candidates, text_ranking.ranks.size()};
        out.text_index = std::move(name);
    }

    BranchRanking vector_ranking;
    if (request.vector) {
        const std::uint64_t ef = request.ef.value_or(embeddings::kDefaultEf);
        auto found = TRY(embeddings::search_model(*this, *request.model, *request.vector, candidates, ef,
                                                  allowed ? &*allowed : nullptr));
        for (std::size_t i = 0; i < found.hits.size(); ++i)
            vector_ranking.record_at(found.hits[i].node_id, i, found.hits[i].distance);
        out.vector = BranchStats{candidates, found.hits.size()};
        out.ef_search = ef;
        out.vector_path = found.path;
    }

    out.hits = embeddings::fuse(text_ranking, vector_ranking, request.rrf_k, request.k);
    return out;
}

DbResult<std::vector<HybridHit>> Graph::search_hybrid(const HybridSearchRequest& request) const {
    auto explained = TRY(search_hybrid_explain(request));
    std::vector<HybridHit> hits;
    hits.reserve(explained.hits.size());
    for (const auto& h : explained.hits) hits.push_back({h.node_id, h.score, h.text_rank, h.vector_rank});
    return hits;
}

}  // namespace vetchdb
