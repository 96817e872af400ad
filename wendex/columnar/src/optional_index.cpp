// Optional index: serialisation, opening with bounds checks, rank, select and the select cursor.
#include "wendex/columnar/column_index/optional_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/common/vint.hpp"

namespace wendex::columnar {

namespace {

// Stores the set of rows that have a value and answers rank and select on it. Rows are split into
// blocks of 65536; a block is either a sorted list of 16-bit offsets or, from kDenseBlockThreshold
// rows on, a bitmap with running ranks. Serialisation writes the row count, the block data, then
// block metadata and its count at the tail, and open reads from the tail back and rebuilds the
// block table. Rank goes straight to a block through that table, while select uses a cursor that
// moves forward only.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Offsets must be ascending and belong to one block. The dense form is 1024 entries of 10 bytes, a
// 64-bit word followed by the number of set bits before it.
void write_block(const std::vector<std::uint16_t>& offsets, std::vector<std::uint8_t>& out) {
    if (offsets.size() < kDenseBlockThreshold) {
        for (std::uint16_t o : offsets) put_u16(out, o);
        return;
    }
    std::uint32_t word_index = 0;
    std::uint64_t word = 0;
    std::uint16_t rank = 0;
    for (std::uint16_t o : offsets) {
        const std::uint32_t w = o >> 6;
        // Leaving a word flushes it and fills the gap. Offsets 5 and 200 write word 0 with rank 0,
        // then empty words 1 and 2 with rank 1, and carry on in word 3.
        if (w != word_index) {
            put_u64(out, word);
            put_u16(out, rank);
            rank = static_cast<std::uint16_t>(rank + std::popcount(word));
            for (std::uint32_t k = word_index + 1; k < w; ++k) {
                put_u64(out, 0);
                put_u16(out, rank);
            }
            word_index = w;
            word = 0;
        }
        word |= std::uint64_t{1} << (o & 63);
    }
    put_u64(out, word);
    put_u16(out, rank);
    rank = static_cast<std::uint16_t>(rank + std::popcount(word));
    // Pads to 1024 entries, so that entry w is found at byte 10 * w. The 16-bit rank can wrap only
    // after a completely full block, and then no entry is left to write.
    for (std::uint32_t k = word_index + 1; k < 1024; ++k) {
        put_u64(out, 0);
        put_u16(out, rank);
    }
}

IoError invalid(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }

}  // namespace

// Appends to out and returns the number of bytes added. Rows must arrive in ascending order,
// because a block is closed as soon as a row from another one appears, and open rejects ids that
// do not rise.
std::uint32_t serialize_optional_index(std::uint32_t num_rows, const RowSource& rows,
                                       std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    vint::serialize_to_writer(num_rows, out);
    std::vector<std::uint16_t> offsets;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> metas;  // (count, block id)
    std::optional<std::uint16_t> current;
    rows([&](RowId row) {
        // Row 70000 falls into block 1 at offset 4464.
        const auto block = static_cast<std::uint16_t>(row >> 16);
        if (current && *current != block) {
            write_block(offsets, out);
            metas.emplace_back(static_cast<std::uint32_t>(offsets.size()), *current);
            offsets.clear();
        }
        current = block;
        offsets.push_back(static_cast<std::uint16_t>(row & 0xFFFF));
    });
    // The last block sees no change of block, so it is written here. An empty set leaves no
    // metadata at all.
    if (current) {
        write_block(offsets, out);
        metas.emplace_back(static_cast<std::uint32_t>(offsets.size()), *current);
    }
    for (const auto& [count, id] : metas) {
        if (count == 0) fault("assertion failed: a recorded block holds at least one row");
        put_u16(out, id);
        // Stored less one, because a full block of 65536 rows would not fit in 16 bits.
        put_u16(out, static_cast<std::uint16_t>(count - 1));
    }
    put_u16(out, static_cast<std::uint16_t>(metas.size()));
    return static_cast<std::uint32_t>(out.size() - start);
}

// Checks the lengths, block ids and row total before an index is returned, because the lookups
// afterwards read the data without bounds checks of their own.
base::Result<OptionalIndex, IoError> OptionalIndex::open(OwnedBytes bytes) {
    if (bytes.len() < 2) return base::fail(invalid("Optional index corrupted: fewer than 2 bytes."));
    const std::size_t n = bytes.len();
    const std::uint32_t m = bytes[n - 2] | (std::uint32_t{bytes[n - 1]} << 8);
    ByteReader reader(bytes.as_slice().first(n - 2));
    const std::uint64_t num_rows = TRY(vint::read_u64(reader));
    // The number of bytes the variable-length row count took up.
    const std::size_t header = n - 2 - reader.remaining();
    if (num_rows > 0xFFFFFFFFull) return base::fail(invalid("Optional index corrupted: row count."));
    if (std::size_t{4} * m > reader.remaining()) {
        return base::fail(invalid("Optional index corrupted: metadata longer than the data."));
    }
    const std::size_t meta_at = n - 2 - 4 * std::size_t{m};
    const std::size_t data_len = meta_at - header;
    OptionalIndex index;
    index.num_rows_ = static_cast<std::uint32_t>(num_rows);
    index.data_ = bytes.slice(header, meta_at);
    // Rounds up, so 65537 rows need two blocks and 0 rows none.
    const std::uint64_t num_blocks = (num_rows + 65535) / 65536;
    auto blocks = std::make_shared<std::vector<Block>>(static_cast<std::size_t>(num_blocks));
    std::uint64_t count = 0, offset = 0;
    // Starts at -1 so that block 0 passes the strictly rising test.
    std::int64_t prev_id = -1;
    std::size_t next_block = 0;
    for (std::uint32_t k = 0; k < m; ++k) {
        const std::uint8_t* p = bytes.data() + meta_at + 4 * k;
        const std::uint32_t id = p[0] | (std::uint32_t{p[1]} << 8);
        const std::uint32_t c = (p[2] | (std::uint32_t{p[3]} << 8)) + 1;
        if (static_cast<std::int64_t>(id) <= prev_id || id >= num_blocks) {
            return base::fail(invalid("Optional index corrupted: block ids out of order."));
        }
        prev_id = id;
        // Blocks without metadata become empty ones that carry the running count, so rank still
        // works for a row in the gap.
        for (; next_block < id; ++next_block) {
            (*blocks)[next_block] = Block{false, 0, static_cast<std::uint32_t>(count),
                                          static_cast<std::uint32_t>(offset)};
        }
        // Density is not stored, so this test must match the one in write_block.
        const bool dense = c >= kDenseBlockThreshold;
        const std::uint64_t len = dense ? kDenseBlockBytes : 2 * std::uint64_t{c};
        if (offset + len > data_len) {
            return base::fail(invalid("Optional index corrupted: block data cut short."));
        }
        (*blocks)[id] = Block{dense, c, static_cast<std::uint32_t>(count),
                              static_cast<std::uint32_t>(offset)};
        next_block = id + 1;
        count += c;
        offset += len;
    }
    for (; next_block < blocks->size(); ++next_block) {
        (*blocks)[next_block] =
            Block{false, 0, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(offset)};
    }
    // A set cannot hold more rows than the column has.
    if (count > num_rows) return base::fail(invalid("Optional index corrupted: row count."));
    index.num_non_null_ = static_cast<std::uint32_t>(count);
    index.blocks_ = std::move(blocks);
    return index;
}

std::uint16_t OptionalIndex::sparse_at(const Block& b, std::uint32_t i) const {
    const std::uint8_t* p = data_.data() + b.start + 2 * i;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint64_t OptionalIndex::dense_word(const Block& b, std::uint32_t w) const {
    std::uint64_t v;
    // With entries of 10 bytes the words are not aligned, hence the copy. It reads in host byte
    // order, while put_u64 writes the lowest byte first, so a little-endian host is assumed.
    std::memcpy(&v, data_.data() + b.start + 10 * w, 8);
    return v;
}
std::uint16_t OptionalIndex::dense_rank(const Block& b, std::uint32_t w) const {
    const std::uint8_t* p = data_.data() + b.start + 10 * w + 8;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Returns how many stored offsets lie below the given one and sets present if it is stored itself.
// The dense form adds the entry's rank to the set bits below the offset's bit. The sparse form is
// a lower-bound search: in 3, 9, 12, offset 9 gives 1 and present, offset 10 gives 2 and absent.
std::uint32_t OptionalIndex::rank_in_block(const Block& b, std::uint16_t offset,
                                           bool* present) const {
    if (b.dense) {
        const std::uint32_t w = offset >> 6;
        const std::uint64_t word = dense_word(b, w);
        const std::uint64_t below = word & ((std::uint64_t{1} << (offset & 63)) - 1);
        *present = (word >> (offset & 63)) & 1;
        return dense_rank(b, w) + static_cast<std::uint32_t>(std::popcount(below));
    }
    std::uint32_t lo = 0, hi = b.count;
    while (lo < hi) {
        const std::uint32_t mid = (lo + hi) / 2;
        if (sparse_at(b, mid) < offset) lo = mid + 1; else hi = mid;
    }
    *present = lo < b.count && sparse_at(b, lo) == offset;
    return lo;
}

bool OptionalIndex::contains(RowId row) const {
    const std::size_t block = row >> 16;
    if (block >= blocks_->size()) return false;
    bool present = false;
    rank_in_block((*blocks_)[block], static_cast<std::uint16_t>(row & 0xFFFF), &present);
    return present;
}

std::uint32_t OptionalIndex::rank(RowId row) const {
    // A row at or past the end counts the whole set, and the block lookup below stays in range.
    if (row >= num_rows_) return num_non_null_;
    const Block& b = (*blocks_)[row >> 16];
    bool present = false;
    return b.before + rank_in_block(b, static_cast<std::uint16_t>(row & 0xFFFF), &present);
}

std::optional<std::uint32_t> OptionalIndex::rank_if_present(RowId row) const {
    const std::size_t block = row >> 16;
    if (block >= blocks_->size()) return std::nullopt;
    const Block& b = (*blocks_)[block];
    bool present = false;
    const std::uint32_t r = rank_in_block(b, static_cast<std::uint16_t>(row & 0xFFFF), &present);
    if (!present) return std::nullopt;
    return b.before + r;
}

// Keeps a pointer to the index, which must outlive the cursor. Without blocks nothing is loaded,
// and select then returns 0.
OptionalIndex::SelectCursor::SelectCursor(const OptionalIndex& index) : index_(&index) {
    if (!index.blocks_->empty()) load(0);
}

void OptionalIndex::SelectCursor::load(std::size_t block) {
    const auto& blocks = *index_->blocks_;
    block_ = block;
    block_first_ = blocks[block].before;
    // The last block gets a limit above what a 32-bit rank can reach, so select does not look for
    // a further block.
    next_first_ = block + 1 < blocks.size() ? blocks[block + 1].before : ~std::uint64_t{0};
    entry_ = 0;
}

// Ranks given to one cursor must not decrease, since neither the block nor the entry position
// moves back.
RowId OptionalIndex::SelectCursor::select(std::uint32_t rank) {
    const auto& blocks = *index_->blocks_;
    if (blocks.empty()) return 0;
    if (rank >= next_first_) {
        // Goes to the last block that starts at or before the rank, which also passes empty
        // blocks: with starts 0, 3, 3, 8, rank 3 lands in block 2.
        std::size_t b = block_;
        while (b + 1 < blocks.size() && blocks[b + 1].before <= rank) ++b;
        load(b);
    }
    const Block& blk = blocks[block_];
    const std::uint32_t k = rank - block_first_;
    const RowId base = static_cast<RowId>(block_ << 16);
    if (k >= blk.count) return base;  // rank beyond the set: a caller error, kept in bounds
    if (!blk.dense) return base + index_->sparse_at(blk, k);
    // Moves to the last word whose rank is not above k. With offsets 5 and 200 and k = 1 this is
    // word 3, past the empty words that share rank 1, and its lowest bit 8 gives 64 * 3 + 8 = 200.
    while (entry_ + 1 < 1024 && index_->dense_rank(blk, static_cast<std::uint32_t>(entry_ + 1)) <= k) {
        ++entry_;
    }
    std::uint64_t word = index_->dense_word(blk, static_cast<std::uint32_t>(entry_));
    for (std::uint32_t i = index_->dense_rank(blk, static_cast<std::uint32_t>(entry_)); i < k; ++i) {
        // Clears the lowest set bit, once for each earlier row in this word.
        word &= word - 1;
    }
    if (word == 0) return base;  // damaged ranks
    return base + static_cast<RowId>(64 * entry_) + static_cast<RowId>(std::countr_zero(word));
}

// Starts a new cursor at block 0 for each call; for a run of ranks, share one cursor.
RowId OptionalIndex::select(std::uint32_t rank) const { return SelectCursor(*this).select(rank); }

// Replaces each rank by its row. The ranks must be in ascending order, as one cursor serves them
// all.
void OptionalIndex::select_in_place(std::span<RowId> ranks) const {
    SelectCursor cursor(*this);
    for (auto& r : ranks) r = cursor.select(r);
}

// Counts the ranks upwards, so the cursor makes a single pass and rows reach f in ascending order.
void OptionalIndex::for_each_row(const std::function<void(RowId)>& f) const {
    SelectCursor cursor(*this);
    for (std::uint32_t r = 0; r < num_non_null_; ++r) f(cursor.select(r));
}

}  // namespace wendex::columnar
