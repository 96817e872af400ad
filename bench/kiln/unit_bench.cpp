// kiln_unit_bench: large write units of random keys into large trees, as a graph load writes
// them: each unit is one TxTreeSet::apply_writes over several trees of one database, its keys
// random 16-byte ids (and, for the adjacency trees, two ids one after the other), so a unit of
// n writes touches about min(n, leaves) leaves of each tree. The trees are first filled by units
// of the same size up to --prefill entries in all; then --units more units are timed one by one.
// Prints, for the timed units, the median wall and processor time per unit and per write:
// processor time of the whole process (the background work of the log, the cleaner and the
// arena included), and of the threads that apply the unit alone (this one and "kiln-apply").
//
//   kiln_unit_bench [--prefill N] [--unit B] [--units K] [--dir DIR] [--perf-ctl FIFO]
//     (defaults: N = 1,000,000, B = 30,000, K = 10, DIR = the temporary directory)
//   With --perf-ctl the run writes "enable" to FIFO before the timed units and "disable" after
//   them, for `perf record --control fifo:FIFO -D -1` to profile the timed units alone.
//   The database goes into a fresh subdirectory kiln-unit-bench-<random> of DIR, removed at the end.
//
// The mix of a unit: per item a quarter of the writes go to "entities" (16-byte key, 64-byte
// value), a quarter to "edges" (16-byte key, 48-byte value) and a half to "adj_out" and "adj_in"
// (32-byte key, 8-byte value), close to what a load of as many nodes as edges writes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "kiln/db.hpp"
#include "kiln/transaction.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kiln_unit_bench: %s\n", what.c_str());
    std::exit(1);
}

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct TreeShape {
    const char* name;
    std::size_t key_len, value_len;
    unsigned share;  // writes out of every 4 of a unit
};
constexpr TreeShape kTrees[] = {{"entities", 16, 64, 1}, {"edges", 16, 48, 1}, {"adj_out", 32, 8, 1}, {"adj_in", 32, 8, 1}};
constexpr std::size_t kTreeCount = sizeof(kTrees) / sizeof(kTrees[0]);

// One unit's bytes and the views of them.
struct Unit {
    std::vector<std::vector<std::uint8_t>> bytes;  // per tree: keys and values laid end to end
    std::vector<std::vector<kiln::WriteView>> writes;
};

Unit make_unit(std::size_t n, std::mt19937_64& rng) {
    Unit u;
    u.bytes.resize(kTreeCount);
    u.writes.resize(kTreeCount);
    for (std::size_t t = 0; t < kTreeCount; ++t) {
        const TreeShape& s = kTrees[t];
        const std::size_t count = n * s.share / 4;
        auto& b = u.bytes[t];
        b.resize(count * (s.key_len + s.value_len));
        for (std::size_t i = 0; i < b.size(); i += 8) {
            const std::uint64_t r = rng();
            std::memcpy(b.data() + i, &r, std::min<std::size_t>(8, b.size() - i));
        }
        u.writes[t].reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* at = b.data() + i * (s.key_len + s.value_len);
            u.writes[t].push_back({{at, s.key_len}, std::span<const std::uint8_t>(at + s.key_len, s.value_len)});
        }
    }
    return u;
}

// Nanoseconds the threads applying units have run: this thread and the write unit helpers,
// from /proc/self/task/*/schedstat.
double apply_threads_cpu_s() {
    const std::string self = std::to_string(gettid());
    double ns = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = task.path().filename().string();
        std::ifstream comm_file(task.path() / "comm");
        std::string comm;
        std::getline(comm_file, comm);
        if (tid != self && comm != "kiln-apply") continue;
        std::ifstream stat(task.path() / "schedstat");
        double run = 0;
        if (stat >> run) ns += run;
    }
    return ns * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t prefill = 1'000'000, unit = 30'000, units = 10;
    std::filesystem::path root = std::filesystem::temp_directory_path();
    std::string perf_ctl;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--prefill")) prefill = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--unit")) unit = std::max<std::size_t>(4, std::strtoull(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--units")) units = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--dir")) root = argv[i + 1];
        else if (!std::strcmp(argv[i], "--perf-ctl")) perf_ctl = argv[i + 1];
        else die(fmt::format("unknown option {}", argv[i]));
    }
    std::random_device seed;
    const auto dir = root / fmt::format("kiln-unit-bench-{:016x}", (std::uint64_t{seed()} << 32) | seed());
    std::mt19937_64 rng(42);
    std::vector<double> wall, cpu, apply_cpu;
    {
        kiln::Config config;
        config.path(dir).cache_capacity(1ull << 30);
        auto db = kiln::Db::open(config);
        if (!db) die("open: " + db.error().to_string());
        std::vector<kiln::Tree> trees;
        for (const TreeShape& s : kTrees) {
            auto t = db->open_tree(kiln::ByteView(std::string_view(s.name)));
            if (!t) die("open_tree: " + t.error().to_string());
            trees.push_back(*t);
        }
        auto apply = [&](const Unit& u) {
            if (auto r = kiln::TxTreeSet::apply_writes(trees, u.writes); !r) die("unit: " + r.error().to_string());
        };
        for (std::size_t filled = 0; filled < prefill; filled += unit) apply(make_unit(unit, rng));
        auto tell_perf = [&](const char* what) {
            if (perf_ctl.empty()) return;
            std::ofstream ctl(perf_ctl);
            ctl << what << std::endl;
        };
        tell_perf("enable");
        for (std::size_t k = 0; k < units; ++k) {
            const Unit u = make_unit(unit, rng);
            const double c0 = process_cpu_s();
            const double a0 = apply_threads_cpu_s();
            const auto t0 = std::chrono::steady_clock::now();
            apply(u);
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            cpu.push_back(process_cpu_s() - c0);
            apply_cpu.push_back(apply_threads_cpu_s() - a0);
        }
        tell_perf("disable");
        if (!db->flush()) die("flush");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const double w = median(wall), c = median(cpu), a = median(apply_cpu);
    const double per_write = 1e6 / static_cast<double>(unit);
    std::printf("kiln units of %zu random writes over %zu trees, after %zu entries: median per unit %.2f ms wall, "
                "%.2f ms cpu, %.2f ms cpu of the applying threads; per write %.3f us wall, %.3f us cpu, "
                "%.3f us applying\n",
                unit, kTreeCount, prefill, w * 1e3, c * 1e3, a * 1e3, w * per_write, c * per_write, a * per_write);
    return 0;
}
