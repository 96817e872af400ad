// Seeded clustered vectors for recall checks and benchmarks: points drawn around Gaussian
// cluster centres, held-out queries from the same law, and exact k-nearest ground truth.
// Header-only test support shared by tangle's tests and bench/hnsw.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "tangle/parallel.hpp"

namespace tangle::testdata {

struct Clustered {
    std::size_t dim = 0;
    std::vector<std::vector<float>> points;
    std::vector<std::vector<float>> queries;
};

// n points and nq queries in `dim` dimensions around `clusters` centres (centre coordinates
// N(0, 1), spread N(0, 0.35) around them).
inline Clustered make_clustered(std::size_t n, std::size_t nq, std::size_t dim,
                                std::size_t clusters, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> spread(0.0f, 0.35f);
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
    for (auto& c : centres)
        for (auto& x : c) x = unit(rng);
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
    auto draw = [&] {
        const auto& c = centres[pick(rng)];
        std::vector<float> v(dim);
        for (std::size_t i = 0; i < dim; ++i) v[i] = c[i] + spread(rng);
        return v;
    };
    Clustered out;
    out.dim = dim;
    out.points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.points.push_back(draw());
    for (std::size_t i = 0; i < nq; ++i) out.queries.push_back(draw());
    return out;
}

// Exact k nearest point indexes of every query under `dist` (a callable on two spans), nearest
// first; computed on the data-parallel pool.
template <class Dist>
std::vector<std::vector<std::uint64_t>> exact_knn(const Clustered& data, std::size_t k,
                                                  const Dist& dist) {
    std::vector<std::vector<std::uint64_t>> truth(data.queries.size());
    parallel_for(data.queries.size(), [&](std::size_t b, std::size_t e) {
        std::vector<std::pair<float, std::uint64_t>> all(data.points.size());
        for (std::size_t q = b; q < e; ++q) {
            std::span<const float> qs(data.queries[q]);
            for (std::size_t i = 0; i < data.points.size(); ++i)
                all[i] = {dist(qs, std::span<const float>(data.points[i])), i};
            std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
            for (std::size_t j = 0; j < k; ++j) truth[q].push_back(all[j].second);
        }
    });
    return truth;
}

// Share of the true k nearest found among the returned ids, over all queries.
inline double recall(const std::vector<std::vector<std::uint64_t>>& truth,
                     const std::vector<std::vector<std::uint64_t>>& found) {
    std::size_t hits = 0, total = 0;
    for (std::size_t q = 0; q < truth.size(); ++q) {
        for (auto id : truth[q]) {
            total++;
            if (std::find(found[q].begin(), found[q].end(), id) != found[q].end()) hits++;
        }
    }
    return total == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(total);
}

}  // namespace tangle::testdata
