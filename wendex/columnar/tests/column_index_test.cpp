// Optional index, column index and compact space: golden layouts, rank/select against a model,
// the multivalued example, the compact-space examples and damaged bytes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "wendex/columnar/column_index/column_index.hpp"
#include "wendex/columnar/column_values/u128_based/compact_space.hpp"

namespace wendex::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The list is captured by value, so the source stays usable after a temporary such as {1, 2, 4} is
// gone.
RowSource rows_of(const std::vector<RowId>& rows) {
    return [rows](const std::function<void(RowId)>& f) { for (RowId r : rows) f(r); };
}

// Builds an index by a full trip through its bytes, checking on the way that the returned length
// equals what was written. A non-null out is overwritten with those bytes, so one buffer can serve
// several calls.
OptionalIndex make(std::uint32_t num_rows, const std::vector<RowId>& rows, Bytes* out = nullptr) {
    Bytes bytes;
    const std::uint32_t n = serialize_optional_index(num_rows, rows_of(rows), bytes);
    EXPECT_EQ(n, bytes.size());
    if (out) *out = bytes;
    auto index = OptionalIndex::open(OwnedBytes(bytes));
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
}

TEST(OptionalIndexGolden, EmptyAndBlockKinds) {
    Bytes bytes;
    const OptionalIndex empty = make(300, {}, &bytes);
    // The row count 300 is the VInt 0x2C, 0x82 (44 + 2 * 128), followed by a two-byte block count
    // of zero.
    EXPECT_EQ(bytes, (Bytes{0x2C, 0x82, 0, 0}));
    EXPECT_FALSE(empty.contains(5));
    EXPECT_EQ(empty.rank(5), 0u);
    std::vector<RowId> sparse, dense;
    // Rows are grouped in blocks of 65536. Spaced 12 apart, both lists stay in the first block
    // (5119 * 12 = 61428), so only the number of rows decides its layout.
    for (RowId i = 0; i < 5119; ++i) sparse.push_back(i * 12);
    for (RowId i = 0; i < 5120; ++i) dense.push_back(i * 12);
    make(70000, sparse, &bytes);
    // A sparse block stores two bytes per row: 5119 * 2 = 10238. Around it are three bytes for the
    // row count, four of metadata for the one block in use and two for the block count. The second
    // block has no rows and costs nothing.
    EXPECT_EQ(bytes.size(), 3 + 10238 + 4 + 2u);
    make(70000, dense, &bytes);
    // At 5120 rows the sparse form would reach 10240 bytes, the fixed size of a dense block: 1024
    // entries, each an 8-byte word of 64 row bits and a 2-byte rank. From here on the dense size
    // no longer grows with the rows.
    EXPECT_EQ(bytes.size(), 3 + 10240 + 4 + 2u);
    // Dense block whose largest offset lies in word 127: entries after it are (0, rank).
    std::vector<RowId> low;
    // The highest row kept is 8191, the last bit of word 127. With 7461 rows the block is dense,
    // and entries 128 to 1023 have no bits set.
    for (RowId i = 0; i < 8192; i += 1) if (i % 3 != 0 || i < 6000) low.push_back(i);
    const OptionalIndex idx = make(65536, low, &bytes);
    // Entry 1023 starts after the three-byte row count. Its word is empty, but its rank must still
    // hold the full count, since a rank lookup on a late row takes its answer from there.
    const std::size_t last_entry = 3 + 1023 * 10;
    EXPECT_EQ(bytes[last_entry], 0);
    EXPECT_EQ(bytes[last_entry + 8] | (bytes[last_entry + 9] << 8), static_cast<int>(low.size()));
    EXPECT_EQ(idx.num_non_null_rows(), low.size());
}

