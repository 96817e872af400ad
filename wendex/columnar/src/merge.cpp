// Columnar merge: groups, type after merge, coercion, merged values and merged dictionaries.
#include "wendex/columnar/columnar/merge.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "wendex/columnar/column_values/u128_based/compact_space.hpp"

namespace wendex::columnar::merge {

// Merges the columns of several readers into one columnar output, one group (column name plus type
// category) at a time. For a group, merge_columnar opens the handles, leaves out columns with no
// surviving value, settles a common type, coerces the rest to it and appends index, values and
// length footers to a buffer. The row order has two modes: stacked puts segments one after
// another, shuffled follows new_to_old and may carry alive bitsets. Index and values come from
// separate walks, which must visit rows in the same order. String and byte columns need their
// dictionaries merged before their values.
base::Result<std::map<GroupKey, ColumnGroup>, IoError> group_columns_for_merge(
    const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
    const std::vector<std::pair<std::string, ColumnType>>& required) {
    std::map<GroupKey, ColumnGroup> groups;
    auto group_of = [&](const std::string& name, ColumnType type) -> ColumnGroup& {
        auto [it, inserted] = groups.try_emplace(GroupKey{name, category_of(type)});
        // Sized on creation, so handles[i] is in range even for a group that comes from the
        // required list alone.
        if (inserted) it->second.handles.resize(readers.size());
        return it->second;
    };
    for (const auto& [name, type] : required) {
        ColumnGroup& g = group_of(name, type);
        // Naming the same type twice is accepted; I64 and U64 for one name share a category and
        // are refused.
        if (g.required && *g.required != type) {
            return base::fail(IoError::custom(IoErrorKind::InvalidInput,
                "Required column conflicts with another required column of the same type category."));
        }
        g.required = type;
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        auto columns = TRY(readers[i]->iter_columns());
        // The slot number ties a handle to its segment. Readers without the column leave their
        // slot empty.
        for (auto& [name, handle] : columns) group_of(name, handle.column_type()).handles[i] = handle;
    }
    return groups;
}

// Returns the end offset of each segment, not its start: readers of 3, 0 and 5 rows give 3, 3, 8.
// The total has to fit in 32 bits.
std::vector<std::uint32_t> stacked_row_offsets(
    const std::vector<std::shared_ptr<const ColumnarReader>>& readers) {
    std::vector<std::uint32_t> out;
    std::uint32_t sum = 0;
    for (const auto& r : readers) {
        sum += r->num_rows();
        out.push_back(sum);
    }
    return out;
}

namespace {

IoError invalid_input(std::string text) { return IoError::custom(IoErrorKind::InvalidInput, std::move(text)); }

// False means that the segment has no deletion filter, so callers treat its rows as kept.
bool has_alive(const MergeRowOrder& order, std::size_t seg) {
    return order.shuffled && seg < order.alive.size() && order.alive[seg] != nullptr;
}

// For a dictionary column this counts the stored ordinals, one per value, not the distinct terms.
std::uint32_t value_count_of(const TypedColumn& c) {
    return std::visit([](const auto& col) -> std::uint32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(col)>, DictionaryColumn>) return col.ords.values->value_count();
        else return col.values->value_count();
    }, c.repr());
}

// Without a bitset one stored value is enough to keep the column. With one, some alive row must
// have a value: if the values all sit in row 2 and only rows 0 and 1 are alive, the column counts
// as empty.
bool empty_after_merge(const TypedColumn& c, const MergeRowOrder& order, std::size_t seg) {
    if (value_count_of(c) == 0) return true;
    if (!has_alive(order, seg)) return false;
    const auto& alive = *order.alive[seg];
    const ColumnIndex& index = c.column_index();
    for (RowId row = 0; row < alive.size(); ++row) {
        if (alive[row] && index.value_range(row).len() > 0) return false;
    }
    return true;
}

