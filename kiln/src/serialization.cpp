// Encoders and decoders of the engine's on-disk layouts (see serialization.hpp, FORMAT.md).
#include "serialization.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <zlib.h>

#include "base/log.hpp"
#include "fatal.hpp"

namespace kiln {

#if defined(__x86_64__)
namespace {
// The CRC-32 register (not inverted) after `n` bytes at `p` (n >= 16, a multiple of 16),
// folded 64 and then 16 bytes at a time by carry-less multiplication and reduced to 32 bits at
// the end (the reflected polynomial 0xEDB88320 that zlib uses, so the results are zlib's).
#define KILN_CLMUL __attribute__((target("pclmul,sse4.1")))
// The load is the unaligned form because the message bytes may start at any address.
KILN_CLMUL inline __m128i load16(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
// x shifted down by 8 and by 4 bytes, zeros shifted in. Not by _mm_srli_si128: included after fmt,
// which raises an unoptimised build to -Og, that intrinsic is a function whose immediate the
// undefined-behaviour sanitizer's checks keep from being a constant, and the build fails.
KILN_CLMUL inline __m128i down8(__m128i x) { return _mm_unpackhi_epi64(x, _mm_setzero_si128()); }
// A shuffle index of -1 has its top bit set, which makes the shuffle write zero there. The indexes
// are listed from the highest byte down, so result byte 0 is source byte 4, byte 11 is source byte
// 15, and bytes 12 to 15 are zero.
KILN_CLMUL inline __m128i down4(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(-1, -1, -1, -1, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4));
}
// x's two halves each multiplied by their constant of k, added to next.
KILN_CLMUL inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
    // Selector 0x00 multiplies the two low halves and 0x11 the two high ones. Addition of
    // polynomials over bits is exclusive-or, so no carries pass between the three terms.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Keeps a 128-bit remainder that stands for all bytes read so far and moves it forward over the
// next block. For n = 96, the first load leaves 80, the other three lanes leave 32, the 64-byte
// loop does not run, and after the lanes are merged the last loop folds two more blocks.
KILN_CLMUL std::uint32_t crc32_folded(std::uint32_t state, const std::uint8_t* p,
                                                                     std::size_t n) {
    // k1k2 carries a lane 64 bytes forward and k3k4 carries it 16 bytes forward. Each pair fits
    // only its own distance, so changing the number of lanes needs other constants.
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    // Mixing the incoming register into the first four message bytes is what continuing a CRC
    // amounts to, so nothing further down has to know about the earlier state.
    __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    p += 16;
    n -= 16;
    // One block is already in x1, so 48 bytes left means at least 64 in total, enough to fill four
    // lanes.
    if (n >= 48) {
        // Four lanes folded 64 bytes at a time, then into one.
        __m128i x2 = load16(p), x3 = load16(p + 16), x4 = load16(p + 32);
        p += 48;
        n -= 48;
        // Each lane takes in the block 64 bytes after its previous one. The four multiplications
        // do not depend on each other, so the processor can overlap them.
        for (; n >= 64; p += 64, n -= 64) {
            x1 = fold16(x1, k1k2, load16(p));
            x2 = fold16(x2, k1k2, load16(p + 16));
            x3 = fold16(x3, k1k2, load16(p + 32));
            x4 = fold16(x4, k1k2, load16(p + 48));
        }
        // The lanes hold consecutive blocks, x1 the earliest. Each merge moves the sum 16 bytes
        // on, onto the next lane, so the order x2, x3, x4 must stay.
        x1 = fold16(x1, k3k4, x2);
        x1 = fold16(x1, k3k4, x3);
        x1 = fold16(x1, k3k4, x4);
    }
    // Takes the blocks left after the wide loop, at most three of them, or all the remaining
    // blocks of a message shorter than 64 bytes.
    for (; n >= 16; p += 16, n -= 16) x1 = fold16(x1, k3k4, load16(p));
    // 128 bits to 64, then 32 more zero bits folded in, then the Barrett reduction to 32.
    x1 = _mm_xor_si128(down8(x1), _mm_clmulepi64_si128(k3k4, x1, 0x01));
    __m128i high = down4(x1);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), high);
    high = x1;
    // The first product, with the high half of poly, estimates the quotient. The second, with the
    // low half, turns it into the multiple of the polynomial that cancels the low bits of the
    // saved value. The remainder then sits in the second 32-bit lane, hence the index 1 in the
    // extract.
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, high), 1));
}