TEST(OptionalIndexModel, RankSelectContains) {
    std::mt19937_64 rng(1);
    // 200000 rows cover four blocks, the last with only 3392 rows. The two low densities give
    // sparse blocks; the two high ones give dense full blocks followed by a sparse last one, so
    // lookups cross from one kind to the other.
    for (double density : {0.001, 0.05, 0.5, 0.99}) {
        const std::uint32_t num_rows = 200000;
        std::vector<RowId> rows;
        std::bernoulli_distribution keep(density);
        // Row 65535, the last offset of the first block, is always present. It tests the block
        // edge and keeps the list non-empty for the modulo below.
        for (RowId r = 0; r < num_rows; ++r) if (keep(rng) || r == 65535) rows.push_back(r);
        const OptionalIndex idx = make(num_rows, rows);
        ASSERT_EQ(idx.num_non_null_rows(), rows.size());
        // The model rank is the number of present rows below r. It can be carried along because r
        // only rises, and the random stride of 1 to 7 keeps the visited offsets irregular.
        std::uint32_t rank = 0;
        for (RowId r = 0; r < num_rows; r += 1 + static_cast<RowId>(rng() % 7)) {
            while (rank < rows.size() && rows[rank] < r) ++rank;
            ASSERT_EQ(idx.rank(r), rank) << r;
            const bool present = rank < rows.size() && rows[rank] == r;
            ASSERT_EQ(idx.contains(r), present);
            ASSERT_EQ(idx.rank_if_present(r), present ? std::optional<std::uint32_t>(rank) : std::nullopt);
        }
        // Ranks at or past the end give the total, so a half-open row range may end at num_rows.
        EXPECT_EQ(idx.rank(num_rows), rows.size());
        EXPECT_EQ(idx.rank(num_rows + 100), rows.size());
        std::vector<RowId> all;
        idx.for_each_row([&](RowId r) { all.push_back(r); });
        ASSERT_EQ(all, rows);
        for (int q = 0; q < 100; ++q) {
            const auto k = static_cast<std::uint32_t>(rng() % rows.size());
            ASSERT_EQ(idx.select(k), rows[k]);
        }
    }
}

// Rows 1, 2 and 4 own the values 0-1, 2 and 3-5; rows 0 and 3 have none. Version 2 stores start
// offsets for the present rows alone, found through an optional index, plus one closing offset:
// four offsets for three rows.
TEST(ColumnIndexGolden, MultivaluedExample) {
    ColumnIndexInput input;
    input.cardinality = Cardinality::Multivalued;
    input.num_rows = 5;
    input.rows = rows_of({1, 2, 4});
    const std::vector<std::uint64_t> starts = {0, 2, 3, 6};
    input.start_offsets = source_of(starts);
    Bytes bytes;
    const std::uint32_t len = *serialize_column_index(input, bytes);
    EXPECT_EQ(len, bytes.size());
    EXPECT_EQ(bytes[0], 2);
    auto index = *ColumnIndex::open(OwnedBytes(bytes), 2);
    EXPECT_EQ(index.cardinality(), Cardinality::Multivalued);
    EXPECT_EQ(index.value_range(4), (ValueRange{3, 6}));
    // A row without values gives {0, 0}, not an empty range at its neighbours' offset.
    EXPECT_EQ(index.value_range(3), (ValueRange{0, 0}));
    EXPECT_EQ(index.value_range(1), (ValueRange{0, 2}));
    EXPECT_FALSE(index.has_value(0));
    EXPECT_TRUE(index.has_value(2));
    // The row range is half-open: rows 1, 2 and 3 hold the values 0 to 2, and row 4 is left out.
    EXPECT_EQ(index.value_range_of_rows(1, 4), (ValueRange{0, 3}));
    // Positions 0 and 1 belong to row 1, 3 and 5 to row 4. Each row is reported once, so four
    // positions shrink to two rows.
    std::vector<RowId> positions = {0, 1, 3, 5};
    index.select_in_place(0, positions);
    EXPECT_EQ(positions, (std::vector<RowId>{1, 4}));
    // The same column in the format-version-1 layout: one start offset per row.
    Bytes v1 = {2};
    // Five rows need six offsets. A row without values repeats the next offset, as row 3 does with
    // 3 and 3.
    const std::vector<std::uint64_t> per_row = {0, 0, 2, 3, 3, 6};
    // The block is appended after the cardinality byte already in v1, and no optional index comes
    // between them.
    ASSERT_TRUE(serialize_column_values(source_of(per_row), kOffsetCodecs, v1));
    auto old = *ColumnIndex::open(OwnedBytes(v1), 1);
    // Only lengths are compared, because an empty row need not be given as {0, 0} in this layout.
    for (RowId r = 0; r < 5; ++r) EXPECT_EQ(old.value_range(r).len(), index.value_range(r).len()) << r;
    EXPECT_EQ(old.value_range(4), (ValueRange{3, 6}));
    // Row 5 is one past the last row. It has a start offset but no end, and reads as empty.
    EXPECT_EQ(old.value_range(5), (ValueRange{0, 0}));
    positions = {0, 1, 3, 5};
    old.select_in_place(0, positions);
    EXPECT_EQ(positions, (std::vector<RowId>{1, 4}));
}

