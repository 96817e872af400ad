// A small MessagePack writer and a bounds-checked cursor reader.
//
// Writers append the smallest form of each family to a caller-owned byte buffer. The reader
// walks a caller-owned byte span (which must outlive it), never reads past its end, and keeps
// one nesting budget for everything it reads: `enter` spends one level per array or map, and
// a decoding that would go deeper than kMaxDepth levels fails with "depth limit exceeded".
// Errors are the decoder's message texts; the record codecs wrap them into DbError.
//
// Not thread-safe per instance; independent instances may be used from any threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vetchdb::msgpack {

using Buffer = std::vector<std::uint8_t>;

// At most this many arrays and maps nest in one decoding (the record's own counting as one).
inline constexpr int kMaxDepth = 1023;

// ---- writer ----
void write_nil(Buffer& out);
void write_bool(Buffer& out, bool v);
void write_uint(Buffer& out, std::uint64_t v);  // smallest unsigned form
void write_int(Buffer& out, std::int64_t v);    // non-negative as unsigned, negative as smallest signed
void write_f32(Buffer& out, float v);
void write_f64(Buffer& out, double v);
void write_str(Buffer& out, std::string_view s);
void write_bin(Buffer& out, std::span<const std::uint8_t> b);
// Headers; counts must be below 2^32 (callers check, see fits_u32).
void write_array_header(Buffer& out, std::uint64_t count);
void write_map_header(Buffer& out, std::uint64_t count);
inline bool fits_u32(std::uint64_t n) { return n <= 0xFFFFFFFFull; }

// ---- reader ----
enum class ItemKind : std::uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

// One item's header as read by Reader::read_header. For Str, Bin and Ext `length` is the
// payload size still to be read; for Array and Map the element or entry count.
struct Header {
    ItemKind kind = ItemKind::Nil;
    std::uint8_t marker = 0;
    bool b = false;
    std::uint64_t u = 0;  // UInt value
    std::int64_t i = 0;   // SInt value
    double f = 0;         // F32 (widened) or F64 value
    std::uint64_t length = 0;
    std::int8_t ext_type = 0;
};

// The name of a marker byte as the decoder's messages print it: FixPos(0), FixNeg(-1), Null,
// True, U8, FixStr(3), Bin8, FixArray(2), Map16, FixExt1, Reserved, ...
std::string marker_name(std::uint8_t marker);

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }

    // Reads a marker and its fixed-size fields. Fails with "IO error while reading marker: ..."
    // when no byte is left, "IO error while reading data: ..." when the fields are cut short.
    base::Result<Header, std::string> read_header();
    // Reads `n` payload bytes (a Str, Bin or Ext payload).
    base::Result<std::span<const std::uint8_t>, std::string> read_payload(std::uint64_t n);

    // Nesting budget: call `enter` before reading the contents of an array or map and `leave`
    // after its last element.
    base::Result<void, std::string> enter();
    void leave() { --depth_; }

    // Reads and discards the payload and contents of an item whose header was just read.
    base::Result<void, std::string> skip_rest(const Header& h);
    base::Result<void, std::string> skip_value();

    // The "invalid type"/"invalid value" description of the item whose header was just read,
    // such as "integer `5`", "string \"ab\"", "byte array", "unit value", "sequence", "map".
    // Consumes a Str or Bin payload (needed to show it); containers are not consumed.
    base::Result<std::string, std::string> describe(const Header& h);

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Messages of the decoder.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::uint64_t len, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// The most elements a decoder reserves ahead of reading them: 1 MiB worth of `elem_size`.
inline std::size_t capped_reserve(std::uint64_t declared, std::size_t elem_size) {
    const std::uint64_t cap = (std::uint64_t{1} << 20) / (elem_size ? elem_size : 1);
    return static_cast<std::size_t>(declared < cap ? declared : cap);
}

}  // namespace vetchdb::msgpack
