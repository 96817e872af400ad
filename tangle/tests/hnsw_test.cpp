// The HNSW index on small inputs: construction limits and log lines, level sampling, insertion
// and entry point, search edge cases, filtered search, refused distances (nothing half stored),
// the caller-supplied and placeholder distances, the cosine index's zero vectors, the operations
// table, the progress line and teardown.
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../src/hnsw/hnsw_impl.hpp"
#include "tangle/api.hpp"

namespace tangle {
namespace {

using base::log::CaptureSink;
using base::log::Level;
using yardage::DistL2;

using L2Index = Hnsw<float, DistL2>;

std::unique_ptr<L2Index> make_l2(std::uint64_t m = 8, std::uint64_t layers = 16,
                                 std::uint64_t efc = 64) {
    auto r = L2Index::create(m, 1000, layers, efc);
    EXPECT_TRUE(r.has_value());
    (*r)->reseed_level_sampler_for_testing(42);
    return std::move(*r);
}

std::vector<std::uint64_t> ids_of(const std::vector<Neighbour>& hits) {
    std::vector<std::uint64_t> ids;
    for (const auto& h : hits) ids.push_back(h.data_id);
    return ids;
}

TEST(HnswCreate, LimitsAndErrorTexts) {
    struct Case {
        std::uint64_t m, layers;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {257, 16, "error max_nb_connection must be less equal than 256"},
        {~std::uint64_t{0}, 16, "error max_nb_connection must be less equal than 256"},
        {0, 16, "error max_nb_connection must be at least 1"},
        {16, 0, "error max_layer must be at least 1"},
        {256, 16, nullptr},
        {1, 16, nullptr},
    };
    for (const auto& c : cases) {
        auto r = L2Index::create(c.m, 100, c.layers, 50);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.m;
        } else {
            ASSERT_FALSE(r.has_value()) << c.m;
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(r.error().kind, HnswErrorKind::InvalidParameter);
        }
    }
    EXPECT_EQ((*L2Index::create(16, 10, 40, 50))->nb_layer(), 16u);
    EXPECT_EQ((*L2Index::create(16, 10, 5, 50))->nb_layer(), 5u);
}

TEST(HnswCreate, LogsItsParametersInOrder) {
    CaptureSink capture(Level::Info);
    auto index = *L2Index::create(12, 345, 16, 67);
    std::vector<std::string> info;
    for (const auto& r : capture.records())
        if (r.target == "tangle::hnsw") info.push_back(r.message);
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(info[0], "Hnsw max_nb_connection 12");
    EXPECT_EQ(info[1], "Hnsw nb elements 345");
    EXPECT_EQ(info[2], "Hnsw ef_construction 67");
    EXPECT_EQ(info[3], "Hnsw distance \"yardage::dist::distances::DistL2\"");
    EXPECT_EQ(info[4], "Hnsw extend candidates false");
}

TEST(LevelSampler, LawCapAndSeeding) {
    LevelSampler s(16, 16);
    s.reseed_for_testing(1);
    const int n = 200000;
    int at_least_one = 0, at_least_two = 0;
    for (int i = 0; i < n; ++i) {
        auto l = s.draw_level();
        ASSERT_LT(l, 16u);
        at_least_one += l >= 1;
        at_least_two += l >= 2;
    }
    EXPECT_NEAR(double(at_least_one) / n, 1.0 / 16, 0.004);
    EXPECT_NEAR(double(at_least_two) / n, 1.0 / 256, 0.001);
    EXPECT_DOUBLE_EQ(s.scale(), 1.0 / std::log(16.0));

    // max_level 5 caps levels below 5; M = 1 (infinite scale) redraws uniformly.
    LevelSampler capped(2, 5), uniform(1, 4);
    capped.reseed_for_testing(2);
    uniform.reseed_for_testing(3);
    std::vector<int> seen(4, 0);
    for (int i = 0; i < 4000; ++i) {
        ASSERT_LT(capped.draw_level(), 5u);
        seen[uniform.draw_level()]++;
    }
    for (int c : seen) EXPECT_NEAR(c, 1000, 150);

    // The test seed makes draws reproducible; entropy seeds differ.
    LevelSampler a(4, 16), b(4, 16), c(4, 16), d(4, 16);
    a.reseed_for_testing(9);
    b.reseed_for_testing(9);
    bool entropy_differs = false;
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(a.draw_level(), b.draw_level());
        entropy_differs |= c.draw_level() != d.draw_level();
    }
    EXPECT_TRUE(entropy_differs);
}

TEST(HnswInsert, FirstPointIsEntryWithoutNeighbours) {
    auto index = make_l2();
    ASSERT_TRUE(index->insert(std::vector<float>{1, 2}, 7).has_value());
    const auto& pts = index->point_indexation();
    EXPECT_EQ(pts.nb_point(), 1u);
    Point<float>* entry = pts.entry_point();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->origin_id(), 7u);
    for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) EXPECT_TRUE(entry->list(l).empty());
}

TEST(HnswInsert, RanksInOrderAndDuplicateIdsMakeTwoPoints) {
    auto index = make_l2(4, 1);  // one layer: every point has level 0
    ASSERT_TRUE(index->insert(std::vector<float>{0, 0}, 5).has_value());
    ASSERT_TRUE(index->insert(std::vector<float>{1, 0}, 3).has_value());
    ASSERT_TRUE(index->insert(std::vector<float>{1, 0}, 3).has_value());
    std::vector<std::pair<std::int32_t, std::uint64_t>> seen;
    index->point_indexation().for_each_point(0, [&](const Point<float>& p) {
        seen.emplace_back(p.p_id().rank, p.origin_id());
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(0, std::uint64_t{5}));
    EXPECT_EQ(seen[1], std::make_pair(1, std::uint64_t{3}));
    EXPECT_EQ(seen[2], std::make_pair(2, std::uint64_t{3}));
    auto hits = *index->search(std::vector<float>{1, 0}, 3, 10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].data_id, 3u);
    EXPECT_EQ(hits[1].data_id, 3u);
    EXPECT_EQ(hits[0].distance, 0.0f);
    EXPECT_EQ(hits[1].distance, 0.0f);
    EXPECT_NE(hits[0].p_id, hits[1].p_id);
    EXPECT_EQ(fmt::format("{}", hits[2].p_id), "PointId(0, 0)");
}