// Lowest and highest value of a numerical column, as (is_i64, lo, hi) for the type rule.
ColumnType type_after_merge(const std::vector<std::optional<TypedColumn>>& columns,
                            std::optional<ColumnType> required) {
    // A required type wins without a look at the values; coerce reports those that cannot be
    // converted.
    if (required) return *required;
    std::optional<ColumnType> only;
    bool same = true;
    for (const auto& c : columns) {
        if (!c) continue;
        // Comparing with the previous column is enough, because same stays false once two
        // neighbours differ.
        if (only && *only != c->column_type()) same = false;
        only = c->column_type();
    }
    if (same && only) return *only;
    // Mixed numerical types: start from both integer types and let each column rule out those that
    // cannot hold its range.
    bool fits_i64 = true, fits_u64 = true;
    for (const auto& c : columns) {
        if (!c) continue;
        switch (c->column_type()) {
            case ColumnType::I64: {
                const auto& v = std::get<TypedColumn::kI64>(c->repr()).values;
                // A single negative value rules out U64.
                if (!(v->lowest_value() >= 0 && v->highest_value() >= 0)) fits_u64 = false;
                break;
            }
            case ColumnType::U64: {
                const auto& v = std::get<TypedColumn::kU64>(c->repr()).values;
                // The limit is the largest signed 64-bit value; anything above it rules out I64.
                if (v->highest_value() > 9223372036854775807ull) fits_i64 = false;
                break;
            }
            case ColumnType::F64:
                fits_i64 = fits_u64 = false;
                break;
            default:
                fault("assertion failed: columns of several types in one group are numerical");
        }
    }
    // I64 is preferred when both fit. An I64 column with lowest value -1 gives I64 next to a U64
    // column that peaks at 10, but F64 next to one that peaks at 9223372036854775808, since
    // neither integer type covers both.
    return fits_i64 ? ColumnType::I64 : fits_u64 ? ColumnType::U64 : ColumnType::F64;
}

// Takes the column by value and hands it back untouched when the type already matches. Only
// numerical targets have a conversion; another mismatch is an InvalidInput error.
base::Result<TypedColumn, IoError> coerce(TypedColumn column, ColumnType target) {
    const ColumnType own = column.column_type();
    if (own == target) return column;
    const bool numeric_target = target == ColumnType::I64 || target == ColumnType::U64 || target == ColumnType::F64;
    if (numeric_target) {
        // The cast relies on NumericalType using the same numbers as ColumnType for I64, U64 and
        // F64.
        auto converted = std::move(column).convert_numeric(static_cast<NumericalType>(target));
        if (!converted) return base::fail(invalid_input(""));
        return std::move(*converted);
    }
    return base::fail(invalid_input(fmt::format("Cannot coerce column of type `{}` to `{}`",
                                                column_type_name(own), column_type_name(target))));
}

// Appends the lowest byte first, whatever the host byte order: 300 becomes 2C 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Walks the merged value sequence: stacked -> every value of every segment in stored order;
// shuffled -> per merged row, the values of its value range.
template <class T, class F>
void for_each_merged_value(const std::vector<const Column<T>*>& columns, const MergeRowOrder& order, F f) {
    if (!order.shuffled) {
        for (std::size_t seg = 0; seg < columns.size(); ++seg) {
            const Column<T>* c = columns[seg];
            // A segment without the column yields nothing here, which agrees with the Empty index
            // that merge_columnar gives it.
            if (!c) continue;
            const std::uint32_t n = c->values->value_count();
            for (RowId p = 0; p < n; ++p) f(seg, c->values->get_val(p));
        }
        return;
    }
    // The merged order decides: addresses (1,0), (0,2) yield the values of row 0 in segment 1,
    // then those of row 2 in segment 0.
    for (const RowAddress a : order.new_to_old) {
        const Column<T>* c = a.segment < columns.size() ? columns[a.segment] : nullptr;
        if (!c) continue;
        const ValueRange r = c->index.value_range(a.row);
        for (RowId p = r.start; p < r.end; ++p) f(a.segment, c->values->get_val(p));
    }
}

