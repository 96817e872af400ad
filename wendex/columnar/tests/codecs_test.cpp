// 64-bit column value codecs: golden blocks, the codec choice, stored forms, round trips under
// every codec, range searches and damaged bodies.
#include <gtest/gtest.h>

#include <random>

#include "wendex/columnar/column_values/codecs.hpp"

namespace wendex::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first byte written names the codec chosen among the candidates: 0 bitpacked, 1 linear, 2
// blockwise linear. Serialization is checked with EXPECT, so a failure is recorded and the test
// goes on with whatever bytes were written.
Bytes write(std::span<const std::uint64_t> values, std::span<const ColumnCodec> candidates) {
    Bytes out;
    EXPECT_TRUE(serialize_column_values(source_of(values), candidates, out));
    return out;
}

std::shared_ptr<const CodecReader> load(const Bytes& bytes) {
    auto r = load_codec_reader(OwnedBytes(bytes));
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
}

// After the codec byte come four statistics as VInts: minimum, gcd, (max - min) / gcd and row
// count. The high bit marks the last byte of a VInt, so 0x8A is a complete 10. An empty column
// stores minimum 0 and gcd 1, since a gcd of 0 is refused on load.
TEST(CodecGolden, BitpackedBlocks) {
    const std::vector<std::uint64_t> none;
    EXPECT_EQ(write(none, kValueCodecs), (Bytes{0x00, 0x80, 0x81, 0x80, 0x80}));
    const std::vector<std::uint64_t> tens = {10, 20, 30};
    // Codes are (value - 10) / 10 = 0, 1, 2. The largest needs two bits, and packing starts at the
    // low end: 0 | 1 << 2 | 2 << 4 = 0x24.
    EXPECT_EQ(write(tens, kValueCodecs), (Bytes{0x00, 0x8A, 0x8A, 0x82, 0x83, 0x24}));
    // Estimates leave out the codec byte: four statistics bytes plus one packed byte make 5, while
    // the block above has 6.
    EXPECT_EQ(estimate_codec(ColumnCodec::Bitpacked, tens), 5u);
    EXPECT_EQ(estimate_codec(ColumnCodec::BlockwiseLinear, tens), 15u);
    const std::vector<std::uint64_t> seven = {7, 3, 11};
    // An unsorted column with minimum 3 and gcd 4 tells the two fields apart, which the tens
    // cannot do. The codes 1, 0, 2 pack to 1 | 0 << 2 | 2 << 4 = 0x21.
    EXPECT_EQ(write(seven, kValueCodecs), (Bytes{0x00, 0x83, 0x84, 0x82, 0x83, 0x21}));
    // Equal values: width 0, the statistics alone.
    const std::vector<std::uint64_t> same(100, 42);
    const Bytes b = write(same, kValueCodecs);
    EXPECT_EQ(b, (Bytes{0x00, 0xAA, 0x81, 0x80, 0x80 | 100}));
    EXPECT_EQ(load(b)->get_val(99), 42u);
}

TEST(CodecGolden, PackedRangeSearch) {
    const std::vector<std::uint64_t> tens = {10, 20, 30};
    auto r = load(write(tens, kValueCodecs));
    // The leftover 99 proves that a search replaces the contents of the output vector instead of
    // appending to them.
    std::vector<RowId> hits = {99};
    // Neither bound is a stored value. In code terms the lower bound has to round up to 1 (value
    // 20) and the upper has to stop at 2 (value 30); rounding 15 down would wrongly bring in row
    // 0.
    r->rows_in_value_range(15, 35, 0, 3, hits);
    EXPECT_EQ(hits, (std::vector<RowId>{1, 2}));
    r->rows_in_value_range(20, 10, 0, 3, hits);
    EXPECT_TRUE(hits.empty());
    // This range lies wholly below the minimum 10 and the later one wholly above the maximum 30,
    // so neither may wrap or clamp onto a real code.
    r->rows_in_value_range(0, 5, 0, 3, hits);
    EXPECT_TRUE(hits.empty());
    r->rows_in_value_range(31, 1000, 0, 3, hits);
    EXPECT_TRUE(hits.empty());
    r->rows_in_value_range(0, 1000, 0, 100, hits);  // row range past the column: clamped
    EXPECT_EQ(hits, (std::vector<RowId>{0, 1, 2}));
}

