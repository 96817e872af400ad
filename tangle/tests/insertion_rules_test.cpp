// The graph an insertion builds is the one its rules define, list for list: a plain replay of
// the rules (vectors of (id, distance), the standard heaps with the index's two orders) over
// the same vectors and levels must give every neighbour list of a seeded single-thread build,
// in order and to the bit. The rules replayed: a greedy descent (beam 1) through the layers
// above the new point's level, recording the point found in each; a beam search per layer of
// the point, ef_construction wide; the selection that keeps a candidate only when no kept one
// is at most as far from it as the new vector (2M at layer 0, M above); each chosen neighbour
// linked back at the layer it was chosen in, its list kept sorted, a full list dropping its
// farthest covered entry (or its farthest); a layer counted non-empty from the points at or
// above it; the first point taken as entry at once, a higher level taking the entry over.
// A query's search replayed over the replayed graph must give the index's hits: a greedy
// descent through the layers above 0 (each hop to the strictly nearest entry of the pivot's
// list, the first of equal distances, its list scanned again), then a beam search of layer 0,
// max(ef, k) wide, its results sorted by distance.
// Speed work on the index must keep this test passing: it breaks on any change of which
// points are linked, in what order, with what distance, and of which points a search finds.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tangle/api.hpp"

namespace tangle {
namespace {

using Str = std::vector<std::uint16_t>;

struct Entry {
    std::uint32_t id;
    float dist;
};
struct Nearer {
    bool operator()(const Entry& a, const Entry& b) const { return a.dist > b.dist; }
};
struct Farther {
    bool operator()(const Entry& a, const Entry& b) const { return a.dist < b.dist; }
};

// The rules over vectors V (std::vector of the elements) under the distance D.
template <class V, class D>
class Replay {
public:
    Replay(std::size_t m, std::size_t efc) : m_(m), efc_(efc) {}

    void insert(const V& v, int level) {
        const auto p = static_cast<std::uint32_t>(vec_.size());
        if (entry_ < 0) {
            add(v, level, {});
            entry_ = static_cast<int>(p);
            return;
        }
        const auto top = static_cast<std::size_t>(level_[entry_]);
        std::vector<std::vector<Entry>> lists(std::max<std::size_t>(top, level) + 1);
        auto ep = static_cast<std::uint32_t>(entry_);
        float d = dist(v, ep);
        for (std::size_t l = top; l > static_cast<std::size_t>(level); --l) {
            search_layer(v, ep, 1, l, -1);
            if (res_.empty()) continue;
            const Entry e = res_.front();
            if (lists[l].size() < m_) lists[l].push_back(e);
            if (d > e.dist) {
                ep = e.id;
                d = e.dist;
            }
        }
        for (std::size_t l = level + 1; l-- > 0;) {
            search_layer(v, ep, efc_, l, level);
            if (res_.empty()) continue;
            lists[l] = select(l == 0 ? 2 * m_ : m_);
            std::sort(lists[l].begin(), lists[l].end(), Farther{});
            if (!lists[l].empty()) ep = lists[l].front().id;
        }
        add(v, level, lists);
        for (std::size_t l = level + 1; l-- > 0;)
            for (const Entry& q : lists[l]) link_back(p, q, l, l == 0 ? 2 * m_ : m_);
        if (level > level_[entry_]) entry_ = static_cast<int>(p);
    }
    std::vector<Entry> search(const V& q, std::size_t k, std::size_t ef) {
        if (entry_ < 0) return {};
        auto pivot = static_cast<std::uint32_t>(entry_);
        float best = dist(q, pivot);
        for (auto l = static_cast<std::size_t>(level_[pivot]); l >= 1; --l)
            for (bool moved = true; moved;) {
                moved = false;
                std::uint32_t found = pivot;
                float found_dist = best;
                for (const Entry& e : list(pivot, l))
                    if (const float d = dist(q, e.id); d < found_dist) {
                        found = e.id;
                        found_dist = d;
                    }
                if (found != pivot) {
                    pivot = found;
                    best = found_dist;
                    moved = true;
                }
            }
        search_layer(q, pivot, std::max(ef, k), 0, -1);
        std::vector<Entry> out = res_;
        std::sort(out.begin(), out.end(), Farther{});
        if (out.size() > k) out.resize(k);
        return out;
    }
    const std::vector<Entry>& list(std::uint32_t p, std::size_t l) const {
        static const std::vector<Entry> kNone;
        return l < lists_[p].size() ? lists_[p][l] : kNone;
    }
    std::size_t layers(std::uint32_t p) const { return lists_[p].size(); }
    int entry() const { return entry_; }

private:
    float dist(const V& a, std::uint32_t b) const {
        return D{}.eval(std::span<const typename V::value_type>(a),
                        std::span<const typename V::value_type>(vec_[b]));
    }
    void add(const V& v, int level, std::vector<std::vector<Entry>> lists) {
        vec_.push_back(v);
        level_.push_back(level);
        lists_.push_back(std::move(lists));
    }
    void search_layer(const V& q, std::uint32_t ep, std::size_t ef, std::size_t layer,
                      int own_level) {
        res_.clear();
        if (std::none_of(level_.begin(), level_.end(),
                         [&](int lv) { return lv >= static_cast<int>(layer); }) &&
            static_cast<int>(layer) > own_level)
            return;
        std::vector<char> seen(vec_.size(), 0);
        std::vector<Entry> cand{{ep, dist(q, ep)}};
        res_ = cand;
        seen[ep] = 1;
        while (!cand.empty()) {
            std::pop_heap(cand.begin(), cand.end(), Nearer{});
            const Entry c = cand.back();
            cand.pop_back();
            if (c.dist > res_.front().dist) return;
            std::vector<Entry> met;
            for (const Entry& e : list(c.id, layer))
                if (!seen[e.id]) {
                    seen[e.id] = 1;
                    met.push_back({e.id, dist(q, e.id)});
                }
            for (const Entry& e : met) {
                if (!(res_.front().dist > e.dist || res_.size() < ef)) continue;
                cand.push_back(e);
                std::push_heap(cand.begin(), cand.end(), Nearer{});
                res_.push_back(e);
                std::push_heap(res_.begin(), res_.end(), Farther{});
                if (res_.size() > ef) {
                    std::pop_heap(res_.begin(), res_.end(), Farther{});
                    res_.pop_back();
                }
            }
        }
    }
    // Whether some point of `by` is at most `bound` from e.
    bool covered(std::uint32_t e, const std::vector<Entry>& by, float bound) const {
        return std::any_of(by.begin(), by.end(),
                           [&](const Entry& k) { return dist(vec_[e], k.id) <= bound; });
    }
    std::vector<Entry> select(std::size_t limit) {
        std::vector<Entry> c = res_, out;
        std::make_heap(c.begin(), c.end(), Nearer{});
        const bool all = c.size() <= limit;
        while (!c.empty() && out.size() < limit) {
            std::pop_heap(c.begin(), c.end(), Nearer{});
            const Entry e = c.back();
            c.pop_back();
            if (all || !covered(e.id, out, e.dist)) out.push_back(e);
        }
        return out;
    }
    void link_back(std::uint32_t p, const Entry& q, std::size_t l, std::size_t bound) {
        if (q.id == p) return;
        if (lists_[q.id].size() <= l) lists_[q.id].resize(l + 1);
        auto& t = lists_[q.id][l];
        if (std::any_of(t.begin(), t.end(), [&](const Entry& x) { return x.id == p; })) return;
        t.insert(std::upper_bound(t.begin(), t.end(), q,
                                  [](const Entry& a, const Entry& b) { return a.dist < b.dist; }),
                 Entry{p, q.dist});
        if (t.size() <= bound) return;
        std::vector<Entry> kept, cov;
        for (const Entry& e : t) (covered(e.id, kept, e.dist) ? cov : kept).push_back(e);
        if (cov.empty()) {
            t.pop_back();
            return;
        }
        cov.pop_back();
        kept.insert(kept.end(), cov.begin(), cov.end());
        std::sort(kept.begin(), kept.end(), Farther{});
        t = kept;
    }