#undef KILN_CLMUL

// Both features must be present because the folding functions are compiled for them whatever the
// build's baseline is; running them on a processor without either would raise an illegal
// instruction. The static makes the lookup happen once, with thread-safe initialisation.
bool has_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
}  // namespace
#endif

// `crc` is the finished checksum of the bytes before these, so a message can be summed in parts:
// the result for A passed in with B gives the checksum of A followed by B. Empty input returns
// `crc` unchanged.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
#if defined(__x86_64__)
    // The whole 16-byte blocks of a message by carry-less multiplication where the processor
    // has it (zlib's tables take several times as long), from one block on: a delta of a short
    // key and value is a few blocks, and a page read back checks one per fragment. The rest
    // (under 16 bytes) through zlib.
    if (n >= 16 && has_clmul()) {
        // Clearing the low four bits rounds down to whole blocks: 100 bytes give 96 to fold and 4
        // for zlib.
        const std::size_t blocks = n & ~std::size_t{15};
        // A finished CRC-32 is the inverted register. It is inverted on the way in to get the
        // register back, and again on the way out so that zlib can carry on from it.
        crc = ~crc32_folded(~crc, p, blocks);
        p += blocks;
        n -= blocks;
    }
#endif
    // zlib takes uInt lengths; feed large inputs in pieces.
    uLong c = crc;
    while (n > 0) {
        uInt piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        // The leading `::` selects zlib's function; without it the name would find this function's
        // own overload set in the namespace.
        c = ::crc32(c, p, piece);
        p += piece;
        n -= piece;
    }
    return static_cast<std::uint32_t>(c);
}

// ---- primitives ----------------------------------------------------------------------------

std::size_t varint_size(std::uint64_t v) {
    // The limits are where each form runs out, and they must agree with write_u64_varint and
    // Reader::varint. Two bytes reach 240 + 7 * 256 + 255 = 2287, three reach 2288 + 65535 =
    // 67823, and from four bytes on the first byte only gives the length.
    if (v <= 240) return 1;
    if (v < 2288) return 2;
    if (v <= 67823) return 3;
    if (v < (1ull << 24)) return 4;
    if (v < (1ull << 32)) return 5;
    if (v < (1ull << 40)) return 6;
    if (v < (1ull << 48)) return 7;
    if (v < (1ull << 56)) return 8;
    return 9;
}

// Writes `v` and moves `out` past it; the caller must have room for varint_size(v) bytes, at most
// 9. Small values share the first byte with the length. For 1000, x = 760, so the bytes are 241 +
// 2 = 243 and 248.
std::size_t write_u64_varint(std::uint64_t v, std::uint8_t*& out) {
    std::size_t n = varint_size(v);
    switch (n) {
        case 1: out[0] = static_cast<std::uint8_t>(v); break;
        case 2: {
            std::uint64_t x = v - 240;
            out[0] = static_cast<std::uint8_t>(241 + x / 256);
            out[1] = static_cast<std::uint8_t>(x % 256);
            break;
        }
        case 3: {
            std::uint64_t x = v - 2288;
            out[0] = 249;
            out[1] = static_cast<std::uint8_t>(x / 256);
            out[2] = static_cast<std::uint8_t>(x % 256);
            break;
        }
        default: {
            // The first byte runs from 250 for four bytes in total to 255 for nine, and the value
            // follows with its lowest byte first. 70000 is 0x011170 and becomes 250, 0x70, 0x11,
            // 0x01.
            out[0] = static_cast<std::uint8_t>(250 + (n - 4));
            for (std::size_t i = 0; i < n - 1; ++i) out[1 + i] = static_cast<std::uint8_t>(v >> (8 * i));
            break;
        }
    }
    out += n;
    return n;
}

