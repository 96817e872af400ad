// The checksum that seals every node, delta and header written to the log: the same value as
// zlib's CRC-32 for every length (the folding of whole 16-byte blocks and the byte-wise rest
// meet at every boundary), start address and running value, and over inputs of megabytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "serialization.hpp"

namespace kiln {
namespace {

TEST(NodeChecksumTest, MatchesZlibForEveryLengthOffsetAndRunningValue) {
    std::mt19937_64 rng(3);
    std::vector<std::uint8_t> bytes(3 << 20);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto zlib = [&](std::uint32_t crc, std::size_t at, std::size_t len) {
        return static_cast<std::uint32_t>(::crc32(crc, bytes.data() + at, static_cast<uInt>(len)));
    };
    int mismatched = 0;
    for (std::size_t len = 0; len < 600; ++len)
        for (std::size_t at = 0; at < 16; ++at)
            for (std::uint32_t crc : {0u, 0xffffffffu, static_cast<std::uint32_t>(rng())})
                mismatched += crc32({bytes.data() + at, len}, crc) != zlib(crc, at, len);
    for (int i = 0; i < 50; ++i) {
        const std::size_t len = rng() % bytes.size(), at = rng() % (bytes.size() - len + 1);
        const auto crc = static_cast<std::uint32_t>(rng());
        mismatched += crc32({bytes.data() + at, len}, crc) != zlib(crc, at, len);
    }
    EXPECT_EQ(mismatched, 0);
    // A message checksummed in two parts, as a header after its payload is.
    EXPECT_EQ(crc32({bytes.data() + 100, 5000}, crc32({bytes.data(), 100})), zlib(0, 0, 5100));
}

}  // namespace
}  // namespace kiln
