// hnsw_bench: builds the same seeded clustered data in tangle and in hnswlib in one run and
// prints, for each, the build time and, at ef 16 to 256, recall@10 and single-thread queries per
// second, with tangle/hnswlib ratios. Not a test.
//
//   hnsw_bench [--n 100000] [--dim 64] [--queries 1000] [--seed 42] [--metric l2|cosine]
//              [--threads T]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <hnswlib/hnswlib.h>

#include "tangle/api.hpp"
#include "tangle/parallel.hpp"
#include "tools/clustered_data.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Args {
    std::size_t n = 100000, dim = 64, queries = 1000, threads = 0;
    std::uint64_t seed = 42;
    std::string metric = "l2";
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--n") a.n = std::strtoull(v, nullptr, 10);
        else if (k == "--dim") a.dim = std::strtoull(v, nullptr, 10);
        else if (k == "--queries") a.queries = std::strtoull(v, nullptr, 10);
        else if (k == "--seed") a.seed = std::strtoull(v, nullptr, 10);
        else if (k == "--metric") a.metric = v;
        else if (k == "--threads") a.threads = std::strtoull(v, nullptr, 10);
        else std::fprintf(stderr, "unknown option %s\n", k.c_str());
    }
    if (a.threads == 0) a.threads = tangle::parallel_concurrency();
    return a;
}

template <class F>
void run_threads(std::size_t n, std::size_t threads, F&& f) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> ts;
    for (std::size_t t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
        });
    for (auto& t : ts) t.join();
}

struct Row {
    double recall, qps;
};

template <class D>
int run(const Args& args, tangle::testdata::Clustered& data, bool cosine) {
    const std::size_t k = 10;
    const std::vector<std::uint64_t> efs{16, 32, 64, 128, 256};
    std::printf("data: n %zu, dim %zu, queries %zu, seed %llu, metric %s, build threads %zu\n",
                args.n, args.dim, args.queries, static_cast<unsigned long long>(args.seed),
                args.metric.c_str(), args.threads);
    auto truth = tangle::testdata::exact_knn(
        data, k, [](std::span<const float> a, std::span<const float> b) { return D{}.eval(a, b); });

    // tangle
    auto t0 = Clock::now();
    auto index = std::move(*tangle::Hnsw<float, D>::create(16, args.n, 16, 200));
    std::vector<typename tangle::Hnsw<float, D>::Item> items;
    for (std::size_t i = 0; i < args.n; ++i)
        items.emplace_back(std::span<const float>(data.points[i]), i);
    if (!index->parallel_insert(items)) return 1;
    double tangle_build = seconds_since(t0);

    // hnswlib: inner product over normalised copies for cosine.
    std::vector<std::vector<float>> hpoints = data.points, hqueries = data.queries;
    if (cosine) {
        for (auto* set : {&hpoints, &hqueries})
            for (auto& v : *set) {
                double s = 0;
                for (float x : v) s += double(x) * x;
                for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
            }
    }
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    if (cosine) space = std::make_unique<hnswlib::InnerProductSpace>(args.dim);
    else space = std::make_unique<hnswlib::L2Space>(args.dim);
    t0 = Clock::now();
    hnswlib::HierarchicalNSW<float> peer(space.get(), args.n, 16, 200, args.seed);
    run_threads(args.n, args.threads, [&](std::size_t i) { peer.addPoint(hpoints[i].data(), i); });
    double peer_build = seconds_since(t0);

    std::printf("build (s): tangle %.2f  hnswlib %.2f  ratio %.2f\n", tangle_build, peer_build,
                tangle_build / peer_build);
    std::printf("%5s  %14s %12s  %14s %12s  %9s\n", "ef", "tangle recall", "tangle qps",
                "hnswlib recall", "hnswlib qps", "qps ratio");
    for (auto ef : efs) {
        std::vector<std::vector<std::uint64_t>> found(data.queries.size());
        t0 = Clock::now();
        for (std::size_t q = 0; q < data.queries.size(); ++q) {
            auto hits = *index->search(data.queries[q], k, ef);
            for (auto& h : hits) found[q].push_back(h.data_id);
        }
        Row ours{tangle::testdata::recall(truth, found), data.queries.size() / seconds_since(t0)};

        peer.setEf(ef);
        std::vector<std::vector<std::uint64_t>> pfound(data.queries.size());
        t0 = Clock::now();
        for (std::size_t q = 0; q < hqueries.size(); ++q) {
            auto pq = peer.searchKnn(hqueries[q].data(), k);
            while (!pq.empty()) {
                pfound[q].push_back(pq.top().second);
                pq.pop();
            }
        }
        Row theirs{tangle::testdata::recall(truth, pfound), data.queries.size() / seconds_since(t0)};
        std::printf("%5llu  %14.4f %12.0f  %14.4f %12.0f  %9.2f\n", static_cast<unsigned long long>(ef),
                    ours.recall, ours.qps, theirs.recall, theirs.qps, ours.qps / theirs.qps);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args = parse(argc, argv);
    auto data = tangle::testdata::make_clustered(args.n, args.queries, args.dim, 100, args.seed);
    if (args.metric == "cosine") return run<yardage::DistCosine>(args, data, true);
    return run<yardage::DistL2>(args, data, false);
}
