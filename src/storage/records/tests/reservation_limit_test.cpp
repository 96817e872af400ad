// Damaged headers that declare huge counts: decoding fails on the short body without ever
// reserving more than about 1 MiB at once. Replaces the global allocator to watch the
// largest single allocation (so it lives in its own test program).
#include <gtest/gtest.h>

#include "base/testing/replaced_allocator.hpp"
#include "storage/records/embedding.hpp"
#include "storage/records/id_lists.hpp"
#include "types/value_codec.hpp"

namespace vetchdb {
namespace {

using Bytes = std::vector<std::uint8_t>;
// 1,048,576 + 4,096 = 1,052,672 bytes: the 1 MiB a decoder may reserve, with a little room on top.
constexpr std::size_t kBound = (std::size_t{1} << 20) + 4096;

const Uuid kId = Uuid::parse("00112233445566778899aabbccddeeff").value();

// Puts the id between head and tail as a 16-byte binary value: marker C4, length 10, then the
// bytes. With head 94 the result opens a record of four fields, and tail goes on from the second.
Bytes with_id(std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail) {
    Bytes b(head);
    b.insert(b.end(), {0xC4, 0x10});
    b.insert(b.end(), kId.bytes.begin(), kId.bytes.end());
    b.insert(b.end(), tail);
    return b;
}

TEST(ReservationLimit, HugeDeclaredCountsCostAtMostOneMebibyte) {
    // Expecting this one text in each case shows that the decoder took the huge count, read on and
    // stopped where the bytes ended.
    const std::string eof = "Serialization error: MessagePack deserialize error: IO error while reading marker: failed to fill whole buffer";
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<std::string(const Bytes&)> decode;
    };
    auto node = [](const Bytes& b) { return Node::from_msgpack(b).error().to_string(); };
    // DD opens a list and DF a map, each with a four-byte count, here 4,294,967,295. Reserving
    // that many u64 values up front would take about 32 GiB.
    const Case cases[] = {
        {"u64 list", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, [](const Bytes& b) { return storage::decode_u64_list(b).error().to_string(); }},
        {"uuid list", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, [](const Bytes& b) { return storage::decode_uuid_list(b).error().to_string(); }},
        {"embedding vector", with_id({0x94}, {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xCA, 0, 0, 0, 0}),
         [](const Bytes& b) { return Embedding::from_msgpack(b).error().to_string(); }},
        {"property map", with_id({0x94}, {0xA0, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 'a', 0x01}), node},
        {"property value list", with_id({0x94}, {0xA0, 0x81, 0xA1, 'a', 0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), node},
        {"nested map in a value", with_id({0x94}, {0xA0, 0x81, 0xA1, 'a', 0xDF, 0xFF, 0xFF, 0xFF, 0xFF}), node},
    };
    for (const auto& c : cases) {
        // The watcher keeps a maximum, so without this reset a large allocation in one case would
        // count against the next.
        base::testing::largest_allocation = 0;
        EXPECT_EQ(c.decode(c.bytes), eof) << c.what;
        EXPECT_LE(base::testing::largest_allocation.load(), kBound) << c.what;
    }
}

}  // namespace
}  // namespace vetchdb