// A distance that, called by one thread for a pair of stored points (not the vector that thread
// inserts), waits for another thread to finish two whole searches first: it notes when that
// does not happen within two seconds, as when the calling thread holds a lock the searches
// need.
struct SearchWaitingL2 {
    struct Gate {
        std::atomic<bool> armed{false};
        std::thread::id inserter;
        const float* inserted = nullptr;
        std::atomic<std::uint64_t> searches{0};
        std::atomic<std::uint64_t> waited{0};
        std::atomic<bool> stuck{false};
    };
    static constexpr std::string_view type_path() { return "test::SearchWaitingL2"; }
    template <class U>
    static constexpr bool supports = std::is_same_v<U, float>;
    Gate* gate = nullptr;

    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        if (gate->armed && !gate->stuck && std::this_thread::get_id() == gate->inserter &&
            a.data() != gate->inserted && b.data() != gate->inserted) {
            const std::uint64_t start = gate->searches.load();
            // Two searches finish meanwhile unless one waits for this shrink; the two minutes
            // only stop that hang, so a slow machine cannot fail the test.
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (gate->searches.load() < start + 2 && !gate->stuck)
                if (std::chrono::steady_clock::now() > until) gate->stuck = true;
                else std::this_thread::yield();
            ++gate->waited;
        }
        return DistL2{}.eval(a, b);
    }
    std::string refusal(std::span<const float>, std::span<const float>, float) const {
        return "refused";
    }
};

// A point's full list is shrunk (the distances among its entries computed) without its lock
// held: searches that read the list meanwhile go on.
TEST(HnswInsert, AFullListIsShrunkWhileSearchesReadIt) {
    SearchWaitingL2::Gate gate;
    auto index = std::move(
        *Hnsw<float, SearchWaitingL2>::create(4, 400, 16, 24, SearchWaitingL2{&gate}));
    index->reseed_level_sampler_for_testing(5);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    auto vec = [&] {
        std::vector<float> v(8);
        for (float& x : v) x = normal(rng);
        return v;
    };
    for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(index->insert(vec(), i).has_value());
    const std::vector<float> query = vec(), fresh = vec();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            ASSERT_EQ(index->search(query, 5, 400)->size(), 5u);
            ++gate.searches;
        }
    });
    gate.inserter = std::this_thread::get_id();
    gate.inserted = fresh.data();
    gate.armed = true;
    ASSERT_TRUE(index->insert(fresh, 300).has_value());
    gate.armed = false;
    stop = true;
    reader.join();
    EXPECT_GT(gate.waited.load(), 50u);
    EXPECT_FALSE(gate.stuck.load()) << "a search waited for a list's shrink";
    // The new point is linked: the lists it entered reach it.
    auto hits = *index->search(fresh, 1, 64);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].data_id, 300u);
}

// Invariants of a built graph: lists sorted ascending, no self links, bounded lengths, and the
// entry point holds the highest level.
TEST(HnswInsert, GraphInvariants) {
    auto index = make_l2(6, 16, 40);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (std::uint64_t i = 0; i < 3000; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{u(rng), u(rng), u(rng)}, i).has_value());
    const auto& pts = index->point_indexation();
    EXPECT_EQ(pts.nb_point(), 3000u);
    std::size_t max_level = 0, total = 0;
    for (std::size_t layer = 0; layer < NB_MAX_LAYER; ++layer) {
        pts.for_each_point(layer, [&](const Point<float>& p) {
            total++;
            max_level = std::max<std::size_t>(max_level, p.p_id().layer);
            EXPECT_EQ(p.p_id().layer, layer);
            for (std::size_t l = 0; l < p.list_slots(); ++l) {
                const auto& list = p.list(l);
                EXPECT_LE(list.size(), l == 0 ? 12u : 6u);
                for (std::size_t i = 0; i < list.size(); ++i) {
                    const Point<float>* q = pts.point_of(list[i].serial);
                    EXPECT_EQ(q->serial(), list[i].serial);
                    EXPECT_NE(q, &p);
                    if (i > 0) {
                        EXPECT_LE(list[i - 1].dist_to_ref, list[i].dist_to_ref);
                    }
                    float d = DistL2{}.eval(p.data(), q->data());
                    EXPECT_EQ(d, list[i].dist_to_ref);
                }
            }
        });
    }
    EXPECT_EQ(total, 3000u);
    EXPECT_EQ(pts.entry_point()->p_id().layer, max_level);
    EXPECT_GT(pts.layer_point_count(0), 2300u);
    EXPECT_EQ(pts.layer_point_count(16), 0u);
}

// A list starts in a block lent by its owner and moves to a block of its own when it outgrows
// it; every step matches a plain vector of the same entries (serial, distance).
TEST(NeighbourList, MatchesAVectorAcrossALentBlockAndGrowth) {
    std::vector<Point<float>::Ptr> owned;
    for (std::uint32_t i = 0; i < 9; ++i)
        owned.push_back(
            Point<float>::create_owned(std::vector<float>{float(i)}, PointId{0, int(i)}, i));
    using PWD = PointWithDistance<float>;
    auto entry = [&](std::uint32_t i) { return PWD{owned[i].get(), 0.5f * float(i), i}; };
    alignas(8) char lent[NeighbourList<float>::block_bytes(3)];
    NeighbourList<float> list;
    list.lend(lent, 3);
    std::vector<PWD> model;
    auto same = [&] {
        ASSERT_EQ(list.size(), model.size());
        for (std::size_t k = 0; k < model.size(); ++k) {
            EXPECT_EQ(list[k].serial, model[k].serial);
            EXPECT_EQ(list[k].dist_to_ref, model[k].dist_to_ref);
            EXPECT_EQ(list.serials()[k], model[k].serial);
        }
    };
    // (index into `owned`, position; -1 erases at the position instead)
    const std::pair<int, std::size_t> steps[] = {{4, 0}, {2, 0}, {6, 2}, {5, 2}, {-1, 1},
                                                 {1, 0}, {8, 4}, {7, 4}, {-1, 0}, {3, 1}};
    // Every change, growth included, gives the list a generation it has not had.
    std::set<std::uint32_t> generations{list.generation()};
    auto changed = [&](const char* what) {
        EXPECT_TRUE(generations.insert(list.generation()).second) << what;
    };
    for (auto [i, at] : steps) {
        if (i < 0) {
            list.erase(at);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            const PWD e = entry(static_cast<std::uint32_t>(i));
            list.insert(at, e);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), e);
        }
        changed(i < 0 ? "erase" : "insert");
        same();
    }
    EXPECT_GT(list.capacity(), 3u);
    list.set_mark(1, 2);
    changed("set_mark");
    EXPECT_EQ(list.marks()[1], 2u);
    list.clear_marks_from(1);
    changed("clear_marks_from");
    EXPECT_EQ(list.marks()[1], 0u);
    model.assign({entry(0), entry(1)});
    list.assign(model, 40);
    changed("assign");
    same();
    EXPECT_GE(list.capacity(), 40u);
    list.clear();
    changed("clear");
    EXPECT_EQ(list.size(), 0u);
}

