// Times EL classification to the fixpoint on a generated ontology and prints one JSON object.
//
// Usage: reasoner-bench CLASSES [SEED]
// The ontology: every class registered; a told DAG of depth 8 (nine levels of equal size, each
// class below one random class of the level above and, one time in five, also below a random
// class of any higher level); conjunctions B ⊓ C ⊑ D on 20% of the classes (B and C ancestors of
// that class, D above both), existential restrictions A ⊑ ∃R.B on 20% (ten roles; A in the lower
// four levels) and existential domains ∃R.C ⊑ D on 5% (C an ancestor of a restriction's filler,
// so most fire; D in the upper five levels).
// Axioms are loaded into the reasoner state directly (the told links through the taxonomy),
// so the timing is that of `classify` alone. Peak memory is the process's maximum resident size,
// before classify ("load_peak_rss_mib": the ontology and the reasoner state) and at the end.
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rdf_owl/el_reasoner.hpp"

using namespace vetchdb;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CLASSES [SEED]\n", argv[0]);
        return 2;
    }
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 42;
    if (n < 90) {
        std::fprintf(stderr, "at least 90 classes\n");
        return 2;
    }
    std::mt19937_64 rng(seed);
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    constexpr std::size_t kLevels = 9;
    const std::size_t per_level = n / kLevels;

    std::vector<Uuid> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i].bytes[0] = 0x40;
        for (int b = 0; b < 8; ++b) ids[i].bytes[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
        ids[i].bytes[1] = static_cast<std::uint8_t>(rng());
    }
    auto level_of = [&](std::size_t i) { return std::min(i / per_level, kLevels - 1); };
    std::vector<std::vector<std::size_t>> parents(n);
    for (std::size_t i = per_level; i < n; ++i) {
        const std::size_t level = level_of(i);
        parents[i].push_back((level - 1) * per_level + below(per_level));
        if (below(5) == 0) {
            const std::size_t other = below(level * per_level);
            if (other != parents[i][0]) parents[i].push_back(other);
        }
    }
    auto ancestor = [&](std::size_t i) {
        for (std::size_t steps = below(4); steps > 0 && !parents[i].empty(); --steps)
            i = parents[i][below(parents[i].size())];
        return i;
    };

    ELReasoner state;
    const auto load_start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) state.taxonomy.register_class(ids[i], "C" + std::to_string(i));
    std::size_t links = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p : parents[i]) {
            (void)state.taxonomy.add_subclass(ids[p], ids[i]);
            ++links;
        }
    // Conclusions always point to a higher level than every class they can apply to, so the
    // derived hierarchy stays acyclic like the told one (a random conclusion would close cycles
    // and collapse the ontology into one class).
    auto at_level_above = [&](std::size_t level) { return below(level) * per_level + below(per_level); };
    for (std::size_t made = 0; made < n / 5;) {
        const std::size_t x = below(n);
        const std::size_t b = ancestor(x), c = ancestor(x);
        const std::size_t top = std::min(level_of(b), level_of(c));
        if (top == 0) continue;
        state.conjunctions.push_back({ids[b], ids[c], ids[at_level_above(top)]});
        ++made;
    }
    // Restrictions on the lower four levels; domain results on the upper five.
    const std::size_t deep_start = 5 * per_level;
    std::vector<std::size_t> fillers;
    for (std::size_t k = 0; k < n / 5; ++k) {
        const std::size_t a = deep_start + below(n - deep_start);
        std::size_t b = below(n);
        if (b == a) b = (b + 1) % n;
        state.existentials.push_back({"role" + std::to_string(below(10)), ids[a], ids[b]});
        fillers.push_back(b);
    }
    for (std::size_t k = 0; k < n / 20; ++k) {
        const std::size_t r = below(state.existentials.size());
        state.existential_domains.push_back({state.existentials[r].role, ids[ancestor(fillers[r])], ids[at_level_above(5)]});
    }
    const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();

    // Processor time as well as wall time: on a shared machine the former is the steadier.
    auto cpu_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    const auto inferences = state.classify();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = cpu_now() - cpu_start;

    // Digests of the inferences (pairs and rules): equal digests across builds show that a change
    // to the reasoner derived the same pairs with the same rules ("digest", order-free) and
    // returned them in the same order ("order_digest").
    std::size_t by_rule[4] = {0, 0, 0, 0};
    std::uint64_t digest = 0, order_digest = 0;
    for (const auto& inf : inferences) {
        ++by_rule[static_cast<int>(inf.rule)];
        std::uint64_t h = SubsumptionPairHash{}(SubsumptionPair{inf.sub, inf.super_class}) + static_cast<std::uint64_t>(inf.rule);
        h ^= h >> 31;
        h *= 0x9E3779B97F4A7C15ULL;
        digest += h ^ (h >> 29);
        order_digest = (order_digest ^ h) * 0x100000001B3ULL;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Kernel time and page faults of the classification: fresh memory costs a fault per page.
    const double sys_seconds = static_cast<double>(usage.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_stime.tv_usec - before.ru_stime.tv_usec) * 1e-6;
    const long faults = usage.ru_minflt - before.ru_minflt;
    std::printf(
        "{\"classes\": %zu, \"told_links\": %zu, \"conjunctions\": %zu, \"existentials\": %zu, \"domains\": %zu, "
        "\"load_seconds\": %.3f, \"classify_seconds\": %.4f, \"classify_cpu_seconds\": %.4f, \"classify_sys_seconds\": %.4f, \"classify_page_faults\": %ld, \"classes_per_second\": %.0f, \"derived_pairs\": %zu, "
        "\"cr1\": %zu, \"cr2\": %zu, \"cr3\": %zu, \"digest\": \"%016llx\", \"order_digest\": \"%016llx\", \"load_peak_rss_mib\": %.1f, \"peak_rss_mib\": %.1f}\n",
        n, links, state.conjunctions.size(), state.existentials.size(), state.existential_domains.size(), load_seconds,
        seconds, cpu_seconds, sys_seconds, faults, static_cast<double>(n) / seconds, inferences.size(), by_rule[1], by_rule[2], by_rule[3],
        static_cast<unsigned long long>(digest), static_cast<unsigned long long>(order_digest),
        static_cast<double>(before.ru_maxrss) / 1024.0, static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
