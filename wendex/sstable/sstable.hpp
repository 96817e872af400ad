// Sorted-string table: an immutable ordered map from byte-string keys to values of one kind,
// stored as delta-coded blocks with a block index (layout in format.hpp, index in index.hpp).
//
//   Writer      single owner; keys strictly increasing (a fatal assertion otherwise);
//               consumed by finish().
//   Dictionary  opened table, immutable, shared between threads (copies share the bytes).
//   Streamer    an ordered walk over the keys between two bounds; one thread at a time.
//
// Value kinds: Unit (column dictionaries: no values), ByteRange (column directory: contiguous
// [start, end) ranges), BlockAddr (read only: the version-2 index tables).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/sstable/format.hpp"
#include "wendex/sstable/index.hpp"

namespace wendex::sstable {

enum class ValueKind : std::uint8_t { Unit, ByteRange, BlockAddr };

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

// A key bound (and, with the same shape, an ordinal bound).
template <class T>
struct BoundOf {
    enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
    Kind kind = Kind::Unbounded;
    T value{};
    static BoundOf unbounded() { return {}; }
    static BoundOf included(T v) { return {Kind::Included, std::move(v)}; }
    static BoundOf excluded(T v) { return {Kind::Excluded, std::move(v)}; }
    friend bool operator==(const BoundOf&, const BoundOf&) = default;
};
using KeyBound = BoundOf<std::vector<std::uint8_t>>;
using OrdBound = BoundOf<std::uint64_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Writer {
public:
    // `out` must outlive the writer.
    Writer(ByteSink& out, ValueKind kind);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends `key` (strictly greater than the previous key). For ByteRange tables `range`
    // must start where the previous value of the block ended. Output errors pass through.
    base::Result<void, IoError> insert(std::span<const std::uint8_t> key,
                                       ByteRange range = {0, 0});
    base::Result<void, IoError> insert(std::string_view key, ByteRange range = {0, 0}) {
        return insert(as_bytes(key), range);
    }
    std::uint64_t num_terms() const { return num_terms_; }
    // Writes the last block, the end marker, the index and the footer; returns the number of
    // bytes the table takes.
    base::Result<std::uint64_t, IoError> finish() &&;

private:
    base::Result<bool, IoError> flush_block();
    base::Result<void, IoError> write(std::span<const std::uint8_t> bytes);
    base::Result<void, IoError> flush_buffer();

    ByteSink& out_;
    ValueKind kind_;
    std::vector<std::uint8_t> buffer_;  // write buffer in front of `out_`
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> prev_key_;
    std::vector<std::uint8_t> keys_;
    std::vector<std::uint64_t> boundaries_;  // ByteRange kind: the block's value boundaries
    std::uint64_t num_terms_ = 0;
    std::uint64_t first_ordinal_of_block_ = 0;
    IndexBuilder index_;
};

// Reads the blocks of a data region one after the other.
class BlockReader {
public:
    explicit BlockReader(OwnedBytes source) : source_(std::move(source)) {}
    // True when a block was loaded, false at the end (no bytes, end marker or length 1).
    base::Result<bool, IoError> read_block();
    std::span<const std::uint8_t> block() const { return block_; }

private:
    OwnedBytes source_;
    std::vector<std::uint8_t> block_;
};

// Decodes the keys and values of consecutive blocks.
class DeltaReader {
public:
    DeltaReader(OwnedBytes source, ValueKind kind) : blocks_(std::move(source)), kind_(kind) {}
    // True when positioned on the next key; errors for damaged blocks.
    base::Result<bool, IoError> advance();
    std::uint64_t keep() const { return keep_; }
    std::span<const std::uint8_t> suffix() const { return suffix_; }
    ByteRange range_value() const;
    const BlockAddr& block_addr_value() const;

private:
    base::Result<void, IoError> load_values();

    BlockReader blocks_;
    ValueKind kind_;
    std::size_t pos_ = 0;
    bool loaded_ = false;
    std::size_t key_index_ = 0;
    std::uint64_t keep_ = 0;
    std::span<const std::uint8_t> suffix_;
    std::vector<std::uint64_t> boundaries_;
    std::vector<BlockAddr> addrs_;
};

class Streamer {
public:
    // Positions on the next key inside the bounds: true, or false at the end.
    base::Result<bool, IoError> advance();
    std::span<const std::uint8_t> key() const { return key_; }
    ByteRange value() const { return reader_.range_value(); }
    std::uint64_t term_ord() const { return ord_.value_or(0); }

private:
    friend class Dictionary;
    Streamer(OwnedBytes bytes, ValueKind kind, std::optional<std::uint64_t> ord_before,
             KeyBound lower, KeyBound upper)
        : reader_(std::move(bytes), kind), ord_(ord_before), lower_(std::move(lower)),
          upper_(std::move(upper)) {}
    DeltaReader reader_;
    std::vector<std::uint8_t> key_;
    std::optional<std::uint64_t> ord_;
    KeyBound lower_;
    KeyBound upper_;
    bool done_ = false;
};

struct OrdinalLookup {
    bool exact = false;
    std::uint64_t ordinal = 0;
    friend bool operator==(const OrdinalLookup&, const OrdinalLookup&) = default;
};

class Dictionary {
public:
    // Opens a table from all its bytes. Errors: "SSTable corruption" (InvalidData) for an index
    // that does not load, "Unsupported sstable version, expected one of [2, 3], found N"
    // (Other), and InvalidData texts for a table too short for its footer or offsets beyond it.
    static base::Result<Dictionary, IoError> open(OwnedBytes bytes, ValueKind kind);

    std::uint64_t num_terms() const { return num_terms_; }
    base::Result<OrdinalLookup, IoError> ordinal_or_next(std::span<const std::uint8_t> key) const;
    base::Result<OrdinalLookup, IoError> ordinal_or_next(std::string_view key) const {
        return ordinal_or_next(as_bytes(key));
    }
    base::Result<std::pair<OrdBound, OrdBound>, IoError> term_bounds_to_ord(
        const KeyBound& lower, const KeyBound& upper) const;
    base::Result<Streamer, IoError> range(const KeyBound& lower, const KeyBound& upper,
                                          std::optional<std::uint64_t> limit = {}) const;
    base::Result<Streamer, IoError> stream() const {
        return range(KeyBound::unbounded(), KeyBound::unbounded());
    }
    const Index& index() const { return *index_; }

private:
    Dictionary() = default;
    // The bytes of [addr.start, addr.end), checked against the data region.
    base::Result<OwnedBytes, IoError> block_bytes(std::uint64_t start, std::uint64_t end) const;

    OwnedBytes data_;
    std::shared_ptr<const Index> index_;
    std::uint64_t num_terms_ = 0;
    ValueKind kind_ = ValueKind::Unit;
};

}  // namespace wendex::sstable