// Working by shifts makes the layout independent of the host's byte order and of alignment. Unlike
// the varint writer, the fixed-width writers do not move the caller's pointer.
void write_u32_le(std::uint32_t v, std::uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void write_u64_le(std::uint64_t v, std::uint8_t* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t read_u32_le(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}
std::uint64_t read_u64_le(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

// The Reader methods check the remaining length before touching a byte and report short input as
// Corruption. `rest_` shrinks only by what was successfully read.
Result<std::uint8_t> Reader::u8() {
    if (rest_.empty()) return base::fail(Error::corruption());
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
}

Result<std::uint64_t> Reader::u64_le() {
    if (rest_.size() < 8) return base::fail(Error::corruption());
    std::uint64_t v = read_u64_le(rest_.data());
    rest_ = rest_.subspan(8);
    return v;
}

Result<std::uint64_t> Reader::varint() {
    if (rest_.empty()) return base::fail(Error::corruption());
    // The first byte alone fixes the length, so one bounds check covers the remaining reads. The
    // bytes 243, 248 give n = 2 and 240 + 256 * 2 + 248 = 1000.
    std::uint8_t b0 = rest_[0];
    std::size_t n;
    if (b0 <= 240) n = 1;
    else if (b0 <= 248) n = 2;
    else if (b0 == 249) n = 3;
    else n = static_cast<std::size_t>(b0 - 250) + 4;
    if (rest_.size() < n) return base::fail(Error::corruption());
    std::uint64_t v;
    if (n == 1) v = b0;
    else if (n == 2) v = 240 + 256 * static_cast<std::uint64_t>(b0 - 241) + rest_[1];
    else if (n == 3) v = 2288 + 256 * static_cast<std::uint64_t>(rest_[1]) + rest_[2];
    else {
        v = 0;
        // Goes from the last byte, the most significant, down to the one after the length byte.
        for (std::size_t i = n - 1; i >= 1; --i) v = (v << 8) | rest_[i];
    }
    rest_ = rest_.subspan(n);
    return v;
}

Result<IVec> Reader::bytes() {
    std::uint64_t len = TRY(varint());
    // Compared as 64-bit values before any narrowing, so a damaged, huge length fails here and
    // never becomes a smaller size.
    if (rest_.size() < len) return base::fail(Error::corruption());
    // A Reader built with a SharedBlock obtains its byte strings through that block; one built
    // without makes a separate IVec for each.
    IVec v = block_ ? block_->copy_in(rest_.data(), static_cast<std::size_t>(len))
                    : IVec(rest_.data(), static_cast<std::size_t>(len));
    rest_ = rest_.subspan(static_cast<std::size_t>(len));
    return v;
}

Result<std::uint64_t> read_u64_varint(Reader& in) { return in.varint(); }

// ---- kinds ---------------------------------------------------------------------------------

MessageKind message_kind_from_byte(std::uint8_t byte) {
    // The cast below is valid only for the twelve kinds, 0 to 11, so this bound has to grow with
    // the enum. An unknown byte becomes a kind instead of an error, which lets
    // decode_message_header still return the other fields.
    if (byte > 11) {
        VLOG_DEBUG("kiln::pagecache", "encountered unexpected message kind byte {}", byte);
        return MessageKind::Corrupted;
    }
    return static_cast<MessageKind>(byte);
}

// Reduces the stored kind to what it means for a page, dropping the inline or blob distinction.
// For the arguments choose_message_kind accepts, this gives back the LogKind passed to it.
LogKind log_kind_of(MessageKind kind) {
    switch (kind) {
        case MessageKind::Corrupted: return LogKind::Corrupted;
        case MessageKind::Canceled:
        case MessageKind::Cap:
        case MessageKind::BatchManifest: return LogKind::Skip;
        case MessageKind::Free: return LogKind::Free;
        case MessageKind::Counter:
        case MessageKind::InlineMeta:
        case MessageKind::BlobMeta:
        case MessageKind::InlineNode:
        case MessageKind::BlobNode: return LogKind::Replace;
        case MessageKind::InlineLink:
        case MessageKind::BlobLink: return LogKind::Link;
    }
    // Reached only by a value that is none of the enumerators; it counts as damage.
    return LogKind::Corrupted;
}

bool is_blob_kind(MessageKind kind) {
    return kind == MessageKind::BlobMeta || kind == MessageKind::BlobNode ||
           kind == MessageKind::BlobLink;
}

MessageKind choose_message_kind(PageId pid, LogKind kind, bool blob) {
    // The lambda promises a MessageKind but has no return statement, so it relies on fatal() not
    // returning.
    auto unreachable = [&]() -> MessageKind {
        fatal(fmt::format(
            "internal error: entered unreachable code: unexpected combination of PageId, "
            "LogKind, and blob status: ({}, {}, {})",
            pid, static_cast<int>(kind), blob));
    };
    switch (kind) {
        case LogKind::Replace:
            if (pid == META_PID) return blob ? MessageKind::BlobMeta : MessageKind::InlineMeta;
            if (pid == COUNTER_PID) return blob ? MessageKind::BlobNode : MessageKind::Counter;
            return blob ? MessageKind::BlobNode : MessageKind::InlineNode;
        case LogKind::Link: return blob ? MessageKind::BlobLink : MessageKind::InlineLink;
        // A Free message has an empty payload (see encoded_size for FreeMarker), so there is
        // nothing that could be put in a blob.
        case LogKind::Free: return blob ? unreachable() : MessageKind::Free;
        case LogKind::Skip:
            // The batch manifest is the one skipped kind that can be chosen here; Canceled and Cap
            // are not produced by this function.
            if (pid == BATCH_MANIFEST_PID && !blob) return MessageKind::BatchManifest;
            return unreachable();
        case LogKind::Corrupted: return unreachable();
    }
    return unreachable();
}

// ---- segment header ------------------------------------------------------------------------

void encode_segment_header(Lsn lsn, Lsn max_stable_lsn, std::uint8_t* out) {
    // Layout: 4 bytes of inverted checksum, then the two lsns of 8 bytes each, both masked. The
    // checksum covers the masked bytes as stored, so both writes must come before it.
    write_u64_le(static_cast<std::uint64_t>(lsn) ^ LSN_MASK, out + 4);
    write_u64_le(static_cast<std::uint64_t>(max_stable_lsn) ^ LSN_MASK, out + 12);
    std::uint32_t crc = crc32({out + 4, 16});
    write_u32_le(~crc, out);
}

SegmentHeader decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes) {
    SegmentHeader h;
    std::uint32_t stored = read_u32_le(bytes.data());
    // A mismatch is only recorded in `ok`; the lsns are decoded either way and mean nothing unless
    // `ok` is set.
    h.ok = crc32(bytes.subspan(4, 16)) == ~stored;
    h.lsn = static_cast<Lsn>(read_u64_le(bytes.data() + 4) ^ LSN_MASK);
    h.max_stable_lsn = static_cast<Lsn>(read_u64_le(bytes.data() + 12) ^ LSN_MASK);
    return h;
}

// ---- message header ------------------------------------------------------------------------

std::size_t message_header_len(std::uint64_t len, SegmentNumber segment_number, PageId pid) {
    // The 5 is the four checksum bytes and the kind byte. With len 100, segment number 3 and pid
    // 1000 the header takes 5 + 1 + 1 + 2 = 9 bytes.
    return 5 + varint_size(len) + varint_size(segment_number) + varint_size(pid);
}

// Returns the bytes written, which equals message_header_len for the same three numbers. The
// checksum goes in as given; seal_message_checksum overwrites it once the payload is in place.
std::size_t encode_message_header(const MessageHeader& h, std::uint8_t* out) {
    std::uint8_t* p = out;
    write_u32_le(h.crc32, p);
    p += 4;
    *p++ = static_cast<std::uint8_t>(h.kind);
    write_u64_varint(h.len, p);
    write_u64_varint(h.segment_number, p);
    write_u64_varint(h.pid, p);
    return static_cast<std::size_t>(p - out);
}

// `bytes` may run on past the header, since the varints show where it ends. The checksum is not
// checked here, because that needs the payload too: verify_message_checksum does it.
Result<MessageHeader> decode_message_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 5) return base::fail(Error::corruption());
    MessageHeader h;
    h.crc32 = read_u32_le(bytes.data());
    h.kind = message_kind_from_byte(bytes[4]);
    Reader in(bytes.subspan(5));
    h.len = TRY(in.varint());
    h.segment_number = TRY(in.varint());
    h.pid = TRY(in.varint());
    return h;
}