TEST(ColumnIndexErrors, OpenErrors) {
    EXPECT_EQ(ColumnIndex::open(OwnedBytes(Bytes{}), 2).error(),
              IoError::custom(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."));
    EXPECT_EQ(ColumnIndex::open(OwnedBytes(Bytes{3}), 2).error(),
              IoError::custom(IoErrorKind::InvalidData, "Invalid data"));
    // Cardinality 1 is followed by the optional index, whose row count never ends: none of the
    // remaining bytes has the high bit set.
    EXPECT_EQ(ColumnIndex::open(OwnedBytes(Bytes{1, 0x05, 0, 0}), 2).error(),
              IoError::custom(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
    EXPECT_EQ(ColumnIndex::open(OwnedBytes(Bytes{2, 1, 0}), 2).error().kind(), IoErrorKind::InvalidData);
    // Damaged optional indexes and multivalued indexes never read outside their bytes.
    std::mt19937_64 rng(2);
    std::vector<RowId> rows;
    // Steps of 1 to 3 keep about half the rows. The two full blocks are dense, while the last has
    // 8928 rows and about 4464 present, below the 5120 limit, so damage can hit both kinds.
    for (RowId r = 0; r < 140000; r += 1 + static_cast<RowId>(rng() % 3)) rows.push_back(r);
    ColumnIndexInput input{Cardinality::Multivalued, 140000, rows_of(rows), {}};
    std::vector<std::uint64_t> starts;
    // Two values per row, with the closing offset included by the <= bound.
    for (std::size_t i = 0; i <= rows.size(); ++i) starts.push_back(2 * i);
    input.start_offsets = source_of(starts);
    Bytes good;
    ASSERT_TRUE(serialize_column_index(input, good));
    for (int iter = 0; iter < 300; ++iter) {
        Bytes b = good;
        if (iter % 2) b.resize(rng() % b.size()); else b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        auto index = ColumnIndex::open(OwnedBytes(b), 2);
        if (!index) continue;
        // The rows asked for follow the original row count. A damaged index may claim fewer, so
        // some lookups fall past its end.
        for (RowId r = 0; r < 140000; r += 997) (void)index->value_range(r);
    }
}

// The high half is widened before the shift, because shifting a 64-bit value by 64 is undefined.
u128 ip(std::uint64_t hi, std::uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }

// Each range is {first value, last value, code of the first value}. Codes start at 1 and run on
// without holes from range to range, so {0} and {max} get codes 1 and 2 despite the huge gap.
TEST(CompactSpaceGolden, Examples) {
    const u128 max = ~u128{0};
    auto space = CompactSpace::build({u128{1000}}, 1);
    EXPECT_EQ(space.ranges(), (std::vector<CoveredRange>{{1000, 1000, 1}}));
    space = CompactSpace::build({u128{0}, max}, 2);
    EXPECT_EQ(space.ranges(), (std::vector<CoveredRange>{{0, 0, 1}, {max, max, 2}}));
    space = CompactSpace::build({u128{100}, u128{103}}, 2);
    EXPECT_EQ(space.ranges(), (std::vector<CoveredRange>{{100, 103, 1}}));
    // As one range, 100 to 104 takes codes 1 to 5, three bits each. Split, the codes are 1 and 2
    // and need two bits. The bit saved per value has to outweigh the cost of another range, which
    // happens at 37 but not yet at 36.
    space = CompactSpace::build({u128{100}, u128{104}}, 36);
    EXPECT_EQ(space.ranges(), (std::vector<CoveredRange>{{100, 104, 1}}));
    space = CompactSpace::build({u128{100}, u128{104}}, 37);
    EXPECT_EQ(space.ranges(), (std::vector<CoveredRange>{{100, 100, 1}, {104, 104, 2}}));
    space = CompactSpace::build({}, 0);
    EXPECT_EQ(space.ranges(), (std::vector<CoveredRange>{{0, 0, 1}}));
    // A value outside the ranges has no code, which range searches must allow for in their bounds.
    EXPECT_EQ(space.value_to_code(102), std::nullopt);
    EXPECT_EQ(CompactSpace::build({u128{10}, u128{11}, u128{12}}, 3).ranges(),
              (std::vector<CoveredRange>{{10, 12, 1}}));
}

// The single footer range (0, 0) is what CompactSpace::build gives for no values. Its code 1
// explains why the width is one bit although no codes are stored.
TEST(CompactSpaceGolden, EmptyColumnBytes) {
    Bytes out;
    ASSERT_TRUE(encode_compact_space_column({}, out));
    // header 0 values, codec 1; no codes; footer flags, min 0, max 0, count 0, bits 1, one
    // range (0, 0); footer length 15.
    EXPECT_EQ(out, (Bytes{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 1, 0x81, 0x80, 0x80, 15, 0, 0, 0}));
    auto reader = *CompactSpaceReader::open(OwnedBytes(out));
    EXPECT_EQ(reader->value_count(), 0u);
}

TEST(CompactSpaceModel, RoundTripAndRanges) {
    std::mt19937_64 rng(4);
    std::vector<u128> values;
    for (int i = 0; i < 3000; ++i) {
        // Two tight clusters, scattered random addresses and one often repeated value give wide
        // ranges, single-value ranges and duplicates in the same column.
        switch (rng() % 4) {
            case 0: values.push_back(ip(0, 0xFFFF00000000ull | (0xC0A80000u + rng() % 300))); break;  // v4-mapped
            case 1: values.push_back(ip(0x20010DB800000000ull, rng() % 1000)); break;
            case 2: values.push_back(ip(rng(), rng())); break;
            default: values.push_back(ip(0, 1)); break;
        }
    }
    Bytes out;
    ASSERT_TRUE(encode_compact_space_column(values, out));
    auto reader = *CompactSpaceReader::open(OwnedBytes(out));
    ASSERT_EQ(reader->value_count(), values.size());
    for (RowId i = 0; i < values.size(); ++i) ASSERT_EQ(ip_to_u128(reader->get_val(i)), values[i]);
    EXPECT_EQ(ip_to_u128(reader->lowest_value()), *std::min_element(values.begin(), values.end()));
    CompactSpaceCodes codes(reader);
    for (int q = 0; q < 50; ++q) {
        u128 lo = values[rng() % values.size()], hi = values[rng() % values.size()];
        // Moving the bound down by one often gives an address that is not in the column and may
        // have no code, so the search must go on to the next covered value. The swap comes after
        // this step, so that lo <= hi holds for the final bounds.
        if (q % 5 == 0) lo -= 1;
        if (hi < lo) std::swap(lo, hi);
        std::vector<RowId> expected, got;
        for (RowId i = 0; i < values.size(); ++i) if (lo <= values[i] && values[i] <= hi) expected.push_back(i);
        reader->rows_in_u128_range(lo, hi, 0, static_cast<RowId>(values.size()), got);
        ASSERT_EQ(got, expected);
        // Codes sort like the addresses.
        const RowId a = static_cast<RowId>(rng() % values.size()), b = static_cast<RowId>(rng() % values.size());
        // Since codes keep the order of the addresses and equal addresses share a code, they can
        // stand in for them in comparisons and sorting.
        ASSERT_EQ(values[a] < values[b], codes.get_val(a) < codes.get_val(b));
    }
    // Both bounds in one gap: no rows.
    std::vector<RowId> none;
    reader->rows_in_u128_range(ip(0x7000000000000000ull, 5), ip(0x7000000000000000ull, 6), 0, 3000, none);
    // Some values are fully random, so the data is first checked for the two bounds themselves
    // before the result is required to be empty.
    bool any_in_gap = false;
    for (u128 v : values) any_in_gap |= v == ip(0x7000000000000000ull, 5) || v == ip(0x7000000000000000ull, 6);
    if (!any_in_gap) {
        EXPECT_TRUE(none.empty());
    }
}

TEST(CompactSpaceErrors, Header) {
    // 0x81 is a value count of one; the byte after it names the codec, which the writer sets to 1.
    EXPECT_EQ(CompactSpaceReader::open(OwnedBytes(Bytes{0x81, 2})).error(),
              IoError::custom(IoErrorKind::InvalidData, "Unknown code `2.`"));
    EXPECT_EQ(CompactSpaceReader::open(OwnedBytes(Bytes{0x81})).error(), unexpected_eof_error());
    EXPECT_EQ(CompactSpaceReader::open(OwnedBytes(Bytes{0x01})).error(),
              IoError::custom(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
    // The footer's flag bytes missing.
    EXPECT_EQ(CompactSpaceReader::open(OwnedBytes(Bytes{0x80, 1, 0, 0, 0, 0, 0})).error(), unexpected_eof_error());
    std::vector<u128> values = {5, 900, 77777, 5, 900};
    Bytes good;
    ASSERT_TRUE(encode_compact_space_column(values, good));
    std::mt19937_64 rng(8);
    for (int iter = 0; iter < 300; ++iter) {
        Bytes b = good;
        if (iter % 2) b.resize(rng() % b.size()); else b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        auto r = CompactSpaceReader::open(OwnedBytes(b));
        if (!r) continue;
        // The value count comes from bytes that may be damaged, so at most 100 values are read.
        for (RowId i = 0; i < (*r)->value_count() && i < 100; ++i) (void)(*r)->get_val(i);
    }
}

}  // namespace
}  // namespace wendex::columnar
