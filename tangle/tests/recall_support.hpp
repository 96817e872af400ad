// Shared by the recall tests (fast 10k form and slow 100k form): builds seeded clustered data,
// indexes it in parallel and measures recall@10, and a counting distance for the cost per query.
#pragma once

#include <atomic>
#include <gtest/gtest.h>

#include "../src/hnsw/hnsw_impl.hpp"
#include "../tools/clustered_data.hpp"
#include "tangle/api.hpp"

namespace tangle::testing_support {

// L2 that counts its calls (to show a search is a graph walk, not a scan).
struct CountingL2 {
    static constexpr std::string_view type_path() { return "tests::CountingL2"; }
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float>;
    std::atomic<std::uint64_t>* calls = nullptr;
    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        calls->fetch_add(1, std::memory_order_relaxed);
        return yardage::DistL2{}.eval(a, b);
    }
    std::string refusal(std::span<const float>, std::span<const float>, float) const {
        return "counting";
    }
};

template <class D>
std::unique_ptr<Hnsw<float, D>> build(const testdata::Clustered& data, std::uint64_t m,
                                      std::uint64_t efc, D dist = D{}) {
    auto index = std::move(*Hnsw<float, D>::create(m, data.points.size(), 16, efc, dist));
    std::vector<typename Hnsw<float, D>::Item> items;
    for (std::size_t i = 0; i < data.points.size(); ++i)
        items.emplace_back(std::span<const float>(data.points[i]), i);
    EXPECT_TRUE(index->parallel_insert(items).has_value());
    EXPECT_EQ(index->nb_point(), data.points.size());
    return index;
}

template <class D>
double measure_recall(const Hnsw<float, D>& index, const testdata::Clustered& data,
                      const std::vector<std::vector<std::uint64_t>>& truth, std::uint64_t ef) {
    auto results = *index.parallel_search(data.queries, 10, ef);
    std::vector<std::vector<std::uint64_t>> found(results.size());
    for (std::size_t q = 0; q < results.size(); ++q)
        for (const auto& n : results[q]) found[q].push_back(n.data_id);
    return testdata::recall(truth, found);
}

inline auto l2_truth(const testdata::Clustered& data) {
    return testdata::exact_knn(data, 10, [](std::span<const float> a, std::span<const float> b) {
        return yardage::DistL2{}.eval(a, b);
    });
}
inline auto cosine_truth(const testdata::Clustered& data) {
    return testdata::exact_knn(data, 10, [](std::span<const float> a, std::span<const float> b) {
        return yardage::DistCosine{}.eval(a, b);
    });
}

// Recall at ef 64 and 256 for L2 and cosine (M 16, ef_construction 200), and for the graph
// database's settings (cosine, M 24, ef_construction 400, ef 30).
inline void check_recall(std::size_t n, double at64, double at256, double db_at30) {
    auto data = testdata::make_clustered(n, 1000, 64, 100, 20261213);
    {
        auto truth = l2_truth(data);
        auto index = build<yardage::DistL2>(data, 16, 200);
        double r64 = measure_recall(*index, data, truth, 64);
        double r256 = measure_recall(*index, data, truth, 256);
        std::printf("L2 n=%zu recall@10 ef64 %.4f ef256 %.4f\n", n, r64, r256);
        EXPECT_GE(r64, at64);
        EXPECT_GE(r256, at256);
    }
    auto truth = cosine_truth(data);
    {
        auto index = build<yardage::DistCosine>(data, 16, 200);
        double r64 = measure_recall(*index, data, truth, 64);
        double r256 = measure_recall(*index, data, truth, 256);
        std::printf("cosine n=%zu recall@10 ef64 %.4f ef256 %.4f\n", n, r64, r256);
        EXPECT_GE(r64, at64);
        EXPECT_GE(r256, at256);
    }
    {
        auto index = build<yardage::DistCosine>(data, 24, 400);
        double r30 = measure_recall(*index, data, truth, 30);
        std::printf("cosine (M 24, efc 400) n=%zu recall@10 ef30 %.4f\n", n, r30);
        EXPECT_GE(r30, db_at30);
    }
}

// Mean distance evaluations per query (ef 64, k 10) on an index of n clustered points.
inline double calls_per_query(std::size_t n) {
    auto data = testdata::make_clustered(n, 200, 64, 100, 77);
    std::atomic<std::uint64_t> calls{0};
    auto index = build<CountingL2>(data, 16, 200, CountingL2{&calls});
    calls = 0;
    for (const auto& q : data.queries) EXPECT_TRUE(index->search(q, 10, 64).has_value());
    return static_cast<double>(calls.load()) / static_cast<double>(data.queries.size());
}

}  // namespace tangle::testing_support