// Blocks from one arena stay 64-byte aligned and disjoint across chunk growth, a request larger
// than the next chunk included, and keep what was written to them.
// The search heaps' pop must leave every heap exactly as std::pop_heap does (same layout, so
// equal distances leave in the same order and searches give the same results).
TEST(SearchHeap, PopLeavesTheLayoutOfStdPopHeap) {
    std::mt19937 rng(11);
    for (int distinct : {1, 3, 1000}) {
        std::uniform_int_distribution<int> key(0, distinct - 1);
        for (std::size_t size = 0; size < 70; ++size) {
            std::vector<PointWithDistance<float>> a;
            for (std::uint32_t i = 0; i < size; ++i)
                a.push_back({nullptr, static_cast<float>(key(rng)), i});
            auto check = [&](auto comp) {
                auto mine = a;
                auto theirs = a;
                std::make_heap(mine.begin(), mine.end(), comp);
                std::make_heap(theirs.begin(), theirs.end(), comp);
                while (!mine.empty()) {
                    detail::pop_heap(mine, comp);
                    std::pop_heap(theirs.begin(), theirs.end(), comp);
                    for (std::size_t k = 0; k < mine.size(); ++k) {
                        ASSERT_EQ(mine[k].serial, theirs[k].serial) << size << " " << k;
                        ASSERT_EQ(mine[k].dist_to_ref, theirs[k].dist_to_ref);
                    }
                    mine.pop_back();
                    theirs.pop_back();
                }
            };
            check(detail::Nearer{});
            check(detail::Farther{});
        }
    }
}

// The layer search's push and pop of its heaps leave every heap as push_back then std::push_heap
// and std::pop_heap then pop_back do, through any mix of them.
TEST(SearchHeap, PushAndPopTopKeepTheLayoutOfStdHeaps) {
    std::mt19937 rng(23);
    for (int distinct : {1, 3, 1000}) {
        std::uniform_int_distribution<int> key(0, distinct - 1);
        auto check = [&](auto comp) {
            detail::ScratchVector<detail::Reached> mine;
            std::vector<detail::Reached> theirs;
            for (std::uint32_t step = 0; step < 3000; ++step) {
                // Pushes outnumber pops at first (the heap grows past its first buffer), then
                // pops catch up.
                const bool push = theirs.empty() || rng() % 100 < (step < 1500 ? 70u : 40u);
                if (push) {
                    const detail::Reached r{static_cast<float>(key(rng)), step};
                    detail::push_heap(mine, r, comp);
                    theirs.push_back(r);
                    std::push_heap(theirs.begin(), theirs.end(), comp);
                } else {
                    const detail::Reached top = detail::pop_top(mine, comp);
                    std::pop_heap(theirs.begin(), theirs.end(), comp);
                    ASSERT_EQ(top.serial, theirs.back().serial);
                    theirs.pop_back();
                }
                ASSERT_EQ(mine.size(), theirs.size());
                for (std::size_t k = 0; k < theirs.size(); ++k)
                    ASSERT_EQ(mine[k].serial, theirs[k].serial) << distinct << " " << step;
            }
        };
        check(detail::Nearer{});
        check(detail::Farther{});
    }
}

// A search's cut to its k nearest results gives what sorting them all and cutting gives (the
// same entries in the same order), or declines; it declines only where equal distances could
// make the sort's order its own.
TEST(SearchCut, KeepsWhatTheSortKeepsOrDeclines) {
    std::mt19937 rng(17);
    std::size_t taken = 0;
    for (int distinct : {1, 3, 40, 100000}) {
        std::uniform_int_distribution<int> key(0, distinct - 1);
        for (std::size_t size = 0; size < 300; size += 1 + size / 8)
            for (std::size_t k : {0, 1, 2, 10, 31, 32, 40}) {
                std::vector<detail::Reached> mine;
                for (std::uint32_t i = 0; i < size; ++i)
                    mine.push_back({static_cast<float>(key(rng)), i});
                auto sorted = mine;
                std::sort(sorted.begin(), sorted.end(), detail::Farther{});
                if (sorted.size() > k) sorted.resize(k);
                const auto before = mine;
                if (!detail::keep_nearest(mine, k)) {
                    ASSERT_EQ(mine.size(), before.size());
                    for (std::size_t i = 0; i < mine.size(); ++i)
                        ASSERT_EQ(mine[i].serial, before[i].serial);
                    // Declined: no cut to make, a k past the buffer, or two equal among
                    // the k + 1 nearest.
                    auto all = before;
                    std::sort(all.begin(), all.end(), detail::Farther{});
                    bool tie = false;
                    for (std::size_t i = 1; i <= k && i < all.size(); ++i)
                        tie = tie || all[i].dist_to_ref == all[i - 1].dist_to_ref;
                    EXPECT_TRUE(k == 0 || k >= 32 || size <= k || tie)
                        << distinct << " " << size << " " << k;
                    continue;
                }
                ++taken;
                ASSERT_EQ(mine.size(), sorted.size());
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    ASSERT_EQ(mine[i].serial, sorted[i].serial) << distinct << " " << size;
                    ASSERT_EQ(mine[i].dist_to_ref, sorted[i].dist_to_ref);
                }
            }
    }
    EXPECT_GT(taken, 100u);
}

