// Hybrid search: the graph's nodes ranked once by a full-text query (a full-text index's BM25
// ranking) and once by a query vector (a model's cosine ranking), optionally restricted to the
// nodes of a label and given property values, fused by reciprocal-rank fusion (RRF).
//
// Graph::search_hybrid_explain returns the fused hits with the numbers the fusion consumed and
// the choices it made; Graph::search_hybrid only the hits. Both write nothing, except that a
// vector index built on the way stays in the graph's per-model cache. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embeddings/hnsw_index.hpp"

namespace vetchdb {

// Restricts both branches to the allowed set: the nodes of `label` (when given), intersected
// with the nodes whose property `name` equals `value` in the property index, for each pair in
// order. No label and no pair is no filter.
struct HybridFilter {
    std::vector<std::pair<std::string, PropertyValue>> props;
    std::optional<std::string> label;
};

struct HybridSearchRequest {
    std::optional<std::string> text{};          // the text branch runs when present
    std::optional<std::vector<float>> vector{};  // the vector branch runs when present
    std::optional<std::string> model{};          // required with `vector`, refused without it
    std::size_t k = 10;
    std::optional<std::uint64_t> ef{};           // embeddings::kDefaultEf when absent
    std::optional<HybridFilter> filter{};
    std::optional<std::string> text_index{};    // discovered among the full-text indexes when absent
    float rrf_k = 60.0f;
    std::size_t overfetch = 4;
};

struct HybridHit {
    Uuid node_id;
    float score = 0.0f;
    std::optional<std::size_t> text_rank;    // from 0, absent when not found by that branch
    std::optional<std::size_t> vector_rank;
    friend bool operator==(const HybridHit&, const HybridHit&) = default;
};

struct HybridExplainHit {
    Uuid node_id;
    float score = 0.0f;
    std::optional<std::size_t> text_rank;
    std::optional<float> text_score;       // the full-text index's score
    std::optional<std::size_t> vector_rank;
    std::optional<float> vector_distance;  // the cosine distance
    friend bool operator==(const HybridExplainHit&, const HybridExplainHit&) = default;
};

struct BranchStats {
    std::size_t requested = 0;  // candidates asked of the branch
    std::size_t returned = 0;   // distinct nodes it delivered
    bool underfilled() const { return returned < requested; }
    friend bool operator==(const BranchStats&, const BranchStats&) = default;
};

struct HybridExplain {
    std::vector<HybridExplainHit> hits;  // best first, at most k
    std::size_t k = 0;
    float rrf_k = 0.0f;
    std::size_t overfetch = 0;
    std::size_t candidates = 0;  // per branch: k * overfetch (saturating), at least k
    std::optional<std::uint64_t> ef_search;
    std::optional<std::string> text_index;
    std::optional<std::size_t> allowed_set_size;
    std::optional<BranchStats> text;
    std::optional<BranchStats> vector;
    std::optional<VectorPath> vector_path;
};

namespace embeddings {

// One branch's ranking as the fusion consumes it: node -> rank (from 0) and node -> the raw
// number (text score or vector distance) of its first appearance.
struct BranchRanking {
    std::unordered_map<Uuid, std::size_t> ranks;
    std::unordered_map<Uuid, float> values;
    // Records the next node of the branch: its rank is the number of distinct nodes recorded
    // so far; a value is kept only for a node's first appearance.
    void record_distinct(const Uuid& node, std::optional<float> value);
    // Records the node at a given rank (the vector branch: its position in the hit list).
    void record_at(const Uuid& node, std::size_t rank, float value);
};

// 1/(rrf_k + vector_rank) + 1/(text_rank + rrf_k) in 32-bit floats, each term only when its
// rank is present.
float rrf_score(std::optional<std::size_t> text_rank, std::optional<std::size_t> vector_rank, float rrf_k);

// The fused hits of the nodes of either ranking: score descending (total order of 32-bit
// floats), equal scores by node id bytes ascending; the first k.
std::vector<HybridExplainHit> fuse(const BranchRanking& text, const BranchRanking& vector, float rrf_k, std::size_t k);

}  // namespace embeddings
}  // namespace vetchdb
