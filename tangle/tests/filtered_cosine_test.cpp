// Filtered cosine searches over clustered vectors (the graph database's road): for a table of
// (k, ef, filter) searches on a seeded index, the hits (ids, distance bits, point ids, order)
// are those recorded when the filtered layer search was written. The search may pass over
// neighbours it can show to be beyond its limit without computing their distances; which
// points it returns must not change with that.
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../src/hnsw/hnsw_impl.hpp"
#include "tangle/api.hpp"

namespace tangle {
namespace {

using yardage::DistCosine;

struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    }
};

struct EveryNth final : SearchFilter {
    explicit EveryNth(std::uint64_t n) : n(n) {}
    bool allows(std::uint64_t id) const override { return id % n == 0; }
    std::uint64_t n;
};

// `n` points of `dim` coordinates around `clusters` centres, then `queries` queries around the
// same centres; coordinates from the generator's integers, so the data is the same everywhere.
struct Data {
    std::vector<std::vector<float>> points, queries;
};
Data make_data(std::size_t n, std::size_t dim, std::size_t clusters, std::size_t queries) {
    std::mt19937 rng(88);
    auto unit = [&] { return static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 1000.0f; };
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
    for (auto& c : centres)
        for (float& x : c) x = unit();
    auto around = [&] {
        const auto& c = centres[rng() % clusters];
        std::vector<float> v(dim);
        for (std::size_t i = 0; i < dim; ++i) v[i] = c[i] + 0.25f * unit();
        return v;
    };
    Data d;
    for (std::size_t i = 0; i < n; ++i) d.points.push_back(around());
    for (std::size_t i = 0; i < queries; ++i) d.queries.push_back(around());
    return d;
}

TEST(FilteredCosine, SearchesGiveTheRecordedHits) {
    const Data data = make_data(4000, 48, 40, 150);
    auto index = std::move(*Hnsw<float, DistCosine>::create(24, data.points.size(), 16, 100));
    index->reseed_level_sampler_for_testing(7);
    for (std::size_t i = 0; i < data.points.size(); ++i)
        ASSERT_TRUE(index->insert(data.points[i], i).has_value());
    const EveryNth tenth(10), half(2), all(1);
    struct Search {
        std::uint64_t k, ef;
        const SearchFilter* filter;
    } searches[] = {{10, 30, &tenth}, {40, 40, &tenth}, {10, 120, &tenth},
                    {10, 30, &half},  {5, 16, &all},    {10, 30, nullptr}};
    Fnv hits;
    std::size_t found = 0;
    for (const auto& s : searches)
        for (const auto& q : data.queries) {
            auto r = index->search(q, s.k, s.ef, s.filter);
            ASSERT_TRUE(r.has_value());
            hits.add(r->size());
            found += r->size();
            for (const Neighbour& h : *r) {
                if (s.filter != nullptr) {
                    ASSERT_TRUE(s.filter->allows(h.data_id));
                }
                hits.add(h.data_id);
                hits.add(std::bit_cast<std::uint32_t>(h.distance));
                hits.add(h.p_id.layer);
                hits.add(static_cast<std::uint32_t>(h.p_id.rank));
            }
        }
    EXPECT_GT(found, 150u * (10 + 40 + 10 + 10 + 5 + 10) * 9 / 10);
    EXPECT_EQ(hits.h, 2908678064890737149ull);
}

}  // namespace
}  // namespace tangle
