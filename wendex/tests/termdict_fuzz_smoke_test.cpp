// Short fuzz run of the term structures' readers for the fast suite: every fuzz target is fed
// its valid seeds, every truncation of them and thousands of random mutations. Memory errors
// show under the sanitizer builds; the test itself checks that nothing crashes or hangs.
#include <gtest/gtest.h>

#include <random>

#include "wendex/tests/fuzz/fuzz_targets.hpp"
#include "wendex/tests/fuzz/seeds.hpp"

namespace wendex::fuzz {
namespace {

using Target = void (*)(std::span<const std::uint8_t>);

Target target_named(const std::string& name) {
    if (name == "fst") return fuzz_fst;
    if (name == "termdict") return fuzz_termdict;
    if (name == "postings") return fuzz_postings;
    if (name == "regex") return fuzz_regex;
    return fuzz_bitpacker;
}

Input mutate(const Input& seed, std::mt19937& rng) {
    Input out = seed;
    const int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
        if (out.empty()) {
            out.push_back(std::uint8_t(rng()));
            continue;
        }
        const std::size_t at = rng() % out.size();
        switch (rng() % 5) {
            case 0: out[at] ^= std::uint8_t(1u << (rng() % 8)); break;
            case 1: out[at] = std::uint8_t(rng()); break;
            case 2: out.insert(out.begin() + at, std::uint8_t(rng())); break;
            case 3: out.erase(out.begin() + at); break;
            case 4: out[at] = (rng() % 2) ? 0xFF : 0x00; break;
        }
    }
    return out;
}

TEST(TermdictFuzzSmoke, MutatedInputsNeverCrash) {
    std::mt19937 rng(2024);
    for (const auto& [name, seeds] : all_seeds()) {
        const Target target = target_named(name);
        for (const Input& seed : seeds) {
            target(seed);
            for (std::size_t len = 0; len < seed.size(); len += 1 + seed.size() / 64) {
                // A heap copy of exactly `len` bytes, so that overreads hit the sanitizer.
                const Input prefix(seed.begin(), seed.begin() + len);
                target(prefix);
            }
            const int rounds = name == "regex" ? 300 : 1500;  // compiling a pattern costs more
            for (int i = 0; i < rounds; ++i) target(mutate(seed, rng));
        }
    }
    SUCCEED() << g_sink;
}

TEST(TermdictFuzzSmoke, SeedsAreAccepted) {
    // The seeds must open cleanly, or the mutations above would exercise only the refusals.
    auto seeds = all_seeds();
    for (const Input& seed : seeds["termdict"]) {
        EXPECT_TRUE(TermDictionary::open_typed(FileSlice::from_vector(seed)));
    }
    for (const Input& seed : seeds["fst"]) {
        EXPECT_TRUE(fst::FstMap::open(OwnedBytes(seed)));
    }
    for (const Input& seed : seeds["postings"]) {
        const std::span<const std::uint8_t> body(seed.data() + 5, seed.size() - 5);
        const std::uint32_t n = seed[1] | seed[2] << 8;
        EXPECT_TRUE(BlockSegmentPostings::open(FileSlice::from_bytes(OwnedBytes::copy_of(body)),
                                               static_cast<RecordOption>(seed[0] & 3),
                                               TermInfo{n, {0, body.size()}, {}}, true));
    }
}

}  // namespace
}  // namespace wendex::fuzz