    std::size_t m_, efc_;
    std::vector<V> vec_;
    std::vector<int> level_;
    std::vector<std::vector<std::vector<Entry>>> lists_;
    std::vector<Entry> res_;
    int entry_ = -1;
};

// Strings mutated from a few seeds: many ties, exact copies, lists that fill and shrink.
std::vector<Str> strings(std::size_t n, int max_len) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> sym(0, 19), len(1, max_len), edits(0, 6);
    std::vector<Str> seeds(n / 100 + 1), out;
    for (auto& s : seeds) {
        s.resize(static_cast<std::size_t>(len(rng)));
        for (auto& c : s) c = static_cast<std::uint16_t>(sym(rng));
    }
    for (std::size_t i = 0; i < n; ++i) {
        Str s = seeds[rng() % seeds.size()];
        for (int e = edits(rng); e > 0; --e) {
            const std::size_t at = rng() % (s.size() + 1);
            switch (rng() % 3) {
                case 0:
                    if (static_cast<int>(s.size()) < max_len)
                        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<std::uint16_t>(sym(rng)));
                    break;
                case 1:
                    if (s.size() > 1 && at < s.size())
                        s.erase(s.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    if (at < s.size()) s[at] = static_cast<std::uint16_t>(sym(rng));
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

// A seeded single-thread build of `pts` (ids their positions) must give the replayed graph,
// and its searches of `queries` at each width of `efs` (k 10) the replayed hits.
template <class T, class D>
void expect_replayed(const std::vector<std::vector<T>>& pts,
                     const std::vector<std::vector<T>>& queries, std::size_t m, std::size_t efc,
                     std::initializer_list<std::size_t> efs) {
    const std::size_t n = pts.size();
    auto index = std::move(*Hnsw<T, D>::create(m, n, 16, efc));
    index->reseed_level_sampler_for_testing(7);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(index->insert(pts[i], i));
    std::vector<const Point<T>*> by_id(n);
    std::vector<std::uint32_t> id_of_serial(n);
    for (std::size_t l = 0; l < 16; ++l)
        index->point_indexation().for_each_point(l, [&](const Point<T>& p) {
            by_id[p.origin_id()] = &p;
            id_of_serial[p.serial()] = static_cast<std::uint32_t>(p.origin_id());
        });
    Replay<std::vector<T>, D> replay(m, efc);
    for (std::size_t i = 0; i < n; ++i) replay.insert(pts[i], by_id[i]->p_id().layer);
    EXPECT_EQ(index->point_indexation().entry_point()->origin_id(),
              static_cast<std::uint64_t>(replay.entry()));
    std::size_t differing = 0;
    for (std::uint32_t i = 0; i < n && differing < 3; ++i) {
        const auto* p = by_id[i];
        for (std::size_t l = 0; l < std::max(p->list_slots(), replay.layers(i)); ++l) {
            std::vector<std::pair<std::uint32_t, float>> built, replayed;
            if (l < p->list_slots())
                for (const ListEntry e : p->list(l))
                    built.emplace_back(id_of_serial[e.serial], e.dist_to_ref);
            for (const Entry& e : replay.list(i, l)) replayed.emplace_back(e.id, e.dist);
            if (built != replayed) {
                ++differing;
                ADD_FAILURE() << "point " << i << ", layer " << l << ": " << built.size()
                              << " entries built, " << replayed.size() << " replayed";
            }
        }
    }
    std::size_t differing_hits = 0;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
        for (std::size_t ef : efs) {
            const auto hits = index->search(queries[qi], 10, ef);
            ASSERT_TRUE(hits);
            std::vector<std::pair<std::uint64_t, float>> found, replayed;
            for (const Neighbour& h : *hits) found.emplace_back(h.data_id, h.distance);
            for (const Entry& e : replay.search(queries[qi], 10, ef))
                replayed.emplace_back(e.id, e.dist);
            if (found != replayed && ++differing_hits <= 3)
                ADD_FAILURE() << "query " << qi << ", ef " << ef << ": " << found.size()
                              << " hits found, " << replayed.size() << " replayed";
        }
    }
    EXPECT_EQ(differing_hits, 0u);
}

TEST(InsertionRules, SeededLevenshteinGraphAndHitsAreTheReplayedRules) {
    struct Case {
        std::size_t n, m, efc;
        int max_len;
    };
    const Case cases[] = {{1500, 8, 64, 40}, {1500, 4, 32, 100}, {800, 2, 16, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " strings, M " << c.m << ", ef_construction "
                                          << c.efc << ", lengths up to " << c.max_len);
        expect_replayed<std::uint16_t, yardage::DistLevenshtein>(
            strings(c.n, c.max_len), strings(300, c.max_len), c.m, c.efc, {1, 10, 40});
    }
}

// Directions in clusters, every fifth point a copy of an earlier one scaled by a power of two
// (distance 0, or within a rounding of it), and, with `tiny`, a component of 1e-30 in every
// 50th point (products that may be denormal: no bound from angles may hold then).
std::vector<std::vector<float>> directions(std::size_t n, std::size_t dim, bool tiny,
                                           std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f), spread(0.0f, 0.35f);
    std::vector<std::vector<float>> centres(12, std::vector<float>(dim)), out(n);
    for (auto& c : centres)
        for (float& x : c) x = unit(rng);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 5 == 4) {
            const float scale = (rng() & 1) != 0 ? 8.0f : 0.125f;
            for (float x : out[rng() % i]) out[i].push_back(x * scale);
            continue;
        }
        const auto& c = centres[rng() % centres.size()];
        for (float x : c) out[i].push_back(x + spread(rng));
        if (tiny && i % 50 == 0) out[i][rng() % dim] = 1e-30f;
    }
    return out;
}

// Under the cosine the searches of queries and of insertions leave the distances of points they
// are sure to drop only bounded (from f32 sums): the graph and the hits must still be exactly
// those of computing every distance.
// Queries: new points of the clusters, stored points, and opposites of stored points.
TEST(InsertionRules, SeededCosineGraphAndHitsAreTheReplayedRules) {
    struct Case {
        std::size_t n, dim, m, efc;
        bool tiny;
    };
    const Case cases[] = {{2000, 32, 8, 64, false}, {1200, 96, 16, 100, false},
                          {1000, 24, 6, 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " vectors of " << c.dim << ", M " << c.m
                                          << ", ef_construction " << c.efc
                                          << (c.tiny ? ", tiny components" : ""));
        const auto pts = directions(c.n, c.dim, c.tiny, 11);
        auto queries = directions(150, c.dim, false, 12);
        for (std::size_t i = 0; i < 50; ++i) {
            queries.push_back(pts[i * 7]);
            queries.push_back(pts[i * 13]);
            for (float& x : queries.back()) x = -x;
        }
        expect_replayed<float, yardage::DistCosine>(pts, queries, c.m, c.efc,
                                                     {1, 10, 16, 64, 200});
    }
}

}  // namespace
}  // namespace tangle