// The payload is summed first and the header second, so the order is part of the format. The
// header's first four bytes are left out because the checksum itself is stored there.
std::uint32_t message_checksum(std::span<const std::uint8_t> header_bytes,
                               std::span<const std::uint8_t> payload) {
    std::uint32_t crc = crc32(payload);
    crc = crc32(header_bytes.subspan(4), crc);
    return ~crc;
}

// The payload must directly follow the header, and both must be final: any later change to either
// makes verify_message_checksum fail.
void seal_message_checksum(std::uint8_t* message, std::size_t header_len, std::size_t payload_len) {
    std::uint32_t c = message_checksum({message, header_len}, {message + header_len, payload_len});
    write_u32_le(c, message);
}

// Reads header_len + payload_len bytes from `message`, so the caller must have made sure that many
// are there.
bool verify_message_checksum(const std::uint8_t* message, std::size_t header_len,
                             std::size_t payload_len) {
    return read_u32_le(message) ==
           message_checksum({message, header_len}, {message + header_len, payload_len});
}

// ---- payloads ------------------------------------------------------------------------------

std::size_t encoded_size(const IVec& v) { return varint_size(v.size()) + v.size(); }

void encode(const IVec& v, std::uint8_t*& out) {
    write_u64_varint(v.size(), out);
    // An empty vector may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes.
    if (!v.empty()) std::memcpy(out, v.data(), v.size());
    out += v.size();
}

