// Fuzz entry points of the read side of the term structures: every opener, lookup and stream
// fed arbitrary bytes must return values or errors, never crash or read out of bounds.
//
// Shared by the libFuzzer driver (libfuzzer_main.cpp, built by run_fuzz.sh with clang and
// AddressSanitizer) and by the fast test suite's smoke run over mutated valid inputs
// (termdict_fuzz_smoke_test.cpp). Header-only so that both can use it without a library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wendex/bitpacker/bitpacker.hpp"
#include "wendex/bitpacker/block128.hpp"
#include "wendex/fst/ops/union.hpp"
#include "wendex/fst/raw/fst.hpp"
#include "wendex/fst/raw/stream.hpp"
#include "wendex/fst/regex/regex.hpp"
#include "wendex/postings/block_segment_postings.hpp"
#include "wendex/termdict/term_dictionary.hpp"

namespace wendex::fuzz {

// Keeps the optimiser from discarding reads.
inline std::uint64_t g_sink = 0;

// Keys worth probing: a few fixed ones and slices of the input itself.
inline std::vector<std::vector<std::uint8_t>> probe_keys(std::span<const std::uint8_t> data) {
    std::vector<std::vector<std::uint8_t>> keys = {{}, {'a'}, {'t', 'e'}, {0}, {0xFF, 0xFF}};
    for (std::size_t i = 0; i + 1 < data.size() && keys.size() < 12; i += data.size() / 7 + 1) {
        const std::size_t len = std::min<std::size_t>(data[i] % 9, data.size() - i);
        keys.emplace_back(data.begin() + i, data.begin() + i + len);
    }
    return keys;
}

// Drains at most `limit` items (a damaged FST can describe a huge, though finite, key set).
template <class S>
void drain(S& stream, std::size_t limit = 20000) {
    for (std::size_t n = 0; n < limit; ++n) {
        auto item = stream.next();
        if (!item) return;
        g_sink += item->second + item->first.size();
    }
}

inline void fuzz_fst(std::span<const std::uint8_t> data) {
    auto map = fst::FstMap::open(OwnedBytes::copy_of(data));
    if (!map) {
        g_sink += map.error().to_string().size();
        return;
    }
    const auto keys = probe_keys(data);
    for (const auto& k : keys) {
        if (auto v = map->get(k)) g_sink += *v;
    }
    fst::raw::Stream<> all(*map, fst::Bound::unbounded(), fst::Bound::unbounded());
    drain(all);
    fst::raw::Stream<> bounded(*map, fst::Bound::included(keys.back()),
                               fst::Bound::excluded(keys[1]));
    drain(bounded);
    fst::raw::Stream<fst::FstAutomaton> self(*map, fst::Bound::excluded(keys[2]),
                                             fst::Bound::unbounded(), fst::FstAutomaton(*map));
    drain(self);
    std::vector<std::unique_ptr<fst::KeyStream>> streams;
    streams.push_back(std::make_unique<fst::raw::Stream<>>(*map, fst::Bound::unbounded(),
                                                           fst::Bound::unbounded()));
    streams.push_back(std::make_unique<fst::raw::Stream<>>(*map, fst::Bound::included(keys[3]),
                                                           fst::Bound::unbounded()));
    fst::ops::Union u(std::move(streams));
    for (int n = 0; n < 20000; ++n) {
        auto item = u.next();
        if (!item) break;
        g_sink += item->second.size();
    }
}

inline void fuzz_termdict(std::span<const std::uint8_t> data) {
    auto dict = TermDictionary::open_typed(FileSlice::from_bytes(OwnedBytes::copy_of(data)));
    if (!dict) {
        auto plain = TermDictionary::open(FileSlice::from_bytes(OwnedBytes::copy_of(data)));
        if (!plain) {
            g_sink += plain.error().to_string().size();
            return;
        }
        dict = std::move(plain);
    }
    for (const auto& k : probe_keys(data)) {
        if (auto info = dict->term_info(k)) g_sink += info->doc_freq;
    }
    const std::uint64_t count = dict->term_count();
    for (std::uint64_t ord = 0; ord < count && ord < 5000; ++ord) {
        g_sink += dict->term_info_at(ord).postings_byte_range.end;
    }
    if (count > 5000) g_sink += dict->term_info_at(count - 1).doc_freq;
    auto streamer = dict->stream();
    for (int n = 0; n < 20000 && streamer.advance(); ++n) g_sink += streamer.term_info().doc_freq;
}

// Layout: byte 0 picks the record option and whether frequencies are requested, bytes 1..4 the
// doc_freq (little-endian), the rest is the term's postings.
inline void fuzz_postings(std::span<const std::uint8_t> data) {
    if (data.size() < 5) return;
    const auto option = static_cast<RecordOption>(data[0] % 3);
    const bool freqs = (data[0] & 0x80) != 0;
    std::uint32_t doc_freq = data[1] | data[2] << 8 | std::uint32_t(data[3] & 0x7F) << 16;
    (void)data[4];
    const auto body = data.subspan(5);
    const FileSlice slice = FileSlice::from_bytes(OwnedBytes::copy_of(body));
    const TermInfo info{doc_freq, {0, body.size()}, {}};
    auto postings = BlockSegmentPostings::open(slice, option, info, freqs);
    if (!postings) {
        g_sink += postings.error().to_string().size();
        return;
    }
    for (int n = 0; n < 100000 && !postings->docs().empty(); ++n) {
        for (auto d : postings->docs()) g_sink += d;
        for (auto f : postings->freqs()) g_sink += f;
        postings->advance();
    }
}

// Layout: byte 0 the width (validated as a stored width is), byte 1 and 2 a row range, bytes
// 3..10 a value bound; the rest is a packed table. Also unpacks a 128-value block.
inline void fuzz_bitpacker(std::span<const std::uint8_t> data) {
    if (data.size() < 11) return;
    auto unpacker = bitpacker::BitUnpacker::try_new(data[0]);
    const auto table = data.subspan(11);
    if (data[0] <= 32 && table.size() >= bitpacker::block128_bytes(data[0])) {
        std::uint32_t values[128];
        bitpacker::unpack128(table.data(), data[0], values);
        g_sink += values[127];
    }
    if (!unpacker) return;
    const std::uint64_t rows = unpacker->num_bits() == 0
                                   ? 1000
                                   : table.size() * 8 / unpacker->num_bits();
    for (std::uint64_t i = 0; i < rows && i < 4096; ++i) {
        g_sink += unpacker->get(static_cast<std::uint32_t>(i), table);
    }
    std::uint64_t hi = 0;
    for (int k = 0; k < 8; ++k) hi |= std::uint64_t{data[3 + k]} << (8 * k);
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, 4096));
    const std::uint32_t start = std::min<std::uint32_t>(data[1], end);
    std::vector<std::uint32_t> out;
    unpacker->rows_in_value_range(data[2], hi, start, end, table, out);
    g_sink += out.size();
}

// The input is a pattern: it compiles or is refused; a compiled one is run over a few terms.
inline void fuzz_regex(std::span<const std::uint8_t> data) {
    const std::string_view pattern(reinterpret_cast<const char*>(data.data()), data.size());
    auto re = fst::Regex::compile(pattern);
    if (!re) {
        g_sink += re.error().message.size();
        return;
    }
    for (std::string_view term : {std::string_view(""), std::string_view("a"), pattern,
                                  std::string_view("\xC3\xA9t\xE2\x82\xAC")}) {
        g_sink += re->matches(term) ? 1 : 0;
    }
}

}  // namespace wendex::fuzz
