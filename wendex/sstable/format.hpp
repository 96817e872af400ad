// Byte layout of a sorted-string table (one home for its constants) and the LEB128 reader.
//
// A table, offsets relative to its first byte, integers little-endian:
//   data region  [0, index_offset): blocks, then the end marker u32 0
//   index        [index_offset, len - 20): version 3: FST | u64 metas length | metas | packed
//                residuals | u64 FST length F;  fewer than two blocks: only u64 0
//   footer       u64 index_offset | u64 num_terms | u32 version (written 3; 2 and 3 read)
// Block: u32 block_len (= payload + 1) | u8 flag (1: zstd frame, else raw) | payload.
// Decoded block: values section (by value kind) then keys section; a key entry is one header
// byte (keep in the low nibble, add in the high nibble) or 0x01 + LEB128 keep + LEB128 add,
// followed by `add` suffix bytes. LEB128 here sets the high bit on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wendex::sstable {

inline constexpr std::uint32_t kWriterVersion = 3;
inline constexpr std::size_t kFooterLen = 20;
inline constexpr std::size_t kBlockThreshold = 4000;      // keys-section bytes closing a block
inline constexpr std::size_t kCompressThreshold = 2048;   // blocks above this try zstd
inline constexpr int kZstdLevel = 3;
inline constexpr std::size_t kDefaultDecompressCapacity = 1 << 20;
inline constexpr std::size_t kBlockAddrGroupLen = 128;
inline constexpr std::size_t kBlockAddrMetaLen = 36;

// Address of one block in the data region: [start, end) from its length field to its last
// payload byte, and the term ordinal of its first key.
struct BlockAddr {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t first_ordinal = 0;
    friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

// Reads one LEB128 number from `bytes` at `pos`, advancing `pos`; nothing when the bytes end
// first or the number has more than 10 bytes.
inline std::optional<std::uint64_t> read_leb128(std::span<const std::uint8_t> bytes,
                                                std::size_t& pos) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10 && pos < bytes.size(); ++i) {
        const std::uint8_t b = bytes[pos++];
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
}

inline std::size_t leb128_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

}  // namespace wendex::sstable