// A search's buffers grow while they hold entries: growing must keep them.
TEST(SearchScratch, GrowingKeepsTheEntries) {
    detail::ScratchVector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < 100; ++i) v.push_back(i);  // past the first capacity
    v.resize(40);
    v.resize(1000);  // past the capacity: the first 40 stay
    for (std::uint32_t i = 40; i < 1000; ++i) v[i] = 7 * i;
    v.resize(5000);
    ASSERT_EQ(v.size(), 5000u);
    for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(v[i], i < 40 ? i : 7 * i) << i;
    v.clear();
    EXPECT_TRUE(v.empty());
    v.push_back(3);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], 3u);
}

// What a search keeps of the points it visited, as a shrink reads it afterwards: exact
// distances (-0.0 among them), a floor for each point it dropped at a limit (a floor of 0 says
// nothing), and nothing for the points it did not visit or once the next search starts.
TEST(SearchContext, KeepsDistancesAndTheFloorsOfDroppedPoints) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    detail::SearchContext<float> ctx;
    ctx.new_search(8);
    for (std::uint32_t s = 1; s <= 5; ++s) ASSERT_TRUE(ctx.visit(s));
    ctx.set_visited_distance(1, 0.25f);
    ctx.set_visited_distance(2, -0.0f);
    ctx.set_visited_floor(3, 0.5f);
    ctx.set_visited_floor(4, 0.0f);
    ctx.set_visited_floor(5, kInf);
    float d = 7.0f;
    // An exact distance is given whatever the bound.
    EXPECT_TRUE(ctx.distance_within(1, 0.1f, d));
    EXPECT_EQ(d, 0.25f);
    EXPECT_TRUE(ctx.distance_within(1, 1.0f, d));
    EXPECT_EQ(d, 0.25f);
    EXPECT_TRUE(ctx.distance_within(2, 0.1f, d));
    EXPECT_TRUE(d == 0.0f && std::signbit(d));
    // A floor settles a bound below it only: the distance is at least the floor.
    EXPECT_TRUE(ctx.distance_within(3, 0.4f, d));
    EXPECT_GT(d, 0.4f);
    EXPECT_FALSE(ctx.distance_within(3, 0.5f, d));  // the distance may be 0.5 itself
    EXPECT_FALSE(ctx.distance_within(3, 0.6f, d));
    EXPECT_FALSE(ctx.distance_within(4, 0.0f, d));
    EXPECT_TRUE(ctx.distance_within(5, 1e30f, d));
    EXPECT_EQ(d, kInf);
    EXPECT_FALSE(ctx.distance_within(5, kInf, d));
    EXPECT_FALSE(ctx.distance_within(6, 0.0f, d));    // not visited
    EXPECT_FALSE(ctx.distance_within(1000, 0.0f, d));  // past the tags
    ctx.new_search(8);
    EXPECT_FALSE(ctx.distance_within(1, 1.0f, d));
    EXPECT_FALSE(ctx.distance_within(3, 0.1f, d));
}

TEST(PointArena, AlignedDisjointBlocksAcrossChunks) {
    PointArena arena;
    std::vector<std::pair<unsigned char*, std::size_t>> blocks;
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < 3000; ++i) {
        std::size_t bytes = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
        if (i == 1000) bytes = std::size_t{5} << 20;
        auto* p = static_cast<unsigned char*>(arena.allocate(bytes));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        std::fill(p, p + bytes, static_cast<unsigned char>(i));
        blocks.emplace_back(p, bytes);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto [p, bytes] = blocks[i];
        EXPECT_EQ(p[0], static_cast<unsigned char>(i));
        EXPECT_EQ(p[bytes - 1], static_cast<unsigned char>(i));
    }
}

// A reload fills an arena of its own that the index's arena takes over: the blocks handed out
// before stay (the emptied arena frees nothing), and blocks handed out after do not overlap them,
// whether the taking arena had chunks of its own or none.
TEST(PointArena, AbsorbedBlocksStayAndLaterBlocksDoNotOverlapThem) {
    for (bool own_chunks : {false, true}) {
        PointArena into;
        std::vector<std::pair<unsigned char*, std::size_t>> blocks;
        std::mt19937 rng(own_chunks ? 5 : 6);
        auto take = [&](PointArena& a, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t bytes = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
                if (i == n / 2) bytes = std::size_t{3} << 20;
                auto* p = static_cast<unsigned char*>(a.allocate(bytes));
                std::fill(p, p + bytes, static_cast<unsigned char>(blocks.size()));
                blocks.emplace_back(p, bytes);
            }
        };
        if (own_chunks) take(into, 100);
        {
            PointArena loaded;
            take(loaded, 500);
            PointArena moved(std::move(loaded));
            into.absorb(std::move(moved));
            take(moved, 10);  // an emptied arena starts over on chunks of its own
            blocks.resize(blocks.size() - 10);
        }
        take(into, 500);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto [p, bytes] = blocks[i];
            ASSERT_EQ(p[0], static_cast<unsigned char>(i)) << own_chunks << " " << i;
            ASSERT_EQ(p[bytes - 1], static_cast<unsigned char>(i)) << own_chunks << " " << i;
        }
    }
}

