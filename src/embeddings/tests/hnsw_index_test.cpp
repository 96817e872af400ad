// HnswIndex on its own: the exact path against an independent brute-force model (ties
// included), the 1024/1025 threshold, k at its edges, the dimension and query refusals, a zero
// query, stored zero vectors left out, vectors without distances left out, the filtered search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/log.hpp"
#include "embeddings/tests/embeddings_test_support.hpp"

namespace vetchdb {
namespace {

using namespace embeddings_testing;

// A failed build is recorded as a test failure and comes back as a null pointer, so callers check
// the pointer with ASSERT_TRUE before they use it. The dimension is taken from the first pair, and
// the other pairs are held to it.
std::shared_ptr<HnswIndex> build(Pairs pairs, std::string model = "m") {
    // Read before the next statement moves `pairs` away; an empty list gives 0 instead of calling
    // front() on nothing.
    const std::size_t dim = pairs.empty() ? 0 : pairs.front().second.size();
    auto index = HnswIndex::build_batch(std::move(model), std::move(pairs), dim);
    EXPECT_TRUE(index) << index.error().to_string();
    return index ? *index : nullptr;
}

TEST(HnswIndexExact, HitsEqualTheBruteForceModelWithTiesByIdBytes) {
    // These 300 points and the 40 added below make 340, under the 1024 threshold, so the index
    // stays exact.
    auto data = clustered(300, 20, 16, 7);
    // Ties: exact copies and positive multiples have the same distance to every query; give
    // them ids on both sides of the originals.
    for (std::uint32_t i = 0; i < 40; ++i) {
        // A copy, not a reference: emplace_back below may reallocate `points` and would leave a
        // reference dangling.
        auto v = data.points[i].second;
        for (auto& x : v) x *= (i % 2 ? 3.0f : 1.0f);
        data.points.emplace_back(id_of(100000 + i), v);
        // The leading byte decides the id's place in byte order: 14 of the 40 copies (i = 0, 3,
        // ... 39) get 0x01, the other 26 get 0x20.
        data.points.back().first.bytes[0] = static_cast<std::uint8_t>(i % 3 == 0 ? 0x01 : 0x20);
    }
    auto index = build(data.points);
    ASSERT_TRUE(index && index->exact());
    for (const auto& q : data.queries)
        for (std::size_t k : {1u, 10u, 57u, 340u, 1000u}) {
            // The ef is 1 even for k 1000, so an exact scan that let ef limit its result would
            // fail here. k 340 is the number of points and k 1000 exceeds it; both have to return
            // all 340.
            auto got = index->search(q, k, 1);
            ASSERT_TRUE(got);
            auto want = model_knn(data.points, q, k);
            ASSERT_EQ(got->size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got->at(i).node_id, want[i].node_id) << "k " << k << " position " << i;
                // Comparing bits demands the very same float as the model; a plain == would still
                // take -0.0 for 0.0.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got->at(i).distance), std::bit_cast<std::uint32_t>(want[i].distance));
            }
        }
}

TEST(HnswIndexExact, ThresholdAndKEdges) {
    auto data = clustered(1025, 5, 8, 3);
    // The same points less the last one, so the two indexes differ only in being at the limit or
    // one past it.
    Pairs at_limit(data.points.begin(), data.points.begin() + 1024);
    auto exact = build(at_limit);
    auto graph = build(data.points);
    ASSERT_TRUE(exact && graph);
    EXPECT_TRUE(exact->exact());
    // The exact index holds on to its vectors for the scan. The graph index exposes none through
    // vectors(), yet its size() still counts the points.
    EXPECT_EQ(exact->vectors().size(), 1024u);
    EXPECT_FALSE(graph->exact());
    EXPECT_TRUE(graph->vectors().empty());
    EXPECT_EQ(graph->size(), 1025u);
    for (const auto* index : {exact.get(), graph.get()}) {
        EXPECT_TRUE(index->search(data.queries[0], 0, 30)->empty());
        // The largest size_t would overflow in a product or fail as a reservation if k were used
        // before being cut to the number of points.
        auto all = index->search(data.queries[0], std::numeric_limits<std::size_t>::max(), 30);
        ASSERT_TRUE(all);
        // The graph path with a huge k is bounded by the points; every point comes back once.
        EXPECT_EQ(all->size(), index->size());
        // A stored point finds itself first.
        auto self = index->search(data.points[17].second, 1, 30);
        ASSERT_TRUE(self && self->size() == 1);
        EXPECT_EQ(self->front().node_id, data.points[17].first);
    }
}

TEST(HnswIndexExact, QueryRefusals) {
    // 10 points take the exact path and 1100 the graph path; both must refuse a query with the
    // same text.
    auto small = build(clustered(10, 0, 4, 1).points);
    auto large = build(clustered(1100, 0, 4, 1).points);
    ASSERT_TRUE(small && large);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // One bad component is enough for a refusal. 3e30 is finite, but its square, 9e60, is far
    // above the float maximum of about 3.4e38.
    struct Case {
        std::vector<float> q;
        std::string text;
    } cases[] = {
        {{1, 2, 3}, "HnswIndex(m): query dimension 3 != index dimension 4"},
        {{1, nan, 0, 0}, "HnswIndex(m): the query vector has a non-finite component or one whose square overflows"},
        {{1, inf, 0, 0}, "HnswIndex(m): the query vector has a non-finite component or one whose square overflows"},
        {{1, 3e30f, 0, 0}, "HnswIndex(m): the query vector has a non-finite component or one whose square overflows"},
    };
    for (const auto* index : {small.get(), large.get()})
        for (const auto& c : cases) {
            auto r = index->search(c.q, 3, 30);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.text);
            // The allowed set is empty, so a search that returned early for it would succeed with
            // no hits. The refusal shows that the query is checked first.
            auto f = index->search_filtered(c.q, 3, 30, AllowedPoints{});
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().to_string(), c.text);
        }
}