// One segment's cursor over its sorted terms. While live is false the stream is absent or
// exhausted, and its key and ordinal must not be read.
struct TermStream {
    std::optional<sstable::Streamer> stream;
    bool live = false;
};

// K-way merge of the sorted dictionaries. Returns the new table's bytes and fills mapping[seg][old
// ordinal] with the new ordinal. Terms a, c in segment 0 and b, c in segment 1 give a, b, c with
// mappings {0, 2} and {1, 2}.
base::Result<std::vector<std::uint8_t>, IoError> merge_dictionaries(
    const std::vector<const DictionaryColumn*>& columns, const MergeRowOrder& order,
    std::vector<std::vector<std::uint64_t>>& mapping) {
    const std::size_t n = columns.size();
    mapping.assign(n, {});
    std::vector<std::optional<std::vector<bool>>> used(n);
    std::vector<TermStream> streams(n);
    for (std::size_t seg = 0; seg < n; ++seg) {
        const DictionaryColumn* c = columns[seg];
        if (!c) continue;
        // Terms that get dropped keep the initial 0.
        mapping[seg].assign(static_cast<std::size_t>(c->dictionary->num_terms()), 0);
        streams[seg].stream = TRY(c->dictionary->stream());
        streams[seg].live = TRY(streams[seg].stream->advance());
        // Marks the terms that alive rows refer to. Segments without a bitset get no marks, and
        // the merge loop then counts all their terms as used.
        if (has_alive(order, seg)) {
            std::vector<bool> marks(static_cast<std::size_t>(c->dictionary->num_terms()), false);
            const auto& alive = *order.alive[seg];
            for (RowId row = 0; row < alive.size(); ++row) {
                if (!alive[row]) continue;
                const ValueRange r = c->ords.index.value_range(row);
                for (RowId p = r.start; p < r.end; ++p) {
                    const std::uint64_t ord = c->ords.values->get_val(p);
                    // An ordinal past the dictionary's end is ignored here and becomes 0 when the
                    // values are written.
                    if (ord < marks.size()) marks[static_cast<std::size_t>(ord)] = true;
                }
            }
            used[seg] = std::move(marks);
        }
    }
    VectorSink sink;
    sstable::Writer writer(sink, sstable::ValueKind::Unit);
    std::uint64_t next_ord = 0;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> previous;  // the last key written; keys must strictly increase
    std::vector<std::size_t> holders;
    // Each round handles one distinct term, and the loop ends when no stream is live.
    while (true) {
        // The smallest current key and every stream holding it (ascending segment ordinal).
        holders.clear();
        for (std::size_t seg = 0; seg < n; ++seg) {
            if (!streams[seg].live) continue;
            const auto k = streams[seg].stream->key();
            // The empty test must come first: key still holds the previous round's term until a
            // stream sets it.
            if (holders.empty() ||
                std::lexicographical_compare(k.begin(), k.end(), key.begin(), key.end())) {
                // A smaller key discards the holders collected so far, since they stand on a
                // larger term.
                holders.assign(1, seg);
                key.assign(k.begin(), k.end());
            } else if (std::equal(k.begin(), k.end(), key.begin(), key.end())) {
                holders.push_back(seg);
            }
        }
        if (holders.empty()) break;
        bool keep = !order.shuffled;
        // In a shuffled merge one holder that still uses the term is enough. A dropped term takes
        // no ordinal, so the new ordinals stay without gaps.
        for (std::size_t seg : holders) {
            const std::uint64_t ord = streams[seg].stream->term_ord();
            if (!used[seg] || (ord < used[seg]->size() && (*used[seg])[static_cast<std::size_t>(ord)])) keep = true;
        }
        // The order check below waits for next_ord > 0 because previous is empty at first, and an
        // empty first term would otherwise fail as not greater than it.
        if (keep) {
            // Only a damaged input dictionary can yield a key that is not above the last one
            // written; the writer would refuse it as a broken invariant.
            if (next_ord > 0 && !std::lexicographical_compare(previous.begin(), previous.end(), key.begin(), key.end())) {
                return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                                  "A column dictionary's terms are not in increasing order"));
            }
            TRY(writer.insert(key));
            previous = key;
            for (std::size_t seg : holders) {
                const std::uint64_t ord = streams[seg].stream->term_ord();
                if (ord < mapping[seg].size()) mapping[seg][static_cast<std::size_t>(ord)] = next_ord;
            }
            ++next_ord;
        }
        // Holders advance even if the term was dropped, or the loop would meet it again forever.
        // The other streams already stand on larger terms.
        for (std::size_t seg : holders) streams[seg].live = TRY(streams[seg].stream->advance());
    }
    // The table must be finished before the sink's bytes are taken.
    TRY(std::move(writer).finish());
    return sink.take();
}

}  // namespace

