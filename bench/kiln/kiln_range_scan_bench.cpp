// kiln's full forward scan over a large tree, per entry: N random 16-byte keys (UUIDs) with
// 40-byte values (an edge record's size), written in atomic batches of B random keys as the
// database writes them, then full scans of the tree, each timed by the processor time of the
// scanning thread. The scans step as the database's callers do: runs of 16 entries under a read
// scope (the query executor's edge scans, which read every value they are handed), runs of values
// alone, and single view steps. Prints the median and the spread of the repeats, in nanoseconds
// per entry, and the process's processor time per entry beside it (the engine's helper threads
// included).
//
//   kiln_range_scan_bench [--n N] [--batch B] [--repeat R] [--mode runs|values|views|all]
//                         [--cache-mib M] [--threads T]
//     (defaults: N = 1,000,000, B = 1,000, R = 7, every mode, a 4 GiB cache, one thread)
//   With T threads, each scan is T scans of as many ranges of the key space (by the first byte of
//   the key), one per thread at once, as the query executor scans in parallel; the figures are
//   then the process's processor time per entry and the scan's wall time.
//   The database is a temporary one (its directory goes with it). With a cache smaller than the
//   tree, the log is flushed after the load, and every scan reads most pages back from the file
//   (a recency list over a scan larger than it misses on every page).
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kiln/db.hpp"

namespace {

constexpr std::size_t KEY_LEN = 16;
constexpr std::size_t VALUE_LEN = 40;
constexpr std::size_t RUN = 16;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "kiln_range_scan_bench: %s\n", what);
    std::exit(1);
}

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What a filter over the values costs at least: every value's first and last byte.
std::uint64_t touch(std::span<const std::uint8_t> v) { return v.empty() ? 0 : v.front() + v.back(); }

struct Scan {
    std::uint64_t entries = 0;
    std::uint64_t sum = 0;  // keeps the reads
};

Scan scan_runs(const kiln::Tree& t, kiln::TreeIter::RunOf of) {
    Scan s;
    kiln::ReadScope scope;
    auto it = t.iter_all();
    while (auto run = it.next_run(RUN, of)) {
        if (!*run) die("scan failed");
        for (const auto& v : (*run)->values) s.sum += touch(v.bytes());
        if (of == kiln::TreeIter::RunOf::Pairs)
            for (const auto& k : (*run)->keys) s.sum += k.bytes().empty() ? 0 : k.bytes()[0];
        s.entries += (*run)->values.size();
    }
    return s;
}

// Runs of pairs over the keys whose first byte lies in [from, to).
Scan scan_range(const kiln::Tree& t, unsigned from, unsigned to) {
    Scan s;
    kiln::ReadScope scope;
    const std::vector<std::uint8_t> lo{static_cast<std::uint8_t>(from)}, hi{static_cast<std::uint8_t>(to)};
    auto it = t.range(from == 0 ? kiln::Bound::included(std::vector<std::uint8_t>{}) : kiln::Bound::included(lo),
                      to >= 256 ? kiln::Bound::unbounded() : kiln::Bound::excluded(hi));
    while (auto run = it.next_run(RUN, kiln::TreeIter::RunOf::Pairs)) {
        if (!*run) die("scan failed");
        for (const auto& v : (*run)->values) s.sum += touch(v.bytes());
        s.entries += (*run)->values.size();
    }
    return s;
}

Scan scan_parallel(const kiln::Tree& t, std::size_t threads) {
    std::vector<Scan> parts(threads);
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < threads; ++i)
        running.emplace_back([&, i] {
            parts[i] = scan_range(t, static_cast<unsigned>(i * 256 / threads),
                                  static_cast<unsigned>((i + 1) * 256 / threads));
        });
    for (auto& th : running) th.join();
    Scan s;
    for (const Scan& p : parts) {
        s.entries += p.entries;
        s.sum += p.sum;
    }
    return s;
}

