// BitUnpacker: construction, the short-tail read and the bulk value-range filter (scalar and an
// AVX2 path chosen once per process).
#include "wendex/bitpacker/bitpacker.hpp"

#include <array>
#include <atomic>
#include <immintrin.h>

#include "wendex/bitpacker/fatal.hpp"

namespace wendex::bitpacker {

namespace {

// Reads packed tables back, either one value at a time or as a whole row range filtered by value.
// For widths up to 32 the bulk filter makes two passes over one buffer, the caller's `out`: the
// values are decoded into it, then overwritten in place by the matching row numbers, and the
// vector is cut to the kept count. Wider values do not fit that 32-bit buffer, so they are read
// and tested one by one. The processor check and the forced filter path are process-wide atomics
// shared by all unpackers.
std::uint64_t mask_for(std::uint32_t num_bits) noexcept {
    // Width 64 has its own case because shifting a 64-bit value by 64 is undefined. Width 3 gives
    // 8 - 1 = 7 and width 0 gives 0.
    return num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Decodes 32 values of width W (<= 32) stored back to back as W little-endian u32 words.
template <unsigned W>
void unpack32(const std::uint8_t* in, std::uint32_t* out) noexcept {
    if constexpr (W == 0) {
        for (int i = 0; i < 32; ++i) out[i] = 0;
    } else {
        std::uint32_t words[W];
        // Loads exactly 4 * W bytes, the size of 32 values, so a block that ends at the table's
        // last byte needs no zero-padded copy.
        for (unsigned k = 0; k < W; ++k) words[k] = load_u32_le(in + 4 * k);
        constexpr std::uint32_t mask = W == 32 ? 0xFFFFFFFFu : (1u << W) - 1;
#pragma GCC unroll 32
        for (unsigned i = 0; i < 32; ++i) {
            const unsigned bit = i * W;
            const unsigned k = bit >> 5;
            const unsigned off = bit & 31;
            std::uint32_t v = words[k] >> off;
            // The value straddles two words. With W = 5 and i = 6, bit is 30: words[0] >> 30
            // yields the low 2 bits and words[1] << 2 supplies the other 3. Here off is above 0,
            // so the shift stays below 32, and value 31 ends at bit 32 * W, so k + 1 stays inside
            // the array.
            if (off + W > 32) v |= words[k + 1] << (32 - off);
            out[i] = v & mask;
        }
    }
}

using Unpack32Fn = void (*)(const std::uint8_t*, std::uint32_t*) noexcept;

template <std::size_t... Ws>
constexpr std::array<Unpack32Fn, sizeof...(Ws)> make_unpack32_table(std::index_sequence<Ws...>) {
    return {&unpack32<Ws>...};
}

// Indexed directly by width, hence 33 entries for 0 to 32.
constexpr auto kUnpack32 = make_unpack32_table(std::make_index_sequence<33>{});

// Entry m lists, ascending, the positions of the set bits of m; the unused tail is 0.
constexpr std::array<std::array<std::uint32_t, 8>, 256> make_lane_table() {
    std::array<std::array<std::uint32_t, 8>, 256> table{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            // For m = 0x12, bits 1 and 4 are set, so the row becomes {1, 4, 0, 0, 0, 0, 0, 0}.
            if (m & (1u << bit)) table[m][n++] = bit;
        }
    }
    return table;
}

// Each row is 32 bytes, so aligning the table aligns every row, which the aligned load in
// `filter_avx2` requires.
alignas(32) constexpr auto kLaneTable = make_lane_table();

// Process-wide answer to "does the processor have AVX2": 0 undetermined, 1 yes, 2 no. Racing
// first users compute the same answer, so relaxed stores suffice.
std::atomic<std::uint8_t> g_avx2_state{0};
std::atomic<detail::FilterPath> g_forced_path{detail::FilterPath::Auto};

bool has_avx2() noexcept {
    std::uint8_t state = g_avx2_state.load(std::memory_order_relaxed);
    if (state == 0) {
        __builtin_cpu_init();
        state = __builtin_cpu_supports("avx2") ? 1 : 2;
        g_avx2_state.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

// Keeps position i (as row start + i) when lo <= values[i] <= hi; returns the kept count.
std::size_t filter_scalar(std::uint32_t* values, std::size_t n, std::uint32_t start,
                          std::uint32_t lo, std::uint32_t hi, std::size_t i = 0,
                          std::size_t cursor = 0) noexcept {
    for (; i < n; ++i) {
        const std::uint32_t v = values[i];
        // The row number is stored unconditionally and kept only if the cursor then advances,
        // which avoids a branch per value. The cursor never passes i and v is already read, so no
        // unread value is lost. With start 10, range 3..9 and values {7, 2, 9}, slot 1 first
        // receives 11, then 12 replaces it, leaving {10, 12}.
        values[cursor] = start + static_cast<std::uint32_t>(i);
        cursor += (lo <= v && v <= hi) ? 1 : 0;
    }
    return cursor;
}

[[gnu::target("avx2")]] std::size_t filter_avx2(std::uint32_t* values, std::size_t n,
                                                std::uint32_t start, std::uint32_t lo,
                                                std::uint32_t hi) noexcept {
    // AVX2 compares 32-bit lanes only as signed numbers. Flipping the top bit of values and bounds
    // alike maps unsigned order onto signed order: 0 becomes the smallest int and 0xFFFFFFFF the
    // largest.
    const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i lo_s = _mm256_set1_epi32(static_cast<int>(lo ^ 0x80000000u));
    const __m256i hi_s = _mm256_set1_epi32(static_cast<int>(hi ^ 0x80000000u));
    std::size_t cursor = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)), flip);
        const __m256i below = _mm256_cmpgt_epi32(lo_s, v);
        const __m256i above = _mm256_cmpgt_epi32(v, hi_s);
        const __m256i outside = _mm256_or_si256(below, above);
        // Tests for "outside" because only a greater-than compare is at hand; inverting the sign
        // bits leaves one set bit per kept lane, and 0xFF drops the bits above the eight lanes.
        const unsigned mask =
            ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
        const __m256i base = _mm256_set1_epi32(static_cast<int>(start + i));
        const __m256i lanes =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneTable[mask].data()));
        // Positions cursor..cursor+7 lie at or below i+7: every value there was already loaded.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + cursor),
                            _mm256_add_epi32(base, lanes));
        // The store wrote eight lanes but only the kept ones count; the next store or the final
        // resize disposes of the rest.
        cursor += static_cast<std::size_t>(std::popcount(mask));
    }
    // The last n % 8 values continue from the same i and cursor, so the output stays ascending
    // without gaps.
    return filter_scalar(values, n, start, lo, hi, i, cursor);
}

}  // namespace

