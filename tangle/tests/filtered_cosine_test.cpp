// Filtered cosine searches over clustered vectors (the graph database's road): for a table of
// (k, ef, filter) searches on a seeded index, the hits (ids, distance bits, point ids, order)
// are those recorded when the filtered layer search was written. The search may pass over
// neighbours it can show to be beyond its limit without computing their distances; which
// points it returns must not change with that.
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../src/hnsw/hnsw_impl.hpp"
#include "hit_hash.hpp"
#include "tangle/api.hpp"

namespace tangle {
namespace {

using yardage::DistCosine;

using testing::Fnv;

struct EveryNth final : SearchFilter {
    explicit EveryNth(std::uint64_t n) : n(n) {}
    bool allows(std::uint64_t id) const override { return id % n == 0; }
    std::uint64_t n;
};

// The same set given as bits over ids below `room`; counts the calls of `allows`, which a search
// should not make when it has the bits.
struct EveryNthBits final : SearchFilter {
    EveryNthBits(std::uint64_t n, std::uint64_t room) : n(n), words((room + 63) / 64) {
        for (std::uint64_t id = 0; id < room; id += n) words[id / 64] |= std::uint64_t{1} << (id % 64);
        set_bits(words);
    }
    bool allows(std::uint64_t id) const override {
        ++calls;
        return id % n == 0;
    }
    std::uint64_t n;
    std::vector<std::uint64_t> words;
    mutable std::uint64_t calls = 0;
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

// The index of `data`'s points (M 24, ef_construction 100), levels drawn from `seed`, origin
// ids in order.
std::unique_ptr<Hnsw<float, DistCosine>> seeded_index(const Data& data, std::uint64_t seed) {
    auto index = std::move(*Hnsw<float, DistCosine>::create(24, data.points.size(), 16, 100));
    index->reseed_level_sampler_for_testing(seed);
    for (std::size_t i = 0; i < data.points.size(); ++i) EXPECT_TRUE(index->insert(data.points[i], i).has_value());
    return index;
}

TEST(FilteredCosine, SearchesGiveTheRecordedHits) {
    const Data data = make_data(4000, 48, 40, 150);
    const auto index = seeded_index(data, 7);
    const EveryNth tenth(10), half(2), all(1);
    const std::uint64_t room = data.points.size();
    const EveryNthBits tenth_bits(10, room), half_bits(2, room), all_bits(1, room);
    struct Search {
        std::uint64_t k, ef;
        const SearchFilter* filter;
        const SearchFilter* as_bits;
    } searches[] = {{10, 30, &tenth, &tenth_bits}, {40, 40, &tenth, &tenth_bits}, {10, 120, &tenth, &tenth_bits},
                    {10, 30, &half, &half_bits},   {5, 16, &all, &all_bits},      {10, 30, nullptr, nullptr}};
    Fnv hits;
    std::size_t found = 0;
    for (const auto& s : searches)
        for (const auto& q : data.queries) {
            auto r = index->search(q, s.k, s.ef, s.filter);
            auto by_bits = index->search(q, s.k, s.ef, s.as_bits);
            ASSERT_TRUE(by_bits.has_value());
            ASSERT_EQ(r->size(), by_bits->size());
            for (std::size_t i = 0; i < r->size(); ++i) {
                ASSERT_EQ((*r)[i].data_id, (*by_bits)[i].data_id);
                ASSERT_EQ(std::bit_cast<std::uint32_t>((*r)[i].distance), std::bit_cast<std::uint32_t>((*by_bits)[i].distance));
            }
            ASSERT_TRUE(r.has_value());
            hits.add(r->size());
            found += r->size();
            for (const Neighbour& h : *r) {
                if (s.filter != nullptr) {
                    ASSERT_TRUE(s.filter->allows(h.data_id));
                }
                hits.add_hit(h);
            }
        }
    EXPECT_GT(found, 150u * (10 + 40 + 10 + 10 + 5 + 10) * 9 / 10);
    EXPECT_EQ(tenth_bits.calls + half_bits.calls + all_bits.calls, 0u) << "a filter with bits is not called";
    EXPECT_EQ(hits.h, 2908678064890737149ull);
}

// The thread's counts of a filtered search: the filter is asked about admitted points only (at
// most twice each, the seed once more, and the results once each when refused points are
// removed), and every count is the calls or pushes it names.
TEST(FilteredCosine, CountsOfAFilteredSearch) {
    const Data data = make_data(2000, 24, 20, 20);
    const auto index = seeded_index(data, 3);
    struct Counting final : SearchFilter {
        bool allows(std::uint64_t id) const override {
            ++calls;
            return id % 10 == 0;
        }
        mutable std::uint64_t calls = 0;
    } counting;
    const std::uint64_t ef = 30;
    for (const auto& q : data.queries) {
        thread_search_counts() = {};
        auto plain = index->search(q, ef, ef);
        ASSERT_TRUE(plain.has_value());
        const SearchCounts unfiltered = thread_search_counts();
        thread_search_counts() = {};
        counting.calls = 0;
        auto r = index->search(q, ef, ef, &counting);
        ASSERT_TRUE(r.has_value());
        const SearchCounts c = thread_search_counts();
        EXPECT_EQ(unfiltered.layer_searches, 1u);
        EXPECT_EQ(unfiltered.filter_calls, 0u);
        EXPECT_EQ(unfiltered.admitted, unfiltered.result_pushes);
        EXPECT_EQ(c.layer_searches, 1u);
        EXPECT_EQ(c.filter_calls, counting.calls);
        EXPECT_LE(c.filter_calls, 2 * c.admitted + ef + 1);
        EXPECT_EQ(c.result_pushes + 1 - c.result_pops, r->size()) << "the seed, the pushes and the pops";
        EXPECT_EQ(c.first_visits, c.spared + c.distances - 1) << "the seed's distance is computed unvisited";
        EXPECT_LE(c.first_visits, c.listed);
        EXPECT_GE(c.expanded, unfiltered.expanded) << "a filtered search does not end early";
    }
}

}  // namespace
}  // namespace tangle
