// Test support: seeded clustered vectors, a brute-force cosine model written independently of
// the library (f32 products, sequential f64 sums, ties by id bytes), ids with a chosen order,
// and an in-memory graph.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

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

// `clusters` centres with N(0, 1) components; each point is a centre plus N(0, spread) noise.
// Points and held-out queries come from the same draw.
struct Clustered {
    Pairs points;
    std::vector<std::vector<float>> queries;
};
inline Clustered clustered(std::size_t n, std::size_t queries, std::size_t dim, std::uint32_t seed,
                           std::size_t clusters = 50, float spread = 0.35f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f), noise(0.0f, spread);
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
    for (auto& c : centres)
        for (auto& x : c) x = unit(rng);
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
    auto draw = [&] {
        const auto& c = centres[pick(rng)];
        std::vector<float> v(dim);
        for (std::size_t i = 0; i < dim; ++i) v[i] = c[i] + noise(rng);
        return v;
    };
    Clustered out;
    for (std::size_t i = 0; i < n; ++i) out.points.emplace_back(id_of(static_cast<std::uint32_t>(i)), draw());
    for (std::size_t i = 0; i < queries; ++i) out.queries.push_back(draw());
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

// Mean share of the true k nearest found by `search`.
template <class Search>
double recall_at(const Clustered& data, std::size_t k, Search&& search) {
    double found = 0;
    for (const auto& q : data.queries) {
        auto truth = model_knn(data.points, q, k);
        auto got = search(q);
        for (const auto& t : truth)
            for (const auto& g : got)
                if (g.node_id == t.node_id) {
                    found += 1;
                    break;
                }
    }
    return found / static_cast<double>(data.queries.size() * k);
}

inline Graph memory_graph() {
    auto g = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    EXPECT_TRUE(g) << g.error().to_string();
    return std::move(*g);
}

}  // namespace vetchdb::embeddings_testing