double wall_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Scan scan_views(const kiln::Tree& t) {
    Scan s;
    auto it = t.iter_all();
    while (auto item = it.next_view()) {
        if (!*item) die("scan failed");
        s.sum += touch((*item)->second) + (*item)->first[0];
        ++s.entries;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 1'000'000, batch = 1000, repeat = 7, cache_mib = 4096, threads = 1;
    std::string mode = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--n")) n = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--batch")) batch = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
        else if (!std::strcmp(argv[i], "--cache-mib")) cache_mib = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--threads")) threads = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else die("usage: kiln_range_scan_bench [--n N] [--batch B] [--repeat R] [--mode runs|values|views|all] [--cache-mib M] [--threads T]");
    }
    kiln::Config config;
    config.temporary(true).cache_capacity(std::uint64_t{cache_mib} << 20).flush_every_ms(std::nullopt);
    auto db = kiln::Db::open(config);
    if (!db) die("open failed");
    const kiln::Tree& t = db->default_tree();
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> key(KEY_LEN), value(VALUE_LEN);
    for (std::size_t done = 0; done < n;) {
        kiln::Batch b;
        for (std::size_t j = 0; j < batch && done < n; ++j, ++done) {
            for (auto& c : key) c = static_cast<std::uint8_t>(rng());
            key[6] = (key[6] & 0x0F) | 0x40;  // a version-4 UUID
            key[8] = (key[8] & 0x3F) | 0x80;
            for (auto& c : value) c = static_cast<std::uint8_t>(rng());
            b.insert(key, value);
        }
        if (!t.apply_batch(b)) die("batch failed");
    }
    if (!t.flush()) die("flush failed");
    struct Mode {
        const char* name;
        Scan (*run)(const kiln::Tree&);
    };
    const Mode modes[] = {
        {"runs", [](const kiln::Tree& tree) { return scan_runs(tree, kiln::TreeIter::RunOf::Pairs); }},
        {"values", [](const kiln::Tree& tree) { return scan_runs(tree, kiln::TreeIter::RunOf::Values); }},
        {"views", scan_views},
    };
    std::printf("%zu keys (%zu-byte keys, %zu-byte values, batches of %zu), %zu scans each, %zu MiB cache\n", n,
                KEY_LEN, VALUE_LEN, batch, repeat, cache_mib);
    if (threads > 1) {
        if (scan_parallel(t, threads).entries != n) die("a scan did not see every key");
        std::vector<double> process_ns, wall_ms;
        std::uint64_t sum = 0;
        for (std::size_t r = 0; r < repeat; ++r) {
            const double p0 = process_cpu_s(), w0 = wall_s();
            const Scan s = scan_parallel(t, threads);
            process_ns.push_back((process_cpu_s() - p0) * 1e9 / static_cast<double>(s.entries));
            wall_ms.push_back((wall_s() - w0) * 1e3);
            sum += s.sum;
        }
        std::sort(process_ns.begin(), process_ns.end());
        std::sort(wall_ms.begin(), wall_ms.end());
        std::printf("runs on %zu threads: process %.2f ns/entry (min %.2f, max %.2f), wall %.1f ms  [%llu]\n", threads,
                    process_ns[process_ns.size() / 2], process_ns.front(), process_ns.back(), wall_ms[wall_ms.size() / 2],
                    static_cast<unsigned long long>(sum % 1000));
        return 0;
    }
    for (const Mode& m : modes) {
        if (mode != "all" && mode != m.name) continue;
        const Scan warm = m.run(t);
        if (warm.entries != n) die("a scan did not see every key");
        std::vector<double> ns, process_ns;
        std::uint64_t sum = 0;
        for (std::size_t r = 0; r < repeat; ++r) {
            const double c0 = thread_cpu_s(), p0 = process_cpu_s();
            const Scan s = m.run(t);
            ns.push_back((thread_cpu_s() - c0) * 1e9 / static_cast<double>(s.entries));
            process_ns.push_back((process_cpu_s() - p0) * 1e9 / static_cast<double>(s.entries));
            sum += s.sum;
        }
        std::sort(ns.begin(), ns.end());
        std::sort(process_ns.begin(), process_ns.end());
        std::printf("%-7s %7.2f ns/entry (min %.2f, max %.2f), process %.2f  [%llu]\n", m.name, ns[ns.size() / 2],
                    ns.front(), ns.back(), process_ns[process_ns.size() / 2], static_cast<unsigned long long>(sum % 1000));
    }
    return 0;
}
