// Variable-length integers of the engine's binary formats, and a bounds-checked byte cursor.
//
// VInt: 7-bit groups, least significant first; every byte but the last has the high bit CLEAR,
// the last (the "stop byte") has it SET. 0 -> 80, 300 -> 2C 82. u64: 1..10 bytes, u32: 1..5,
// u128: 1..19.
// LEB128: the mirror image used by the sorted-string tables and column dictionaries: every byte
// but the last has the high bit SET, the last has it clear. 0 -> 00, 300 -> AC 02.
// The two are not interchangeable: 80 alone is the VInt of 0 and an unfinished LEB128.
//
// Readers never index outside their bytes: running out of input is an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex {

// Forward-only cursor over bytes; every read checks the remaining length.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t remaining() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> rest() const { return bytes_; }
    // The next byte, or UnexpectedEof "failed to fill whole buffer".
    base::Result<std::uint8_t, IoError> read_u8();
    // Little-endian fixed-width reads; UnexpectedEof "failed to fill whole buffer" when short.
    base::Result<std::uint32_t, IoError> read_u32_le();
    base::Result<std::uint64_t, IoError> read_u64_le();
    // The next `n` bytes, or UnexpectedEof.
    base::Result<std::span<const std::uint8_t>, IoError> read_exact(std::size_t n);
    void advance(std::size_t n) { bytes_ = bytes_.subspan(n < bytes_.size() ? n : bytes_.size()); }

private:
    std::span<const std::uint8_t> bytes_;
};

namespace vint {

inline constexpr std::size_t kMaxU64Len = 10;

// Writes the VInt of `value` at the start of `buffer`; returns the bytes used (1..10).
std::size_t encode_u64(std::uint64_t value, std::uint8_t (&buffer)[kMaxU64Len]);
// Appends the VInt of `value`.
void serialize_to_writer(std::uint64_t value, std::vector<std::uint8_t>& out);
void write_u128(unsigned __int128 value, std::vector<std::uint8_t>& out);
// Outcome of decoding one VInt in place.
enum class VIntRead : std::uint8_t { Ok, Truncated, TooLong };
// Decodes the VInt at `pos` of `bytes` into `value` and moves `pos` past it (Ok). Truncated: the
// bytes end before a stop byte (`pos` moves to the end); TooLong: no stop byte among 10 bytes
// (`pos` stays). Inline for the postings' decoding loops; read_u64 is the same with error texts.
inline VIntRead read_u64_at(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint64_t& value) {
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (std::size_t i = pos; i < bytes.size(); ++i) {
        if (i - pos >= kMaxU64Len) return VIntRead::TooLong;
        const std::uint8_t b = bytes[i];
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b >= 0x80) {
            value = v;
            pos = i + 1;
            return VIntRead::Ok;
        }
        shift += 7;
    }
    pos = bytes.size();
    return VIntRead::Truncated;
}
// Reads one VInt and advances past it. InvalidData "Reach end of buffer while reading VInt" when
// the bytes end before a stop byte; a VInt longer than 10 bytes is InvalidData "Corrupted data.
// Invalid VInt 64" (no writer produces one).
base::Result<std::uint64_t, IoError> read_u64(ByteReader& reader);
// Reads one VInt of at most 5 bytes from the start of `bytes`: (value, length). InvalidData
// "Corrupted data. Invalid VInt 32" without a stop byte among the first five bytes.
base::Result<std::pair<std::uint32_t, std::size_t>, IoError> read_u32(
    std::span<const std::uint8_t> bytes);

}  // namespace vint

namespace leb128 {
// Appends the LEB128 form of `value` (1..10 bytes) in one piece.
void write_u64(std::uint64_t value, std::vector<std::uint8_t>& out);
}  // namespace leb128

}  // namespace wendex
