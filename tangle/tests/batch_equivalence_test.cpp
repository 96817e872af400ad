// The batch kernels, the per-vector norms (from the records or the store's arrays), the
// selection by rounds, the shrink's reuse of the search's distances, its rows computed only as
// far as read (and, after a new entry, only against the entries that can change a state), the
// selection's pairs and the shrink's rows bounded by the distance they are compared with, the
// distances only bounded for points the search drops (cosine, L2; cosine also from the unit
// copies of the vectors), and the points it passes
// over by the triangle inequality without any distance (cosine, L2) change no result: a seeded
// index built and searched through them equals, neighbour list for neighbour list, failure for
// failure and hit for hit (distance bits included), the same index built with the plain
// sequential eval of the same distance.
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/hnsw/hnsw_impl.hpp"
#include "../tools/clustered_data.hpp"
#include "tangle/api.hpp"

namespace tangle {
namespace {

// D seen only through eval: the index takes its sequential path (no batch, no kept norms).
template <class D>
struct EvalOnly {
    static constexpr std::string_view type_path() { return D::type_path(); }
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float>;
    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        return D{}.eval(a, b);
    }
    bool admits(std::span<const float> v) const noexcept { return yardage::admits_vector(D{}, v); }
    std::string refusal(std::span<const float> a, std::span<const float> b, float v) const {
        return D{}.refusal(a, b, v);
    }
};

// Graph of an index as comparable values: per point, per layer, (origin id, distance bits).
template <class D>
std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> graph_of(const Hnsw<float, D>& index) {
    std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> out;
    for (std::size_t l = 0; l < NB_MAX_LAYER; ++l)
        index.point_indexation().for_each_point(l, [&](const Point<float>& p) {
            for (std::size_t k = 0; k < NB_MAX_LAYER; ++k) {
                out.emplace_back();
                out.back().emplace_back(p.origin_id(), k);
                for (const auto& n : p.list(k))
                    out.back().emplace_back(index.point_indexation().point_of(n.serial)->origin_id(),
                                            std::bit_cast<std::uint32_t>(n.dist_to_ref));
            }
        });
    return out;
}

struct Options {
    bool extend = false;
    bool keep_pruned = false;
    bool refusals = false;  // some pairs are refused: insertions may fail
    std::size_t max_elements = 0;  // the size the index is told to expect (0: every point)
};

// The index, and "id: error" for every insertion that failed.
template <class D>
std::pair<std::unique_ptr<Hnsw<float, D>>, std::vector<std::string>> build_seeded(
    const testdata::Clustered& data, Options options) {
    const std::size_t expected =
        options.max_elements > 0 ? options.max_elements : data.points.size();
    auto index = std::move(*Hnsw<float, D>::create(12, expected, 16, 48));
    index->reseed_level_sampler_for_testing(99);
    index->set_extend_candidates(options.extend);
    index->set_keep_pruned(options.keep_pruned);
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < data.points.size(); ++i)
        if (auto r = index->insert(data.points[i], i); !r)
            failures.push_back(std::to_string(i) + ": " + r.error().message);
    EXPECT_EQ(!failures.empty(), options.refusals);
    return {std::move(index), std::move(failures)};
}

template <class D>
void expect_same_index(const testdata::Clustered& data, Options options) {
    auto [fast, fast_failures] = build_seeded<D>(data, options);
    auto [plain, plain_failures] = build_seeded<EvalOnly<D>>(data, options);
    EXPECT_EQ(fast_failures, plain_failures);
    ASSERT_EQ(fast->nb_point(), plain->nb_point());
    EXPECT_TRUE(graph_of(*fast) == graph_of(*plain));
    for (const auto& q : data.queries) {
        auto fast_hits = fast->search(q, 10, 40);
        auto plain_hits = plain->search(q, 10, 40);
        ASSERT_EQ(fast_hits.has_value(), plain_hits.has_value());
        if (!fast_hits) {
            EXPECT_EQ(fast_hits.error().message, plain_hits.error().message);
            continue;
        }
        const auto& a = *fast_hits;
        const auto& b = *plain_hits;
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].data_id, b[i].data_id);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].distance),
                      std::bit_cast<std::uint32_t>(b[i].distance));
            EXPECT_EQ(a[i].p_id, b[i].p_id);
        }
    }
}

// Dimension 27: every kernel runs full blocks of four positions and a tail (L2 also takes 99:
// its any-order sums run full groups of eight and a tail). `scale`: vectors scaled to that norm
// (1.02: the dot product refuses pairs of near neighbours, so that some insertions and searches
// fail, the same ones with the same texts either way).
testdata::Clustered data_set(bool probabilities, float scale = 0.0f, std::size_t dim = 27) {
    auto data = testdata::make_clustered(1500, 60, dim, 12, 4242);
    if (scale > 0.0f)
        for (auto* set : {&data.points, &data.queries})
            for (auto& v : *set) {
                double s = 0;
                for (float x : v) s += double(x) * x;
                for (float& x : v) x = static_cast<float>(x / std::sqrt(s)) * scale;
            }
    if (probabilities) {
        // Unit-sum non-negative vectors: the domain of Hellinger, and unit-ish for the dot.
        for (auto* set : {&data.points, &data.queries})
            for (auto& v : *set) {
                float s = 0;
                for (float& x : v) s += (x = std::fabs(x));
                for (float& x : v) x /= s;
            }
    }
    return data;
}