// A zero query is at distance 0 from every point: both paths, plain and restricted, give the
// points in node id order (the HNSW graph alone would give any k of them).
TEST(HnswIndexExact, AZeroQueryGivesThePointsInIdOrderOnBothPaths) {
    for (std::size_t n : {10u, 1100u}) {
        Pairs points = clustered(n, 0, 4, 1).points;
        auto index = build(points);
        ASSERT_TRUE(index);
        std::vector<Uuid> ids;
        for (const auto& p : points) ids.push_back(p.first);
        std::sort(ids.begin(), ids.end());
        std::vector<Uuid> allowed;
        // Every second id in sorted order is allowed, so hit i of the restricted search must be
        // ids[2 * i + 1]: ids[1], ids[3], ids[5].
        for (std::size_t i = 1; i < ids.size(); i += 2) allowed.push_back(ids[i]);
        // The second query is not all zeros, but 1e-30 squared is 1e-60, below the smallest float,
        // so its squared norm underflows to 0 and it counts as a zero query too.
        for (const std::vector<float>& zero : {std::vector<float>(4, 0.0f), std::vector<float>{-0.0f, 1e-30f, 0, 0}}) {
            auto all = index->search(zero, 5, 30);
            auto some = index->search_filtered(zero, 3, 30, allowed);
            ASSERT_TRUE(all && some) << n;
            ASSERT_EQ(all->size(), 5u);
            ASSERT_EQ(some->size(), 3u);
            for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(all->at(i), (VectorHit{ids[i], 0.0f})) << n;
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(some->at(i), (VectorHit{ids[2 * i + 1], 0.0f})) << n;
        }
    }
}