// Slots of one size are found from their serials alone, across chunk boundaries, aligned and
// disjoint; a point of another size, or out of order, ends the run (its slot is not given and
// later ones neither), and a taken-over run goes on in its new owner.
TEST(PointSlots, FoundFromSerialsUntilTheRunEnds) {
    struct Case {
        std::size_t bytes;   // size of each point
        std::uint32_t count; // points placed in order
        int stop;            // 0: none; 1: another size at `count`; 2: a serial skipped
    };
    for (const Case c : {Case{960, 5000, 1}, Case{64, 70000, 2}, Case{3 << 20, 5, 1},
                         Case{200, 3000, 0}}) {
        PointSlots slots;
        std::vector<unsigned char*> at;
        for (std::uint32_t s = 0; s < c.count; ++s) {
            auto* p = static_cast<unsigned char*>(slots.place(s, c.bytes));
            ASSERT_NE(p, nullptr) << c.bytes << " " << s;
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
            std::fill(p, p + c.bytes, static_cast<unsigned char>(s * 7 + 1));
            at.push_back(p);
        }
        EXPECT_EQ(slots.end(), c.count);
        if (c.stop == 1) {
            EXPECT_EQ(slots.place(c.count, c.bytes + 64), nullptr);
        } else if (c.stop == 2) {
            EXPECT_EQ(slots.place(c.count + 1, c.bytes), nullptr);
        }
        if (c.stop != 0) {
            EXPECT_EQ(slots.place(c.count, c.bytes), nullptr) << "a run ended stays ended";
            EXPECT_EQ(slots.end(), c.count);
        }
        PointSlots owner;
        owner.take(std::move(slots));
        EXPECT_EQ(slots.end(), 0u);
        if (c.stop == 0) {
            ASSERT_NE(owner.place(c.count, c.bytes), nullptr);
            at.push_back(reinterpret_cast<unsigned char*>(owner.at(c.count)));
            std::fill(at.back(), at.back() + c.bytes, static_cast<unsigned char>(c.count * 7 + 1));
        }
        for (std::uint32_t s = 0; s < at.size(); ++s) {
            ASSERT_EQ(reinterpret_cast<unsigned char*>(owner.at(s)), at[s]) << c.bytes << " " << s;
            ASSERT_EQ(at[s][0], static_cast<unsigned char>(s * 7 + 1)) << c.bytes << " " << s;
            ASSERT_EQ(at[s][c.bytes - 1], static_cast<unsigned char>(s * 7 + 1));
        }
    }
}

// Whether every page holding [p, p + bytes) is in memory.
bool resident(const char* p, std::size_t bytes) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
    std::vector<unsigned char> in((end - begin) / page);
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return false;
    return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// The slot that begins a run of slots has the memory of the next run backed at once (no later
// point waits for it under the index's lock); another slot has nothing backed, and placing
// writes nothing. Across a chunk's end too (the next chunk is mapped ahead).
TEST(PointSlots, TheNextRunIsBackedWhenARunBegins) {
    for (const std::size_t bytes : {896u, 640u, 4160u}) {
        PointSlots slots;
        std::uint32_t run = 0;
        for (std::uint32_t s = 0;; ++s) {
            ASSERT_NE(slots.place(s, bytes), nullptr);
            run = static_cast<std::uint32_t>(slots.slots_per_run());
            if (s == run) break;
        }
        ASSERT_GT(run, 1u);
        // The run after the next one lies past every slot placed.
        std::vector<const char*> ahead;
        for (std::uint32_t s = 2 * run; s < 3 * run; ++s) ahead.push_back(slots.at(s));
        auto backed = [&] {
            std::size_t n = 0;
            for (const char* p : ahead) n += resident(p, bytes);
            return n;
        };
        ASSERT_EQ(backed(), 0u) << bytes;
        slots.fault_in_ahead(run + 1);
        slots.fault_in_ahead(run - 1);
        EXPECT_EQ(backed(), 0u) << bytes << ": only a run's first slot brings the next run in";
        slots.fault_in_ahead(run);
        if (backed() == 0) {
            char* probe = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            const bool can = ::madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
            ::munmap(probe, 4096);
            if (!can) GTEST_SKIP() << "the system cannot populate memory ahead";
        }
        EXPECT_EQ(backed(), ahead.size()) << bytes;
    }
}

// Every point an index registers while its vectors share one length lies in the slot of its
// serial; a vector of another length (Levenshtein holds mixed lengths) ends the run, and the
// searches find the points after it all the same.
TEST(PointSlots, IndexPointsLieAtTheirSerials) {
    auto index = std::move(*Hnsw<std::uint16_t, yardage::DistLevenshtein>::create(8, 500, 16, 40));
    std::mt19937 rng(11);
    std::vector<std::vector<std::uint16_t>> words;
    for (std::uint64_t i = 0; i < 400; ++i) {
        std::vector<std::uint16_t> w(i < 300 ? 6 : 36 + i % 5);
        for (auto& x : w) x = static_cast<std::uint16_t>(rng() % 4);
        words.push_back(w);
        ASSERT_TRUE(index->insert(w, i).has_value());
    }
    const auto& pts = index->point_indexation();
    std::size_t in_slots = 0, seen = 0;
    for (std::size_t l = 0; l < NB_MAX_LAYER; ++l)
        pts.for_each_point(l, [&](const Point<std::uint16_t>& p) {
            ++seen;
            if (p.serial() < pts.slots().end()) {
                ++in_slots;
                EXPECT_EQ(reinterpret_cast<const char*>(&p), pts.slots().at(p.serial()));
            }
            EXPECT_EQ(pts.point_of(p.serial()), &p);
            // Every neighbour found from its serial is the point its distance was taken to.
            for (std::size_t l = 0; l < p.list_slots(); ++l)
                for (const ListEntry& e : p.list(l)) {
                    const Point<std::uint16_t>* q = pts.point_of(e.serial);
                    ASSERT_EQ(q->serial(), e.serial);
                    EXPECT_EQ(e.dist_to_ref, yardage::DistLevenshtein{}.eval(p.data(), q->data()));
                }
        });
    EXPECT_EQ(seen, 400u);
    EXPECT_GE(in_slots, 300u);
    EXPECT_LT(in_slots, 400u);
    // Hits name the points they measured, the ones outside the slots among them.
    std::size_t past_slots = 0;
    for (std::uint64_t i = 300; i < 400; ++i) {
        auto hits = *index->search(words[i], 5, 64);
        ASSERT_EQ(hits.size(), 5u);
        for (const auto& h : hits) {
            EXPECT_EQ(h.distance, yardage::DistLevenshtein{}.eval(words[i], words[h.data_id])) << i;
            past_slots += h.data_id >= 300;
        }
    }
    EXPECT_GT(past_slots, 100u);
}