// Points and queries on a few straight lines (`arcs`: directions along great circles), where
// the triangle inequality is nearly an equality: a search that passes over points by it meets
// triples at the edge of what it may conclude, and one step past that edge changes hits.
testdata::Clustered on_lines(bool arcs) {
    std::mt19937_64 rng(4244);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> along(0.0f, arcs ? 1.5f : 10.0f);
    constexpr std::size_t kDim = 27, kLines = 6;
    std::vector<std::vector<float>> from(kLines, std::vector<float>(kDim)), to = from;
    for (std::size_t k = 0; k < kLines; ++k)
        for (std::size_t i = 0; i < kDim; ++i) from[k][i] = unit(rng), to[k][i] = unit(rng);
    const auto point = [&](std::size_t k) {
        const float t = along(rng);
        std::vector<float> v(kDim);
        for (std::size_t i = 0; i < kDim; ++i)
            v[i] = arcs ? std::cos(t) * from[k][i] + std::sin(t) * to[k][i]
                        : from[k][i] + t * to[k][i];
        return v;
    };
    testdata::Clustered data;
    data.dim = kDim;
    for (std::size_t j = 0; j < 1500; ++j) data.points.push_back(point(j % kLines));
    for (std::size_t j = 0; j < 60; ++j) data.queries.push_back(point(j % kLines));
    return data;
}

TEST(BatchEquivalence, SeededIndexIsTheSameAsWithSequentialEval) {
    const auto plain = data_set(false);
    const auto probs = data_set(true);
    const auto over_unit = data_set(false, 1.02f);
    // Components near 2^-74: products below the normal range, where cosine refuses some pairs
    // (and the shrink cannot skip any).
    const auto tiny = data_set(false, std::ldexp(1.0f, -72));
    // Norms near 2^64: a dot product summed in f32 may pass the float range.
    const auto huge = data_set(false, std::ldexp(1.0f, 64));
    // Squared norms about 2^-40, where cosine's bound from the vectors' own norms starts: a
    // batch meets vectors on both sides of it.
    const auto small = data_set(false, 0x1p-20f);
    // Nearly normal data (a centre per point) in 64 dimensions: full lists keep most of their
    // entries, so that a new entry often changes the states the shrinks settled before.
    const auto spread = testdata::make_clustered(1500, 60, 64, 1500, 4243);
    // The same with a component near 2^-70 in every 50th point: too small for a unit copy
    // that bounds (its copy is NaN), not for a distance.
    auto spread_some_tiny = spread;
    for (std::size_t i = 7; i < spread_some_tiny.points.size(); i += 50)
        spread_some_tiny.points[i][i % 64] = std::ldexp(spread_some_tiny.points[i][i % 64], -70);
    // Norms near 2^63: L2's sums of squares near the top of the float range, past it for far
    // pairs (distance +infinity); near 2^-70: squares in the subnormal range.
    const auto l2_plain = data_set(false, 0.0f, 99);
    const auto l2_huge = data_set(false, std::ldexp(1.0f, 63), 99);
    const auto l2_tiny = data_set(false, std::ldexp(1.0f, -70), 99);
    const auto lines = on_lines(false), arcs = on_lines(true);
    // A NaN component in some points: L2 refuses their pairs.
    auto with_nan = l2_plain;
    for (std::size_t i = 5; i < with_nan.points.size(); i += 97)
        with_nan.points[i][i % 99] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        void (*run)(const testdata::Clustered&, Options);
        const testdata::Clustered* data;
        Options options;
    };
    const Case cases[] = {
        {"L2", expect_same_index<yardage::DistL2>, &plain, {}},
        {"L2, pruned kept", expect_same_index<yardage::DistL2>, &plain, {.keep_pruned = true}},
        {"L2, 99 dimensions", expect_same_index<yardage::DistL2>, &l2_plain, {}},
        {"L2, extended candidates", expect_same_index<yardage::DistL2>, &l2_plain,
         {.extend = true}},
        {"L2, huge components", expect_same_index<yardage::DistL2>, &l2_huge, {}},
        {"L2, tiny components", expect_same_index<yardage::DistL2>, &l2_tiny, {}},
        {"L2, NaN components", expect_same_index<yardage::DistL2>, &with_nan, {.refusals = true}},
        {"L2, points on lines", expect_same_index<yardage::DistL2>, &lines, {}},
        {"cosine", expect_same_index<yardage::DistCosine>, &plain, {}},
        {"cosine, extended candidates", expect_same_index<yardage::DistCosine>, &plain,
         {.extend = true}},
        {"cosine, tiny components", expect_same_index<yardage::DistCosine>, &tiny,
         {.refusals = true}},
        {"cosine, huge components", expect_same_index<yardage::DistCosine>, &huge, {}},
        {"cosine, small norms", expect_same_index<yardage::DistCosine>, &small, {}},
        // Searches that spare next to nothing by the triangle read the points' unit copies.
        {"cosine, nearly normal data", expect_same_index<yardage::DistCosine>, &spread, {}},
        {"cosine, nearly normal data, copies of the first 500 points only",
         expect_same_index<yardage::DistCosine>, &spread, {.max_elements = 500}},
        {"cosine, nearly normal data, some copies NaN", expect_same_index<yardage::DistCosine>,
         &spread_some_tiny, {}},
        {"cosine, points on arcs", expect_same_index<yardage::DistCosine>, &arcs, {}},
        // The store keeps the norms of the first 500 points beside their records: the searches
        // meet points of both kinds.
        {"cosine, more points than expected", expect_same_index<yardage::DistCosine>, &plain,
         {.max_elements = 500}},
        {"L1", expect_same_index<yardage::DistL1>, &plain, {}},
        {"dot", expect_same_index<yardage::DistDot>, &probs, {}},
        {"dot, refused pairs", expect_same_index<yardage::DistDot>, &over_unit,
         {.refusals = true}},
        {"Hellinger", expect_same_index<yardage::DistHellinger>, &probs, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(*c.data, c.options);
    }
}

}  // namespace
}  // namespace tangle
