// Compact space of 128-bit column values: building the space, encoding, opening and searching.
#include "wendex/columnar/column_values/u128_based/compact_space.hpp"

#include <algorithm>
#include <bit>
#include <queue>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/common/vint.hpp"

namespace wendex::columnar {

namespace {

// Stores 128-bit values as packed codes of at most 32 bits. CompactSpace::build cuts large gaps
// between the distinct values and numbers what remains from 1, giving sorted ranges that translate
// values to codes and back. encode_compact_space_column packs one code per row and appends a
// footer with the ranges, from which CompactSpaceReader::open rebuilds the space. Searches turn
// value bounds into code bounds and compare codes, which works because codes rise with the values.
// CompactSpaceCodes runs the same search with codes as bounds.
constexpr u128 kU128Max = ~u128{0};
constexpr std::uint64_t kCostPerGap = 36;

// Gives 0 for 0, since countl_zero of a zero word is 64. For 2^64 the high word is 1, so the
// result is 128 - 63 = 65.
unsigned bit_len(u128 v) {
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    if (hi) return 128 - static_cast<unsigned>(std::countl_zero(hi));
    return 64 - static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(v)));
}

// Both ends are inclusive, so size() would wrap to 0 for the whole 128-bit space. build makes no
// such gap, because its gaps leave out at least one value.
struct Gap {
    u128 first, last;
    u128 size() const { return last - first + 1; }
};

IoError invalid(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }

// Reads seven bits per byte, lowest group first; a set high bit marks the last byte. The bytes
// 0x2C, 0x82 give 44 + (2 << 7) = 300.
base::Result<u128, IoError> read_vint128(ByteReader& r) {
    u128 v = 0;
    unsigned shift = 0;
    while (true) {
        auto b = r.read_u8();
        if (!b) return base::fail(invalid("Reach end of buffer while reading VInt"));
        // Shifting a 128-bit integer by 128 or more is undefined, hence the guard.
        if (shift < 128) v |= static_cast<u128>(*b & 0x7F) << shift;
        shift += 7;
        if (*b & 0x80) return v;
        if (shift > 19 * 7) return base::fail(invalid("Corrupted data. Invalid VInt 128"));
    }
}

}  // namespace