// Must add up to exactly what encode writes for the same link: one tag byte, then the fields. The
// final branch covers the two alternatives that are a tag alone.
std::size_t encoded_size(const Link& link) {
    return 1 + std::visit(
                   [](const auto& l) -> std::size_t {
                       using L = std::decay_t<decltype(l)>;
                       if constexpr (std::is_same_v<L, Link::Set>)
                           return encoded_size(l.key) + encoded_size(l.value);
                       else if constexpr (std::is_same_v<L, Link::Del>)
                           return encoded_size(l.key);
                       else if constexpr (std::is_same_v<L, Link::ParentMergeIntention>)
                           return varint_size(l.pid);
                       else
                           return 0;
                   },
                   link.v);
}

// The tag is the alternative's position in the variant, so the order of Link's alternatives is
// part of the disk format. Reordering them would make decode_link read old data as the wrong
// operation.
void encode(const Link& link, std::uint8_t*& out) {
    *out++ = static_cast<std::uint8_t>(link.v.index());
    std::visit(
        [&](const auto& l) {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, Link::Set>) {
                encode(l.key, out);
                encode(l.value, out);
            } else if constexpr (std::is_same_v<L, Link::Del>) {
                encode(l.key, out);
            } else if constexpr (std::is_same_v<L, Link::ParentMergeIntention>) {
                write_u64_varint(l.pid, out);
            }
        },
        link.v);
}

// The tags 0 to 4 mirror the variant positions that encode writes. The strings must be read in
// written order, key before value.
Result<Link> decode_link(Reader& in) {
    std::uint8_t tag = TRY(in.u8());
    switch (tag) {
        case 0: {
            IVec k = TRY(in.bytes());
            IVec v = TRY(in.bytes());
            return Link{Link::Set{std::move(k), std::move(v)}};
        }
        case 1: return Link{Link::Del{TRY(in.bytes())}};
        case 2: return Link{Link::ParentMergeIntention{TRY(in.varint())}};
        case 3: return Link{Link::ParentMergeConfirm{}};
        case 4: return Link{Link::ChildMergeCap{}};
        default: return base::fail(Error::corruption());
    }
}

