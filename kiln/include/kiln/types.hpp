// Basic number types of the engine's log and page space, and the disk pointer that says where
// one page fragment lies. Plain values; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>

namespace kiln {

// Logical byte position in the endless log. Signed: -1 means "before the first byte".
using Lsn = std::int64_t;
// Byte offset inside the data file `db`.
using LogOffset = std::uint64_t;
// Identifier of a page in the page table.
using PageId = std::uint64_t;
// Index of a logical segment: lsn / segment_size.
using SegmentNumber = std::uint64_t;

inline constexpr PageId META_PID = 0;
inline constexpr PageId COUNTER_PID = 1;
inline constexpr PageId BATCH_MANIFEST_PID = ~std::uint64_t{0} - 666;  // 2^64 - 667
inline constexpr PageId CAP_PID = ~std::uint64_t{0};                   // 2^64 - 1
// Page ids of the page table lie below 2^37; a larger id read from disk is damage.
inline constexpr PageId PAGE_ID_LIMIT = std::uint64_t{1} << 37;
// A buffer offset that was never placed in the file.
inline constexpr LogOffset UNPLACED_OFFSET = ~std::uint64_t{0};

// Where a fragment's message lies: whole in the log (`Inline`) or as a pointer message in the
// log whose payload lives in the blob file named by `blob_lsn` (`Blob`).
struct DiskPtr {
    enum class Kind : std::uint8_t { Inline = 0, Blob = 1 };

    Kind kind = Kind::Inline;
    LogOffset offset = 0;
    Lsn blob_lsn = 0;  // meaningful only for Blob

    static DiskPtr inline_at(LogOffset offset) { return DiskPtr{Kind::Inline, offset, 0}; }
    static DiskPtr blob_at(LogOffset offset, Lsn blob_lsn) {
        return DiskPtr{Kind::Blob, offset, blob_lsn};
    }

    bool is_inline() const { return kind == Kind::Inline; }
    bool is_blob() const { return kind == Kind::Blob; }
    LogOffset lid() const { return offset; }
    // The blob lsn; asking an inline pointer for it is an internal fault.
    Lsn blob() const;

    // "Inline(5)" or "Blob(5, 100)".
    std::string debug() const;

    friend bool operator==(const DiskPtr&, const DiskPtr&) = default;
};

}  // namespace kiln
