// Recall@10 of several (element type, distance) pairs against brute force on 20,000 vectors
// (M 16, ef 64), with single-thread and parallel insertion. Ties (integer distances) count as
// hits: a returned point at most as far as the true tenth is a hit.
#include <random>

#include <gtest/gtest.h>

#include "../tools/clustered_data.hpp"
#include "tangle/api.hpp"
#include "tangle/parallel.hpp"

namespace tangle {
namespace {

// A single seeded set of clustered floats feeds three of the four pairs, converted per element
// type, while the Levenshtein pair gets its own generated strings. For each pair, recall_of builds
// an index, finds every query's true tenth distance by a full scan, then scores the index's
// answers against it. Both insertion modes run on the same points and queries, so their printed
// recalls can be compared directly.
template <class T>
using Vecs = std::vector<std::vector<T>>;

template <class T, class D>
double recall_of(const Vecs<T>& points, const Vecs<T>& queries, bool parallel) {
    const std::size_t k = 10;
    auto index = std::move(*Hnsw<T, D>::create(16, points.size(), 16, 200));
    if (parallel) {
        std::vector<typename Hnsw<T, D>::Item> items;
        for (std::size_t i = 0; i < points.size(); ++i) items.emplace_back(points[i], i);
        EXPECT_TRUE(index->parallel_insert(items).has_value());
    } else {
        for (std::size_t i = 0; i < points.size(); ++i)
            EXPECT_TRUE(index->insert(points[i], i).has_value());
    }
    EXPECT_EQ(index->nb_point(), points.size());
    std::vector<float> tenth(queries.size());
    // Each block of queries owns its scratch buffer and writes only its own slots of the presized
    // tenth, so the blocks need no lock.
    parallel_for(queries.size(), [&](std::size_t b, std::size_t e) {
        std::vector<float> all(points.size());
        for (std::size_t q = b; q < e; ++q) {
            for (std::size_t i = 0; i < points.size(); ++i)
                all[i] = D{}.eval(std::span<const T>(queries[q]), std::span<const T>(points[i]));
            // A full sort isn't needed: nth_element puts the tenth smallest distance at index 9.
            // This requires at least k points.
            std::nth_element(all.begin(), all.begin() + (k - 1), all.end());
            tenth[q] = all[k - 1];
        }
    });
    auto results = *index->parallel_search(queries, k, 64);
    std::size_t hits = 0;
    // With a true tenth of 3, a returned point at distance 3 counts even if the scan would have
    // picked another. A short result list loses recall, because the divisor stays k per query: 200
    // queries need 1900 hits of 2000 for 0.95.
    for (std::size_t q = 0; q < queries.size(); ++q)
        for (const auto& h : results[q]) hits += h.distance <= tenth[q] ? 1 : 0;
    return static_cast<double>(hits) / static_cast<double>(k * queries.size());
}

template <class T, class F>
Vecs<T> convert(const Vecs<float>& vs, F f) {
    Vecs<T> out;
    for (const auto& v : vs) {
        std::vector<T> u(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) u[i] = f(v[i]);
        out.push_back(std::move(u));
    }
    return out;
}

// Strings of 1 to 40 symbols (of 20), mutated copies of 300 seed strings.
Vecs<std::uint16_t> strings(std::size_t n, std::mt19937_64& rng, const Vecs<std::uint16_t>& seeds) {
    Vecs<std::uint16_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Copied, so the edits leave the seed intact for later draws.
        auto s = seeds[rng() % seeds.size()];
        // Zero to five edits; zero leaves an exact copy of the seed, so duplicates can occur.
        for (int e = static_cast<int>(rng() % 6); e > 0; --e) {
            // The string must not be empty here, or the modulo would divide by zero; seeds start
            // with at least one symbol and the erase below keeps the last one.
            const std::size_t at = rng() % s.size();
            switch (rng() % 3) {
                // At 40 symbols the insertion is skipped but still uses up one edit.
                case 0: if (s.size() < 40) s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint16_t>(rng() % 20)); break;
                case 1: if (s.size() > 1) s.erase(s.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: s[at] = static_cast<std::uint16_t>(rng() % 20);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

TEST(InstancesRecallSlow, FourPairsAtLeast095SingleAndParallel) {
    const auto data = testdata::make_clustered(20000, 200, 32, 100, 31);
    // Clamped before the cast, since converting an out-of-range float to an integer is undefined:
    // 1.0 gives 168, -4.0 gives -32 and then 0, 4.0 gives 288 and then 255.
    const auto u8 = [](float x) { return static_cast<std::uint8_t>(std::clamp(128.0f + 40.0f * x, 0.0f, 255.0f)); };
    // Keeps three decimals, rounded to nearest: 1.2346 becomes 1235.
    const auto i32 = [](float x) { return static_cast<std::int32_t>(std::lround(x * 1000.0f)); };
    const auto u8p = convert<std::uint8_t>(data.points, u8), u8q = convert<std::uint8_t>(data.queries, u8);
    const auto i32p = convert<std::int32_t>(data.points, i32), i32q = convert<std::int32_t>(data.queries, i32);
    std::mt19937_64 rng(32);
    Vecs<std::uint16_t> seeds(300);
    for (auto& s : seeds) {
        s.resize(1 + rng() % 40);
        for (auto& c : s) c = static_cast<std::uint16_t>(rng() % 20);
    }
    // Points and queries mutate the same seeds, which gives queries close neighbours. Both draw
    // from one generator, so changing the order or the counts changes the data.
    const auto sp = strings(20000, rng, seeds), sq = strings(200, rng, seeds);
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel insertion" : "single-thread insertion");
        const double r_l2 = recall_of<float, yardage::DistL2>(data.points, data.queries, parallel);
        const double r_u8 = recall_of<std::uint8_t, yardage::DistL1>(u8p, u8q, parallel);
        const double r_i32 = recall_of<std::int32_t, yardage::DistL1>(i32p, i32q, parallel);
        const double r_lev = recall_of<std::uint16_t, yardage::DistLevenshtein>(sp, sq, parallel);
        std::printf("%s: f32 L2 %.4f, u8 L1 %.4f, i32 L1 %.4f, u16 Levenshtein %.4f\n",
                    parallel ? "parallel" : "single", r_l2, r_u8, r_i32, r_lev);
        EXPECT_GE(r_l2, 0.95);
        EXPECT_GE(r_u8, 0.95);
        EXPECT_GE(r_i32, 0.95);
        EXPECT_GE(r_lev, 0.95);
    }
}

}  // namespace
}  // namespace tangle