TEST(CodecGolden, FallingLine) {
    std::vector<std::uint64_t> v;
    for (int i = 0; i < 512; ++i) v.push_back(1000 - i);
    const Line line = Line::train(v);
    // The slope is fixed point with 32 fraction bits, held as two's complement. This one is -(2^32
    // + 1), a hair steeper than -1, so rounding down puts the line one below the data from row 1
    // on.
    EXPECT_EQ(line.slope, 0xFFFFFFFEFFFFFFFFull);
    EXPECT_EQ(line.intercept, 1000u);
    EXPECT_EQ(line.eval(1), 998u);  // 999 - i for i >= 1
    // The residual is 0 at row 0 and 1 afterwards, so one bit per row gives 64 bytes. Statistics
    // take 7 bytes, the slope 10, the intercept 2 and the width 1, for 84 in all.
    EXPECT_EQ(estimate_codec(ColumnCodec::Linear, v), 84u);
}

TEST(CodecGolden, StepTenLinearAndBlockwise) {
    std::vector<std::uint64_t> v;
    for (int i = 0; i < 512; ++i) v.push_back(7 + 10 * i);
    // Six statistics bytes plus 512 codes of 9 bits, as the largest code is 511: 6 + 576 = 582.
    EXPECT_EQ(estimate_codec(ColumnCodec::Bitpacked, v), 582u);
    EXPECT_EQ(estimate_codec(ColumnCodec::Linear, v), 14u);
    // The estimate only ranks the candidates. Here it is 0, below bitpacked's 582, so kValueCodecs
    // ends up with a blockwise block, although that block holds 17 bytes after its codec byte.
    EXPECT_EQ(estimate_codec(ColumnCodec::BlockwiseLinear, v), 0u);
    // Minimum 7, gcd 10, largest code 127 + 3 * 128 = 511 and row count 4 * 128 = 512. Both codecs
    // start with these same bytes.
    const Bytes stats = {0x87, 0x8A, 0x7F, 0x83, 0x00, 0x84};
    Bytes linear = {0x01};
    linear.insert(linear.end(), stats.begin(), stats.end());
    // The linear codec fits the raw values: slope 10 * 2^32 in six VInt bytes, intercept 7, and
    // residual width 0, so no packed data follows.
    linear.insert(linear.end(), {0x00, 0x00, 0x00, 0x00, 0x20, 0x81, 0x87, 0x00});
    EXPECT_EQ(write(v, kOffsetCodecs), linear);
    Bytes blockwise = {0x02};
    blockwise.insert(blockwise.end(), stats.begin(), stats.end());
    // The blockwise codec fits the normalized codes 0 to 511 instead, so the slope is 1 * 2^32 and
    // the intercept 0. The last four bytes are the little-endian length of the seven metadata
    // bytes before them.
    blockwise.insert(blockwise.end(), {0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00, 7, 0, 0, 0});
    EXPECT_EQ(write(v, kValueCodecs), blockwise);
    for (const Bytes* b : {&linear, &blockwise}) {
        auto r = load(*b);
        for (RowId i = 0; i < 512; ++i) ASSERT_EQ(r->get_val(i), v[i]);
    }
}

