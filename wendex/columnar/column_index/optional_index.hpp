// Optional index: a compressed sorted set of row ids with rank and select, in blocks of 65,536
// rows. A block with n set rows is sparse (n < 5,120: n u16 offsets) or dense (1,024 entries of
// u64 bit word + u16 rank of the earlier words = 10,240 bytes). Serialised form (LE):
//   VInt num_rows | block data of non-empty blocks, ascending | per non-empty block: u16 block
//   id, u16 (count - 1) | u16 number of non-empty blocks
// Opening checks every length, so lookups stay inside the bytes. Immutable and shareable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/columnar/column_values/stored.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex::columnar {

inline constexpr std::uint32_t kDenseBlockThreshold = 5120;
inline constexpr std::size_t kDenseBlockBytes = 10240;

// A restartable ascending source of row ids.
using RowSource = std::function<void(const std::function<void(RowId)>&)>;

// Appends the serialised index; returns the number of bytes written.
std::uint32_t serialize_optional_index(std::uint32_t num_rows, const RowSource& rows,
                                       std::vector<std::uint8_t>& out);

class OptionalIndex {
public:
    // Errors: InvalidData "Reach end of buffer while reading VInt", and InvalidData texts for
    // damaged metadata.
    static base::Result<OptionalIndex, IoError> open(OwnedBytes bytes);

    std::uint32_t num_rows() const { return num_rows_; }
    std::uint32_t num_non_null_rows() const { return num_non_null_; }
    bool contains(RowId row) const;
    std::uint32_t rank(RowId row) const;
    std::optional<std::uint32_t> rank_if_present(RowId row) const;
    RowId select(std::uint32_t rank) const;
    // Replaces each of a non-decreasing list of ranks by its row.
    void select_in_place(std::span<RowId> ranks) const;
    // All set rows, ascending.
    void for_each_row(const std::function<void(RowId)>& f) const;

    class SelectCursor {
    public:
        explicit SelectCursor(const OptionalIndex& index);
        RowId select(std::uint32_t rank);

    private:
        void load(std::size_t block);
        const OptionalIndex* index_;
        std::size_t block_ = 0;
        std::uint32_t block_first_ = 0;
        std::uint64_t next_first_ = 0;
        std::size_t entry_ = 0;
    };

private:
    struct Block {
        bool dense = false;
        std::uint32_t count = 0;
        std::uint32_t before = 0;  // set rows in earlier blocks
        std::uint32_t start = 0;   // byte offset in the block data
    };
    std::uint16_t sparse_at(const Block& b, std::uint32_t i) const;
    std::uint64_t dense_word(const Block& b, std::uint32_t w) const;
    std::uint16_t dense_rank(const Block& b, std::uint32_t w) const;
    std::uint32_t rank_in_block(const Block& b, std::uint16_t offset, bool* present) const;

    std::uint32_t num_rows_ = 0;
    std::uint32_t num_non_null_ = 0;
    OwnedBytes data_;
    std::shared_ptr<const std::vector<Block>> blocks_;
};

}  // namespace wendex::columnar
