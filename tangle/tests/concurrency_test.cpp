// Concurrent use of one index: parallel insertion into an empty index (no hang, exact count,
// points find themselves), racing first insertions, searches during insertions, and parallel
// search equal to single searches. Also run under ThreadSanitizer (scripts' thread build).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "tangle/parallel.hpp"

#include "recall_support.hpp"

namespace tangle::testing_support {
namespace {

using L2Index = Hnsw<float, yardage::DistL2>;

// Runs f on another thread and fails (instead of hanging the suite) if it does not finish.
template <class F>
void within(std::chrono::seconds limit, F&& f) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "timed out: deadlock?";
    done.get();
}

void parallel_insert_finds_itself(std::size_t n, std::chrono::seconds limit) {
    auto data = testdata::make_clustered(n, 0, 32, 50, 99);
    auto index = std::move(*L2Index::create(16, n, 16, 200));
    std::vector<L2Index::Item> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(std::span<const float>(data.points[i]), i);
    within(limit, [&] { ASSERT_TRUE(index->parallel_insert(items).has_value()); });
    ASSERT_EQ(index->nb_point(), n);
    auto results = *index->parallel_search(data.points, 10, 64);
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& h : results[i])
            if (h.data_id == i) {
                found++;
                break;
            }
    EXPECT_GE(double(found), 0.999 * double(n)) << found << " of " << n;
}

// The child of the test below: limited to one processor, it runs the pool once; nothing may
// reach its standard error (the pool must not ask for more workers than it may have).
TEST(ParallelPoolChild, RunsOnOneProcessor) {
    if (!std::getenv("TANGLE_POOL_CHILD")) GTEST_SKIP() << "runs only as the child of the pool test";
    std::atomic<std::size_t> covered{0};
    tangle::parallel_for(10'000, [&](std::size_t begin, std::size_t end) { covered += end - begin; });
    std::_Exit(covered == 10'000 ? 0 : 1);
}

// A process allowed fewer processors than the machine has (taskset, a container's limit) gets a
// pool of that size and no warning on its standard error from the task library.
TEST(Concurrency, PoolOfAProcessLimitedToOneProcessorWritesNothing) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs a machine of two processors";
    const auto err = std::filesystem::temp_directory_path() / ("tangle-pool-" + std::to_string(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::sched_setaffinity(0, sizeof one, &one) != 0 || ::dup2(fd, 2) < 0) std::_Exit(3);
        ::setenv("TANGLE_POOL_CHILD", "1", 1);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=ParallelPoolChild.RunsOnOneProcessor", nullptr);
        std::_Exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(err);
    EXPECT_EQ(text, "");
}

TEST(Concurrency, ParallelInsertIntoEmptyIndex) {
    parallel_insert_finds_itself(10000, std::chrono::seconds(120));
}

// Many threads insert the first points of an empty index at once: every point must be linked,
// so a search that may return all of them finds each one.
TEST(Concurrency, RacingFirstInsertionsAllFindable) {
    const int threads = 8;
    for (int trial = 0; trial < 100; ++trial) {
        auto index = std::move(*L2Index::create(4, 16, 16, 16));
        std::atomic<int> ready{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < threads) {
                }
                std::vector<float> v{float(t), float(t * t % 5)};
                ASSERT_TRUE(index->insert(v, std::uint64_t(t)).has_value());
            });
        for (auto& t : ts) t.join();
        ASSERT_EQ(index->nb_point(), std::uint64_t(threads));
        for (int t = 0; t < threads; ++t) {
            std::vector<float> q{float(t), float(t * t % 5)};
            auto hits = *index->search(q, 1, threads);
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(hits[0].data_id, std::uint64_t(t)) << "trial " << trial;
            EXPECT_EQ(hits[0].distance, 0.0f);
        }
    }
}

// Allows the ids not divisible by 3 and keeps every id it is asked about.
struct AskedFilter final : SearchFilter {
    mutable std::vector<std::uint64_t> asked;
    bool allows(std::uint64_t id) const override {
        asked.push_back(id);
        return id % 3 != 0;
    }
};

