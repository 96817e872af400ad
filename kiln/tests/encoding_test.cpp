// On-disk encodings: varint forms and bounds, segment and message headers with their
// checksum rules, a message read back at any expected size, payload layouts, message kinds and
// the inline/blob boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "arena.hpp"
#include "base/log.hpp"
#include "pagecache/iterator.hpp"
#include "message_builder.hpp"
#include "serialization.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::build_message;
using testing::bytes_of;
using testing::iv;

// Encodes v into a buffer sized by varint_size and checks that three results agree: the predicted
// size, the length write_u64_varint returns, and the distance it moves the cursor. Callers size
// whole payloads in advance, so a disagreement would leave a gap or run past the buffer.
std::vector<std::uint8_t> varint_bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out(varint_size(v));
    std::uint8_t* p = out.data();
    EXPECT_EQ(write_u64_varint(v, p), out.size());
    EXPECT_EQ(p, out.data() + out.size());
    return out;
}

TEST(VarintTest, BoundaryTableRoundTrips) {
    struct Case {
        std::uint64_t value;
        std::vector<std::uint8_t> bytes;
    };
    // Each pair of rows sits on either side of a change of form. Up to 240 the byte is the value.
    // First bytes 0xF1 to 0xF8 give 240 + 256 * (first - 0xF1) + second, so 2287 = 240 + 256 * 7 +
    // 255. 0xF9 adds two bytes to 2288, reaching 2288 + 65535 = 67823. From 0xFA on, the value
    // itself follows in little-endian order, in three bytes for 0xFA and up to eight for 0xFF.
    const std::vector<Case> cases = {
        {0, bytes_of({0x00})},
        {240, bytes_of({0xF0})},
        {241, bytes_of({0xF1, 0x01})},
        {495, bytes_of({0xF1, 0xFF})},
        {496, bytes_of({0xF2, 0x00})},
        {2287, bytes_of({0xF8, 0xFF})},
        {2288, bytes_of({0xF9, 0x00, 0x00})},
        {67823, bytes_of({0xF9, 0xFF, 0xFF})},
        {67824, bytes_of({0xFA, 0xF0, 0x08, 0x01})},
        {(1ull << 24) - 1, bytes_of({0xFA, 0xFF, 0xFF, 0xFF})},
        {1ull << 24, bytes_of({0xFB, 0x00, 0x00, 0x00, 0x01})},
        {1ull << 32, bytes_of({0xFC, 0x00, 0x00, 0x00, 0x00, 0x01})},
        {1ull << 40, bytes_of({0xFD, 0, 0, 0, 0, 0, 0x01})},
        {1ull << 48, bytes_of({0xFE, 0, 0, 0, 0, 0, 0, 0x01})},
        {1ull << 56, bytes_of({0xFF, 0, 0, 0, 0, 0, 0, 0, 0x01})},
        {BATCH_MANIFEST_PID, bytes_of({0xFF, 0x65, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {~0ull, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(varint_bytes(c.value), c.bytes);
        Reader in(c.bytes);
        auto v = read_u64_varint(in);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, c.value);
        // The reader must stop exactly at the end of the varint, because the next field of a
        // header or payload starts there.
        EXPECT_TRUE(in.empty());
    }
}

// The decoder accepts a longer form than the encoder would write: 0xF1 0x00 is 240 + 0, and 0xFA
// 0x05 0x00 0x00 is a three-byte 5. So varint_size of a decoded value may be less than the bytes
// it took up, and only the reader's position tells where the next field begins.
TEST(VarintTest, NonMinimalFormsDecode) {
    auto two = bytes_of({0xF1, 0x00});  // 240 in two bytes
    Reader a(two);
    EXPECT_EQ(*read_u64_varint(a), 240u);
    auto four = bytes_of({0xFA, 0x05, 0x00, 0x00});
    Reader b(four);
    EXPECT_EQ(*read_u64_varint(b), 5u);
}

TEST(VarintTest, TruncatedInputIsCorruptionWithoutPosition) {
    // Apart from the empty input, each case lacks just the last byte its first byte calls for:
    // 0xF1 needs one more, 0xF9 two and 0xFF eight, of which seven are given.
    for (auto bytes : {bytes_of({}), bytes_of({0xF1}), bytes_of({0xF9, 0x01}),
                       bytes_of({0xFF, 1, 2, 3, 4, 5, 6, 7})}) {
        Reader in(bytes);
        auto v = read_u64_varint(in);
        ASSERT_FALSE(v.has_value());
        EXPECT_TRUE(v.error().is_corruption());
        // The text is compared whole: a varint reader does not know where its bytes came from, so
        // the position prints as None.
        EXPECT_EQ(v.error().to_string(), "Read corrupted data at file offset None backtrace ()");
    }
}

// Both lsns are stored XORed with a mask, so zero bytes decode to the mask itself, the largest
// signed 64-bit value. The decoder fills in the fields even when the checksum fails, so a caller
// has to look at ok before using either lsn.
TEST(SegmentHeaderTest, ZeroHeaderIsNotOkAndDecodesMaskedLsn) {
    std::array<std::uint8_t, SEG_HEADER_LEN> zeros{};
    auto h = decode_segment_header(zeros);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.lsn, 0x7FFF'FFFF'FFFF'FFFF);
    EXPECT_EQ(h.max_stable_lsn, 0x7FFF'FFFF'FFFF'FFFF);
}

TEST(SegmentHeaderTest, GoldenBytesAndChecksum) {
    std::array<std::uint8_t, SEG_HEADER_LEN> buf{};
    // 512 is 0x0200, so the mask turns its two low bytes into 0xFF and 0xFF ^ 0x02 = 0xFD. 300 is
    // 0x012C, which gives 0xFF ^ 0x2C = 0xD3 and 0xFF ^ 0x01 = 0xFE.
    encode_segment_header(512, 300, buf.data());
    // lsn and max stable lsn XOR 0x7FFF_FFFF_FFFF_FFFF, little-endian.
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 4, buf.begin() + 12),
              bytes_of({0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 12, buf.end()),
              bytes_of({0xD3, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
    // The checksum is the complement of the CRC-32 of bytes 4..19.
    EXPECT_EQ(read_u32_le(buf.data()), ~crc32({buf.data() + 4, 16}));
    auto h = decode_segment_header(buf);
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(h.lsn, 512);
    EXPECT_EQ(h.max_stable_lsn, 300);
    // The loop also covers the four checksum bytes: damage to the stored checksum counts the same
    // as damage to the fields it protects.
    for (std::size_t i = 0; i < SEG_HEADER_LEN; ++i) {
        auto copy = buf;
        copy[i] ^= 0x01;
        EXPECT_FALSE(decode_segment_header(copy).ok) << "byte " << i;
    }
    // A max stable lsn of -1 (the first segment of a fresh log) round-trips.
    encode_segment_header(0, -1, buf.data());
    // The lsns are signed. -1 has all bits set, so the mask leaves just the top bit and the field
    // is stored as seven 0x00 bytes and a final 0x80.
    EXPECT_EQ(decode_segment_header(buf).max_stable_lsn, -1);
}

TEST(MessageHeaderTest, GoldenLayoutAndChecksumRule) {
    auto payload = bytes_of({0xAA, 0xBB, 0xCC});
    // The three varints are all below 241 and take one byte each, so the header is 4 + 1 + 3 = 8
    // bytes and the payload starts at offset 8.
    auto msg = build_message(MessageKind::InlineLink, 3, 7, payload);
    // crc32, kind, len, segment_number, pid: the disk order.
    ASSERT_EQ(msg.size(), 8u + 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(msg.begin() + 4, msg.end()),
              bytes_of({10, 3, 3, 7, 0xAA, 0xBB, 0xCC}));
    // Stored value: NOT crc32(payload ++ header[4..]).
    std::vector<std::uint8_t> crc_input = payload;
    // The payload goes into the checksum before the header bytes, although it comes after them on
    // disk. Feeding the bytes in disk order would give another value.
    crc_input.insert(crc_input.end(), {10, 3, 3, 7});
    EXPECT_EQ(read_u32_le(msg.data()), ~crc32(crc_input));
    EXPECT_TRUE(verify_message_checksum(msg.data(), 8, 3));

    auto h = decode_message_header(msg);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->kind, MessageKind::InlineLink);
    EXPECT_EQ(h->len, 3u);
    EXPECT_EQ(h->segment_number, 3u);
    EXPECT_EQ(h->pid, 7u);
    // The header's length is worked out from the decoded values, which matches the bytes read
    // because the encoder writes the shortest forms.
    EXPECT_EQ(message_header_len(*h), 8u);

    // Any flipped byte (checksum, kind, varints, payload) breaks the check.
    for (std::size_t i = 0; i < msg.size(); ++i) {
        auto copy = msg;
        copy[i] ^= 0x40;
        EXPECT_FALSE(verify_message_checksum(copy.data(), 8, 3)) << "byte " << i;
    }
}

// The kind byte is under the checksum, so a message can be canceled after its header is encoded
// only if the checksum is computed after that change. The order is encode, copy the payload,
// change the kind, seal.
TEST(MessageHeaderTest, CanceledFlipVerifiesWithChecksumComputedAfterIt) {
    auto payload = bytes_of({1, 2, 3, 4});
    // The checksum field is 0 for now; seal_message_checksum fills it in once header and payload
    // are both in place.
    MessageHeader h{0, MessageKind::InlineNode, 0, 42, payload.size()};
    std::vector<std::uint8_t> msg(message_header_len(h) + payload.size());
    std::size_t hl = encode_message_header(h, msg.data());
    std::copy(payload.begin(), payload.end(), msg.begin() + static_cast<long>(hl));
    // The kind is at offset 4, straight after the fixed four-byte checksum, so it can be
    // overwritten without encoding the varints again.
    msg[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
    seal_message_checksum(msg.data(), hl, payload.size());
    EXPECT_TRUE(verify_message_checksum(msg.data(), hl, payload.size()));
    EXPECT_EQ(decode_message_header(msg)->kind, MessageKind::Canceled);
    // The same bytes with the original kind no longer verify.
    msg[4] = static_cast<std::uint8_t>(MessageKind::InlineNode);
    EXPECT_FALSE(verify_message_checksum(msg.data(), hl, payload.size()));
}

// A read that is told the message's size takes it in one piece; the header still decides. Any
// size it is told (none, short, exact, long, past the segment) reads the same message, a
// damaged byte is still damage and a message cut short by the end of the bytes is still torn.
TEST(MessageReadTest, AnyExpectedSizeReadsTheSameMessage) {
    ConfigInner config;
    const std::uint64_t S = config.segment_size;
    std::vector<std::uint8_t> segment(S);
    struct Placed {
        std::size_t at;
        std::vector<std::uint8_t> payload;
        std::size_t size;
    };
    std::vector<Placed> placed;
    // The messages lie back to back after the space for the segment header, which stays zero.
    // Their length varints take 1, 1, 2 and 3 bytes, so the messages are 28, 108, 709 and 5010
    // bytes long, start at 20, 48, 156 and 865, and end at 5875.
    std::size_t at = SEG_HEADER_LEN;
    for (std::size_t len : {20, 100, 700, 5000}) {
        std::vector<std::uint8_t> payload(len);
        // The pattern starts at a different byte for each length, so a payload taken from a
        // neighbouring message or a wrong offset would not compare equal.
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + len);
        const auto msg = build_message(MessageKind::InlineNode, 0, 9, payload);
        std::copy(msg.begin(), msg.end(), segment.begin() + static_cast<long>(at));
        placed.push_back({at, payload, msg.size()});
        at += msg.size();
    }
    const std::size_t end = at;
    for (const Placed& m : placed) {
        // 0 means no size is known, and 1 is too short even for a header. The larger values reach
        // into the next message, past the last one or past the segment: from offset 20, a read of
        // S bytes would overrun the segment by 20.
        for (std::size_t expected : {std::size_t{0}, std::size_t{1}, m.size - 1, m.size, m.size + 1, m.size + 3000,
                                     static_cast<std::size_t>(S)}) {
            SCOPED_TRACE(::testing::Message() << "message of " << m.payload.size() << ", told " << expected);
            // The third field is the offset where readable bytes end, whatever the vector's own
            // size. Here it is the end of the last message.
            MessageSource src{nullptr, &segment, end, 0};
            auto read = read_message(src, m.at, 0, config, expected);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->kind, ReadOutcome::Kind::Inline);
            EXPECT_EQ(read->payload, m.payload);
            // The reported size must come from the header, so that a caller stepping to the next
            // message by it is not misled by a wrong expected size.
            EXPECT_EQ(read->size, m.size);

            auto damaged = segment;
            // Damage to the last payload byte leaves the header readable, so the failure shows in
            // the checksum alone. It comes back as a successful read with kind Corrupted, not as
            // an error.
            damaged[m.at + m.size - 1] ^= 0x10;
            MessageSource damaged_src{nullptr, &damaged, end, 0};
            auto bad = read_message(damaged_src, m.at, 0, config, expected);
            ASSERT_TRUE(bad.has_value());
            EXPECT_EQ(bad->kind, ReadOutcome::Kind::Corrupted);

            // The vector still holds the whole message, but the limit is one byte short of its
            // end. This comes back as an UnexpectedEof error, so callers can tell a torn message
            // from a corrupted one.
            MessageSource cut{nullptr, &segment, m.at + m.size - 1, 0};
            auto torn = read_message(cut, m.at, 0, config, expected);
            ASSERT_FALSE(torn.has_value());
            ASSERT_NE(torn.error().io_error(), nullptr);
            EXPECT_EQ(torn.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
        }
    }
}

// Four checksum bytes, one kind byte and three varints of one to nine bytes each give 5 + 3 = 8 at
// least and 5 + 27 = 32 at most.
TEST(MessageHeaderTest, MaximumHeaderIs32Bytes) {
    EXPECT_EQ(message_header_len(~0ull, ~0ull, ~0ull), MAX_MSG_HEADER_LEN);
    EXPECT_EQ(message_header_len(0, 0, 0), 8u);
}

TEST(MessageKindTest, BytesMapToKindsAndLogKinds) {
    struct Case {
        std::uint8_t byte;
        MessageKind kind;
        LogKind log_kind;
    };
    const Case cases[] = {
        {0, MessageKind::Corrupted, LogKind::Corrupted}, {1, MessageKind::Canceled, LogKind::Skip},
        {2, MessageKind::Cap, LogKind::Skip},            {3, MessageKind::BatchManifest, LogKind::Skip},
        {4, MessageKind::Free, LogKind::Free},           {5, MessageKind::Counter, LogKind::Replace},
        {6, MessageKind::InlineMeta, LogKind::Replace},  {7, MessageKind::BlobMeta, LogKind::Replace},
        {8, MessageKind::InlineNode, LogKind::Replace},  {9, MessageKind::BlobNode, LogKind::Replace},
        {10, MessageKind::InlineLink, LogKind::Link},    {11, MessageKind::BlobLink, LogKind::Link},
        {12, MessageKind::Corrupted, LogKind::Corrupted}, {255, MessageKind::Corrupted, LogKind::Corrupted},
    };
    // The capture has to exist before the loop, since the message for byte 12 is logged during the
    // conversion. An unknown byte turns into Corrupted instead of failing, so the log line is what
    // sets it apart from a stored 0.
    base::log::CaptureSink capture(base::log::Level::Debug);
    for (const auto& c : cases) {
        EXPECT_EQ(message_kind_from_byte(c.byte), c.kind) << int(c.byte);
        EXPECT_EQ(log_kind_of(message_kind_from_byte(c.byte)), c.log_kind) << int(c.byte);
    }
    EXPECT_TRUE(capture.contains(base::log::Level::Debug, "encountered unexpected message kind byte 12"));
}

// The pid by itself does not settle the kind. The batch manifest pid gives BatchManifest for Skip
// but an ordinary InlineNode for Replace, and a link to the meta page is a plain BlobLink.
TEST(MessageKindTest, ChoiceTable) {
    struct Case {
        PageId pid;
        LogKind kind;
        bool blob;
        MessageKind expected;
    };
    const Case cases[] = {
        {META_PID, LogKind::Replace, false, MessageKind::InlineMeta},
        {META_PID, LogKind::Replace, true, MessageKind::BlobMeta},
        {COUNTER_PID, LogKind::Replace, false, MessageKind::Counter},
        {BATCH_MANIFEST_PID, LogKind::Skip, false, MessageKind::BatchManifest},
        {BATCH_MANIFEST_PID, LogKind::Replace, false, MessageKind::InlineNode},
        {17, LogKind::Replace, false, MessageKind::InlineNode},
        {17, LogKind::Replace, true, MessageKind::BlobNode},
        {17, LogKind::Link, false, MessageKind::InlineLink},
        {META_PID, LogKind::Link, true, MessageKind::BlobLink},
        {17, LogKind::Free, false, MessageKind::Free},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_message_kind(c.pid, c.kind, c.blob), c.expected);
}

// An ordinary page has no Skip message and a free has no blob form. Such a call ends the process
// instead of returning a kind, so callers must rule these combinations out beforehand.
TEST(MessageKindDeathTest, ImpossibleCombinationsStop) {
    EXPECT_DEATH(choose_message_kind(17, LogKind::Skip, false), "");
    EXPECT_DEATH(choose_message_kind(17, LogKind::Free, true), "");
}

TEST(InlineLimitTest, PayloadBoundaryDependsOnSizeAlone) {
    // S / 4 is 131072, so the largest inline payload is 131072 - 52 = 131020 bytes and 131021 is
    // the first to go to a blob. The literal checks below hold the same boundary even if the
    // formula is rewritten.
    const std::uint64_t S = 512 * 1024;
    EXPECT_FALSE(payload_goes_to_blob(S / 4 - 52, S));
    EXPECT_TRUE(payload_goes_to_blob(S / 4 - 51, S));
    EXPECT_FALSE(payload_goes_to_blob(131020, S));
    EXPECT_TRUE(payload_goes_to_blob(131021, S));
}

TEST(PayloadTest, EmptyMetaAndFreeHaveEmptyPayloads) {
    EXPECT_EQ(encoded_size(Update{Meta{}}), 0u);
    EXPECT_EQ(encoded_size(Update{FreeMarker{}}), 0u);
    EXPECT_EQ(choose_message_kind(META_PID, LogKind::Replace, false), MessageKind::InlineMeta);
    // No bytes at all is a valid meta with no entries. A counter differs: its varint is required,
    // so an empty counter payload is corruption.
    auto decoded = decode_update(MessageKind::InlineMeta, {});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Update{Meta{}});
}

// Each entry is a length-prefixed name and a varint pid, and the end of the payload ends the list.
// zeta is inserted first but written second, so equal metas give equal bytes. The pid 300 becomes
// 0xF1 60, as 240 + 60.
TEST(PayloadTest, MetaEntriesInNameOrderWithoutCount) {
    Meta meta;
    meta.inner[iv("zeta")] = 300;
    meta.inner[iv("alpha")] = 5;
    auto bytes = encode_to_vec(Update{meta});
    EXPECT_EQ(bytes, bytes_of({5, 'a', 'l', 'p', 'h', 'a', 5, 4, 'z', 'e', 't', 'a', 0xF1, 60}));
    // The bytes are decoded under the blob kind here: inline and blob messages share one payload
    // layout.
    EXPECT_EQ(*decode_update(MessageKind::BlobMeta, bytes), Update{meta});
}

TEST(PayloadTest, TreeNodeGoldenBytes) {
    TreeNode empty_leaf;
    // Six one-byte fields come first: next, merging_child, merging, prefix_len and the lengths of
    // lo and hi. The data tag follows, 0 for a leaf and 1 for an index, and then the entry count.
    EXPECT_EQ(encode_to_vec(Update{empty_leaf}), bytes_of({0, 0, 0, 0, 0, 0, 0x00, 0x00}));
    TreeNode empty_index;
    empty_index.data = Index{};
    EXPECT_EQ(encode_to_vec(Update{empty_index}), bytes_of({0, 0, 0, 0, 0, 0, 0x01, 0x00}));

    TreeNode node;
    node.next = 5;
    // A prefix length of 5 does not shorten what is written: lo and hi go out whole at nine bytes
    // each, and the key goes out as the node holds it, 1500, without the shared prefix.
    node.prefix_len = 5;
    node.lo = iv("user:1000");
    node.hi = iv("user:2000");
    node.data = Leaf{{iv("1500")}, {iv("v")}};
    auto expected = bytes_of({5, 0, 0, 5, 9});
    for (char c : std::string("user:1000")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(9);
    for (char c : std::string("user:2000")) expected.push_back(static_cast<std::uint8_t>(c));
    for (int b : std::initializer_list<int>{0, 1, 4, '1', '5', '0', '0', 1, 'v'}) expected.push_back(static_cast<std::uint8_t>(b));
    auto bytes = encode_to_vec(Update{node});
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(*decode_update(MessageKind::InlineNode, bytes), Update{node});

    TreeNode index;
    index.merging_child = 9;
    index.merging = true;
    // All keys are written before all pointers, not as pairs: count 2, the empty key as a lone
    // length 0, then m, then the pointers 2 and 300.
    index.data = Index{{iv(""), iv("m")}, {2, 300}};
    auto ib = encode_to_vec(Update{index});
    EXPECT_EQ(ib, bytes_of({0, 9, 1, 0, 0, 0, 1, 2, 0, 1, 'm', 2, 0xF1, 60}));
    EXPECT_EQ(*decode_update(MessageKind::BlobNode, ib), Update{index});
}

TEST(PayloadTest, LinkTagsAndRoundTrips) {
    struct Case {
        Link link;
        std::vector<std::uint8_t> bytes;
    };
    // The tag decides what follows it: two strings for Set, one for Del, a varint pid for
    // ParentMergeIntention (241 is 0xF1 1), and nothing for the last two, which are a single byte
    // long.
    const std::vector<Case> cases = {
        {Link{Link::Set{iv("k"), iv("vv")}}, bytes_of({0, 1, 'k', 2, 'v', 'v'})},
        {Link{Link::Del{iv("k")}}, bytes_of({1, 1, 'k'})},
        {Link{Link::ParentMergeIntention{241}}, bytes_of({2, 0xF1, 1})},
        {Link{Link::ParentMergeConfirm{}}, bytes_of({3})},
        {Link{Link::ChildMergeCap{}}, bytes_of({4})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_to_vec(Update{c.link}), c.bytes);
        EXPECT_EQ(*decode_update(MessageKind::InlineLink, c.bytes), Update{c.link});
    }
}

// A payload decoded into shared blocks gives the update a copying decode gives, over random
// leaves, indexes and deltas, while its long keys and values go into the blocks: the decode
// allocates a node's two arrays and one block, or a few, where the copying decode allocates one
// buffer for every long string.
TEST(PayloadTest, DecodedIntoASharedBlockTheSameUpdateWithoutAnAllocationPerValue) {
    // The fixed seed makes each round's data the same on every run, so a failing round number can
    // be replayed.
    std::mt19937_64 rng(90);
    auto random_bytes = [&](std::size_t most) {
        std::string s(rng() % (most + 1), '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    };
    // Strings up to INLINE_CAPACITY live inside the IVec and allocate nothing, so just the longer
    // ones enter the allocation counts below.
    auto is_long = [](const IVec& v) { return v.size() > IVec::INLINE_CAPACITY; };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        MessageKind kind = MessageKind::InlineNode;
        Update update;
        std::size_t arrays = 0;
        // Shape 0 is a leaf, 1 an index and 2 a link, which makes a hundred rounds of each.
        const int shape = round % 3;
        if (shape == 2) {
            kind = MessageKind::InlineLink;
            IVec key(random_bytes(40));
            if (rng() % 4 == 0) update = Update{Link{Link::Del{key}}};
            else update = Update{Link{Link::Set{key, IVec(random_bytes(200))}}};
        } else {
            TreeNode node;
            // The set keeps the keys sorted and distinct. Random strings can repeat, above all the
            // empty one, so the loop runs until n different keys exist.
            std::set<std::string> keys;
            const std::size_t n = rng() % 21;
            while (keys.size() < n) keys.insert(random_bytes(40));
            node.hi = IVec(std::string(30, '\xff'));
            if (shape == 0) {
                Leaf leaf;
                for (const auto& k : keys) {
                    leaf.keys.push_back(IVec(k));
                    leaf.values.push_back(IVec(random_bytes(200)));
                }
                node.data = std::move(leaf);
            } else {
                Index index;
                // An index starts with the empty key, so it always has at least one entry and
                // always holds both arrays.
                keys.insert("");
                PageId child = 7;
                for (const auto& k : keys) {
                    index.keys.push_back(IVec(k));
                    index.pointers.push_back(child += rng() % 1000);
                }
                node.data = std::move(index);
            }
            // Keys and values, or keys and pointers, take one allocation each. A leaf without
            // entries allocates neither array, and a link has none.
            arrays = keys.empty() ? 0 : 2;
            update = Update{std::move(node)};
        }
        // Every long string of the decoded update, in decoding order.
        auto long_strings = [&](const Update& u) {
            // The result points into u, so it is usable only while u is alive and unchanged.
            std::vector<const IVec*> out;
            auto add = [&](const IVec& v) {
                if (is_long(v)) out.push_back(&v);
            };
            if (const auto* link = std::get_if<Link>(&u.v)) {
                if (const auto* set = std::get_if<Link::Set>(&link->v)) add(set->key), add(set->value);
                if (const auto* del = std::get_if<Link::Del>(&link->v)) add(del->key);
                return out;
            }
            const auto& node = std::get<TreeNode>(u.v);
            add(node.lo), add(node.hi);
            for (const IVec& k : node.keys()) add(k);
            if (node.is_leaf())
                for (const IVec& v : node.leaf().values) add(v);
            return out;
        };
        const auto bytes = encode_to_vec(update);
        const std::int64_t before_plain = arena::testing::live_blocks();
        auto plain = decode_update(kind, bytes);
        ASSERT_TRUE(plain.has_value());
        const std::size_t long_count = long_strings(*plain).size();
        // A leaf with 11 long strings must hold 2 + 11 = 13 blocks here, while the decode below
        // into a single shared block must hold 2 + 1 = 3.
        EXPECT_EQ(arena::testing::live_blocks() - before_plain, static_cast<std::int64_t>(arrays + long_count));
        std::size_t long_bytes = 0;
        for (const IVec* v : long_strings(*plain)) long_bytes += v->size();
        // The budget a page read back gives (its bytes in the log), and one too small, which
        // only costs more blocks.
        for (const std::size_t budget : {bytes.size(), std::size_t{100}}) {
            SCOPED_TRACE(budget);
            std::optional<Update> kept;
            std::size_t blocks = 0;
            {
                SharedBlock block(budget);
                // Counted after the SharedBlock is made, so the difference is what the decode
                // adds. A block is allocated only when a long string needs it, which is why a
                // round without long strings must report zero blocks.
                const std::int64_t before = arena::testing::live_blocks();
                auto shared = decode_update(kind, bytes, block);
                ASSERT_TRUE(shared.has_value());
                EXPECT_EQ(*shared, *plain);
                for (const IVec* v : long_strings(*shared)) EXPECT_TRUE(v->is_block_part());
                blocks = block.blocks();
                EXPECT_EQ(arena::testing::live_blocks() - before, static_cast<std::int64_t>(arrays + blocks));
                if (long_count == 0) EXPECT_EQ(blocks, 0u);
                // No string here is longer than 200 bytes, so the bound allows each block to leave
                // up to 200 bytes unused. If the long strings total less than MAX_CAPACITY - 200,
                // the division gives 0 and one block must do. The small budget has no such bound.
                if (budget == bytes.size() && long_count > 0)
                    EXPECT_LE(blocks, 1 + long_bytes / (SharedBlock::MAX_CAPACITY - 200));
                // The update is moved out before the SharedBlock is destroyed, so the comparison
                // after this scope reads strings that nothing but their own references keeps
                // alive.
                kept = std::move(*shared);
            }
            // The blocks outlive their maker while a part of them lives; one count for all the
            // parts of a block.
            EXPECT_EQ(*kept, update);
            // With one block, all long strings share its count: 11 of them each report 11, and one
            // more would mean the destroyed maker still held a reference. With several blocks the
            // strings are split between counts, so no single number can be expected.
            if (blocks == 1)
                for (const IVec* v : long_strings(*kept)) EXPECT_EQ(v->use_count(), long_count);
        }
    }
}

TEST(PayloadTest, MalformedPayloadsAreCorruption) {
    // The huge count is 0xFFFFFF, or 16777215 entries, with no bytes after it. The last two cases
    // are empty: a counter lacks its varint, and Canceled carries no update, so no payload is
    // valid for it.
    const std::vector<std::pair<MessageKind, std::vector<std::uint8_t>>> cases = {
        {MessageKind::InlineLink, bytes_of({5})},                    // tag above 4
        {MessageKind::InlineLink, bytes_of({0, 3, 'a'})},            // string runs past the end
        {MessageKind::InlineNode, bytes_of({0, 0, 0, 0, 0, 0, 2, 0})},  // data tag above 1
        {MessageKind::InlineNode, bytes_of({0, 0, 0})},              // ends inside the record
        {MessageKind::InlineNode, bytes_of({0, 0, 0, 0, 0, 0, 0, 0xFA, 0xFF, 0xFF, 0xFF})},  // huge count
        {MessageKind::InlineMeta, bytes_of({1, 'a'})},               // name without its pid
        {MessageKind::Counter, bytes_of({})},
        {MessageKind::Canceled, bytes_of({})},
    };
    for (const auto& [kind, bytes] : cases) {
        auto r = decode_update(kind, bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_corruption());
        // Taken after the first decode, whose error is still alive and so counts on both sides.
        // Strings and arrays decoded before the bad byte must be released along with the failed
        // result and the SharedBlock when the scope ends.
        const std::int64_t before = arena::testing::live_blocks();
        {
            SharedBlock block(bytes.size());
            auto in_block = decode_update(kind, bytes, block);
            ASSERT_FALSE(in_block.has_value());
            EXPECT_TRUE(in_block.error().is_corruption());
        }
        EXPECT_EQ(arena::testing::live_blocks(), before);
    }
}

TEST(PayloadTest, CounterAndDiskPointerEncodings) {
    EXPECT_EQ(encode_to_vec(Update{Counter{2288}}), bytes_of({0xF9, 0, 0}));
    // An inline pointer is tag 0 and a varint offset, 0xF1 60 for 300. A blob pointer is tag 1, a
    // varint 7 and then 4096 as a fixed eight-byte little-endian number, 0x00 0x10 and six zeros,
    // for 3 + 10 = 13 bytes in all.
    DiskPtr inl = DiskPtr::inline_at(300);
    DiskPtr blob = DiskPtr::blob_at(7, 4096);
    std::vector<std::uint8_t> buf(encoded_size(inl) + encoded_size(blob));
    std::uint8_t* p = buf.data();
    // Each call moves p past what it wrote, so the second pointer starts right after the first.
    // The reader below relies on the same order, as nothing separates the two.
    encode(inl, p);
    encode(blob, p);
    EXPECT_EQ(buf, bytes_of({0, 0xF1, 60, 1, 7, 0x00, 0x10, 0, 0, 0, 0, 0, 0}));
    Reader in(buf);
    EXPECT_EQ(*decode_disk_ptr(in), inl);
    EXPECT_EQ(*decode_disk_ptr(in), blob);
}

}  // namespace
}  // namespace kiln