CompactSpace CompactSpace::build(const std::set<u128>& distinct, std::uint64_t total) {
    // An empty column still gets one range, with 0 as code 1, because max_code reads the last
    // range and open rejects a footer without ranges.
    if (distinct.empty()) return CompactSpace({CoveredRange{0, 0, 1}});
    std::vector<Gap> cut;
    auto cmp = [](const Gap& a, const Gap& b) { return a.size() < b.size(); };
    std::priority_queue<Gap, std::vector<Gap>, decltype(cmp)> heap(cmp);
    const u128 lo = *distinct.begin(), hi = *distinct.rbegin();
    for (auto it = distinct.begin(), next = std::next(it); next != distinct.end(); ++it, ++next) {
        // The smallest gap considered has size 3: values 10 and 14 enclose 11 to 13. Smaller ones
        // stay inside a range and use up codes.
        if (*next - *it >= 4) heap.push(Gap{*it + 1, *next - 1});
    }
    if (lo != 0) cut.push_back(Gap{0, lo - 1});
    if (hi != kU128Max) cut.push_back(Gap{hi + 1, kU128Max});
    // The full span of 2^128 does not fit in u128, so it is capped at one less.
    u128 amplitude = hi - lo == kU128Max ? kU128Max : hi - lo + 1;
    unsigned amplitude_bits = bit_len(amplitude);
    std::vector<Gap> staged;
    u128 staged_sum = 0;
    while (!heap.empty()) {
        const Gap g = heap.top();
        heap.pop();
        // Gaps come largest first. One alone may not lower the bit width, so they are collected
        // until it drops.
        staged.push_back(g);
        staged_sum += g.size();
        const u128 new_amplitude = amplitude - staged_sum;
        const unsigned new_bits = bit_len(new_amplitude);
        if (new_bits == amplitude_bits) continue;
        // Above 32 bits a cut is made at any cost; below that it must save more bits over all rows
        // than it costs. Values 5, 6, 100 in 100 rows span 96, or 7 bits; cutting 7 to 99 leaves
        // 3, or 2 bits, and 36 * 1 < 5 * 100. A refused batch stays staged and may pass with later
        // gaps; what is left at the end is not cut.
        if (amplitude_bits > 32 ||
            static_cast<u128>(kCostPerGap) * staged.size() <
                static_cast<u128>(amplitude_bits - new_bits) * total) {
            cut.insert(cut.end(), staged.begin(), staged.end());
            amplitude = new_amplitude;
            amplitude_bits = new_bits;
            staged.clear();
            staged_sum = 0;
        }
    }
    // Codes are 32-bit and count up from 1 through the remaining amplitude, so this also bounds
    // the largest code.
    if (amplitude_bits > 32) fault("assertion failed: amplitude_bits <= 32");
    std::sort(cut.begin(), cut.end(), [](const Gap& a, const Gap& b) { return a.first < b.first; });
    std::vector<CoveredRange> ranges;
    std::uint32_t code = 1;
    auto add = [&](u128 first, u128 last) {
        ranges.push_back(CoveredRange{first, last, code});
        code += static_cast<std::uint32_t>(last - first) + 1;
    };
    if (cut.empty()) {
        add(0, kU128Max);  // unreachable: a column always cuts at least one outer gap or is full
    } else {
        if (cut.front().first != 0) add(0, cut.front().first - 1);
        // What lies between two neighbouring gaps becomes a range. For values 5, 6, 100 the gaps 0
        // to 4, 7 to 99 and 101 upward leave 5 to 6 with codes 1 and 2, and 100 with code 3.
        for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
            if (cut[i].last + 1 >= cut[i + 1].first) fault("overlapping or adjacent ranges detected");
            add(cut[i].last + 1, cut[i + 1].first - 1);
        }
        if (cut.back().last != kU128Max) add(cut.back().last + 1, kU128Max);
    }
    return CompactSpace(std::move(ranges));
}

std::optional<std::uint32_t> CompactSpace::value_to_code(u128 v) const {
    // Finds the first range starting after v; the one before it is the only range that can hold v.
    // With ranges 5 to 6 and 100, value 6 gives code 2 and 50 gives nothing.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                               [](u128 x, const CoveredRange& r) { return x < r.first; });
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    if (v > it->last) return std::nullopt;
    return it->first_code + static_cast<std::uint32_t>(v - it->first);
}

u128 CompactSpace::code_to_value(std::uint32_t code) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                               [](std::uint32_t c, const CoveredRange& r) { return c < r.first_code; });
    if (it == ranges_.begin()) return ranges_.empty() ? 0 : ranges_.front().first;  // code 0
    --it;
    // A code above max_code is not rejected; it gives a value beyond the last range.
    return it->first + (code - it->first_code);
}

std::uint32_t CompactSpace::max_code() const {
    const auto& r = ranges_.back();
    return r.first_code + static_cast<std::uint32_t>(r.last - r.first);
}

std::optional<std::uint32_t> CompactSpace::code_at_or_after(u128 v) const {
    if (auto c = value_to_code(v)) return c;
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                               [](u128 x, const CoveredRange& r) { return x < r.first; });
    // Here v lies in a gap or outside the ranges, so the next range's first code is the answer;
    // past the last range there is none. With ranges 5 to 6 and 100, value 50 gives 3.
    if (it == ranges_.end()) return std::nullopt;
    return it->first_code;
}

std::optional<std::uint32_t> CompactSpace::code_at_or_before(u128 v) const {
    if (auto c = value_to_code(v)) return c;
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                               [](u128 x, const CoveredRange& r) { return x < r.first; });
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    // The last code of the range below v: with ranges 5 to 6 and 100, value 50 gives 2.
    return it->first_code + static_cast<std::uint32_t>(it->last - it->first);
}

