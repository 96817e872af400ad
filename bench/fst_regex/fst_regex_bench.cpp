// fst-regex-bench: regular-expression term matching, this engine (Regex automaton streaming an
// FST term dictionary) beside RE2 (compiled pattern, full match of every term), on the same
// generated terms. Prints compile and match times, match counts and ratios, then the build
// time of worst-case patterns at the automaton's limits (compiled or refused). The compared
// patterns avoid \w, \d and \s, which are Unicode classes here and ASCII classes in RE2.
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "wendex/fst/raw/builder.hpp"
#include "wendex/fst/raw/fst.hpp"
#include "wendex/fst/raw/stream.hpp"
#include "wendex/fst/regex/regex.hpp"

using namespace wendex;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds, so that compile times far below 1 ms still show in the two-decimal
// columns.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Draws strings of one to five syllables until the set holds n distinct ones; a repeated draw adds
// nothing and the loop goes on. No syllable is a prefix of another, so the supply is 16 + 256 +
// 4096 + 65536 + 1048576 = 1118480 terms, and n must not exceed it or the loop never ends.
std::vector<std::string> make_terms(std::size_t n) {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo",
                                             "ze", "qu", "x", "é", "ñ", "ж", "2", "0"};
    // The standard fixes this generator's output for a given seed, and plain remainders are used
    // on it, so each run with the same n gets the same terms.
    std::mt19937_64 rng(12345);
    std::set<std::string> terms;
    while (terms.size() < n) {
        std::string t;
        const int parts = 1 + rng() % 5;
        for (int i = 0; i < parts; ++i) t += kSyllables[rng() % 16];
        terms.insert(std::move(t));
    }
    // The set iterates in ascending byte order, the order in which an FST builder takes its keys.
    return {terms.begin(), terms.end()};
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number reads as 0 and gives an empty term list.
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    // Started before the terms are made, so the printed build time covers their generation and
    // sorting as well as the FST.
    auto t0 = Clock::now();
    const auto terms = make_terms(n);
    fst::raw::Builder builder;
    for (std::size_t i = 0; i < terms.size(); ++i) (void)builder.insert(terms[i], i);
    auto map = fst::FstMap::open(OwnedBytes(std::move(builder).finish().value())).value();
    std::printf("terms: %zu, FST: %zu bytes, built in %.1f ms\n\n", terms.size(),
                map.as_bytes().len(), ms_since(t0));

    const char* const patterns[] = {"ka.*", "(ka|lo)+", "[a-m]{2,4}", ".*ru.*", "[^k].{0,3}",
                                    "(?i)KA[lm].*é?", "[[:word:]]+2", "[ж-я]+.*", "zezeze.*x"};
    std::printf("%-18s %10s %10s %10s %10s %10s %8s\n", "pattern", "compile", "re2 comp",
                "stream", "re2 scan", "matches", "speedup");
    for (const char* pattern : patterns) {
        auto c0 = Clock::now();
        auto re = fst::Regex::compile(pattern);
        const double compile_ms = ms_since(c0);
        c0 = Clock::now();
        // Quiet keeps RE2 from logging a bad pattern itself; the refusal is printed in the row
        // instead.
        RE2 peer(pattern, RE2::Quiet);
        const double peer_compile_ms = ms_since(c0);
        if (!re || !peer.ok()) {
            std::printf("%-18s refused: %s\n", pattern, re ? peer.error().c_str() : re.error().message.c_str());
            continue;
        }
        c0 = Clock::now();
        std::size_t ours = 0;
        // Both bounds are open, so the regex alone decides which terms come out.
        fst::raw::Stream<fst::Regex> stream(map, fst::Bound::unbounded(), fst::Bound::unbounded(), *re);
        while (stream.next()) ++ours;
        const double stream_ms = ms_since(c0);
        c0 = Clock::now();
        std::size_t theirs = 0;
        // The whole term must match, as in the stream: a partial match would also count "loka" for
        // "ka.*" and report a mismatch.
        for (const auto& t : terms) theirs += RE2::FullMatch(t, peer) ? 1 : 0;
        const double scan_ms = ms_since(c0);
        // Speedup is scan time over stream time without compilation: 120 ms against 40 ms prints
        // 3.0x. Only the match counts are compared, not the terms themselves.
        std::printf("%-18s %8.2fms %8.2fms %8.1fms %8.1fms %10zu %7.1fx%s\n", pattern, compile_ms,
                    peer_compile_ms, stream_ms, scan_ms, ours, scan_ms / stream_ms,
                    ours == theirs ? "" : "  MISMATCH");
    }

    // These limits are plain text, not read from the engine, so a change there must be repeated
    // here.
    std::printf("\nworst cases at the limits (1000 states, 10485760 bytes of program):\n");
    // As an example, (a|b)*a(a|b){8} makes a deterministic automaton remember which of the last
    // nine letters were a: 2^9 = 512 states.
    const char* const worst[] = {"\\w\\w", "(?:a|b|c|d|e|f|g|h){0,900}", "[a-z]{0,998}",
                                 "(a|b)*a(a|b){8}", "\\w{0,80}", "(?i)(?:\\w{3}|\\d{2}){0,10}",
                                 "a{436905}", "[ab]{0,218000}", "(?:\\w|\\d|\\s|\\pL|\\pN){0,8}"};
    for (const char* pattern : worst) {
        auto c0 = Clock::now();
        auto re = fst::Regex::compile(pattern);
        const double compile_ms = ms_since(c0);
        if (re) {
            // The clock restarts here; compile_ms already holds the build time.
            c0 = Clock::now();
            std::size_t ours = 0;
            fst::raw::Stream<fst::Regex> stream(map, fst::Bound::unbounded(),
                                                fst::Bound::unbounded(), *re);
            while (stream.next()) ++ours;
            std::printf("  %-34s built in %8.1f ms: %4zu states, %6zu instructions; stream %.1f ms, %zu matches\n",
                        pattern, compile_ms, re->num_states(), re->program().size(), ms_since(c0), ours);
        } else {
            std::printf("  %-34s refused in %7.1f ms: %s\n", pattern, compile_ms,
                        re.error().message.c_str());
        }
    }
    // Mismatches and refusals are only printed and leave the exit status at 0.
    return 0;
}
