// The column index of a merged column, derived from the input indexes and the merge order
// without materialising it: its cardinality and restartable row and start-offset sources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wendex/columnar/column_index/column_index.hpp"

namespace wendex::columnar {

// A row of an input segment.
struct RowAddress {
    std::uint32_t segment = 0;
    RowId row = 0;
    friend bool operator==(const RowAddress&, const RowAddress&) = default;
};

// Surviving rows of a segment with deletions: alive[row].
using AliveRows = std::shared_ptr<const std::vector<bool>>;

// Stacked: the running row totals of the inputs. Shuffled: the old address of every merged row
// (in merged order) and per segment its alive rows (null without deletions).
struct MergeRowOrder {
    bool shuffled = false;
    std::vector<std::uint32_t> stacked_totals;
    std::vector<RowAddress> new_to_old;
    std::vector<AliveRows> alive;

    std::uint32_t num_rows() const {
        if (shuffled) return static_cast<std::uint32_t>(new_to_old.size());
        return stacked_totals.empty() ? 0 : stacked_totals.back();
    }
    std::uint32_t segment_start(std::size_t seg) const { return seg == 0 ? 0 : stacked_totals[seg - 1]; }
    std::uint32_t segment_rows(std::size_t seg) const { return stacked_totals[seg] - segment_start(seg); }

    static MergeRowOrder stacked(std::vector<std::uint32_t> totals) {
        MergeRowOrder o;
        o.stacked_totals = std::move(totals);
        return o;
    }
    static MergeRowOrder shuffle(std::vector<RowAddress> rows, std::vector<AliveRows> alive) {
        MergeRowOrder o;
        o.shuffled = true;
        o.new_to_old = std::move(rows);
        o.alive = std::move(alive);
        return o;
    }
};

// The merged column's index input. `indexes` has one entry per input segment (ColumnIndex::Empty
// with the segment's row count where the column is absent); `indexes` and `order` must outlive
// the result, whose sources refer to them.
ColumnIndexInput merged_column_index(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order);

// The cardinality part alone (exposed for tests).
Cardinality merged_cardinality(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order);

}  // namespace wendex::columnar
