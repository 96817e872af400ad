// Test support: seeded clustered vectors (tangle's test data with node ids), recall@10 of the
// HNSW path, a brute-force cosine model written independently of the library (f32 products,
// sequential f64 sums, ties by id bytes), ids with a chosen order, and an in-memory graph.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../../../tangle/tools/clustered_data.hpp"
#include "embeddings/hnsw_index.hpp"
#include "graph/graph.hpp"

namespace vetchdb::embeddings_testing {

using Pairs = std::vector<std::pair<Uuid, std::vector<float>>>;

// Ids whose byte order is n's order.
inline Uuid id_of(std::uint32_t n) {
    Uuid id;
    id.bytes[0] = 0x10;
    id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

// Seeded clustered points (tangle's test data: 50 centres, spread 0.35) with ids id_of(i), and
// held-out queries from the same draw.
struct Clustered {
    Pairs points;
    std::vector<std::vector<float>> queries;
};
inline Clustered clustered(std::size_t n, std::size_t queries, std::size_t dim, std::uint32_t seed) {
    auto raw = tangle::testdata::make_clustered(n, queries, dim, 50, seed);
    Clustered out;
    for (std::size_t i = 0; i < n; ++i) out.points.emplace_back(id_of(static_cast<std::uint32_t>(i)), std::move(raw.points[i]));
    out.queries = std::move(raw.queries);
    return out;
}

// The brute-force model.
inline float model_distance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        volatile float ab = a[i] * b[i], aa = a[i] * a[i], bb = b[i] * b[i];
        dot += ab;
        na += aa;
        nb += bb;
    }
    if (!(na > 0) || !(nb > 0)) return 0.0f;
    double d = 1.0 - dot / std::sqrt(na * nb);
    return static_cast<float>(d < 0 ? 0.0 : d);
}
inline std::vector<VectorHit> model_knn(const Pairs& points, const std::vector<float>& q, std::size_t k) {
    std::vector<VectorHit> all;
    for (const auto& [id, v] : points) all.push_back({id, model_distance(q, v)});
    std::stable_sort(all.begin(), all.end(), [](const VectorHit& a, const VectorHit& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        return std::memcmp(a.node_id.bytes.data(), b.node_id.bytes.data(), 16) < 0;
    });
    if (all.size() > k) all.resize(k);
    return all;
}

// Recall@10 of an index of n clustered points in `dim` dimensions searched at the default ef,
// over 200 held-out queries against exact truth.
inline double recall_at_10(std::size_t n, std::size_t dim) {
    auto raw = tangle::testdata::make_clustered(n, 200, dim, 50, 36 + dim);
    Pairs pairs;
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(id_of(static_cast<std::uint32_t>(i)), raw.points[i]);
    auto index = HnswIndex::build_batch("m", std::move(pairs), dim);
    EXPECT_TRUE(index && !(*index)->exact());
    if (!index) return 0.0;
    auto truth = tangle::testdata::exact_knn(raw, 10, [](std::span<const float> a, std::span<const float> b) {
        return embeddings::cosine_distance(a, b);
    });
    std::vector<std::vector<std::uint64_t>> found;
    for (const auto& q : raw.queries) {
        auto& ids = found.emplace_back();
        auto hits = (*index)->search(q, 10, embeddings::kDefaultEf).value();
        for (const auto& hit : hits)
            ids.push_back((std::uint64_t{hit.node_id.bytes[12]} << 24) | (std::uint64_t{hit.node_id.bytes[13]} << 16) |
                          (std::uint64_t{hit.node_id.bytes[14]} << 8) | hit.node_id.bytes[15]);
    }
    return tangle::testdata::recall(truth, found);
}

inline Graph memory_graph() {
    auto g = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    EXPECT_TRUE(g) << g.error().to_string();
    return std::move(*g);
}

}  // namespace vetchdb::embeddings_testing
