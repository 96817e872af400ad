// The one home of every byte layout the engine writes into `db` and reads back: the varint,
// the 20-byte segment header, the message header with its checksum rule, the message kinds and
// the payload of every kind (tree node, node delta, META map, counter, free marker, batch
// manifest, blob pointer, cap), and the stored disk pointer. FORMAT.md beside this file
// describes the layouts for checking against a hex dump.
//
// Writers encode into caller-sized buffers (size functions first); readers decode from a
// `Reader` and return Corruption (no position) on truncated or malformed input, never abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kiln/error.hpp"
#include "kiln/ivec.hpp"
#include "kiln/types.hpp"
#include "node.hpp"

namespace kiln {

inline constexpr std::size_t SEG_HEADER_LEN = 20;
inline constexpr std::size_t MAX_MSG_HEADER_LEN = 32;
inline constexpr std::uint64_t LSN_MASK = 0x7FFF'FFFF'FFFF'FFFFull;

// Standard CRC-32 (zlib's), continued from `crc` (0 to start).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// ---- primitive encodings -------------------------------------------------------------------

std::size_t varint_size(std::uint64_t value);
// Writes the shortest form at `out`; returns the bytes written (1 to 9).
std::size_t write_u64_varint(std::uint64_t value, std::uint8_t*& out);
void write_u32_le(std::uint32_t v, std::uint8_t* out);
void write_u64_le(std::uint64_t v, std::uint8_t* out);
std::uint32_t read_u32_le(const std::uint8_t* in);
std::uint64_t read_u64_le(const std::uint8_t* in);

// A read cursor over a byte span; every read advances it or fails with Corruption.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    // The byte strings read are copied into `block` (see SharedBlock::copy_in) instead of
    // each into a buffer of its own.
    Reader(std::span<const std::uint8_t> bytes, SharedBlock& block) : rest_(bytes), block_(&block) {}
    Result<std::uint8_t> u8();
    Result<std::uint64_t> u64_le();
    Result<std::uint64_t> varint();
    Result<IVec> bytes();
    std::span<const std::uint8_t> rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }
    std::size_t consumed_from(std::span<const std::uint8_t> start) const {
        return start.size() - rest_.size();
    }

private:
    std::span<const std::uint8_t> rest_;
    SharedBlock* block_ = nullptr;
};

Result<std::uint64_t> read_u64_varint(Reader& in);

// ---- message kinds -------------------------------------------------------------------------

enum class MessageKind : std::uint8_t {
    Corrupted = 0,
    Canceled = 1,
    Cap = 2,
    BatchManifest = 3,
    Free = 4,
    Counter = 5,
    InlineMeta = 6,
    BlobMeta = 7,
    InlineNode = 8,
    BlobNode = 9,
    InlineLink = 10,
    BlobLink = 11,
};

enum class LogKind : std::uint8_t { Replace, Link, Free, Skip, Corrupted };

// Bytes above 11 read as Corrupted (with a debug log line).
MessageKind message_kind_from_byte(std::uint8_t byte);
LogKind log_kind_of(MessageKind kind);
bool is_blob_kind(MessageKind kind);
// The kind to write for (page id, log kind, blob or not); impossible combinations are fatal.
MessageKind choose_message_kind(PageId pid, LogKind kind, bool blob);
// Whether a payload of `payload_len` encoded bytes goes to a blob file for this segment size.
inline bool payload_goes_to_blob(std::size_t payload_len, std::uint64_t segment_size) {
    return payload_len + MAX_MSG_HEADER_LEN > segment_size / 4 - SEG_HEADER_LEN;
}

// ---- segment header ------------------------------------------------------------------------

struct SegmentHeader {
    Lsn lsn = 0;
    Lsn max_stable_lsn = 0;
    bool ok = false;
};

void encode_segment_header(Lsn lsn, Lsn max_stable_lsn, std::uint8_t* out /* 20 bytes */);
SegmentHeader decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes);

// ---- message header ------------------------------------------------------------------------

struct MessageHeader {
    std::uint32_t crc32 = 0;
    MessageKind kind = MessageKind::Corrupted;
    SegmentNumber segment_number = 0;
    PageId pid = 0;
    std::uint64_t len = 0;
};

std::size_t message_header_len(std::uint64_t len, SegmentNumber segment_number, PageId pid);
inline std::size_t message_header_len(const MessageHeader& h) {
    return message_header_len(h.len, h.segment_number, h.pid);
}
// Writes a zero checksum, the kind byte and the three varints; returns bytes written.
std::size_t encode_message_header(const MessageHeader& h, std::uint8_t* out);
// Decodes a header (checksum not verified). Corruption when the bytes end inside it.
Result<MessageHeader> decode_message_header(std::span<const std::uint8_t> bytes);
// The value stored in bytes 0..3: NOT crc32(payload ++ header[4..header_len]).
std::uint32_t message_checksum(std::span<const std::uint8_t> header_bytes,
                               std::span<const std::uint8_t> payload);
// Computes the checksum of a whole message (header then payload) and stores it in bytes 0..3.
void seal_message_checksum(std::uint8_t* message, std::size_t header_len, std::size_t payload_len);
// True when the stored checksum of a whole message matches.
bool verify_message_checksum(const std::uint8_t* message, std::size_t header_len,
                             std::size_t payload_len);

// ---- page updates --------------------------------------------------------------------------

// META: tree name -> root page id, ascending by name.
struct Meta {
    std::map<IVec, PageId> inner;
    friend bool operator==(const Meta&, const Meta&) = default;
};

struct FreeMarker {
    friend bool operator==(const FreeMarker&, const FreeMarker&) = default;
};

struct Counter {
    std::uint64_t value = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
};

// A page's (or fragment's) contents.
struct Update {
    std::variant<Link, TreeNode, FreeMarker, Counter, Meta> v;

    bool is_link() const { return std::holds_alternative<Link>(v); }
    bool is_node() const { return std::holds_alternative<TreeNode>(v); }
    bool is_free() const { return std::holds_alternative<FreeMarker>(v); }
    bool is_counter() const { return std::holds_alternative<Counter>(v); }
    bool is_meta() const { return std::holds_alternative<Meta>(v); }
    friend bool operator==(const Update&, const Update&) = default;
};

std::size_t encoded_size(const IVec& v);
std::size_t encoded_size(const Link& link);
std::size_t encoded_size(const TreeNode& node);
std::size_t encoded_size(const Meta& meta);
std::size_t encoded_size(const Update& update);

void encode(const IVec& v, std::uint8_t*& out);
void encode(const Link& link, std::uint8_t*& out);
void encode(const TreeNode& node, std::uint8_t*& out);
void encode(const Meta& meta, std::uint8_t*& out);
void encode(const Update& update, std::uint8_t*& out);
std::vector<std::uint8_t> encode_to_vec(const Update& update);

Result<Link> decode_link(Reader& in);
Result<TreeNode> decode_tree_node(Reader& in);
Result<Meta> decode_meta(Reader& in);
// The page update held by a message of `kind` (for blob kinds: the bytes from the blob file).
Result<Update> decode_update(MessageKind kind, std::span<const std::uint8_t> payload);
// The same with the keys and values copied into `block` while it has room (see Reader).
Result<Update> decode_update(MessageKind kind, std::span<const std::uint8_t> payload, SharedBlock& block);

// ---- disk pointer --------------------------------------------------------------------------

std::size_t encoded_size(const DiskPtr& ptr);
void encode(const DiskPtr& ptr, std::uint8_t*& out);
Result<DiskPtr> decode_disk_ptr(Reader& in);

}  // namespace kiln
