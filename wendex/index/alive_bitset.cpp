// AliveBitSet decoding, bit tests and intersection.
#include "wendex/index/alive_bitset.hpp"

#include <bit>

#include <fmt/format.h>

namespace wendex {

namespace {

// Turns a delete file body into a bit set of surviving documents, answers per-document tests and
// intersects two such sets. Decoding and from_words both end in the private constructor, which
// counts the set bits once, so the count matches the bytes for the life of the object. Words are
// assembled from single bytes, lowest first, so the result does not depend on the host's byte
// order or on alignment.
std::uint64_t load_u64_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

AliveBitSet::AliveBitSet(std::uint32_t max_value, OwnedBytes words)
    : max_value_(max_value), words_(std::move(words)) {
    for (std::size_t i = 0; i < num_words(); ++i) {
        num_alive_docs_ += static_cast<std::size_t>(std::popcount(word(i)));
    }
}

base::Result<AliveBitSet, IoError> AliveBitSet::open(OwnedBytes bytes) {
    if (bytes.len() < 4) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("Delete file corrupted: {} bytes cannot hold the 4-byte document count.",
                        bytes.len())));
    }
    // The length check above must come first, because the split and head[0] to head[3] need four
    // bytes. For 0A 00 00 00 the shifts give 10.
    auto [head, words] = bytes.split(4);
    const std::uint32_t max_value = static_cast<std::uint32_t>(head[0]) |
                                    (static_cast<std::uint32_t>(head[1]) << 8) |
                                    (static_cast<std::uint32_t>(head[2]) << 16) |
                                    (static_cast<std::uint32_t>(head[3]) << 24);
    if (words.len() % 8 != 0) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("Delete file corrupted: its word area of {} bytes is not a whole number "
                        "of 8-byte words.",
                        words.len())));
    }
    return AliveBitSet(max_value, std::move(words));
}

AliveBitSet AliveBitSet::from_words(std::uint32_t max_value, std::span<const std::uint64_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 8);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Byte b takes bits 8*b to 8*b+7, the inverse of load_u64_le: the word 0x3FF becomes FF 03
        // and six zero bytes.
        for (std::size_t b = 0; b < 8; ++b) {
            bytes[i * 8 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
        }
    }
    return AliveBitSet(max_value, OwnedBytes(std::move(bytes)));
}

std::uint64_t AliveBitSet::word(std::size_t i) const { return load_u64_le(words_.data() + i * 8); }

bool AliveBitSet::is_alive(std::uint32_t doc) const {
    if (doc >= max_value_) return false;
    const std::size_t byte = doc / 8;
    // open does not compare the word area with max_value, so this bound keeps the read inside the
    // buffer.
    if (byte >= words_.len()) return false;
    // Little-endian words let one byte answer the test: document 13 is bit 5 of byte 1, which is
    // bit 13 of word 0.
    return (words_[byte] >> (doc % 8)) & 1u;
}

WendexResult<std::optional<AliveBitSet>> intersect_alive_bitset(
    const std::optional<AliveBitSet>& left, const std::optional<AliveBitSet>& right) {
    // An absent set restricts nothing, so the other is returned as it is.
    if (!left) return right;
    if (!right) return left;
    // Equal word counts also keep right->word(i) in bounds in the loop below.
    if (left->max_value() != right->max_value() || left->num_words() != right->num_words()) {
        return base::fail(WendexError::invalid_argument(fmt::format(
            "alive bit sets of one segment must have the same size: {} documents in {} words "
            "and {} documents in {} words",
            left->max_value(), left->num_words(), right->max_value(), right->num_words())));
    }
    std::vector<std::uint64_t> words(left->num_words());
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = left->word(i) & right->word(i);
    return AliveBitSet::from_words(left->max_value(), words);
}

}  // namespace wendex
