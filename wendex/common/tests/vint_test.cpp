// VInt and LEB128 byte forms, round trips and the errors of truncated or corrupted input.
#include <gtest/gtest.h>

#include "wendex/common/vint.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes vint_of(std::uint64_t v) {
    Bytes out;
    vint::serialize_to_writer(v, out);
    return out;
}

TEST(VIntTest, ByteExamples) {
    // Bit 63 is the lowest bit of the tenth group, as nine groups hold 63 bits; hence nine zero
    // bytes and then 0x81.
    const std::uint64_t two63 = 1ULL << 63;
    const struct {
        std::uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x80}},
        {1, {0x81}},
        {127, {0xFF}},
        {128, {0x00, 0x81}},
        {300, {0x2C, 0x82}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x00, 0x00, 0x81}},
        {4294967295ULL, {0x7F, 0x7F, 0x7F, 0x7F, 0x8F}},
        {two63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
        {~0ULL, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
    };
    // 300 is 2 * 128 + 44, so 0x2C comes first and 2 with the stop bit, 0x82, last. The pairs
    // 127/128 and 16383/16384 straddle the points where a byte is added.
    for (const auto& c : cases) {
        EXPECT_EQ(vint_of(c.value), c.bytes) << c.value;
        std::uint8_t buffer[vint::kMaxU64Len];
        EXPECT_EQ(vint::encode_u64(c.value, buffer), c.bytes.size());
        ByteReader reader(c.bytes);
        auto decoded = vint::read_u64(reader);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.value);
        // Nothing may be left over: the decoder has to consume exactly what the encoder wrote.
        EXPECT_TRUE(reader.empty());
    }
}

TEST(VIntTest, U128UsesUpTo19Bytes) {
    Bytes out;
    vint::write_u128(~static_cast<unsigned __int128>(0), out);
    EXPECT_EQ(out.size(), 19u);
    EXPECT_EQ(out.back(), 0x83);  // 128 = 18*7 + 2 bits
    out.clear();
    // Small values take the same bytes as the 64-bit writer gives them.
    vint::write_u128(300, out);
    EXPECT_EQ(out, (Bytes{0x2C, 0x82}));
}

TEST(VIntTest, ReadU64StopsAtStopByteAndFailsWithoutOne) {
    const Bytes complete{0x2C, 0x82, 0x55};
    ByteReader reader(complete);
    EXPECT_EQ(*vint::read_u64(reader), 300u);
    // The byte after the stop byte belongs to the next read and must stay in the reader.
    EXPECT_EQ(reader.remaining(), 1u);

    const Bytes cut{0x2C};
    ByteReader cut_reader(cut);
    auto err = vint::read_u64(cut_reader);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(err.error().to_string(), "Reach end of buffer while reading VInt");

    // Eleven bytes are needed to reach the too-long case: with just ten, the input runs out first
    // and counts as truncated.
    const Bytes too_long(11, 0x00);
    ByteReader long_reader(too_long);
    EXPECT_FALSE(vint::read_u64(long_reader).has_value());
}

TEST(VIntTest, ReadU32) {
    // The fifth byte supplies the top four bits, 28 to 31. The returned length 5 excludes the
    // extra byte behind it.
    const Bytes max{0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x01};
    auto r = vint::read_u32(max);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 4294967295u);
    EXPECT_EQ(r->second, 5u);
    // The stop byte is the sixth, outside the five that are looked at.
    const Bytes no_stop{0x01, 0x01, 0x01, 0x01, 0x01, 0x81};
    auto bad = vint::read_u32(no_stop);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "Corrupted data. Invalid VInt 32");
    EXPECT_FALSE(vint::read_u32(Bytes{}).has_value());
}

TEST(Leb128Test, ByteExamples) {
    const struct {
        std::uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {~0ULL, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        // The leading 0xAA shows that the writer appends to existing content; the comparison skips
        // it.
        Bytes out{0xAA};
        leb128::write_u64(c.value, out);
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes) << c.value;
    }
}

TEST(ByteReaderTest, FixedWidthReadsFailWhenShort) {
    const Bytes bytes{0x39, 0x05, 0x00, 0x00, 0x01};
    ByteReader reader(bytes);
    EXPECT_EQ(*reader.read_u32_le(), 1337u);
    // The failed read must consume nothing, so that the single remaining byte can still be read
    // below.
    auto short_read = reader.read_u32_le();
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(short_read.error().to_string(), "failed to fill whole buffer");
    EXPECT_EQ(*reader.read_u8(), 0x01);
    EXPECT_FALSE(reader.read_u8().has_value());
}

}  // namespace
}  // namespace wendex
