// The block index of a sorted-string table: which block may hold a key, which block holds an
// ordinal. Version 3 (written and read): an FST from each block's index key to its block number
// plus a store of block addresses in groups of 128, each group a 36-byte meta (reference entry
// and two fitted lines) and bit-packed residuals. Version 2 (read only): an sstable of block
// addresses, loaded into memory. Tables with fewer than two blocks have no index (V3Empty).
//
// Group meta (36 bytes, LE): u64 offset of the group's residuals in the packed part | u64
// ref_start | u64 ref_first_ordinal | u32 range_slope | u32 ordinal_slope | u8 ordinal_bits |
// u8 range_bits | u16 count_minus_one. Residuals packed as r1 q1 r2 q2 ... r(n-1) q(n-1) rn.
//
// A loaded Index is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/byte_sink.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/fst/raw/builder.hpp"
#include "wendex/fst/raw/fst.hpp"
#include "wendex/sstable/format.hpp"

namespace wendex::sstable {

// Collects the addresses of a table's blocks and writes the address store. Single owner.
class BlockAddrStoreWriter {
public:
    void push(const BlockAddr& addr);
    void flush_block();
    base::Result<void, IoError> serialize(ByteSink& out);

private:
    std::vector<BlockAddr> buffer_;
    std::vector<std::uint8_t> metas_;
    std::vector<std::uint8_t> packed_;
};

// One entry per finished block, fed by the table writer. Single owner.
class IndexBuilder {
public:
    void add_block(std::span<const std::uint8_t> index_key, const BlockAddr& addr);
    // Shortens the last entry's key given the next block's first key `next` (which must be
    // greater; a fatal assertion otherwise).
    void shorten_last_block_key(std::span<const std::uint8_t> next);
    bool empty() const { return entries_.empty(); }
    // Writes the FST and the address store (nothing with fewer than two entries); returns the
    // FST length (0 when nothing was written).
    base::Result<std::uint64_t, IoError> serialize(ByteSink& out);

private:
    struct Entry {
        std::vector<std::uint8_t> key;
        BlockAddr addr;
    };
    std::vector<Entry> entries_;
};

// In-place shortening rule (exposed for tests): see IndexBuilder::shorten_last_block_key.
void shorten_index_key(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> next);

// The fitted line of one group sequence (exposed for tests).
struct SlopeFit {
    std::uint32_t slope = 0;
    std::uint8_t width = 0;
};
SlopeFit find_best_slope(std::span<const std::uint64_t> values_from_index_1);

class Index {
public:
    struct V2Entry {
        std::vector<std::uint8_t> key;
        BlockAddr addr;
    };
    // The index of a table without one: the whole data region [0, data_len) as block 0.
    static Index v3_empty(std::uint64_t data_len);
    // Opens a version-3 index region (without its trailing u64) with FST length `fst_len`.
    // Errors: any damage (the caller reports "SSTable corruption").
    static base::Result<Index, IoError> open_v3(const OwnedBytes& region, std::uint64_t fst_len);
    // Loads a version-2 index region (itself a block sequence of block addresses).
    static base::Result<Index, IoError> load_v2(const OwnedBytes& region);

    std::optional<std::uint64_t> locate_with_key(std::span<const std::uint8_t> key) const;
    std::optional<BlockAddr> get_block(std::uint64_t block) const;
    std::optional<BlockAddr> get_block_with_key(std::span<const std::uint8_t> key) const;
    std::uint64_t locate_with_ord(std::uint64_t ord) const;
    bool is_empty_index() const { return std::holds_alternative<Empty>(repr_); }

private:
    struct Empty {
        BlockAddr block;
    };
    struct V2 {
        std::vector<V2Entry> entries;
    };
    struct V3 {
        std::optional<fst::FstMap> fst;
        OwnedBytes metas;
        OwnedBytes packed;
    };
    struct GroupMeta {
        std::uint64_t offset, ref_start, ref_first_ordinal;
        std::uint32_t range_slope, ordinal_slope;
        std::uint8_t ordinal_bits, range_bits;
        std::uint16_t count_minus_one;
    };
    std::optional<GroupMeta> group_meta(const V3& v3, std::uint64_t group) const;
    static std::optional<BlockAddr> decode(const V3& v3, const GroupMeta& meta, std::uint64_t i);
    static std::optional<std::uint64_t> decode_ordinal(const V3& v3, const GroupMeta& meta,
                                                       std::uint64_t i);

    std::variant<Empty, V2, V3> repr_;
};

}  // namespace wendex::sstable