namespace detail {
void force_filter_path(FilterPath path) noexcept {
    g_forced_path.store(path, std::memory_order_relaxed);
}
bool vector_filter_available() noexcept { return has_avx2(); }
}  // namespace detail

BitUnpacker::BitUnpacker(std::uint32_t num_bits, Unchecked) noexcept
    : num_bits_(num_bits), mask_(mask_for(num_bits)) {}

BitUnpacker::BitUnpacker(std::uint32_t num_bits) : BitUnpacker(num_bits, Unchecked{}) {
    if (!is_valid_width(num_bits)) fatal("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
}

std::optional<BitUnpacker> BitUnpacker::try_new(std::uint64_t num_bits) noexcept {
    // The check comes before the narrowing cast: a stored width of 2^40 would turn into 0, a valid
    // width, if it were cast first.
    if (!is_valid_width(num_bits)) return std::nullopt;
    return BitUnpacker(static_cast<std::uint32_t>(num_bits), Unchecked{});
}

std::uint64_t BitUnpacker::get_tail(std::size_t byte, unsigned shift,
                                    std::span<const std::uint8_t> data) const noexcept {
    if (num_bits_ == 0) return 0;
    std::uint8_t buf[8] = {};
    // Without this test the subtraction below would wrap for a start beyond the table. Bytes that
    // are not there read as zero. In a 9-byte table of width 7, index 3 starts at bit 21, so byte
    // is 2, shift is 5 and 7 bytes are copied.
    if (byte < data.size()) {
        const std::size_t n = std::min<std::size_t>(8, data.size() - byte);
        std::memcpy(buf, data.data() + byte, n);
    }
    std::uint64_t word;
    std::memcpy(&word, buf, 8);
    return (word >> shift) & mask_;
}

void BitUnpacker::rows_in_value_range(std::uint64_t lo, std::uint64_t hi, std::uint32_t start,
                                      std::uint32_t end, std::span<const std::uint8_t> data,
                                      std::vector<std::uint32_t>& out) const {
    if (num_bits_ > 32) {
        out.clear();
        for (std::uint32_t i = start; i < end; ++i) {
            const std::uint64_t v = get(i, data);
            if (lo <= v && v <= hi) out.push_back(i);
        }
        return;
    }
    // No value of at most 32 bits can reach such a lower bound, and narrowing it to 32 bits would
    // turn 2^32 into 0 and match everything.
    if (lo > 0xFFFFFFFFull) {
        out.clear();
        return;
    }
    const auto lo32 = static_cast<std::uint32_t>(lo);
    const auto hi32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, 0xFFFFFFFFull));
    const std::size_t n = end > start ? end - start : 0;
    out.resize(n);
    // Checked once for the whole range because the block decoder below does no bounds checks. Five
    // rows of width 8 need (40 + 7) / 8 = 5 bytes. The 64-bit product cannot wrap.
    if ((std::uint64_t{end} * num_bits_ + 7) / 8 > data.size()) {
        fatal("Requested index is out of bounds.");
    }
    if (n == 0) return;

    // Decode: single values up to the first multiple of 8 above start, whole byte-aligned
    // blocks of 32, then the remaining single values.
    std::uint32_t* dst = out.data();
    const std::uint32_t aligned = start - start % 8;
    const auto read_one = [&](std::uint32_t row) {
        dst[row - start] = static_cast<std::uint32_t>(get(row, data));
    };
    // 40 is up to 8 leading single rows plus one full block, so the block loop runs at least once.
    // Rows 3..40 read 3 to 7 singly and 8 to 39 as a block. The sums are 64-bit so that they
    // cannot wrap near 2^32.
    if (std::uint64_t{end} >= std::uint64_t{aligned} + 40) {
        const std::uint32_t first_block = aligned + 8;
        for (std::uint32_t row = start; row < first_block; ++row) read_one(row);
        std::uint32_t row = first_block;
        const Unpack32Fn unpack = kUnpack32[num_bits_];
        for (; std::uint64_t{row} + 32 <= end; row += 32) {
            // A row that is a multiple of 8 starts on a whole byte at any width, since 8 values
            // take num_bits_ bytes. Blocks therefore need not start at multiples of 32.
            unpack(data.data() + (std::size_t{row} * num_bits_) / 8, dst + (row - start));
        }
        for (; row < end; ++row) read_one(row);
    } else {
        for (std::uint32_t row = start; row < end; ++row) read_one(row);
    }

    detail::FilterPath path = g_forced_path.load(std::memory_order_relaxed);
    if (path == detail::FilterPath::Auto) {
        path = has_avx2() ? detail::FilterPath::Vector : detail::FilterPath::Scalar;
    }
    // The processor is asked even when the vector path is forced, so forcing it without AVX2 falls
    // back to the scalar filter instead of executing an illegal instruction.
    const std::size_t kept = (path == detail::FilterPath::Vector && has_avx2())
                                 ? filter_avx2(dst, n, start, lo32, hi32)
                                 : filter_scalar(dst, n, start, lo32, hi32);
    out.resize(kept);
}

}  // namespace wendex::bitpacker
