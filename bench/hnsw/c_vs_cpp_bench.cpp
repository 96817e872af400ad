// hnsw_c_vs_cpp_bench: an f32 L2 index built and queried through the C exports of the module's
// shared object (tangle_c.h: init_hnsw_f32, parallel_insert_f32, search_neighbours_f32) and
// through HnswApi<float> in C++, on the same seeded clustered data. Builds alternate `--reps`
// times (levels are random, so each build differs a little: medians are shown). Queries run on
// one graph: the last C-built index is dumped (to the current directory, files removed after) and
// reloaded by both sides, which answer the same queries block by block on one thread. Prints the
// figures and the C/C++ ratios (the C layer copies vectors and results; it should cost within a
// few percent). Not a test.
//
// Built with -DVETCH_BUILD_BENCH=ON and the module (target in tangle/src/libext/CMakeLists.txt).
//   hnsw_c_vs_cpp_bench [--n 50000] [--dim 32] [--queries 2000] [--reps 3] [--seed 42]
#include <algorithm>
#include <cstdint>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tangle/api.hpp"
#include "tangle_c.h"
#include "tools/clustered_data.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU time, which the load of other processes on the machine does not change.
double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// Wall and process CPU seconds of one build.
struct BuildTime {
    double wall = 0, cpu = 0;
};
template <class F>
BuildTime time_build(F&& f) {
    const auto w = Clock::now();
    const double c = process_cpu_seconds();
    f();
    return {seconds_since(w), process_cpu_seconds() - c};
}

constexpr std::uint64_t kM = 16, kEfConstruction = 200, kK = 10, kEfSearch = 64;

constexpr char kDumpName[] = "hnsw_c_vs_cpp_bench";

// Builds through the C exports; returns the build time and leaves the handle in `out`.
BuildTime build_c(const tangle::testdata::Clustered& data, HnswHandle*& out) {
    const char name[] = "DistL2";
    HnswHandle* h = init_hnsw_f32(kM, kEfConstruction, sizeof name - 1,
                                  reinterpret_cast<const std::uint8_t*>(name));
    std::vector<const float*> ptrs;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < data.points.size(); ++i) {
        ptrs.push_back(data.points[i].data());
        ids.push_back(i);
    }
    const BuildTime t =
        time_build([&] { parallel_insert_f32(h, ptrs.size(), data.dim, ptrs.data(), ids.data()); });
    out = h;
    return t;
}

BuildTime build_cpp(const tangle::testdata::Clustered& data) {
    auto api = tangle::make_hnsw_api(std::move(*tangle::Hnsw<float, yardage::DistL2>::create(
        kM, 10000, tangle::NB_MAX_LAYER, kEfConstruction)));
    std::vector<tangle::HnswApi<float>::Item> items;
    for (std::size_t i = 0; i < data.points.size(); ++i)
        items.emplace_back(data.points[i], i);
    return time_build([&] {
        if (!api->parallel_insert_data(items)) std::abort();
    });
}

// Thread CPU seconds (load on the machine does not count) spent by each side answering every
// query, on one graph: blocks of 100 queries alternate, and which side goes first alternates too.
// Aborts when the two answer differently.