TEST(HnswIndexBuild, VectorsWithoutDistancesAreLeftOutOnBothPaths) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t n : {20u, 1100u}) {
        auto pairs = clustered(n, 0, 4, 5).points;
        // 1e20 is finite, but its square, 1e40, overflows a float, so this vector is left out
        // along with the NaN and infinite ones.
        Pairs bad = {{id_of(900002), {nan, 1, 1, 1}}, {id_of(900003), {inf, 1, 1, 1}},
                     {id_of(900004), {1e20f, 1, 1, 1}}};
        // Inserted in the middle, so the points after them no longer sit at their input position;
        // a build that mixed up the two numberings would return wrong ids.
        pairs.insert(pairs.begin() + 3, bad.begin(), bad.end());
        // The sink has to exist before the build, because the warning is logged during it.
        base::log::CaptureSink log(base::log::Level::Warn);
        auto index = build(pairs);
        ASSERT_TRUE(index);
        auto warnings = log.records();
        ASSERT_EQ(warnings.size(), 1u) << "one warning line per build";
        EXPECT_EQ(warnings[0].message, "HnswIndex(m): 3 vectors without cosine distances left out (non-finite or "
                                       "overflowing components; the first of node " + id_of(900002).to_string() + ")");
        EXPECT_EQ(index->size(), n);
        // k is larger than the number of points and ef 4096 is above 1100, so neither one limits
        // the result and every kept point should come back.
        auto hits = index->search(std::vector<float>{1, 1, 1, 1}, n + 10, 4096);
        ASSERT_TRUE(hits) << hits.error().to_string();
        EXPECT_EQ(hits->size(), n);
        for (const auto& h : *hits) EXPECT_LT(h.node_id, id_of(900000));
    }
}

// A stored zero vector has no direction, so no distance: no search, plain or restricted, on
// either path, with a query or a zero query, finds it; the other points are all still found.
TEST(HnswIndexBuild, StoredZeroVectorsAreLeftOutOnBothPaths) {
    for (std::size_t n : {20u, 1100u}) {
        auto pairs = clustered(n, 0, 4, 5).points;
        const Uuid low = id_of(900001), high = id_of(900005);
        pairs.insert(pairs.begin() + 3, {high, {0, 0, 0, 0}});
        // A component of -0.0 still makes a zero vector, so testing the bits for zero would not be
        // enough.
        pairs.insert(pairs.begin() + 7, {low, {-0.0f, 0, 0, 0}});
        auto index = build(pairs);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->size(), n);
        // A vector left out gets no point at all, so its node id resolves to nothing.
        EXPECT_FALSE(index->point_of(low) || index->point_of(high)) << n;
        std::vector<Uuid> ids;
        for (const auto& p : pairs)
            if (p.first != low && p.first != high) ids.push_back(p.first);
        std::sort(ids.begin(), ids.end());
        for (const std::vector<float>& query : {std::vector<float>{1, 2, 3, 4}, std::vector<float>(4, 0.0f)}) {
            auto plain = index->search(query, n + 10, 4096);
            ASSERT_TRUE(plain) << plain.error().to_string();
            EXPECT_EQ(plain->size(), n) << n;
            for (const auto& h : *plain) EXPECT_TRUE(h.node_id != low && h.node_id != high) << n;
            // Both zero vectors are allowed by id and k is 2, yet only ids[0] has a point, so one
            // hit comes back and the result is not padded.
            auto restricted = index->search_filtered(query, 2, 30, std::vector<Uuid>{high, low, ids[0]});
            ASSERT_TRUE(restricted) << restricted.error().to_string();
            ASSERT_EQ(restricted->size(), 1u) << n;
            EXPECT_EQ(restricted->front().node_id, ids[0]) << n;
        }
        // A zero query: every point at 0, in id order; the zero vectors are not among them.
        auto zero = index->search(std::vector<float>(4, 0.0f), 3, 30);
        ASSERT_TRUE(zero);
        EXPECT_EQ(*zero, (std::vector<VectorHit>{{ids[0], 0.0f}, {ids[1], 0.0f}, {ids[2], 0.0f}})) << n;
    }
    // Only zero vectors, more than the exact scan holds: an index without points.
    Pairs zeros;
    // The 1030 inputs exceed 1024, but none of them becomes a point. This build succeeds with size
    // 0, whereas an empty input list is an error.
    for (std::uint64_t i = 0; i < 1030; ++i) zeros.push_back({id_of(i + 1), {0, 0, 0, 0}});
    auto index = build(zeros);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 0u);
    for (const std::vector<float>& query : {std::vector<float>{1, 0, 0, 0}, std::vector<float>(4, 0.0f)}) {
        auto hits = index->search(query, 2, 30);
        ASSERT_TRUE(hits) << hits.error().to_string();
        EXPECT_TRUE(hits->empty());
        // Node 1 was among the inputs but has no point, so allowing it yields an empty result, not
        // an error.
        auto restricted = index->search_filtered(query, 2, 30, std::vector<Uuid>{id_of(1)});
        ASSERT_TRUE(restricted) << restricted.error().to_string();
        EXPECT_TRUE(restricted->empty());
    }
}

