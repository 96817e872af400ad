// Opened columns: Column<T> (a column index with shared values), DictionaryColumn (a term
// dictionary with a column of term ordinals) and TypedColumn (one variant per column type), with
// the numeric conversions and stored views the merge uses. All immutable and shareable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "wendex/columnar/column_index/column_index.hpp"
#include "wendex/columnar/columnar/format.hpp"
#include "wendex/sstable/sstable.hpp"

namespace wendex::columnar {

template <class T>
struct Column {
    ColumnIndex index;
    std::shared_ptr<const ColumnValues<T>> values;

    // All values of `row`, in position order.
    std::vector<T> values_for_row(RowId row) const {
        std::vector<T> out;
        const ValueRange r = index.value_range(row);
        for (RowId p = r.start; p < r.end; ++p) out.push_back(values->get_val(p));
        return out;
    }
    std::optional<T> first(RowId row) const {
        const ValueRange r = index.value_range(row);
        if (r.len() == 0) return std::nullopt;
        return values->get_val(r.start);
    }
};

struct DictionaryColumn {
    std::shared_ptr<const sstable::Dictionary> dictionary;
    Column<std::uint64_t> ords;

    // The terms of `row` (in stored order), decoded through the dictionary. Errors: damaged
    // dictionary blocks.
    base::Result<std::vector<std::vector<std::uint8_t>>, IoError> terms_for_row(RowId row) const;
};

class TypedColumn {
public:
    using Repr = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>,
                              Column<double>, Column<Ipv6Addr>, Column<DateTime>, DictionaryColumn,
                              DictionaryColumn>;
    // Variant positions; Bytes and Str share DictionaryColumn and differ by position.
    enum Index { kBool = 0, kI64, kU64, kF64, kIpAddr, kDateTime, kBytes, kStr };

    explicit TypedColumn(Repr repr) : repr_(std::move(repr)) {}
    ColumnType column_type() const;
    const Repr& repr() const { return repr_; }
    const ColumnIndex& column_index() const;
    // The column as the numeric kind `target`, or nothing when it cannot be converted.
    std::optional<TypedColumn> convert_numeric(NumericalType target) &&;
    // The values as their order-preserving stored u64 forms; nothing for IpAddr, Bytes, Str.
    std::optional<Column<std::uint64_t>> to_stored_u64() &&;

private:
    Repr repr_;
};

}  // namespace wendex::columnar