std::size_t encoded_size(const TreeNode& node) {
    // A missing `next` or `merging_child` is stored as 0, one byte. The three single bytes are the
    // merging flag, the prefix length and the leaf or index tag.
    std::size_t n = varint_size(node.next.value_or(0)) + varint_size(node.merging_child.value_or(0)) +
                    1 + 1 + encoded_size(node.lo) + encoded_size(node.hi) + 1;
    const auto& keys = node.keys();
    n += varint_size(keys.size());
    for (const auto& k : keys) n += encoded_size(k);
    if (node.is_leaf()) {
        for (const auto& v : node.leaf().values) n += encoded_size(v);
    } else {
        for (PageId p : node.index().pointers) n += varint_size(p);
    }
    return n;
}

// The count is written once, for the keys, and decode_tree_node uses it for the values or pointers
// too. A node must therefore have as many of those as it has keys, or the bytes after them are
// misread.
void encode(const TreeNode& node, std::uint8_t*& out) {
    write_u64_varint(node.next.value_or(0), out);
    write_u64_varint(node.merging_child.value_or(0), out);
    *out++ = node.merging ? 1 : 0;
    *out++ = node.prefix_len;
    encode(node.lo, out);
    encode(node.hi, out);
    *out++ = node.is_leaf() ? 0 : 1;
    const auto& keys = node.keys();
    write_u64_varint(keys.size(), out);
    for (const auto& k : keys) encode(k, out);
    if (node.is_leaf()) {
        for (const auto& v : node.leaf().values) encode(v, out);
    } else {
        for (PageId p : node.index().pointers) write_u64_varint(p, out);
    }
}

Result<TreeNode> decode_tree_node(Reader& in) {
    TreeNode node;
    std::uint64_t next = TRY(in.varint());
    std::uint64_t merging_child = TRY(in.varint());
    // 0 stands for "none", so page id 0 cannot be stored as a sibling or merging child.
    if (next) node.next = next;
    if (merging_child) node.merging_child = merging_child;
    node.merging = TRY(in.u8()) != 0;
    node.prefix_len = TRY(in.u8());
    node.lo = TRY(in.bytes());
    node.hi = TRY(in.bytes());
    std::uint8_t tag = TRY(in.u8());
    if (tag > 1) return base::fail(Error::corruption());
    std::uint64_t n = TRY(in.varint());
    // Every key takes at least one byte: a count above the bytes left is corrupt, and checking
    // it first keeps a damaged count from reserving absurd amounts of memory.
    if (n > in.rest().size()) return base::fail(Error::corruption());
    NodeKeys keys;
    keys.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) keys.push_back(TRY(in.bytes()));
    // Reuses the key count for the second list. If the data ends early, the failing read returns
    // and the partly built node is dropped.
    if (tag == 0) {
        NodeKeys values;
        values.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) values.push_back(TRY(in.bytes()));
        node.data = Leaf{std::move(keys), std::move(values)};
    } else {
        NodeChildren ptrs;
        ptrs.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) ptrs.push_back(TRY(in.varint()));
        node.data = Index{std::move(keys), std::move(ptrs)};
    }
    return node;
}

std::size_t encoded_size(const Meta& meta) {
    // No entry count is stored, so an empty Meta takes zero bytes.
    std::size_t n = 0;
    for (const auto& [name, pid] : meta.inner) n += encoded_size(name) + varint_size(pid);
    return n;
}

void encode(const Meta& meta, std::uint8_t*& out) {
    for (const auto& [name, pid] : meta.inner) {
        encode(name, out);
        write_u64_varint(pid, out);
    }
}