TEST(HnswSearch, EdgeCases) {
    auto index = make_l2();
    EXPECT_TRUE(index->search(std::vector<float>{1}, 5, 10)->empty());
    auto bulk = *index->parallel_search(std::vector<std::vector<float>>(3, {1.0f}), 5, 10);
    ASSERT_EQ(bulk.size(), 3u);
    for (auto& r : bulk) EXPECT_TRUE(r.empty());

    for (std::uint64_t i = 0; i < 50; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{float(i)}, i).has_value());
    EXPECT_TRUE(index->search(std::vector<float>{3}, 0, 10)->empty());
    EXPECT_TRUE(index->search(std::vector<float>{3}, 0, 0)->empty());
    // k above ef: the layer search runs with width k.
    auto hits = *index->search(std::vector<float>{10.2f}, 5, 2);
    EXPECT_EQ(ids_of(hits), (std::vector<std::uint64_t>{10, 11, 9, 12, 8}));
    // More than reachable: every point, nearest first.
    hits = *index->search(std::vector<float>{0}, 80, 80);
    ASSERT_EQ(hits.size(), 50u);
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].data_id, i);
}

TEST(HnswSearch, SmallIndexIsExactAtWideBeam) {
    auto index = make_l2(8, 16, 100);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<std::vector<float>> pts;
    for (std::uint64_t i = 0; i < 500; ++i) {
        pts.push_back({u(rng), u(rng), u(rng), u(rng)});
        ASSERT_TRUE(index->insert(pts.back(), i).has_value());
    }
    for (int q = 0; q < 50; ++q) {
        std::vector<float> query{u(rng), u(rng), u(rng), u(rng)};
        std::vector<std::pair<float, std::uint64_t>> exact;
        for (std::uint64_t i = 0; i < pts.size(); ++i)
            exact.emplace_back(DistL2{}.eval<float>(query, pts[i]), i);
        std::sort(exact.begin(), exact.end());
        auto hits = *index->search(query, 5, 500);
        ASSERT_EQ(hits.size(), 5u);
        for (int j = 0; j < 5; ++j) EXPECT_EQ(hits[j].distance, exact[j].first);
    }
}

struct SetFilter final : SearchFilter {
    std::set<std::uint64_t> allowed;
    mutable int calls = 0;
    bool allows(std::uint64_t id) const override {
        ++calls;
        return allowed.contains(id);
    }
};

TEST(HnswFilter, RefuseAllAllowOneAllowAll) {
    auto index = make_l2(6, 16, 50);
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(0, 10);
    std::vector<std::vector<float>> pts;
    for (std::uint64_t i = 0; i < 2000; ++i) {
        pts.push_back({u(rng), u(rng)});
        ASSERT_TRUE(index->insert(pts.back(), i).has_value());
    }
    std::vector<float> q{5, 5};
    SetFilter none;
    EXPECT_TRUE(index->search(q, 10, 30, &none)->empty());

    for (std::uint64_t target : {0ull, 777ull, 1999ull}) {
        SetFilter one;
        one.allowed = {target};
        auto hits = *index->search(q, 10, 30, &one);
        ASSERT_EQ(hits.size(), 1u) << target;
        EXPECT_EQ(hits[0].data_id, target);
        EXPECT_EQ(hits[0].distance, DistL2{}.eval<float>(q, pts[target]));
    }

    SetFilter all;
    for (std::uint64_t i = 0; i < 2000; ++i) all.allowed.insert(i);
    auto plain = *index->search(q, 10, 30);
    auto filtered = *index->search(q, 10, 30, &all);
    EXPECT_GE(filtered.size(), plain.size());

    // The nearest point refused: never returned, even as the pivot.
    auto nearest = plain.front().data_id;
    SetFilter all_but;
    all_but.allowed = all.allowed;
    all_but.allowed.erase(nearest);
    auto hits = *index->search(pts[nearest], 10, 30, &all_but);
    EXPECT_EQ(hits.size(), 10u);
    for (const auto& h : hits) EXPECT_NE(h.data_id, nearest);
    EXPECT_TRUE(index->search(q, 0, 0, &all)->empty());
}

// The walk starts at a pivot near the query that the filter refuses: the pivot is dropped from
// the results once allowed points arrive, so a search of width k (2 or more: at width 1 the
// refused pivot fills the heap and nothing farther is admitted) still returns k points, all
// allowed.
TEST(HnswFilter, RefusedPivotGivesWayToAllowedPoints) {
    auto index = make_l2(6, 16, 50);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 10);
    std::vector<std::vector<float>> pts;
    SetFilter far;  // only the points right of x = 8, far from the query
    for (std::uint64_t i = 0; i < 2000; ++i) {
        pts.push_back({u(rng), u(rng)});
        ASSERT_TRUE(index->insert(pts.back(), i).has_value());
        if (pts.back()[0] > 8.0f) far.allowed.insert(i);
    }
    const std::vector<float> q{5, 5};
    EXPECT_TRUE(index->search(q, 1, 1, &far)->empty());
    for (std::uint64_t k : {2, 3, 10}) {
        auto hits = *index->search(q, k, k, &far);
        ASSERT_EQ(hits.size(), k) << k;
        for (const auto& h : hits) EXPECT_TRUE(far.allowed.contains(h.data_id)) << k;
        // A wider search finds at least as near points.
        auto wide = *index->search(q, k, 200, &far);
        ASSERT_EQ(wide.size(), k);
        EXPECT_LE(wide.back().distance, hits.back().distance) << k;
    }
}

