// Merged column index: cardinality after merge and the lazy row and start-offset sources of the
// stacked and shuffled merge orders.
#include "wendex/columnar/column_index/merge/merged_index.hpp"

#include <algorithm>

namespace wendex::columnar {

namespace {

// Works out the column index of a merged column from the indexes of its segments.
// merged_cardinality picks the narrowest kind that holds the surviving rows, and
// merged_column_index wraps it with two callbacks, one for the rows that have values and one for
// the start offsets of those rows. Both callbacks walk segments or merged rows in the same order,
// so the n-th row belongs to the n-th pair of offsets. They read the indexes and the order through
// pointers when called, not when created.
Cardinality stacked_value(const ColumnIndex& index, std::uint32_t rows) {
    if (const auto* e = std::get_if<ColumnIndex::Empty>(&index.repr())) {
        (void)e;
        return rows > 0 ? Cardinality::Optional : Cardinality::Full;
    }
    return index.cardinality();
}

// Rows r of a format-1 multivalued index (start offsets only) with at least one value.
template <class F>
void v1_rows_with_values(const MultivaluedIndex& m, F f) {
    // n offsets describe n - 1 rows, and r + 1 < n also copes with n = 0. Offsets 0, 2, 2, 5
    // report rows 0 and 2.
    const std::uint32_t n = m.start->value_count();
    for (RowId r = 0; r + 1 < n; ++r) {
        if (m.start->get_val(r) < m.start->get_val(r + 1)) f(r);
    }
}

}  // namespace

// Takes the maximum over the segments, which relies on the enum order Full, Optional, Multivalued.
Cardinality merged_cardinality(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order) {
    Cardinality result = Cardinality::Full;
    for (std::size_t seg = 0; seg < indexes.size(); ++seg) {
        const ColumnIndex& index = indexes[seg];
        const bool has_alive = order.shuffled && seg < order.alive.size() && order.alive[seg];
        Cardinality value;
        if (!has_alive) {
            // The row count matters for an Empty index alone; stacked_value takes other kinds at
            // their own cardinality. This is why a placeholder of 1 will do in a shuffled order.
            const std::uint32_t rows = std::holds_alternative<ColumnIndex::Empty>(index.repr())
                                           ? std::get<ColumnIndex::Empty>(index.repr()).num_rows
                                           : (order.shuffled ? 1 : order.segment_rows(seg));
            value = stacked_value(index, rows);
        } else if (std::holds_alternative<ColumnIndex::Full>(index.repr()) ||
                   (index.is_empty() && std::get<ColumnIndex::Empty>(index.repr()).num_rows == 0)) {
            // Deleting rows cannot make a Full index less than Full, and an Empty one without rows
            // adds nothing.
            value = Cardinality::Full;
        } else {
            const Cardinality bound = index.cardinality();  // Empty counts as Optional
            value = Cardinality::Full;
            const auto& alive = *order.alive[seg];
            // Deletions can narrow the kind, so alive rows are counted until the bound is reached.
            // Value counts 1, 0, 1 with row 1 deleted give Full instead of Optional.
            for (RowId row = 0; row < alive.size() && value < bound; ++row) {
                if (!alive[row]) continue;
                const std::uint32_t n = index.value_range(row).len();
                const Cardinality c = n == 0 ? Cardinality::Optional
                                      : n == 1 ? Cardinality::Full
                                               : Cardinality::Multivalued;
                value = std::max(value, std::min(c, bound));
            }
        }
        result = std::max(result, value);
        // Nothing ranks above Multivalued, so later segments cannot change the result.
        if (result == Cardinality::Multivalued) break;
    }
    return result;
}

// The callbacks keep the addresses of both arguments, so the caller must keep them alive and
// unchanged until the index has been serialised.
ColumnIndexInput merged_column_index(const std::vector<ColumnIndex>& indexes, const MergeRowOrder& order) {
    ColumnIndexInput input;
    input.cardinality = merged_cardinality(indexes, order);
    input.num_rows = order.num_rows();
    // With one value in every row, row number and value position coincide, so neither callback is
    // set.
    if (input.cardinality == Cardinality::Full) return input;
    const auto* idx = &indexes;
    const auto* ord = &order;
    const bool multivalued = input.cardinality == Cardinality::Multivalued;
    if (order.shuffled) {
        // Emits merged row numbers in ascending order. Each address must name a segment that has
        // an entry in indexes.
        input.rows = [idx, ord](const std::function<void(RowId)>& f) {
            for (RowId i = 0; i < ord->new_to_old.size(); ++i) {
                const RowAddress a = ord->new_to_old[i];
                if ((*idx)[a.segment].has_value(a.row)) f(i);
            }
        };
        input.start_offsets = [idx, ord](const std::function<void(std::uint64_t)>& f) {
            std::uint64_t sum = 0;
            f(0);
            for (const RowAddress a : ord->new_to_old) {
                const std::uint32_t n = (*idx)[a.segment].value_range(a.row).len();
                // Rows without values are skipped, just as the rows callback leaves them out:
                // counts 2, 0, 3 give offsets 0, 2, 5 for rows 0 and 2.
                if (n == 0) continue;
                sum += n;
                f(sum);
            }
        };
        return input;
    }
    // Shifts each segment's own row numbers by its first merged row. An Empty index matches no
    // branch and adds no rows, but its rows still move the start of later segments.
    input.rows = [idx, ord, multivalued](const std::function<void(RowId)>& f) {
        for (std::size_t seg = 0; seg < idx->size(); ++seg) {
            const ColumnIndex& index = (*idx)[seg];
            const RowId base = ord->segment_start(seg);
            const auto& repr = index.repr();
            if (std::holds_alternative<ColumnIndex::Full>(repr)) {
                for (RowId r = 0; r < ord->segment_rows(seg); ++r) f(base + r);
            } else if (const auto* o = std::get_if<OptionalIndex>(&repr)) {
                o->for_each_row([&](RowId r) { f(base + r); });
            } else if (const auto* m = std::get_if<MultivaluedIndex>(&repr)) {
                if (!multivalued) fault("No multivalued index is allowed when stacking column index");
                if (m->rows_with_values) {
                    m->rows_with_values->for_each_row([&](RowId r) { f(base + r); });
                } else {
                    // Format 1 has no separate row set, so the rows are derived from the start
                    // offsets.
                    v1_rows_with_values(*m, [&](RowId r) { f(base + r); });
                }
            }
        }
    };
    input.start_offsets = [idx, ord](const std::function<void(std::uint64_t)>& f) {
        std::uint64_t sum = 0;
        f(0);
        for (std::size_t seg = 0; seg < idx->size(); ++seg) {
            const auto& repr = (*idx)[seg].repr();
            if (std::holds_alternative<ColumnIndex::Full>(repr)) {
                // A Full or Optional segment holds one value per listed row, so the sum grows by
                // one each time.
                for (RowId r = 0; r < ord->segment_rows(seg); ++r) f(++sum);
            } else if (const auto* o = std::get_if<OptionalIndex>(&repr)) {
                for (std::uint32_t k = 0; k < o->num_non_null_rows(); ++k) f(++sum);
            } else if (const auto* m = std::get_if<MultivaluedIndex>(&repr)) {
                const std::uint32_t n = m->start->value_count();
                // Only differences are used, which rebases the segment onto the running sum:
                // offsets 0, 2, 2, 5 after a sum of 4 emit 6 and 9. As r is merely a position in
                // start, the loop serves both formats.
                for (RowId r = 0; r + 1 < n; ++r) {
                    const std::uint32_t a = m->start->get_val(r), b = m->start->get_val(r + 1);
                    // Skips rows without values and keeps the unsigned subtraction from wrapping.
                    if (b <= a) continue;
                    sum += b - a;
                    f(sum);
                }
            }
        }
    };
    return input;
}

}  // namespace wendex::columnar
