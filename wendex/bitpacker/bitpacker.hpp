// Fixed-width bit packing of unsigned 64-bit values: the writer `BitPacker`, the random-access
// reader `BitUnpacker` and the bulk value-range filter used by column range queries.
//
// Stored layout (no header, no padding): value i of width w occupies stream bits [i*w, (i+1)*w);
// stream bit k is bit (k mod 8) of byte (k div 8), least significant first, and every value is
// laid down least significant bit first. n values of width w take exactly ceil(n*w/8) bytes.
// Widths are 0..=56 or exactly 64: a value of at most 56 bits that starts at any bit offset
// inside a byte lies within the 8 bytes beginning at that byte, so one unaligned load reads it;
// a 64-bit value always starts on a byte boundary. Readers copy the last few bytes of a table
// into a zeroed 8-byte buffer instead of reading past its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace wendex::bitpacker {

// True for the widths a table may use: 0..=56 and 64.
constexpr bool is_valid_width(std::uint64_t num_bits) noexcept {
    return num_bits <= 56 || num_bits == 64;
}

// Width needed for every value up to `max_value`: the bit length below 2^56, 64 above.
constexpr std::uint8_t bits_needed(std::uint64_t max_value) noexcept {
    if (max_value >= (std::uint64_t{1} << 56)) return 64;
    return static_cast<std::uint8_t>(64 - std::countl_zero(max_value));
}

// Appends values at fixed (per call) widths to a byte sink. Single owner; not thread-safe.
// The sink is either a std::vector<std::uint8_t> (cannot fail; the calls return void) or any
// object with `write_all(std::span<const std::uint8_t>)` returning a result with a void value,
// whose error is passed back unchanged. Callers must call `flush` once after their last value:
// pending bits are lost when the packer is dropped.
class BitPacker {
public:
    BitPacker() = default;
    BitPacker(const BitPacker&) = delete;
    BitPacker& operator=(const BitPacker&) = delete;
    BitPacker(BitPacker&&) = default;
    BitPacker& operator=(BitPacker&&) = default;

    // Precondition: width is valid and value < 2^width when width < 64 (not masked here).
    template <class Sink>
    auto write(std::uint64_t value, std::uint8_t num_bits, Sink& sink) {
        pending_bits_ |= value << pending_count_;
        const std::uint32_t total = pending_count_ + num_bits;
        if (total > 64) {
            std::uint8_t word[8];
            store_le(word, pending_bits_);
            pending_bits_ = value >> (64 - pending_count_);
            pending_count_ = total - 64;
            return emit(sink, word, 8);
        }
        if (total == 64) {
            std::uint8_t word[8];
            store_le(word, pending_bits_);
            pending_bits_ = 0;
            pending_count_ = 0;
            return emit(sink, word, 8);
        }
        pending_count_ = total;
        return emit(sink, nullptr, 0);
    }

    // Writes the pending bits rounded up to whole bytes; the next value starts byte-aligned.
    template <class Sink>
    auto flush(Sink& sink) {
        std::uint8_t word[8];
        std::size_t len = 0;
        if (pending_count_ > 0) {
            store_le(word, pending_bits_);
            len = (pending_count_ + 7) / 8;
            pending_bits_ = 0;
            pending_count_ = 0;
        }
        return emit(sink, word, len);
    }

private:
    static void store_le(std::uint8_t* out, std::uint64_t v) noexcept {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    template <class Sink>
    static auto emit(Sink& sink, const std::uint8_t* bytes, std::size_t len) {
        if constexpr (std::is_same_v<Sink, std::vector<std::uint8_t>>) {
            sink.insert(sink.end(), bytes, bytes + len);
        } else {
            using R = decltype(sink.write_all(std::span<const std::uint8_t>{}));
            if (len == 0) return R{};
            return sink.write_all(std::span<const std::uint8_t>(bytes, len));
        }
    }

    std::uint64_t pending_bits_ = 0;
    std::uint32_t pending_count_ = 0;
};

// Reads values of one width from a borrowed byte range. A small immutable value: copy it freely
// and use it from any number of threads.
class BitUnpacker {
public:
    // Precondition: `is_valid_width(num_bits)`; any other width is a programming error and stops
    // the process. Widths read from a file go through `try_new` instead.
    explicit BitUnpacker(std::uint32_t num_bits);

    // The unpacker for a width read from stored data, or nothing when the width is not allowed.
    static std::optional<BitUnpacker> try_new(std::uint64_t num_bits) noexcept;

    std::uint32_t num_bits() const noexcept { return num_bits_; }
    std::uint64_t mask() const noexcept { return mask_; }

    // Value at `index`. Precondition: the value's first byte lies inside `data`.
    std::uint64_t get(std::uint32_t index, std::span<const std::uint8_t> data) const noexcept {
        const std::uint64_t bit_addr = std::uint64_t{index} * num_bits_;
        const std::size_t byte = static_cast<std::size_t>(bit_addr >> 3);
        const unsigned shift = static_cast<unsigned>(bit_addr & 7);
        if (byte + 8 <= data.size()) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, data.data() + byte, 8);
            return (word >> shift) & mask_;
        }
        return get_tail(byte, shift, data);
    }

    // Replaces `out` with the indexes i in [start, end), ascending, whose value lies in
    // [lo, hi]. For widths up to 32 the row range must lie inside `data` (checked; a violation
    // is a programming error and stops the process).
    void rows_in_value_range(std::uint64_t lo, std::uint64_t hi, std::uint32_t start,
                             std::uint32_t end, std::span<const std::uint8_t> data,
                             std::vector<std::uint32_t>& out) const;

private:
    struct Unchecked {};
    BitUnpacker(std::uint32_t num_bits, Unchecked) noexcept;

    // Out of line so that the common path of `get` stays one load, shift and mask.
    [[gnu::noinline]] std::uint64_t get_tail(std::size_t byte, unsigned shift,
                                             std::span<const std::uint8_t> data) const noexcept;

    std::uint32_t num_bits_;
    std::uint64_t mask_;
};

namespace detail {
// Which filter `rows_in_value_range` uses for widths up to 32. `Auto` asks the processor (once
// per process); tests force either path to compare them.
enum class FilterPath : std::uint8_t { Auto, Scalar, Vector };
void force_filter_path(FilterPath path) noexcept;
bool vector_filter_available() noexcept;
}  // namespace detail

}  // namespace wendex::bitpacker
