// The ".store" file of a segment: constants and layout, in one place.
//
// The body (what the store reader is given, i.e. without the common file footer that
// terminating the write handle appends) has three regions:
//
//   [0, skip_index_offset)              block data: compressed blocks back to back, doc id order
//   [skip_index_offset, len - 28)       skip index (see skip_index.hpp)
//   [len - 28, len)                     StoreFooter
//
// A block on disk occupies exactly the byte range of its lowest-layer checkpoint:
//   compressor 0 (None):  the uncompressed block unchanged
//   compressor 1 (Lz4):   u32 LE uncompressed length, then one raw LZ4 block (no frame)
// An uncompressed block of n >= 1 documents:
//   documents (P bytes, back to back) | n x u32 LE start offsets (first is 0) | u32 LE n
// Document k spans [offset[k], offset[k+1]) and the last one ends at P.
//
// StoreFooter (28 bytes, little-endian):
//   0  u32  store version (written: 2; read: 1 or 2; version 1 stores dates in microseconds)
//   4  u64  skip index offset (= length of the block data)
//   12 u8   compressor id: 0 None, 1 Lz4
//   13 15   reserved, written as zeros, ignored when read
//
// An empty store is 29 bytes: the skip index VInt 0 (0x80) and a footer with offset 0:
//   80 | 02 00 00 00 | 00 x8 | <id> | 00 x15
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/index/index_meta.hpp"

namespace wendex::store {

inline constexpr std::size_t kStoreFooterSize = 28;
inline constexpr std::uint32_t kStoreVersionWritten = 2;
inline constexpr std::uint32_t kStoreVersionMin = 1;
inline constexpr std::uint32_t kStoreVersionMax = 2;

struct StoreFooter {
    std::uint32_t store_version = kStoreVersionWritten;
    std::uint64_t skip_index_offset = 0;
    Compressor compressor = Compressor::None;

    // The 28 bytes of the footer.
    std::array<std::uint8_t, kStoreFooterSize> to_bytes() const;
    // Reads the 28 bytes; refuses a version other than 1 or 2 (InvalidData "Invalid doc store
    // version {}") and a compressor id other than 0 and 1 (InvalidData "unknown compressor id
    // {}"). Precondition: bytes.size() == 28.
    static base::Result<StoreFooter, IoError> from_bytes(std::span<const std::uint8_t> bytes);
};

inline std::uint8_t compressor_id(Compressor c) { return static_cast<std::uint8_t>(c); }

}  // namespace wendex::store