// Blocks hold 512 values, so row 512 is the only one in the second block. Reading it checks the
// step to the next block's line, and a line trained on a single point.
TEST(CodecGolden, BlockwiseSecondBlockOfOneValue) {
    std::vector<std::uint64_t> v;
    for (int i = 0; i <= 512; ++i) v.push_back(static_cast<std::uint64_t>(i));
    EXPECT_EQ(estimate_codec(ColumnCodec::BlockwiseLinear, v), 22u);
    const std::vector<ColumnCodec> only = {ColumnCodec::BlockwiseLinear};
    const Bytes b = write(v, only);
    // The estimate of 22 plus the codec byte.
    EXPECT_EQ(b.size(), 23u);
    auto r = load(b);
    EXPECT_EQ(r->get_val(512), 512u);
    EXPECT_EQ(r->get_val(300), 300u);
    // Fewer than 512 values: no linear estimate, bitpacked is written.
    std::vector<std::uint64_t> few(511, 5);
    EXPECT_FALSE(estimate_codec(ColumnCodec::Linear, few));
    EXPECT_EQ(write(few, kOffsetCodecs)[0], 0);
    // An empty column as blockwise linear: statistics, no data, metadata length 0.
    EXPECT_EQ(write(std::vector<std::uint64_t>{}, only),
              (Bytes{0x02, 0x80, 0x81, 0x80, 0x80, 0, 0, 0, 0}));
}

// Sizes 512 and 513 sit on either side of the block boundary. The two-codec lists also exercise
// the choice, so whichever codec wins must decode to the same values.
TEST(CodecRoundTrip, RandomColumnsUnderEveryCodec) {
    std::mt19937_64 rng(5);
    const std::vector<std::vector<ColumnCodec>> lists = {
        {ColumnCodec::Bitpacked}, {ColumnCodec::Linear}, {ColumnCodec::BlockwiseLinear},
        {ColumnCodec::Bitpacked, ColumnCodec::BlockwiseLinear},
        {ColumnCodec::Bitpacked, ColumnCodec::Linear}};
    for (int shape = 0; shape < 6; ++shape) {
        for (std::size_t n : {1u, 7u, 512u, 513u, 3000u}) {
            std::vector<std::uint64_t> v(n);
            for (std::size_t i = 0; i < n; ++i) {
                switch (shape) {
                    case 0: v[i] = rng(); break;                                  // width 64
                    case 1: v[i] = 1000 + 7 * (rng() % 50); break;                 // gcd 7
                    case 2: v[i] = 5 * i + rng() % 3; break;                      // rising line
                    case 3: v[i] = ~std::uint64_t{0} - 3 * i; break;              // falling
                    case 4: v[i] = (std::uint64_t{1} << 57) * (i % 2) + i; break;  // big jumps
                    case 5: v[i] = rng() % 2; break;
                }
            }
            for (const auto& list : lists) {
                // The linear codec gives no estimate below 512 values, so a list holding nothing
                // else would leave no codec to write.
                if (list.size() == 1 && list[0] == ColumnCodec::Linear && n < 512) continue;
                Bytes b;
                ASSERT_TRUE(serialize_column_values(source_of(v), list, b));
                auto r = load(b);
                ASSERT_EQ(r->stats().num_rows, n);
                for (RowId i = 0; i < n; ++i) ASSERT_EQ(r->get_val(i), v[i]) << shape << " " << i;
                // The bounds come from the data, so they usually hit some rows: for the rising
                // line with 3000 rows they are about 3750 and 5000. Other shapes may give lo > hi,
                // where the scan below and the reader must both return nothing.
                const std::uint64_t lo = v[n / 2] / 2, hi = v[n / 3];
                std::vector<RowId> expected, got;
                for (RowId i = 0; i < n; ++i) if (lo <= v[i] && v[i] <= hi) expected.push_back(i);
                r->rows_in_value_range(lo, hi, 0, static_cast<RowId>(n), got);
                ASSERT_EQ(got, expected);
            }
        }
    }
}