// Searches read the lists (and, for the cosine, the store's norms by serial; with a filter,
// the store's origin ids by serial) of points that insertions are adding meanwhile. A filtered
// search asks about each point it returns by that point's own id.
template <class D>
void searches_during_insertions() {
    using Index = Hnsw<float, D>;
    auto data = testdata::make_clustered(6000, 300, 16, 20, 5);
    auto index = std::move(*Index::create(12, 6000, 16, 80));
    std::vector<typename Index::Item> first, second;
    for (std::size_t i = 0; i < data.points.size(); ++i)
        (i < 3000 ? first : second).emplace_back(std::span<const float>(data.points[i]), i);
    ASSERT_TRUE(index->parallel_insert(first).has_value());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            for (const auto& q : data.queries) {
                auto r = index->search(q, 5, 32);
                ASSERT_TRUE(r.has_value());
                ASSERT_LE(r->size(), 5u);
                AskedFilter filter;
                auto f = index->search(q, 5, 32, &filter);
                ASSERT_TRUE(f.has_value());
                ASSERT_EQ(f->size(), 5u);
                for (const auto& h : *f) {
                    ASSERT_NE(h.data_id % 3, 0u);
                    ASSERT_NE(std::find(filter.asked.begin(), filter.asked.end(), h.data_id),
                              filter.asked.end());
                }
            }
        }
    });
    within(std::chrono::seconds(120),
           [&] { ASSERT_TRUE(index->parallel_insert(second).has_value()); });
    stop = true;
    reader.join();
    EXPECT_EQ(index->nb_point(), 6000u);

    auto bulk = *index->parallel_search(data.queries, 10, 48);
    ASSERT_EQ(bulk.size(), data.queries.size());
    for (std::size_t q = 0; q < data.queries.size(); ++q) {
        auto single = *index->search(data.queries[q], 10, 48);
        ASSERT_EQ(bulk[q].size(), single.size());
        for (std::size_t j = 0; j < single.size(); ++j) {
            EXPECT_EQ(bulk[q][j].distance, single[j].distance);
            EXPECT_EQ(bulk[q][j].p_id, single[j].p_id);
        }
    }
}

TEST(Concurrency, SearchesDuringInsertionsAndParallelSearchEqualsSingle) {
    {
        SCOPED_TRACE("L2");
        searches_during_insertions<yardage::DistL2>();
    }
    {
        SCOPED_TRACE("cosine");
        searches_during_insertions<yardage::DistCosine>();
    }
}

// A layer-0 list copied without its point's lock (as a search copies it) while writers rewrite
// it is always a list that existed: every list written holds consecutive serials from a base,
// one or two more than base modulo the room, so a copy mixing two lists breaks the sequence or
// the size. Writers rewrite the list whole (assign) and grow it by one (insert).
TEST(Concurrency, ListCopiedWithoutTheLockIsOneThatExisted) {
    constexpr std::size_t kRoom = 33;
    const std::vector<float> v(8, 1.0f);
    auto point = Point<float>::create_owned(v, PointId{0, 0}, 0, kRoom);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> copies{0}, torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            std::vector<ListEntry> entries;
            // On a loaded machine the readers may find a writer at work every time they look:
            // the writers go on until the readers have made copies to check.
            for (std::uint32_t round = 0; round < 20000 || copies.load(std::memory_order_relaxed) < 100; ++round) {
                const std::uint32_t base = 2 * round + static_cast<std::uint32_t>(w);
                entries.clear();
                for (std::uint32_t k = 0; k < 1 + base % (kRoom - 1); ++k)
                    entries.push_back({base + k, float(k)});
                std::lock_guard g(point->lock());
                auto& list = point->mutable_list(0);
                list.assign(entries);
                if (round % 2 == 1) list.insert(entries.size(), ListEntry{base + std::uint32_t(entries.size()), 1e9f});
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            std::uint32_t out[kRoom];
            while (!stop.load(std::memory_order_relaxed)) {
                const std::ptrdiff_t n = point->copy_list0_serials(v.size(), out, kRoom);
                if (n <= 0) continue;  // a writer was at work, or the list as created
                copies++;
                bool ok = static_cast<std::size_t>(n) - (1 + out[0] % (kRoom - 1)) <= 1;
                for (std::ptrdiff_t k = 1; k < n && ok; ++k) ok = out[k] == out[0] + std::uint32_t(k);
                if (!ok) torn++;
            }
        });
    threads[0].join();
    threads[1].join();
    stop = true;
    for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
    EXPECT_GT(copies.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
}

// A refused item fails the parallel insertion with its error; the others may stay.
TEST(Concurrency, ParallelInsertReportsARefusedItem) {
    auto index = std::move(*Hnsw<std::uint8_t, yardage::DistL2>::create(8, 100, 16, 32));
    std::vector<std::vector<std::uint8_t>> vs(200, std::vector<std::uint8_t>{1, 2, 3});
    vs[150] = {1, 2};
    std::vector<Hnsw<std::uint8_t, yardage::DistL2>::Item> items;
    for (std::size_t i = 0; i < vs.size(); ++i)
        items.emplace_back(std::span<const std::uint8_t>(vs[i]), i);
    ASSERT_TRUE(index->insert(vs[0], 1000).has_value());
    auto r = index->parallel_insert(items);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "DistL2: vectors of lengths 2 and 3 have no distance (lengths must be equal)");
    EXPECT_LT(index->nb_point(), 201u);
}

}  // namespace
}  // namespace tangle::testing_support