TEST(HnswIndexBuild, BatchErrors) {
    // Called directly because build() above expects success. The list is refused even though a
    // dimension is given.
    auto empty = HnswIndex::build_batch("m", {}, 4);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "HnswIndex::build_batch: no vectors provided");
    // Nodes 2 and 3 both have a wrong dimension; the error names the first one in input order.
    Pairs pairs = {{id_of(1), {1, 2}}, {id_of(2), {1, 2, 3}}, {id_of(3), {1}}};
    auto mixed = HnswIndex::build_batch("m", pairs, 2);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().to_string(),
              "HnswIndex::build_batch: node " + id_of(2).to_string() + " has dimension 3, expected 2");
}

TEST(HnswIndexFiltered, KeepsOnlyAllowedNodesOnBothPaths) {
    for (std::size_t n : {300u, 2000u}) {
        auto data = clustered(n, 10, 16, 11);
        auto index = build(data.points);
        ASSERT_TRUE(index);
        std::vector<Uuid> allowed_ids;
        // This allows 43 of 300 points or 286 of 2000, so a full 10 hits can be demanded on both
        // paths.
        for (std::size_t i = 0; i < n; i += 7) allowed_ids.push_back(data.points[i].first);
        const std::unordered_set<Uuid> allowed(allowed_ids.begin(), allowed_ids.end());
        // The model runs over the allowed points alone, which is what an exact filtered search
        // must equal.
        Pairs allowed_pairs;
        for (const auto& p : data.points)
            if (allowed.contains(p.first)) allowed_pairs.push_back(p);
        for (const auto& q : data.queries) {
            auto got = index->search_filtered(q, 10, 30, allowed_ids);
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 10u);
            for (const auto& h : *got) EXPECT_TRUE(allowed.contains(h.node_id));
            // The graph search is approximate, so on that path only the number of hits and their
            // membership are checked.
            if (index->exact()) {
                EXPECT_EQ(*got, model_knn(allowed_pairs, q, 10));
            }
        }
        // Point i is the i-th point built, the node of data.points[i]; every 7th is allowed.
        const AllowedPoints points = index->points_of(allowed_ids);
        EXPECT_EQ(points.size(), allowed_ids.size());
        // A point number past the end (305 for 300 points) is answered with false, so the filter
        // has to check its range.
        EXPECT_FALSE(index->filter_allows(points, n + 5));
        EXPECT_TRUE(index->filter_allows(points, 0));
        EXPECT_FALSE(index->filter_allows(points, 1));
        EXPECT_TRUE(index->filter_allows(points, 7));
        // An empty set allows nothing; it does not mean that there is no filter.
        EXPECT_FALSE(index->filter_allows(AllowedPoints{}, 0));
    }
}

}  // namespace
}  // namespace vetchdb