// A search asks its filter about a point once at most (the answer holds for the whole search),
// and about every point it returns: the refused seed included, whatever the filter refuses.
TEST(HnswFilter, AsksAboutEachPointOnce) {
    auto index = make_l2(6, 16, 50);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0, 10);
    for (std::uint64_t i = 0; i < 2000; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{u(rng), u(rng)}, i).has_value());
    struct Asked final : SearchFilter {
        std::uint64_t mod;  // allows the multiples of mod (none when 0)
        mutable std::multiset<std::uint64_t> ids;
        explicit Asked(std::uint64_t m) : mod(m) {}
        bool allowed(std::uint64_t id) const { return mod != 0 && id % mod == 0; }
        bool allows(std::uint64_t id) const override {
            ids.insert(id);
            return allowed(id);
        }
    };
    // At width 1 a refused seed fills the results: it is judged there, and then only.
    for (std::uint64_t mod : {1, 2, 5, 997, 0})
        for (std::uint64_t ef : {1, 10, 64}) {
            const std::uint64_t k = std::min<std::uint64_t>(ef, 10);
            Asked filter(mod);
            const auto hits = *index->search(std::vector<float>{u(rng), u(rng)}, k, ef, &filter);
            for (std::uint64_t id : filter.ids)
                EXPECT_EQ(filter.ids.count(id), 1u) << mod << " " << ef;
            for (const auto& h : hits) {
                EXPECT_TRUE(filter.allowed(h.data_id)) << mod << " " << ef;
                EXPECT_EQ(filter.ids.count(h.data_id), 1u) << mod << " " << ef;
            }
            if (mod == 1) {
                EXPECT_EQ(hits.size(), k);
            }
            if (mod == 0) {
                EXPECT_TRUE(hits.empty());
            }
        }
}

// A Hellinger index refuses a vector that breaks the domain check against a stored point:
// the insertion fails and nothing is stored.
TEST(HnswRefusal, RefusedInsertStoresNothing) {
    auto index = *Hnsw<float, yardage::DistHellinger>::create(8, 100, 16, 32);
    ASSERT_TRUE(index->insert(std::vector<float>{0.5f, 0.5f}, 1).has_value());
    ASSERT_TRUE(index->insert(std::vector<float>{0.25f, 0.75f}, 2).has_value());
    auto r = index->insert(std::vector<float>{1.0f, 1.0f}, 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HnswErrorKind::DistanceRefused);
    EXPECT_EQ(r.error().message, "assertion failed: 1. - dist >= -0.000001");
    EXPECT_EQ(index->nb_point(), 2u);
    auto q = index->search(std::vector<float>{1.0f, 1.0f}, 2, 10);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message, "assertion failed: 1. - dist >= -0.000001");
    EXPECT_EQ(index->search(std::vector<float>{0.5f, 0.5f}, 2, 10)->size(), 2u);
}

TEST(HnswRefusal, IntegerLengthMismatchAndNaN) {
    auto ints = *Hnsw<std::uint8_t, yardage::DistL1>::create(8, 100, 16, 32);
    ASSERT_TRUE(ints->insert(std::vector<std::uint8_t>{1, 2, 3}, 1).has_value());
    auto r = ints->insert(std::vector<std::uint8_t>{1, 2, 3, 4}, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "DistL1: vectors of lengths 4 and 3 have no distance (lengths must be equal)");
    EXPECT_EQ(ints->nb_point(), 1u);
    EXPECT_FALSE(ints->search(std::vector<std::uint8_t>{1}, 1, 4).has_value());

    auto floats = *Hnsw<float, DistL2>::create(8, 100, 16, 32);
    ASSERT_TRUE(floats->insert(std::vector<float>{1, 2}, 1).has_value());
    auto n = floats->insert(std::vector<float>{NAN, 2}, 2);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, "assertion failed: norm >= 0.");
    EXPECT_EQ(floats->nb_point(), 1u);
}

float g_sum_abs_calls_len = 0;
extern "C" float sum_abs_u8(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
    g_sum_abs_calls_len = static_cast<float>(n);
    float s = 0;
    for (std::uint64_t i = 0; i < n; ++i) s += std::fabs(float(a[i]) - float(b[i]));
    return s;
}
extern "C" float negative_f32(const float*, const float*, std::uint64_t) { return -1.0f; }

TEST(HnswCallerDistance, FixesTheDimensionAtTheFirstInsert) {
    using Cffi = yardage::DistCFFI<std::uint8_t>;
    auto index = *Hnsw<std::uint8_t, Cffi>::create(8, 100, 16, 32, Cffi{&sum_abs_u8});
    EXPECT_FALSE(index->fixed_dimension().has_value());
    ASSERT_TRUE(index->insert(std::vector<std::uint8_t>{1, 2, 3}, 1).has_value());
    ASSERT_TRUE(index->insert(std::vector<std::uint8_t>{4, 5, 6}, 2).has_value());
    EXPECT_EQ(index->fixed_dimension(), 3u);
    auto r = index->insert(std::vector<std::uint8_t>{1, 2, 3, 4, 5}, 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HnswErrorKind::DimensionMismatch);
    EXPECT_EQ(r.error().message,
              "vector of dimension 5 refused: the index holds vectors of dimension 3");
    EXPECT_EQ(index->nb_point(), 2u);
    auto q = index->search(std::vector<std::uint8_t>{1}, 1, 4);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message,
              "query of dimension 1 refused: the index holds vectors of dimension 3");
    auto hits = *index->search(std::vector<std::uint8_t>{4, 5, 7}, 1, 4);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].data_id, 2u);
    EXPECT_EQ(hits[0].distance, 1.0f);
    EXPECT_EQ(g_sum_abs_calls_len, 3.0f);

    using CffiF = yardage::DistCFFI<float>;
    auto bad = *Hnsw<float, CffiF>::create(8, 100, 16, 32, CffiF{&negative_f32});
    ASSERT_TRUE(bad->insert(std::vector<float>{1}, 1).has_value());
    auto e = bad->insert(std::vector<float>{2}, 2);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message,
              "caller-supplied distance returned -1.0 (a distance must be a number of at least 0)");
}

TEST(HnswPlaceholderDistance, RefusesWithoutEndingTheProcess) {
    CaptureSink capture(Level::Error);
    auto index = *Hnsw<float, yardage::NoDist>::create(8, 100, 16, 32);
    EXPECT_TRUE(index->search(std::vector<float>{1}, 3, 10)->empty());
    ASSERT_TRUE(index->insert(std::vector<float>{1}, 1).has_value());  // no distance needed
    auto r = index->insert(std::vector<float>{2}, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "cannot call distance with NoDist");
    auto s = index->search(std::vector<float>{1}, 3, 10);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "cannot call distance with NoDist");
    EXPECT_TRUE(capture.contains(Level::Error, "panic error : cannot call eval on NoDist"));
}

