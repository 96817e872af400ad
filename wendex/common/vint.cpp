// VInt and LEB128 encoders and decoders; ByteReader.
#include "wendex/common/vint.hpp"

namespace wendex {

base::Result<std::uint8_t, IoError> ByteReader::read_u8() {
    // A failed read leaves the cursor where it was; the same holds for the other fixed-length
    // reads here.
    if (bytes_.empty()) return base::fail(unexpected_eof_error());
    const std::uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
}

base::Result<std::uint32_t, IoError> ByteReader::read_u32_le() {
    if (bytes_.size() < 4) return base::fail(unexpected_eof_error());
    std::uint32_t v = 0;
    // Goes from the last byte to the first, so the result does not depend on the byte order of the
    // machine: 39 05 00 00 gives 0x539, which is 1337.
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[static_cast<std::size_t>(i)];
    bytes_ = bytes_.subspan(4);
    return v;
}

base::Result<std::uint64_t, IoError> ByteReader::read_u64_le() {
    if (bytes_.size() < 8) return base::fail(unexpected_eof_error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[static_cast<std::size_t>(i)];
    bytes_ = bytes_.subspan(8);
    return v;
}

// The result is a view into the reader's bytes, not a copy, so it is valid only as long as they
// are. A length of 0 succeeds even at the end.
base::Result<std::span<const std::uint8_t>, IoError> ByteReader::read_exact(std::size_t n) {
    if (bytes_.size() < n) return base::fail(unexpected_eof_error());
    auto out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return out;
}

namespace vint {

std::size_t encode_u64(std::uint64_t value, std::uint8_t (&buffer)[kMaxU64Len]) {
    std::size_t n = 0;
    while (true) {
        const auto group = static_cast<std::uint8_t>(value & 0x7F);
        // Shifting before the test shows whether this group is the last. For 300 the first group
        // is 0x2C with 2 left over; the second is 2 with nothing left, written as 0x82. Zero still
        // takes one byte, and 64 bits make at most ten groups, so the buffer cannot overflow.
        value >>= 7;
        if (value == 0) {
            buffer[n++] = static_cast<std::uint8_t>(group | 0x80);
            return n;
        }
        buffer[n++] = group;
    }
}

void serialize_to_writer(std::uint64_t value, std::vector<std::uint8_t>& out) {
    std::uint8_t buffer[kMaxU64Len];
    const std::size_t n = encode_u64(value, buffer);
    out.insert(out.end(), buffer, buffer + n);
}

// Appends byte by byte, since up to 19 bytes would not fit the buffer of the 64-bit form.
void write_u128(unsigned __int128 value, std::vector<std::uint8_t>& out) {
    while (true) {
        const auto group = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        if (value == 0) {
            out.push_back(static_cast<std::uint8_t>(group | 0x80));
            return;
        }
        out.push_back(group);
    }
}

base::Result<std::uint64_t, IoError> read_u64(ByteReader& reader) {
    const auto bytes = reader.rest();
    // Starts at 0 within the unread bytes, so after a successful decode it equals the number of
    // bytes to advance by.
    std::size_t pos = 0;
    std::uint64_t value = 0;
    switch (read_u64_at(bytes, pos, value)) {
        case VIntRead::Ok: reader.advance(pos); return value;
        // The reader does not move in this case, whereas a truncated VInt uses up all that is
        // left.
        case VIntRead::TooLong:
            return base::fail(IoError::custom(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 64"));
        case VIntRead::Truncated: break;
    }
    reader.advance(bytes.size());
    return base::fail(
        IoError::custom(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
}

base::Result<std::pair<std::uint32_t, std::size_t>, IoError> read_u32(
    std::span<const std::uint8_t> bytes) {
    // 64 bits wide because the fifth group is shifted by 28 and can reach bit 34; the cast on
    // return keeps the low 32 bits.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 5; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i] & 0x7F) << (7 * i);
        if (bytes[i] >= 0x80) return std::pair{static_cast<std::uint32_t>(value), i + 1};
    }
    // Reached both when the input ends early, empty input included, and when five bytes hold no
    // stop byte; the error is the same.
    return base::fail(IoError::custom(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32"));
}

}  // namespace vint

namespace leb128 {

void write_u64(std::uint64_t value, std::vector<std::uint8_t>& out) {
    std::uint8_t buffer[10];
    std::size_t n = 0;
    while (true) {
        const auto group = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        // The flag is the reverse of the VInt one: the last group stays bare and the earlier ones
        // get the high bit. For 128 the first group is 0 with 1 left over, giving 80 01.
        if (value == 0) {
            buffer[n++] = group;
            break;
        }
        buffer[n++] = static_cast<std::uint8_t>(group | 0x80);
    }
    out.insert(out.end(), buffer, buffer + n);
}

}  // namespace leb128

}  // namespace wendex