Result<Meta> decode_meta(Reader& in) {
    Meta meta;
    // With no count to go by, the entries run to the end of the input; the Reader must therefore
    // hold this Meta and nothing after it.
    while (!in.empty()) {
        IVec name = TRY(in.bytes());
        PageId pid = TRY(in.varint());
        // If a name occurs twice, the later entry replaces the earlier one.
        meta.inner.insert_or_assign(std::move(name), pid);
    }
    return meta;
}

// No tag is counted for the alternative: the kind in the message header says what the payload is,
// and decode_update needs it to choose the decoder.
std::size_t encoded_size(const Update& u) {
    return std::visit(
        [](const auto& x) -> std::size_t {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, FreeMarker>) return 0;
            else if constexpr (std::is_same_v<X, Counter>) return varint_size(x.value);
            else return encoded_size(x);
        },
        u.v);
}

void encode(const Update& u, std::uint8_t*& out) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, FreeMarker>) return;
            else if constexpr (std::is_same_v<X, Counter>) write_u64_varint(x.value, out);
            else encode(x, out);
        },
        u.v);
}

std::vector<std::uint8_t> encode_to_vec(const Update& update) {
    // Sized exactly in advance, because encode writes through a bare pointer without bounds
    // checks. Each encoded_size must change together with its encode.
    std::vector<std::uint8_t> out(encoded_size(update));
    std::uint8_t* p = out.data();
    encode(update, p);
    // Catches an encoder and its size function that disagree in either direction.
    KILN_ASSERT(p == out.data() + out.size());
    return out;
}

namespace {
// Blob and inline kinds share a decoder, since the update's bytes have the same form in both. The
// kinds that carry no page update (Corrupted, Canceled, Cap, BatchManifest) fail as Corruption.
Result<Update> decode_update_from(MessageKind kind, Reader& in) {
    switch (kind) {
        case MessageKind::Counter: return Update{Counter{TRY(in.varint())}};
        case MessageKind::InlineMeta:
        case MessageKind::BlobMeta: return Update{TRY(decode_meta(in))};
        case MessageKind::InlineNode:
        case MessageKind::BlobNode: return Update{TRY(decode_tree_node(in))};
        case MessageKind::InlineLink:
        case MessageKind::BlobLink: return Update{TRY(decode_link(in))};
        case MessageKind::Free: return Update{FreeMarker{}};
        default: return base::fail(Error::corruption());
    }
}
}  // namespace

Result<Update> decode_update(MessageKind kind, std::span<const std::uint8_t> payload) {
    Reader in(payload);
    return decode_update_from(kind, in);
}

// Decodes the same format as the overload above, but the keys, values and names go through
// `block`, so it has to be usable for the whole call.
Result<Update> decode_update(MessageKind kind, std::span<const std::uint8_t> payload, SharedBlock& block) {
    Reader in(payload, block);
    return decode_update_from(kind, in);
}

// ---- disk pointer --------------------------------------------------------------------------

std::size_t encoded_size(const DiskPtr& ptr) {
    // An offset of 5000 needs 3 varint bytes, so the pointer takes 4 bytes inline and 12 for a
    // blob.
    return 1 + varint_size(ptr.offset) + (ptr.is_blob() ? 8 : 0);
}

void encode(const DiskPtr& ptr, std::uint8_t*& out) {
    *out++ = ptr.is_blob() ? 1 : 0;
    write_u64_varint(ptr.offset, out);
    if (ptr.is_blob()) {
        // The blob's lsn has a fixed width of 8 bytes, and write_u64_le leaves `out` where it was,
        // so the step past it is made by hand.
        write_u64_le(static_cast<std::uint64_t>(ptr.blob_lsn), out);
        out += 8;
    }
}

Result<DiskPtr> decode_disk_ptr(Reader& in) {
    std::uint8_t tag = TRY(in.u8());
    LogOffset off = TRY(in.varint());
    // The tag decides whether the 8 lsn bytes follow, so an unknown tag cannot be skipped over and
    // fails instead.
    if (tag == 0) return DiskPtr::inline_at(off);
    if (tag == 1) return DiskPtr::blob_at(off, static_cast<Lsn>(TRY(in.u64_le())));
    return base::fail(Error::corruption());
}

}  // namespace kiln
