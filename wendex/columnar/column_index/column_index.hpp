// Column index: maps the rows of a segment to positions in a column's value sequence.
// Serialised form: u8 cardinality (0 Full, 1 Optional, 2 Multivalued), then
//   Full: nothing | Optional: an optional index | Multivalued (format 2): optional index of the
//   rows with values, start offsets as a column values block (Bitpacked or Linear), u32 LE
//   length of the optional index | Multivalued (format 1): the start offsets alone (one per
//   row plus a final one).
// Opened indexes are immutable and shareable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "wendex/columnar/column_index/optional_index.hpp"
#include "wendex/columnar/column_values/codecs.hpp"

namespace wendex::columnar {

enum class Cardinality : std::uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

// What the serialiser needs: the cardinality with its restartable sources.
struct ColumnIndexInput {
    Cardinality cardinality = Cardinality::Full;
    std::uint32_t num_rows = 0;
    RowSource rows;            // Optional: set rows; Multivalued: rows with >= 1 value
    ValueSource start_offsets;  // Multivalued: one per row with values, then the total
};

// Appends the serialised column index; returns its byte length.
base::Result<std::uint32_t, IoError> serialize_column_index(const ColumnIndexInput& input,
                                                            std::vector<std::uint8_t>& out);

struct MultivaluedIndex {
    std::optional<OptionalIndex> rows_with_values;  // absent in format-version-1 files
    std::shared_ptr<const ColumnValues<RowId>> start;
};

struct ValueRange {
    RowId start = 0;
    RowId end = 0;
    std::uint32_t len() const { return end > start ? end - start : 0; }
    friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

class ColumnIndex {
public:
    struct Empty {
        std::uint32_t num_rows = 0;
    };
    struct Full {};
    using Repr = std::variant<Empty, Full, OptionalIndex, MultivaluedIndex>;

    ColumnIndex() : repr_(Full{}) {}
    explicit ColumnIndex(Repr repr) : repr_(std::move(repr)) {}
    // Errors: UnexpectedEof "Failed to deserialize column index. Empty buffer.", InvalidData
    // "Invalid data" (code above 2), the optional index's and codec's errors, and InvalidData
    // texts for damaged multivalued bodies.
    static base::Result<ColumnIndex, IoError> open(OwnedBytes bytes, std::uint32_t format_version);

    // Cardinality of a stored index (Empty reports Optional).
    Cardinality cardinality() const;
    const Repr& repr() const { return repr_; }
    bool is_empty() const { return std::holds_alternative<Empty>(repr_); }
    bool has_value(RowId row) const;
    ValueRange value_range(RowId row) const;
    ValueRange value_range_of_rows(RowId a, RowId b) const;
    // Turns sorted value positions into the sorted distinct rows owning them, in place.
    void select_in_place(RowId first_row, std::vector<RowId>& positions) const;

private:
    Repr repr_;
};

}  // namespace wendex::columnar
