// Column index: serialisation, opening and row/position lookups.
#include "wendex/columnar/column_index/column_index.hpp"

#include <fmt/format.h>

namespace wendex::columnar {

namespace {
// Maps between the rows of a column and the positions of its values. serialize_column_index writes
// a cardinality byte and then the body for that cardinality; ColumnIndex::open reads this back
// into one alternative of a variant. The lookups branch on that variant: with Empty no row has a
// value, with Full row and position are equal, with an OptionalIndex the position is the row's
// rank among the non-null rows, and a MultivaluedIndex holds start offsets where two neighbouring
// entries bound the positions of one row. Ranges are half-open.
IoError invalid(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }
}  // namespace

// Appends to out and returns the number of bytes added, not the total size. If the offsets fail to
// serialise, the bytes written so far stay in out.
base::Result<std::uint32_t, IoError> serialize_column_index(const ColumnIndexInput& input,
                                                            std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // The enum's numeric value is stored and must agree with the cases 0, 1 and 2 in open, so
    // renumbering Cardinality breaks existing data.
    out.push_back(static_cast<std::uint8_t>(input.cardinality));
    switch (input.cardinality) {
        case Cardinality::Full:
            break;
        case Cardinality::Optional:
            serialize_optional_index(input.num_rows, input.rows, out);
            break;
        case Cardinality::Multivalued: {
            const std::uint32_t len = serialize_optional_index(input.num_rows, input.rows, out);
            TRY(serialize_column_values(input.start_offsets, kOffsetCodecs, out));
            // The length trails the data, low byte first, so open finds the border between the two
            // parts from the end: 300 becomes 44, 1, 0, 0.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
            break;
        }
    }
    return static_cast<std::uint32_t>(out.size() - start);
}

base::Result<ColumnIndex, IoError> ColumnIndex::open(OwnedBytes bytes, std::uint32_t format_version) {
    if (bytes.len() == 0) {
        return base::fail(IoError::custom(IoErrorKind::UnexpectedEof,
                                          "Failed to deserialize column index. Empty buffer."));
    }
    const std::uint8_t code = bytes[0];
    OwnedBytes rest = bytes.slice_from(1);
    switch (code) {
        case 0:
            return ColumnIndex(Full{});
        case 1:
            return ColumnIndex(TRY(OptionalIndex::open(std::move(rest))));
        case 2: {
            MultivaluedIndex index;
            // Version 1 has offsets for the rows directly and no optional index, so
            // rows_with_values stays unset and lookups index start by row.
            if (format_version == 1) {
                index.start = TRY(load_column_values<RowId>(std::move(rest)));
                // value_range_of_rows subtracts 1 from this count, which would wrap at 0.
                if (index.start->value_count() == 0) {
                    return base::fail(invalid("Multivalued column index corrupted: no start offsets."));
                }
                return ColumnIndex(std::move(index));
            }
            if (rest.len() < 4) {
                return base::fail(invalid("Multivalued column index corrupted: shorter than its length field."));
            }
            const std::size_t n = rest.len();
            const std::uint32_t len = rest[n - 4] | (std::uint32_t{rest[n - 3]} << 8) |
                                      (std::uint32_t{rest[n - 2]} << 16) |
                                      (std::uint32_t{rest[n - 1]} << 24);
            // With 104 bytes in rest and len 30, the optional index takes bytes 0 to 29, the
            // offsets 30 to 99 and the length field 100 to 103.
            if (len > n - 4) {
                return base::fail(invalid(fmt::format(
                    "Multivalued column index corrupted: optional index of {} bytes in {} bytes.",
                    len, n - 4)));
            }
            index.rows_with_values = TRY(OptionalIndex::open(rest.slice_to(len)));
            index.start = TRY(load_column_values<RowId>(rest.slice(len, n - 4)));
            // The extra offset ends the last row. value_range relies on it when it reads entry *r
            // + 1 without a bounds check.
            if (index.start->value_count() != index.rows_with_values->num_non_null_rows() + 1) {
                return base::fail(invalid("Multivalued column index corrupted: start offsets do "
                                          "not match the rows with values."));
            }
            return ColumnIndex(std::move(index));
        }
        default:
            return base::fail(invalid("Invalid data"));
    }
}

Cardinality ColumnIndex::cardinality() const {
    // The cases are positions in the variant's list of alternatives, so reordering that list
    // requires changing them. Empty falls to the default and reports Optional.
    switch (repr_.index()) {
        case 1: return Cardinality::Full;
        case 3: return Cardinality::Multivalued;
        default: return Cardinality::Optional;
    }
}

bool ColumnIndex::has_value(RowId row) const {
    if (std::holds_alternative<Empty>(repr_)) return false;
    if (std::holds_alternative<Full>(repr_)) return true;
    if (const auto* o = std::get_if<OptionalIndex>(&repr_)) return o->contains(row);
    return value_range(row).len() > 0;
}

ValueRange ColumnIndex::value_range(RowId row) const {
    if (std::holds_alternative<Empty>(repr_)) return {};
    if (std::holds_alternative<Full>(repr_)) return {row, row + 1};
    if (const auto* o = std::get_if<OptionalIndex>(&repr_)) {
        const auto r = o->rank_if_present(row);
        return r ? ValueRange{*r, *r + 1} : ValueRange{};
    }
    const auto& m = std::get<MultivaluedIndex>(repr_);
    if (m.rows_with_values) {
        const auto r = m.rows_with_values->rank_if_present(row);
        if (!r) return {};
        return {m.start->get_val(*r), m.start->get_val(*r + 1)};
    }
    // Widening to 64 bits keeps row + 1 from wrapping. Starts 0, 2, 2, 5 give row 1 the empty
    // range 2 to 2, and row 3 is already past the end.
    if (std::uint64_t{row} + 1 >= m.start->value_count()) return {};
    return {m.start->get_val(row), m.start->get_val(row + 1)};
}

ValueRange ColumnIndex::value_range_of_rows(RowId a, RowId b) const {
    if (std::holds_alternative<Empty>(repr_)) return {};
    if (std::holds_alternative<Full>(repr_)) return {a, b};
    if (const auto* o = std::get_if<OptionalIndex>(&repr_)) return {o->rank(a), o->rank(b)};
    const auto& m = std::get<MultivaluedIndex>(repr_);
    auto start_at = [&](std::uint32_t i) {
        // Rows past the end clamp to the final offset: with starts 0, 2, 2, 5, rows 1 to 9 give
        // positions 2 to 5.
        const std::uint32_t last = m.start->value_count() - 1;
        return m.start->get_val(std::min(i, last));
    };
    if (m.rows_with_values) {
        return {start_at(m.rows_with_values->rank(a)), start_at(m.rows_with_values->rank(b))};
    }
    return {start_at(a), start_at(b)};
}

// Replaces ascending positions by the distinct rows that own them. first_row sets where the scan
// of the offsets begins, so it must not lie after the owner of the first position.
void ColumnIndex::select_in_place(RowId first_row, std::vector<RowId>& positions) const {
    if (std::holds_alternative<Empty>(repr_)) {
        positions.clear();
        return;
    }
    if (std::holds_alternative<Full>(repr_)) return;
    if (const auto* o = std::get_if<OptionalIndex>(&repr_)) {
        o->select_in_place(positions);
        return;
    }
    if (positions.empty()) return;
    const auto& m = std::get<MultivaluedIndex>(repr_);
    const std::uint32_t num_starts = m.start->value_count();
    // With an optional index d counts rows with values, not rows; the last line of the method
    // converts these ranks to row ids.
    std::uint32_t d = m.rows_with_values ? m.rows_with_values->rank(first_row) : first_row;
    if (d + 1 >= num_starts || m.start->get_val(d) > positions[0]) {
        fault("assertion failed: the first row must own or precede the first position");
    }
    std::size_t written = 0;
    std::optional<RowId> last;
    for (RowId p : positions) {
        while (d + 2 < num_starts && p >= m.start->get_val(d + 1)) ++d;
        // Positions sharing a row yield it once: starts 0, 2, 5 and positions 1, 3, 4 give 0, 1.
        // Since written cannot pass the read index, no unread position is overwritten.
        if (!last || *last != d) {
            positions[written++] = d;
            last = d;
        }
    }
    positions.resize(written);
    if (m.rows_with_values) m.rows_with_values->select_in_place(positions);
}

}  // namespace wendex::columnar