std::pair<double, double> query_both(const tangle::testdata::Clustered& data, HnswHandle* h,
                                     const tangle::HnswApi<float>& api) {
    double c_s = 0, p_s = 0;
    constexpr std::size_t kBlock = 100;
    std::vector<std::uint64_t> c_ids, p_ids;
    auto run_c = [&](std::size_t b, std::size_t e) {
        const double t0 = thread_cpu_seconds();
        for (std::size_t i = b; i < e; ++i) {
            CNeighbourhood* r =
                search_neighbours_f32(h, data.dim, data.queries[i].data(), kK, kEfSearch);
            for (std::uint64_t j = 0; j < r->count; ++j) c_ids.push_back(r->neighbours[j].id);
            std::free(r->neighbours);
            std::free(r);
        }
        c_s += thread_cpu_seconds() - t0;
    };
    auto run_cpp = [&](std::size_t b, std::size_t e) {
        const double t0 = thread_cpu_seconds();
        for (std::size_t i = b; i < e; ++i) {
            auto r = api.search_neighbours(data.queries[i], kK, kEfSearch);
            for (const auto& n : *r) p_ids.push_back(n.data_id);
        }
        p_s += thread_cpu_seconds() - t0;
    };
    for (std::size_t b = 0; b < data.queries.size(); b += kBlock) {
        const std::size_t e = std::min(b + kBlock, data.queries.size());
        if ((b / kBlock) % 2 == 0) {
            run_c(b, e);
            run_cpp(b, e);
        } else {
            run_cpp(b, e);
            run_c(b, e);
        }
    }
    if (c_ids != p_ids) {
        std::fprintf(stderr, "the C and C++ answers differ on one graph\n");
        std::abort();
    }
    return {c_s, p_s};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 50000, dim = 32, queries = 2000, reps = 3;
    std::uint64_t seed = 42;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const auto v = std::strtoull(argv[i + 1], nullptr, 10);
        if (k == "--n") n = v;
        else if (k == "--dim") dim = v;
        else if (k == "--queries") queries = v;
        else if (k == "--reps") reps = v;
        else if (k == "--seed") seed = v;
        else std::fprintf(stderr, "unknown option %s\n", k.c_str());
    }
    const auto data = tangle::testdata::make_clustered(n, queries, dim, 100, seed);
    std::printf("f32 L2, n %zu, dim %zu, M %llu, ef_construction %llu, %zu queries k %llu ef %llu, "
                "build: median of %zu\n",
                n, dim, static_cast<unsigned long long>(kM),
                static_cast<unsigned long long>(kEfConstruction), queries,
                static_cast<unsigned long long>(kK), static_cast<unsigned long long>(kEfSearch),
                reps);
    std::vector<double> cw, cc, pw, pc;
    HnswHandle* h = nullptr;
    for (std::size_t r = 0; r < reps; ++r) {
        if (h != nullptr) drop_hnsw_f32(h);
        const BuildTime c = build_c(data, h);
        const BuildTime p = build_cpp(data);
        cw.push_back(c.wall);
        cc.push_back(c.cpu);
        pw.push_back(p.wall);
        pc.push_back(p.cpu);
    }

    if (file_dump_f32(h, sizeof kDumpName - 1, reinterpret_cast<const std::uint8_t*>(kDumpName)) != 1)
        return 1;
    drop_hnsw_f32(h);
    // Both sides reload the dump, so that the two graphs are laid out alike in memory too.
    HnswIo* c_io = get_hnswio(sizeof kDumpName - 1, reinterpret_cast<const std::uint8_t*>(kDumpName));
    h = load_hnswdump_f32_DistL2(c_io);
    std::free(c_io);
    tangle::HnswIo io(".", kDumpName);
    auto reloaded = io.load_hnsw<float, yardage::DistL2>();
    std::remove((std::string(kDumpName) + ".hnsw.graph").c_str());
    std::remove((std::string(kDumpName) + ".hnsw.data").c_str());
    if (h == nullptr || !reloaded) return 1;
    const auto api = tangle::make_hnsw_api(std::move(*reloaded));
    query_both(data, h, *api);  // warm both
    const auto [c_s, p_s] = query_both(data, h, *api);
    drop_hnsw_f32(h);
    const double nq = static_cast<double>(data.queries.size());
    const double c_qps = nq / c_s, p_qps = nq / p_s;
    std::printf("%-16s %14s %16s %16s\n", "", "build wall (s)", "build cpu (s)", "queries/cpu s");
    std::printf("%-16s %14.3f %16.3f %16.0f\n", "C exports", median(cw), median(cc), c_qps);
    std::printf("%-16s %14.3f %16.3f %16.0f\n", "HnswApi (C++)", median(pw), median(pc), p_qps);
    std::printf("%-16s %14.3f %16.3f %16.3f\n", "ratio C / C++", median(cw) / median(pw),
                median(cc) / median(pc), c_qps / p_qps);
    return 0;
}