// Groups come out of the map in key order, so columns are written sorted by name and then
// category. The first error ends the merge and is passed to the caller.
base::Result<void, IoError> merge_columnar(
    const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
    const std::vector<std::pair<std::string, ColumnType>>& required, const MergeRowOrder& order,
    ByteSink& out) {
    const auto groups = TRY(group_columns_for_merge(readers, required));
    ColumnarSerializer serializer(out);
    const std::size_t n = readers.size();
    for (const auto& [key, group] : groups) {
        std::vector<std::optional<TypedColumn>> columns(n);
        bool any = false;
        for (std::size_t seg = 0; seg < n; ++seg) {
            if (!group.handles[seg]) continue;
            TypedColumn c = TRY(group.handles[seg]->open());
            // The slot stays empty, so a column whose values are all deleted has no say in the
            // type: a lone -1 in a dead row does not rule out U64.
            if (empty_after_merge(c, order, seg)) continue;
            columns[seg] = std::move(c);
            any = true;
        }
        // A required column is written even when no value is left; other groups without values
        // vanish from the output.
        if (!group.required && !any) continue;
        const ColumnType type = type_after_merge(columns, group.required);
        for (auto& c : columns) {
            // From here on the columns share one type, which the std::get calls below depend on.
            if (c) c = TRY(coerce(std::move(*c), type));
        }
        const std::string& name = key.first;
        serializer.start_column({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, type);
        std::vector<ColumnIndex> indexes;
        // One index per segment is needed, since the index merge looks them up by segment number.
        // An absent column is Empty with the segment's row count, so that its rows are still
        // counted as rows without a value.
        for (std::size_t seg = 0; seg < n; ++seg) {
            if (columns[seg]) {
                indexes.push_back(columns[seg]->column_index());
            } else {
                indexes.push_back(ColumnIndex(ColumnIndex::Empty{readers[seg]->num_rows()}));
            }
        }
        // The result holds callbacks that point at indexes and order, so both must outlive the
        // serialisation below.
        const ColumnIndexInput index_input = merged_column_index(indexes, order);
        std::vector<std::uint8_t> bytes;
        switch (type) {
            case ColumnType::IpAddr: {
                const std::uint32_t index_len = TRY(serialize_column_index(index_input, bytes));
                std::vector<const Column<Ipv6Addr>*> cols(n, nullptr);
                for (std::size_t seg = 0; seg < n; ++seg) {
                    if (columns[seg]) cols[seg] = &std::get<TypedColumn::kIpAddr>(columns[seg]->repr());
                }
                // The compact space encoder takes a full vector, so addresses are gathered in
                // memory instead of being streamed.
                std::vector<u128> values;
                for_each_merged_value(cols, order, [&](std::size_t, const Ipv6Addr& a) { values.push_back(ip_to_u128(a)); });
                TRY(encode_compact_space_column(values, bytes));
                // The index length goes last, after index and values, as in the other column
                // layouts.
                put_u32(bytes, index_len);
                break;
            }
            case ColumnType::Str:
            case ColumnType::Bytes: {
                const std::size_t idx = type == ColumnType::Str ? TypedColumn::kStr : TypedColumn::kBytes;
                std::vector<const DictionaryColumn*> dicts(n, nullptr);
                std::vector<const Column<std::uint64_t>*> ords(n, nullptr);
                for (std::size_t seg = 0; seg < n; ++seg) {
                    if (!columns[seg]) continue;
                    dicts[seg] = idx == TypedColumn::kStr ? &std::get<TypedColumn::kStr>(columns[seg]->repr())
                                                          : &std::get<TypedColumn::kBytes>(columns[seg]->repr());
                    ords[seg] = &dicts[seg]->ords;
                    // Every term takes at least one byte of its column: a larger count comes from
                    // a damaged footer and must not size the merge's tables.
                    if (dicts[seg]->dictionary->num_terms() > group.handles[seg]->file_slice().len()) {
                        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                                          "A column dictionary counts more terms than it has bytes"));
                    }
                }
                std::vector<std::vector<std::uint64_t>> mapping;
                // This assignment replaces the whole buffer, so it has to precede the index. It
                // also fills the mapping that the value callback reads.
                bytes = TRY(merge_dictionaries(dicts, order, mapping));
                if (bytes.size() > 0xFFFFFFFFull) {
                    return base::fail(IoError::custom(IoErrorKind::InvalidData,
                        "Column dictionary too large: a dictionary must stay below 4 GiB."));
                }
                // Taken before anything else is appended, otherwise the index would be counted
                // too. The final layout is dictionary, index, values, index length, dictionary
                // length.
                const auto dict_len = static_cast<std::uint32_t>(bytes.size());
                const std::uint32_t index_len = TRY(serialize_column_index(index_input, bytes));
                const auto* ords_p = &ords;
                const auto* map_p = &mapping;
                // The callback keeps no state, so each call walks the merged values from the start
                // and translates segment ordinals into merged ones.
                TRY(serialize_column_values(
                    [ords_p, map_p, &order](const std::function<void(std::uint64_t)>& f) {
                        for_each_merged_value(*ords_p, order, [&](std::size_t seg, std::uint64_t ord) {
                            const auto& m = (*map_p)[seg];
                            f(ord < m.size() ? m[static_cast<std::size_t>(ord)] : 0);
                        });
                    },
                    kValueCodecs, bytes));
                put_u32(bytes, index_len);
                put_u32(bytes, dict_len);
                break;
            }
            default: {
                const std::uint32_t index_len = TRY(serialize_column_index(index_input, bytes));
                // Owns the stored views that cols points into. It has its full size up front, so
                // those addresses stay valid.
                std::vector<Column<std::uint64_t>> stored(n);
                std::vector<const Column<std::uint64_t>*> cols(n, nullptr);
                for (std::size_t seg = 0; seg < n; ++seg) {
                    if (!columns[seg]) continue;
                    // This moves the column out of its slot; columns[seg] must not be read
                    // afterwards. The index was taken earlier.
                    auto s = std::move(*columns[seg]).to_stored_u64();
                    if (!s) fault("assertion failed: numerical, boolean and date columns have a stored view");
                    stored[seg] = std::move(*s);
                    cols[seg] = &stored[seg];
                }
                const auto* cols_p = &cols;
                TRY(serialize_column_values(
                    [cols_p, &order](const std::function<void(std::uint64_t)>& f) {
                        for_each_merged_value(*cols_p, order, [&](std::size_t, std::uint64_t v) { f(v); });
                    },
                    kValueCodecs, bytes));
                put_u32(bytes, index_len);
                break;
            }
        }
        TRY(serializer.write(bytes));
        TRY(serializer.finish_column());
    }
    return std::move(serializer).finish(order.num_rows());
}

}  // namespace wendex::columnar::merge
