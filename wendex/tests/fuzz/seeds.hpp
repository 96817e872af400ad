// Valid inputs for the fuzz targets: a small FST, term dictionaries, postings of each record
// option and packed tables. The smoke test mutates them; run_fuzz.sh seeds libFuzzer with them.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "wendex/bitpacker/bitpacker.hpp"
#include "wendex/fst/raw/builder.hpp"
#include "wendex/termdict/term_dictionary.hpp"
#include "wendex/tests/postings_test_encoder.hpp"

namespace wendex::fuzz {

using Input = std::vector<std::uint8_t>;

// With n = 0 the loop is skipped, and the seed is what finish gives for a builder that was handed
// no key.
inline Input seed_fst(std::size_t n) {
    fst::raw::Builder builder;
    for (std::size_t i = 0; i < n; ++i) {
        (void)builder.insert(fmt::format("{}{:04}", i % 3 == 0 ? "ab" : "t", i), i * 3);
    }
    return std::move(builder).finish().value();
}

// Zero padding to five digits makes byte order follow number order: w00000, w00011, w00022, up to
// w03289 for n = 300.
inline Input seed_termdict(std::size_t n) {
    wendex::VectorSink sink;
    auto builder = TermDictionaryBuilder::create(sink).value();
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        (void)builder.add_term(fmt::format("w{:05}", i * 11));
        (void)builder.add_term_info(TermInfo{std::uint32_t(i % 9 + 1), {at, at + i % 37},
                                             {at * 2, at * 2 + i % 5}});
        // The first range of each entry ends where the next one starts, so at has to grow by the
        // same i % 37 that closed the range.
        at += i % 37;
    }
    (void)std::move(builder).finish();
    Input bytes = sink.take();
    bytes.insert(bytes.end(), {1, 0, 0, 0});
    return bytes;
}

// The encoded postings follow a five-byte header: option and frequency flag, then n in three
// bytes, lowest first, then a byte left at zero. For n = 300 the count bytes are 0x2C, 0x01, 0x00.
inline Input seed_postings(std::uint32_t n, RecordOption option, bool freqs) {
    std::vector<std::uint32_t> docs, tfs;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Ids rise strictly because i % 7 is at most 6, below the step of 8: i = 6 gives 54 and i
        // = 7 gives 56.
        docs.push_back(i * 8 + (i % 7));
        tfs.push_back(1 + i % 4);
    }
    const auto encoded = testing::encode_postings(docs, tfs, option);
    Input input(5 + encoded.bytes.size());
    input[0] = std::uint8_t(std::uint8_t(option) | (freqs ? 0x80 : 0));
    input[1] = std::uint8_t(n);
    input[2] = std::uint8_t(n >> 8);
    input[3] = std::uint8_t(n >> 16);
    std::copy(encoded.bytes.begin(), encoded.bytes.end(), input.begin() + 5);
    return input;
}

inline Input seed_bitpacker(std::uint8_t width, std::size_t n) {
    Input input = {width, 3, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    bitpacker::BitPacker packer;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. Width 5 gives mask 31;
    // width 0 gives 0, so every value is zero.
    const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
    for (std::size_t i = 0; i < n; ++i) packer.write((i * 0x9E3779B97F4A7C15ull) & mask, width, input);
    // Bits still held by the packer reach input only here, so this must follow the last write.
    packer.flush(input);
    return input;
}

inline std::map<std::string, std::vector<Input>> all_seeds() {
    std::map<std::string, std::vector<Input>> seeds;
    seeds["fst"] = {seed_fst(0), seed_fst(1), seed_fst(40), seed_fst(300)};
    seeds["termdict"] = {seed_termdict(0), seed_termdict(1), seed_termdict(300)};
    for (RecordOption option : {RecordOption::Basic, RecordOption::WithFreqs,
                                RecordOption::WithFreqsAndPositions}) {
        for (std::uint32_t n : {1u, 130u, 300u}) {
            // Only n = 130 clears the frequency flag, so each record option is seeded with the
            // flag both set and clear.
            seeds["postings"].push_back(seed_postings(n, option, n != 130));
        }
    }
    for (std::uint8_t w : {0, 5, 17, 32, 40, 64}) seeds["bitpacker"].push_back(seed_bitpacker(w, 200));
    for (const char* pattern : {"a*", "[a-c]+x", "(?i)\\w{2}|\\d", "[\\p{Greek}&&\\p{Ll}]?",
                                "(?:ab|cd){1,3}", "[^a-z--[aeiou]]"}) {
        const std::string p(pattern);
        seeds["regex"].emplace_back(p.begin(), p.end());
    }
    return seeds;
}

}  // namespace wendex::fuzz