// A zero vector is at cosine distance 0 from everything; the index leaves it out with a warning
// so that it cannot become everyone's nearest neighbour.
TEST(CosineIndex, LeavesZeroVectorsOut) {
    CaptureSink capture(Level::Warn);
    auto index = *Hnsw<float, yardage::DistCosine>::create(24, 100, 16, 400);
    ASSERT_TRUE(index->insert(std::vector<float>{0, 0, 0}, 1).has_value());
    EXPECT_EQ(index->nb_point(), 0u);
    EXPECT_TRUE(capture.contains(Level::Warn, "vector of origin id 1 has a zero norm"));
    ASSERT_TRUE(index->insert(std::vector<float>{1, 0, 0}, 2).has_value());
    ASSERT_TRUE(index->insert(std::vector<float>{0, 1, 0}, 3).has_value());
    ASSERT_TRUE(index->insert(std::vector<float>{0, 0, 0}, 4).has_value());
    EXPECT_EQ(index->nb_point(), 2u);
    auto hits = *index->search(std::vector<float>{0.1f, 1, 0}, 5, 30);
    EXPECT_EQ(ids_of(hits), (std::vector<std::uint64_t>{3, 2}));
    auto mismatch = index->search(std::vector<float>{1, 0}, 5, 30);
    ASSERT_FALSE(mismatch.has_value());
}

TEST(HnswApiTable, ForwardsToTheIndex) {
    auto typed = make_l2();
    Hnsw<float, DistL2>* raw = typed.get();
    std::unique_ptr<HnswApi<float>> api = make_hnsw_api(std::move(typed));
    EXPECT_EQ(api->distance_type_path(), "yardage::dist::distances::DistL2");
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < 300; ++i) vs.push_back({float(i % 17), float(i / 17)});
    std::vector<HnswApi<float>::Item> items;
    for (std::size_t i = 0; i < vs.size(); ++i) items.emplace_back(vs[i], i);
    ASSERT_TRUE(api->parallel_insert_data(items).has_value());
    ASSERT_TRUE(api->insert_data(std::vector<float>{3.5f, 3.5f}, 999).has_value());
    EXPECT_EQ(raw->nb_point(), 301u);
    std::vector<float> q{3.4f, 3.6f};
    auto via_table = *api->search_neighbours(q, 4, 20);
    auto direct = *raw->search(q, 4, 20);
    EXPECT_EQ(ids_of(via_table), ids_of(direct));
    EXPECT_EQ(via_table.front().data_id, 999u);
    std::vector<std::span<const float>> qs{std::span<const float>(q)};
    auto bulk = *api->parallel_search_neighbours(qs, 4, 20);
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(ids_of(bulk[0]), ids_of(direct));
}

// One line at the 50,000th point: on standard output by default (the C interface's road), in
// the debug log for an index inside a host program that turned standard output off.
TEST(HnswProgress, OneLineAtTheFiftyThousandthPoint) {
    for (bool on_stdout : {true, false}) {
        auto index = make_l2(4, 16, 8);
        index->set_progress_on_stdout(on_stdout);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0, 1);
        CaptureSink capture(Level::Debug);
        testing::internal::CaptureStdout();
        for (std::uint64_t i = 0; i < 50001; ++i) {
            auto r = index->insert(std::vector<float>{u(rng), u(rng)}, i);
            if (!r) break;
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, on_stdout ? " setting number of points 50000 \n" : "") << on_stdout;
        std::size_t logged = 0;
        for (const auto& r : capture.records())
            logged += r.level == Level::Debug && r.message == " setting number of points 50000 ";
        EXPECT_EQ(logged, on_stdout ? 0u : 1u) << on_stdout;
        EXPECT_EQ(index->nb_point(), 50001u);
    }
}

TEST(HnswTeardown, LogsItsSteps) {
    auto index = make_l2();
    for (std::uint64_t i = 0; i < 400; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{float(i)}, i).has_value());
    const std::size_t top = index->point_indexation().entry_point()->p_id().layer;
    CaptureSink capture(Level::Trace);
    index.reset();
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
        if (r.target == "tangle::hnsw") lines.push_back(r.message);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "entering PointIndexation drop");
    for (std::size_t l = 0; l <= top; ++l)
        EXPECT_TRUE(capture.contains(Level::Trace, fmt::format("clearing layer {}", l)));
    EXPECT_FALSE(capture.contains(Level::Trace, fmt::format("clearing layer {}", top + 1)));
    EXPECT_TRUE(capture.contains(Level::Debug, "clearing self.points_by_layer..."));
    EXPECT_TRUE(capture.contains(Level::Debug, "exiting PointIndexation drop"));
    EXPECT_EQ(lines.back(), " drop sys time(s) 0 cpu time 0");
}

}  // namespace
}  // namespace tangle

namespace tangle {
namespace {

// The first points of an index often all have levels above 0. Each must still be linked in
// layer 0, where every search ends: with lists long enough never to be trimmed (M 4, 8 points),
// every point appears in another point's layer-0 list.
TEST(HnswInsert, FirstPointsAboveLayerZeroAreLinkedInLayerZero) {
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        auto index = std::move(*Hnsw<float, DistL2>::create(4, 16, 16, 16));
        index->reseed_level_sampler_for_testing(seed);
        for (std::uint64_t i = 0; i < 8; ++i)
            ASSERT_TRUE(index->insert(std::vector<float>{float(i), float(i % 3)}, i).has_value());
        std::set<std::uint64_t> linked;
        for (std::size_t layer = 0; layer < NB_MAX_LAYER; ++layer)
            index->point_indexation().for_each_point(layer, [&](const Point<float>& p) {
                for (const auto& e : p.list(0))
                    linked.insert(index->point_indexation().point_of(e.serial)->origin_id());
            });
        EXPECT_EQ(linked.size(), 8u) << "seed " << seed;
        for (std::uint64_t i = 0; i < 8; ++i) {
            auto hits = *index->search(std::vector<float>{float(i), float(i % 3)}, 1, 8);
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(hits[0].data_id, i) << "seed " << seed;
        }
    }
}

}  // namespace
}  // namespace tangle
