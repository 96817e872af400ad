// Compact space: 128-bit column values (IP addresses) stored as small order-preserving codes.
// Large empty stretches of the 128-bit range are cut out; the covered ranges are numbered
// consecutively from code 1. Stored column values (LE):
//   header  VInt number of values | u8 codec 1 (compact space)
//   codes   one per value, bit-packed at num_bits
//   footer  u64 flags (0) | u128-VInt min | u128-VInt max | u128-VInt count | u8 num_bits |
//           u128-VInt number of ranges | per range: u128-VInt (first - previous last),
//           u128-VInt (last - first)
//   u32     footer length
// The reader checks every length at open; lookups stay inside the bytes. Immutable, shareable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/bitpacker/bitpacker.hpp"
#include "wendex/columnar/column_values/column_values.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex::columnar {

struct CoveredRange {
    u128 first = 0;
    u128 last = 0;
    std::uint32_t first_code = 0;
    friend bool operator==(const CoveredRange&, const CoveredRange&) = default;
};

class CompactSpace {
public:
    // From the distinct values (ascending) and the total number of values.
    static CompactSpace build(const std::set<u128>& distinct, std::uint64_t total);
    explicit CompactSpace(std::vector<CoveredRange> ranges) : ranges_(std::move(ranges)) {}
    std::optional<std::uint32_t> value_to_code(u128 v) const;
    u128 code_to_value(std::uint32_t code) const;
    std::uint32_t max_code() const;
    const std::vector<CoveredRange>& ranges() const { return ranges_; }
    // First code of the range after `v` (v in a gap), last code of the range before it.
    std::optional<std::uint32_t> code_at_or_after(u128 v) const;
    std::optional<std::uint32_t> code_at_or_before(u128 v) const;

private:
    std::vector<CoveredRange> ranges_;
};

// Writes header, codes, footer and footer length for `values` (row order). Error: InvalidData
// "Could not convert value to compact_space. This is a bug." for a value without a code.
base::Result<void, IoError> encode_compact_space_column(std::span<const u128> values,
                                                        std::vector<std::uint8_t>& out);

class CompactSpaceReader final : public ColumnValues<Ipv6Addr> {
public:
    // `bytes`: the whole stored values (header first). Errors: InvalidData "Unknown code
    // `{code}.`", VInt and "failed to fill whole buffer" errors, InvalidData texts for lengths
    // beyond the data.
    static base::Result<std::shared_ptr<const CompactSpaceReader>, IoError> open(OwnedBytes bytes);

    std::uint32_t code(RowId row) const {
        return static_cast<std::uint32_t>(unpacker_.get(row, codes_.as_slice()));
    }
    Ipv6Addr get_val(RowId row) const override { return ip_from_u128(space_.code_to_value(code(row))); }
    Ipv6Addr lowest_value() const override { return ip_from_u128(min_); }
    Ipv6Addr highest_value() const override { return ip_from_u128(max_); }
    std::uint32_t value_count() const override { return num_values_; }
    void row_ids_in_value_range(Ipv6Addr lo, Ipv6Addr hi, RowId start, RowId end,
                                std::vector<RowId>& out) const override {
        rows_in_u128_range(ip_to_u128(lo), ip_to_u128(hi), start, end, out);
    }
    void rows_in_u128_range(u128 lo, u128 hi, RowId start, RowId end, std::vector<RowId>& out) const;
    const CompactSpace& space() const { return space_; }
    u128 min_value() const { return min_; }
    u128 max_value() const { return max_; }

private:
    CompactSpaceReader(CompactSpace space, OwnedBytes codes, bitpacker::BitUnpacker unpacker)
        : space_(std::move(space)), codes_(std::move(codes)), unpacker_(unpacker) {}
    CompactSpace space_;
    OwnedBytes codes_;
    bitpacker::BitUnpacker unpacker_;
    u128 min_ = 0, max_ = 0;
    std::uint32_t num_values_ = 0;
};

// The compact-space codes of a column as ColumnValues<u64>.
class CompactSpaceCodes final : public ColumnValues<std::uint64_t> {
public:
    explicit CompactSpaceCodes(std::shared_ptr<const CompactSpaceReader> reader)
        : reader_(std::move(reader)) {}
    std::uint64_t get_val(RowId row) const override { return reader_->code(row); }
    std::uint64_t lowest_value() const override;
    std::uint64_t highest_value() const override;
    std::uint32_t value_count() const override { return reader_->value_count(); }
    void row_ids_in_value_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                                std::vector<RowId>& out) const override;

private:
    std::shared_ptr<const CompactSpaceReader> reader_;
};

}  // namespace wendex::columnar