// Stored forms are unsigned integers that sort like the typed values. For i64 the sign bit is
// flipped. For f64 it is flipped on non-negative numbers, while negative ones have all bits
// inverted, so that a larger magnitude sorts lower: -1.0 is 0xBFF0000000000000 and becomes
// 0x400FFFFFFFFFFFFF.
TEST(StoredForms, WorkedValues) {
    EXPECT_EQ(Stored<std::int64_t>::to(INT64_MIN), 0u);
    EXPECT_EQ(Stored<std::int64_t>::to(-1), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(Stored<std::int64_t>::to(0), 0x8000000000000000ull);
    EXPECT_EQ(Stored<std::int64_t>::to(INT64_MAX), 0xFFFFFFFFFFFFFFFFull);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Stored<double>::to(-inf), 0x000FFFFFFFFFFFFFull);
    EXPECT_EQ(Stored<double>::to(-1.0), 0x400FFFFFFFFFFFFFull);
    // The two zeros get neighbouring but different forms, so the sign of zero survives a round
    // trip and -0.0 sorts just below 0.0.
    EXPECT_EQ(Stored<double>::to(-0.0), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(Stored<double>::to(0.0), 0x8000000000000000ull);
    EXPECT_EQ(Stored<double>::to(1.0), 0xBFF0000000000000ull);
    EXPECT_EQ(Stored<double>::to(inf), 0xFFF0000000000000ull);
    // A NaN with a clear sign bit lands above infinity, so an upper bound of infinity leaves it
    // out.
    EXPECT_EQ(Stored<double>::to(std::bit_cast<double>(0x7FF8000000000000ull)), 0xFFF8000000000000ull);
    EXPECT_TRUE(std::signbit(Stored<double>::from(0x7FFFFFFFFFFFFFFFull)));
    EXPECT_TRUE(Stored<bool>::from(7));
    // Only the low 32 bits are kept when a wider stored value is read as u32.
    EXPECT_EQ(Stored<std::uint32_t>::from((std::uint64_t{1} << 32) + 5), 5u);
}

TEST(TypedValues, I64AndF64Views) {
    const std::vector<std::int64_t> ints = {0, INT64_MAX, -1, INT64_MIN};
    std::vector<std::uint64_t> stored;
    for (auto x : ints) stored.push_back(Stored<std::int64_t>::to(x));
    Bytes b;
    ASSERT_TRUE(serialize_column_values(source_of(stored), kValueCodecs, b));
    auto col = *load_column_values<std::int64_t>(OwnedBytes(b));
    EXPECT_EQ(col->values(), ints);
    EXPECT_EQ(col->lowest_value(), INT64_MIN);
    EXPECT_EQ(col->highest_value(), INT64_MAX);
    std::vector<RowId> rows = {7};
    col->row_ids_in_value_range(5, -5, 0, 4, rows);  // hi < lo: cleared
    EXPECT_TRUE(rows.empty());
    // The range crosses the sign change. In stored form the bounds are the neighbours
    // 0x7FFFFFFFFFFFFFFF and 0x8000000000000000; without the flipped sign bit, -1 would sort above
    // 0.
    col->row_ids_in_value_range(-1, 0, 0, 4, rows);
    EXPECT_EQ(rows, (std::vector<RowId>{0, 2}));
    // Batch reads take rows in any order and with repeats, and the output follows the order of the
    // request.
    std::vector<RowId> ask = {3, 0, 3};
    std::vector<std::int64_t> out(3);
    col->get_val_batch(ask, out);
    EXPECT_EQ(out, (std::vector<std::int64_t>{INT64_MIN, 0, INT64_MIN}));
    auto it = col->values_iter();
    EXPECT_EQ(it.remaining(), 4u);
    // nth counts from zero, so nth(2) skips two values and yields the third.
    EXPECT_EQ(it.nth(2), -1);

    const std::vector<double> floats = {-0.0, 0.0, 1.5, std::bit_cast<double>(0x7FF8000000000000ull)};
    stored.clear();
    for (auto x : floats) stored.push_back(Stored<double>::to(x));
    // serialize_column_values appends to its output, so the I64 block has to be dropped before the
    // next column is written.
    b.clear();
    ASSERT_TRUE(serialize_column_values(source_of(stored), kValueCodecs, b));
    auto fcol = *load_column_values<double>(OwnedBytes(b));
    EXPECT_TRUE(std::signbit(fcol->get_val(0)));
    rows.clear();
    // The search compares stored forms, not IEEE equality, so row 0 with -0.0 does not match 0.0.
    fcol->row_ids_in_value_range(0.0, 0.0, 0, 4, rows);
    EXPECT_EQ(rows, (std::vector<RowId>{1}));
    rows.clear();
    fcol->row_ids_in_value_range(0.0, std::numeric_limits<double>::infinity(), 0, 4, rows);
    EXPECT_EQ(rows, (std::vector<RowId>{1, 2}));
    // Views: U64 as F64 keeps order; the stored view of the I64 column yields stored forms.
    auto as_stored = std::make_shared<MappedColumnValues<std::int64_t, std::uint64_t, convert::StoredView<std::int64_t>>>(col);
    EXPECT_EQ(as_stored->get_val(2), 0x7FFFFFFFFFFFFFFFull);
}

TEST(CodecErrors, DamagedBlocks) {
    // Use this only for bytes that must be refused, because it reads the error without testing for
    // success.
    auto err = [](Bytes b) { return load_codec_reader(OwnedBytes(b)).error(); };
    EXPECT_EQ(err({}), IoError::custom(IoErrorKind::InvalidData, "Failed to read codec type"));
    EXPECT_EQ(err({3}), IoError::custom(IoErrorKind::InvalidData, "Failed to read codec type"));
    EXPECT_EQ(err({0, 0x80, 0x81}), IoError::custom(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
    // The second statistic, the gcd, is zero here; the other fields are well formed.
    EXPECT_EQ(err({0, 0x80, 0x80, 0x80, 0x80}), IoError::custom(IoErrorKind::InvalidData, "GCD of 0 is forbidden"));
    // Four rows with a largest code of 3 need two bits each, so one packed byte should follow the
    // statistics.
    EXPECT_EQ(err({0, 0x80, 0x81, 0x83, 0x84}).kind(), IoErrorKind::InvalidData);  // no packed bytes
    // A linear block with whole statistics, slope and intercept that ends before its width byte.
    EXPECT_EQ(err({1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}), unexpected_eof_error());
    // Every truncation and byte flip of real blocks fails or reads within bounds.
    std::mt19937_64 rng(9);
    std::vector<std::uint64_t> v;
    for (int i = 0; i < 1500; ++i) v.push_back(3 * static_cast<std::uint64_t>(i) + rng() % 100);
    for (const auto* list : {&kValueCodecs, &kOffsetCodecs}) {
        Bytes good;
        ASSERT_TRUE(serialize_column_values(source_of(v), *list, good));
        for (int iter = 0; iter < 500; ++iter) {
            Bytes b = good;
            // Odd rounds cut the block to a strictly shorter length. Even rounds XOR one byte with
            // 1 to 255, never 0, so that byte does change.
            if (iter % 2) b.resize(rng() % b.size()); else b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            auto r = load_codec_reader(OwnedBytes(b));
            // Some damage still leaves a well-formed block. Its values may be wrong, so only the
            // reads themselves are exercised and no result is compared.
            if (!r) continue;
            const RowId n = (*r)->stats().num_rows;
            // The row count may itself be damaged, so the stride grows with it: 1500 rows are read
            // every 31st.
            for (RowId i = 0; i < n; i += 1 + n / 50) (void)(*r)->get_val(i);
            std::vector<RowId> out;
            (*r)->rows_in_value_range(0, 1000, 0, n, out);
        }
    }
}

}  // namespace
}  // namespace wendex::columnar
