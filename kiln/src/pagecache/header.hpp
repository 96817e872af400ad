// The 64-bit header word of an IO buffer, through which writers claim space without locks.
//
//   bits 0..23   offset   bytes reserved so far, counted from the buffer's base
//   bits 24..30  writers  reservations claimed and not yet completed (0..127)
//   bit  31      sealed   no further reservation may be claimed
//   bit  32      maxed    the buffer ends its segment; its write runs to the segment end
//   bits 33..63  salt     distinguishes successive buffers; never read
#pragma once

#include <cstdint>

namespace kiln::header {

inline constexpr std::uint64_t OFFSET_MASK = (1ull << 24) - 1;
inline constexpr std::uint64_t WRITER_UNIT = 1ull << 24;
inline constexpr std::uint64_t MAX_WRITERS = 127;
inline constexpr std::uint64_t SEALED_BIT = 1ull << 31;
inline constexpr std::uint64_t MAXED_BIT = 1ull << 32;
inline constexpr std::uint64_t SALT_UNIT = 1ull << 33;

inline std::uint64_t offset(std::uint64_t h) { return h & OFFSET_MASK; }
inline std::uint64_t n_writers(std::uint64_t h) { return (h >> 24) & 0x7F; }
inline bool is_sealed(std::uint64_t h) { return (h & SEALED_BIT) != 0; }
inline bool is_maxed(std::uint64_t h) { return (h & MAXED_BIT) != 0; }
// Sealed with no writers left: bits 24..31 read 0x80.
inline bool sealed_and_idle(std::uint64_t h) { return ((h >> 24) & 0xFF) == 0x80; }
// The first word of a successor buffer: the predecessor's salt plus one, with `offset`.
inline std::uint64_t successor(std::uint64_t sealed_word, std::uint64_t new_offset) {
    return ((sealed_word + SALT_UNIT) & ~(SALT_UNIT - 1)) | new_offset;
}

}  // namespace kiln::header