// Writes the row count, a codec byte, the packed codes, the footer and the footer's length in four
// bytes, low byte first. open depends on this order.
base::Result<void, IoError> encode_compact_space_column(std::span<const u128> values,
                                                        std::vector<std::uint8_t>& out) {
    std::set<u128> distinct(values.begin(), values.end());
    const CompactSpace space = CompactSpace::build(distinct, values.size());
    const u128 min = distinct.empty() ? 0 : *distinct.begin();
    const u128 max = distinct.empty() ? 0 : *distinct.rbegin();
    const auto max_code = space.value_to_code(max);
    if (!max_code) fault("could not convert max value to compact space");
    // build cuts everything above the largest value, so the last range ends there. The bit width
    // below is taken from this code and must fit the others too.
    if (*max_code != space.max_code()) fault("assertion failed: max value has the largest code");
    const auto num_bits = static_cast<std::uint8_t>(32 - std::countl_zero(*max_code));
    vint::serialize_to_writer(values.size(), out);
    out.push_back(1);
    bitpacker::BitPacker packer;
    for (u128 v : values) {
        const auto code = space.value_to_code(v);
        if (!code) {
            return base::fail(invalid("Could not convert value to compact_space. This is a bug."));
        }
        packer.write(*code, num_bits, out);
    }
    packer.flush(out);
    std::vector<std::uint8_t> footer(8, 0);
    vint::write_u128(min, footer);
    vint::write_u128(max, footer);
    vint::write_u128(values.size(), footer);
    footer.push_back(num_bits);
    vint::write_u128(space.ranges().size(), footer);
    // Each range is stored as its distance from the previous end plus its span: 5 to 6 and 100
    // become (5, 1) and (94, 0). First codes are not stored, since open recounts them.
    u128 prev_last = 0;
    for (const auto& r : space.ranges()) {
        vint::write_u128(r.first - prev_last, footer);
        vint::write_u128(r.last - r.first, footer);
        prev_last = r.last;
    }
    out.insert(out.end(), footer.begin(), footer.end());
    const auto len = static_cast<std::uint32_t>(footer.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    return {};
}

base::Result<std::shared_ptr<const CompactSpaceReader>, IoError> CompactSpaceReader::open(
    OwnedBytes bytes) {
    ByteReader header(bytes.as_slice());
    const std::uint64_t declared = TRY(vint::read_u64(header));
    const std::uint8_t codec = TRY(header.read_u8());
    if (codec != 1) return base::fail(invalid(fmt::format("Unknown code `{}.`", codec)));
    (void)declared;
    // The bytes left after the count and codec byte tell where the body starts, as the count has a
    // variable length.
    const OwnedBytes body = bytes.slice_from(bytes.len() - header.remaining());
    if (body.len() < 4) return base::fail(invalid("Compact space corrupted: no footer length."));
    const std::size_t n = body.len();
    const std::uint32_t footer_len = body[n - 4] | (std::uint32_t{body[n - 3]} << 8) |
                                     (std::uint32_t{body[n - 2]} << 16) |
                                     (std::uint32_t{body[n - 1]} << 24);
    if (footer_len > n - 4) return base::fail(invalid("Compact space corrupted: footer length."));
    const std::size_t codes_len = n - 4 - footer_len;
    ByteReader f(body.as_slice().subspan(codes_len, footer_len));
    TRY(f.read_exact(8));
    const u128 min = TRY(read_vint128(f));
    const u128 max = TRY(read_vint128(f));
    const u128 count = TRY(read_vint128(f));
    const std::uint8_t num_bits = TRY(f.read_u8());
    const u128 num_ranges = TRY(read_vint128(f));
    // Each range takes at least two bytes, one per number, so a count above half the remaining
    // bytes cannot be genuine. This also bounds the loop below.
    if (num_ranges == 0 || num_ranges > f.remaining() / 2 || count > 0xFFFFFFFFu || num_bits > 32) {
        return base::fail(invalid("Compact space corrupted: footer."));
    }
    std::vector<CoveredRange> ranges;
    u128 prev_last = 0;
    std::uint64_t code = 1;
    for (u128 i = 0; i < num_ranges; ++i) {
        const u128 delta = TRY(read_vint128(f));
        const u128 span = TRY(read_vint128(f));
        const u128 first = prev_last + delta;
        // Only the first range may have distance 0, as it can start at value 0; later it would
        // overlap its predecessor. code is 64-bit so that it can exceed the limit and be caught
        // before the cast.
        if ((i > 0 && delta == 0) || span > 0xFFFFFFFFu || code > 0xFFFFFFFFu) {
            return base::fail(invalid("Compact space corrupted: ranges."));
        }
        ranges.push_back(CoveredRange{first, first + span, static_cast<std::uint32_t>(code)});
        code += static_cast<std::uint64_t>(span) + 1;
        prev_last = first + span;
    }
    const auto rows = static_cast<std::uint32_t>(count);
    // Rounds up to whole bytes: 10 rows of 3 bits need 30 bits, so 4 bytes.
    if ((std::uint64_t{rows} * num_bits + 7) / 8 > codes_len) {
        return base::fail(invalid("Compact space corrupted: codes cut short."));
    }
    std::shared_ptr<CompactSpaceReader> reader(new CompactSpaceReader(
        CompactSpace(std::move(ranges)), body.slice_to(codes_len), bitpacker::BitUnpacker(num_bits)));
    reader->min_ = min;
    reader->max_ = max;
    reader->num_values_ = rows;
    return std::shared_ptr<const CompactSpaceReader>(std::move(reader));
}

// Value bounds are inclusive and need not occur in the column; end is exclusive and cut to the row
// count. Earlier content of out is discarded.
void CompactSpaceReader::rows_in_u128_range(u128 lo, u128 hi, RowId start, RowId end,
                                            std::vector<RowId>& out) const {
    out.clear();
    if (hi < lo) return;
    end = std::min(end, num_values_);
    const auto lo_code = space_.code_at_or_after(lo);
    const auto hi_code = space_.code_at_or_before(hi);
    // Bounds inside one gap cross over: with ranges 5 to 6 and 100, searching 20 to 50 gives codes
    // 3 and 2, hence no rows.
    if (!lo_code || !hi_code || *lo_code > *hi_code || start >= end) return;
    unpacker_.rows_in_value_range(*lo_code, *hi_code, start, end, codes_.as_slice(), out);
}

std::uint64_t CompactSpaceCodes::lowest_value() const {
    return reader_->space().value_to_code(reader_->min_value()).value_or(0);
}
std::uint64_t CompactSpaceCodes::highest_value() const {
    return reader_->space().value_to_code(reader_->max_value()).value_or(0);
}
void CompactSpaceCodes::row_ids_in_value_range(std::uint64_t lo, std::uint64_t hi, RowId start,
                                               RowId end, std::vector<RowId>& out) const {
    // Code 0 lies below every range; it is read as code 1.
    const auto clamp = [](std::uint64_t c) {
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c, 1, 0xFFFFFFFFu));
    };
    // No row holds code 0, so an upper bound of 0 matches nothing. Without this check the clamp
    // would raise it to 1 and match the smallest value.
    if (hi < lo || hi == 0) {
        out.clear();
        return;
    }
    // Codes go to values and back to codes in the reader. With ranges 5 to 6 and 100, an upper
    // code of 10 becomes 107 and returns as 3, the largest code.
    reader_->rows_in_u128_range(reader_->space().code_to_value(clamp(lo)),
                                reader_->space().code_to_value(clamp(hi)), start, end, out);
}

}  // namespace wendex::columnar
