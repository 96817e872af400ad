// Which of several points at equal distances a search keeps, expands and returns, and in what
// order, is part of its result: a seeded index of vectors with many duplicates and many equal
// distances gives, for a table of (k, ef, filter) searches, the hits recorded when the search
// was written (ids, distance bits, point ids, order), and keeps the graph recorded then.
// Coordinates are multiples of 1/8 below 8, so every distance is exact whatever the order of
// its sum: the records hold on any kernel.
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../src/hnsw/hnsw_impl.hpp"
#include "hit_hash.hpp"
#include "tangle/api.hpp"

namespace tangle {
namespace {

using yardage::DistL2;

using testing::Fnv;

struct OddIds final : SearchFilter {
    bool allows(std::uint64_t id) const override { return id % 2 == 1; }
};

// `distinct` vectors of 16 coordinates in {0, 1/8, ..., (levels-1)/8}, and `n` points drawn
// from them (duplicates when n > distinct), then `queries` queries: half of them stored
// vectors, half fresh ones.
struct Data {
    std::vector<std::vector<float>> points, queries;
};
Data make_data(std::size_t distinct, std::size_t n, int levels, std::size_t queries,
               std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto vec = [&] {
        std::vector<float> v(16);
        for (float& x : v) x = static_cast<float>(rng() % static_cast<std::uint32_t>(levels)) / 8;
        return v;
    };
    std::vector<std::vector<float>> base(distinct);
    for (auto& v : base) v = vec();
    Data d;
    for (std::size_t i = 0; i < n; ++i) d.points.push_back(base[rng() % distinct]);
    for (std::size_t i = 0; i < queries; ++i)
        d.queries.push_back(i % 2 == 0 ? d.points[rng() % n] : vec());
    return d;
}

TEST(SearchTies, EqualDistancesGiveTheRecordedHitsAndGraph) {
    struct Case {
        const char* name;
        std::size_t distinct, n;
        int levels;
        std::uint64_t graph, hits;  // the fingerprints recorded
    } cases[] = {
        // 300 vectors of coordinates 0..3/8, each stored about 7 times: equal distances everywhere.
        {"duplicates", 300, 2000, 4, 15400759784631621582ull, 3714812827676953751ull},
        // Every vector distinct, coordinates 0..63/8: few equal distances.
        {"distinct", 2000, 2000, 64, 1334662833143863224ull, 9665522859949956328ull},
    };
    struct Search {
        std::uint64_t k, ef;
        bool filtered;
    } searches[] = {{1, 16, false}, {10, 16, false}, {10, 64, false}, {50, 40, false},
                    {10, 200, false}, {10, 40, true}, {30, 30, false}};
    const OddIds odd;
    for (const auto& c : cases) {
        const Data data = make_data(c.distinct, c.n, c.levels, 200, 31);
        auto index = std::move(*Hnsw<float, DistL2>::create(8, c.n, 16, 48));
        index->reseed_level_sampler_for_testing(5);
        for (std::size_t i = 0; i < data.points.size(); ++i)
            ASSERT_TRUE(index->insert(data.points[i], i).has_value());
        Fnv graph;
        for (std::size_t l = 0; l < NB_MAX_LAYER; ++l)
            index->point_indexation().for_each_point(l, [&](const Point<float>& p) {
                graph.add(p.origin_id());
                for (std::size_t k = 0; k < p.list_slots(); ++k) {
                    graph.add(~std::uint64_t{k});
                    for (const auto& e : p.list(k)) {
                        graph.add(e.serial);
                        graph.add(std::bit_cast<std::uint32_t>(e.dist_to_ref));
                    }
                }
            });
        Fnv hits;
        std::size_t tied = 0;
        for (const auto& s : searches)
            for (const auto& q : data.queries) {
                auto r = index->search(q, s.k, s.ef, s.filtered ? &odd : nullptr);
                ASSERT_TRUE(r.has_value());
                hits.add(r->size());
                for (std::size_t i = 0; i < r->size(); ++i) {
                    const Neighbour& h = (*r)[i];
                    hits.add_hit(h);
                    if (i > 0 && h.distance == (*r)[i - 1].distance) ++tied;
                }
            }
        // The duplicates' searches return runs of equal distances (the order among them is
        // what the records hold); the distinct vectors' return few.
        if (c.distinct < c.n) {
            EXPECT_GT(tied, 1000u) << c.name;
        }
        EXPECT_EQ(graph.h, c.graph) << c.name;
        EXPECT_EQ(hits.h, c.hits) << c.name;
    }
}

}  // namespace
}  // namespace tangle
