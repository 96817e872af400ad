// Columnar writer: recording of column operations, column dictionaries, and serialisation of
// the recorded columns into a columnar file (column bytes, directory, footer).
#include "wendex/columnar/columnar/writer.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "wendex/columnar/column_index/column_index.hpp"
#include "wendex/columnar/column_values/u128_based/compact_space.hpp"
#include "wendex/stacker/arena_hashmap.hpp"
#include "wendex/stacker/expull.hpp"

namespace wendex::columnar {

namespace detail {

using stacker::Addr;
using stacker::ArenaHashMap;
using stacker::ExpUnrolledLinkedList;
using stacker::MemoryArena;

// Flags in the first byte of an operation. Bit 6 separates a value from a new row, and the low six
// bits hold the payload length: 0x42 is a value with two payload bytes, 0x02 a row number stored
// in two bytes.
constexpr std::uint8_t kNewDoc = 0x00;
constexpr std::uint8_t kValue = 0x40;

// Recording state of one column. It is kept by value in the arena of its map and is read, changed
// and written back on each recorded value.
struct ColumnState {
    std::uint32_t last_row = 0;
    // Needed because last_row 0 alone could mean either that row 0 was recorded or that nothing
    // was.
    std::uint8_t has_last = 0;
    // Cast to Cardinality at the end, so the numbers must match that enum. It only rises: 0 while
    // rows are gapless, 1 after a gap, 2 once a row gets a second value.
    std::uint8_t cardinality = 0;
    ExpUnrolledLinkedList ops;
};
// Adds to a column what is needed to choose its numerical type. The two within flags start set and
// are only ever cleared, and forced_type means something only when forced is 1.
struct NumericalState {
    ColumnState col;
    std::uint8_t forced = 0;
    std::uint8_t forced_type = 0;
    std::uint8_t within_i64 = 1;
    std::uint8_t within_u64 = 1;
};
struct DictState {
    ColumnState col;
    // Position of this column's dictionary in WriterState::dictionaries.
    std::uint32_t dictionary_id = 0;
    std::uint8_t sort_row_values = 0;
};

// The map does not own its storage: keys and states live in the arena beside it, so the two must
// be used together. The operation lists inside the states live in WriterState::shared instead.
template <class V>
struct ColumnMap {
    MemoryArena arena;
    ArenaHashMap map = ArenaHashMap::with_capacity(4);
};

// Holds one map per family of types, so the same name can exist as, say, a numerical and a string
// column at once. Operation lists and dictionary entries of all columns share one arena.
class WriterState {
public:
    ColumnMap<NumericalState> numerical;
    ColumnMap<ColumnState> datetime, boolean, ip;
    ColumnMap<DictState> bytes, str;
    MemoryArena shared;
    // Only appended to, since each DictState refers to its dictionary by position.
    std::vector<ArenaHashMap> dictionaries;

    // Finds or creates the column `name` of `m`, lets `update` change it, stores it back.
    template <class V, class Make, class Update>
    void with_column(ColumnMap<V>& m, std::string_view name, Make make, Update update) {
        const std::span key(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
        // The update works on a copy that is stored when the callback returns, so no reference to
        // it may be kept. make runs only for a new name, which matters for new_dict_state because
        // that call adds a dictionary.
        m.map.template upsert<V>(key, m.arena, [&](std::optional<V> stored) {
            V state = stored ? *stored : make();
            update(state);
            return state;
        });
    }

    // Appends a new-row operation if the row differs from the last one, then the value. Rows must
    // arrive in non-decreasing order, as a lower row is taken for a further value of the last row.
    // Values at rows 0, 2, 2 give row 0, value, row 2, value, value, and the cardinality goes 0,
    // 1, 2.
    void record(ColumnState& c, RowId row, std::span<const std::uint8_t> value) {
        // Widened to u64 so that a last row of 4294967295 gives 4294967296 here and does not wrap
        // to 0.
        const std::uint64_t expected = c.has_last ? std::uint64_t{c.last_row} + 1 : 0;
        if (row >= expected) {
            // A skipped row makes the column at least optional; max keeps an earlier 2 from being
            // lowered.
            if (row > expected) c.cardinality = std::max<std::uint8_t>(c.cardinality, 1);
            std::uint8_t op[5] = {kNewDoc};
            std::uint8_t n = 0;
            // The row is stored little-endian without its high zero bytes. Row 0 takes no payload
            // at all, and row 300 becomes 02 2C 01 including the metadata byte.
            for (RowId r = row; r != 0; r >>= 8) op[1 + n++] = static_cast<std::uint8_t>(r);
            op[0] = static_cast<std::uint8_t>(kNewDoc | n);
            c.ops.append(shared, std::span(op, 1 + n));
            c.last_row = row;
            c.has_last = 1;
        } else {
            c.cardinality = 2;
        }
        // Leaves room for 19 payload bytes. The longest value passed in is a 16-byte address, and
        // the length must also fit the six bits of the metadata byte.
        std::uint8_t op[20];
        op[0] = static_cast<std::uint8_t>(kValue | value.size());
        std::memcpy(op + 1, value.data(), value.size());
        c.ops.append(shared, std::span(op, 1 + value.size()));
    }

    DictState new_dict_state() {
        DictState s;
        // Taken before the push_back, so it is the index the new dictionary is about to get.
        s.dictionary_id = static_cast<std::uint32_t>(dictionaries.size());
        dictionaries.push_back(ArenaHashMap::with_capacity(4));
        return s;
    }

    // Stores each distinct value once in the column's dictionary and records only its id. Ids
    // follow the order of first appearance; serialize later replaces them with ordinals in sorted
    // order.
    void record_dict(ColumnMap<DictState>& m, RowId row, std::string_view name,
                     std::span<const std::uint8_t> value) {
        with_column(m, name, [&] { return new_dict_state(); }, [&](DictState& s) {
            // Taken inside the update and not earlier, because creating the column may have grown
            // the vector and moved its elements.
            auto& dict = dictionaries[s.dictionary_id];
            // Read before the upsert, while len still equals the first unused id. A known value
            // keeps its stored id instead.
            const auto next_id = static_cast<std::uint32_t>(dict.len());
            std::uint32_t id = 0;
            dict.upsert<std::uint32_t>(value, shared, [&](std::optional<std::uint32_t> stored) {
                id = stored.value_or(next_id);
                return id;
            });
            std::uint8_t payload[4];
            // Id 0 gives an empty payload, which le_trimmed turns back into 0.
            std::size_t n = 0;
            for (std::uint32_t v = id; v != 0; v >>= 8) payload[n++] = static_cast<std::uint8_t>(v);
            record(s.col, row, std::span(payload, n));
        });
    }
};

}  // namespace detail

using detail::ColumnState;
using detail::DictState;
using detail::NumericalState;

namespace {

std::string_view type_name(NumericalType t) { return column_type_name(to_column_type(t)); }

std::string value_text(const NumericalValue& v) {
    return std::visit([](auto x) {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("I64({})", x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return fmt::format("U64({})", x);
        else return fmt::format("F64({})", x);
    }, v);
}

// Relies on the variant's alternatives standing in the same order as the NumericalType codes.
NumericalType type_of(const NumericalValue& v) { return static_cast<NumericalType>(v.index()); }

// Op payload of a numerical value: type code, then the trimmed LE value (8 bytes for f64).
std::size_t encode_numerical(const NumericalValue& v, std::uint8_t* out) {
    // The variant index doubles as the type code that decode_numerical reads back: 0 for i64, 1
    // for u64, 2 for f64.
    out[0] = static_cast<std::uint8_t>(v.index());
    std::uint64_t bits;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        // Zigzag form moves the sign into the lowest bit, so that small negative numbers also stay
        // short after trimming: -1 becomes 1, 1 becomes 2, -3 becomes 5.
        bits = (static_cast<std::uint64_t>(*i) << 1) ^ static_cast<std::uint64_t>(*i >> 63);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        bits = *u;
    } else {
        bits = std::bit_cast<std::uint64_t>(std::get<double>(v));
        // Written in full without trimming, so the caller's buffer needs nine bytes.
        for (int k = 0; k < 8; ++k) out[1 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
        return 9;
    }
    std::size_t n = 1;
    // Zero leaves only the type code, a payload of one byte.
    for (; bits != 0; bits >>= 8) out[n++] = static_cast<std::uint8_t>(bits);
    return n;
}

// Prefers i64, then u64, then f64, judged by the values and not by the types they were recorded
// with: small u64 values alone give an I64 column. A column that saw both -1 and
// 9223372036854775808 has lost both flags and becomes F64.
NumericalType resolved_type(const NumericalState& s) {
    if (s.forced) return static_cast<NumericalType>(s.forced_type);
    if (s.within_i64) return NumericalType::I64;
    if (s.within_u64) return NumericalType::U64;
    return NumericalType::F64;
}

// Tells whether a column can be forced to t given what it already holds. Once forced, it accepts
// that same type only.
bool is_type_accepted(const NumericalState& s, NumericalType t) {
    if (s.forced) return s.forced_type == static_cast<std::uint8_t>(t);
    switch (t) {
        case NumericalType::I64: return s.within_i64;
        case NumericalType::U64: return s.within_u64;
        case NumericalType::F64: return true;
    }
    return false;
}

// One decoded operation: a NewDoc row or a Value payload.
struct Op {
    // Decides which of the other fields counts: a new row has an empty payload, a value has row 0.
    // The payload is a view into the operation bytes and is valid only as long as they are.
    bool new_doc;
    RowId row;
    std::span<const std::uint8_t> payload;
};

// Decodes the bytes written by record and passes the operations to f in recorded order. The bytes
// 01 02 42 00 0A give row 2, then a value with payload 00 0A, which decode_numerical reads as the
// i64 5.
template <class F>
void for_each_op(std::span<const std::uint8_t> bytes, F f) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t meta = bytes[i++];
        // record does not set the top bit, so finding it means the position or the bytes are
        // wrong.
        if (meta & 0x80) fault("Invalid op metadata byte");
        const std::size_t len = meta & 0x3F;
        // Must precede subspan, which requires its range to lie within the span.
        if (len > bytes.size() - i) fault("Invalid op: payload longer than the bytes left");
        const auto payload = bytes.subspan(i, len);
        i += len;
        if ((meta & 0x40) == 0) {
            if (len > 4) fault("Invalid op: row of more than 4 bytes");
            RowId row = 0;
            for (std::size_t k = 0; k < len; ++k) row |= RowId{payload[k]} << (8 * k);
            f(Op{true, row, {}});
        } else {
            f(Op{false, 0, payload});
        }
    }
}

// Undoes the trimming of high zero bytes: 2C 01 gives 300 and an empty payload gives 0.
std::uint64_t le_trimmed(std::span<const std::uint8_t> p) {
    if (p.size() > 8) fault("Invalid op: value of more than 8 bytes");
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < p.size(); ++k) v |= std::uint64_t{p[k]} << (8 * k);
    return v;
}

NumericalValue decode_numerical(std::span<const std::uint8_t> p) {
    if (p.empty() || p[0] > 2) fault("Invalid op: numerical type code");
    const std::uint64_t u = le_trimmed(p.subspan(1));
    switch (p[0]) {
        // Undoes the zigzag step. For 5 the low bit yields an all-ones mask, and 2 xor that mask
        // is -3.
        case 0: return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
        case 1: return u;
        default: return std::bit_cast<double>(u);
    }
}

// Stored u64 of `v` in a column of numerical type `t`.
std::uint64_t to_stored_numerical(const NumericalValue& v, NumericalType t) {
    switch (t) {
        case NumericalType::I64:
            if (std::holds_alternative<double>(v)) fault("internal error: f64 value in an i64 column");
            // A u64 fits here without change: one above the i64 maximum would have cleared
            // within_i64 and so kept the column from becoming I64.
            return std::visit([](auto x) { return Stored<std::int64_t>::to(static_cast<std::int64_t>(x)); }, v);
        case NumericalType::U64:
            if (std::holds_alternative<double>(v)) fault("internal error: f64 value in a u64 column");
            return std::visit([](auto x) { return static_cast<std::uint64_t>(x); }, v);
        case NumericalType::F64:
            // Integers are accepted too, because mixed columns resolve to F64. Beyond 2^53 they
            // may be rounded: 9007199254740993 becomes 9007199254740992.
            return std::visit([](auto x) { return Stored<double>::to(static_cast<double>(x)); }, v);
    }
    return 0;
}

// Replays an operation list into the column index input and the value payloads (as u64 via
// `value_of`), by cardinality.
struct Replayed {
    std::vector<RowId> rows;                   // Optional: rows; Multivalued: rows with values
    std::vector<std::uint64_t> start_offsets;  // Multivalued
    // In recorded order, all rows one after another. For an address column these are only zeros
    // that keep the count right.
    std::vector<std::uint64_t> values;
};

// Values a at row 0 and b, c at row 2, replayed as Multivalued, give rows {0, 2}, start_offsets
// {0, 1, 3} and values {a, b, c}. For Full, rows and start_offsets stay empty because the position
// alone gives the row.
template <class ValueOf>
Replayed replay(std::span<const std::uint8_t> ops, Cardinality card, ValueOf value_of) {
    Replayed r;
    RowId current = 0;
    bool current_has_value = false;
    for_each_op(ops, [&](const Op& op) {
        if (op.new_doc) {
            // In an optional column each new row is followed by exactly one value, so rows and
            // values stay aligned.
            if (card == Cardinality::Optional) r.rows.push_back(op.row);
            current = op.row;
            current_has_value = false;
            return;
        }
        // Only the first value of a row opens a list, and the offset is taken before that value is
        // pushed.
        if (card == Cardinality::Multivalued && !current_has_value) {
            current_has_value = true;
            r.rows.push_back(current);
            r.start_offsets.push_back(r.values.size());
        }
        r.values.push_back(value_of(op.payload));
    });
    // The closing offset ends the last list, so that list k runs from start_offsets[k] to
    // start_offsets[k + 1].
    if (card == Cardinality::Multivalued) r.start_offsets.push_back(r.values.size());
    return r;
}

// Appends index, values and the index length to out, keeping what is already there; the dictionary
// case depends on that. The length goes last because the reader finds the split from the end of
// the column.
base::Result<void, IoError> write_index_and_values(const Replayed& r, Cardinality card,
                                                   std::uint32_t num_rows,
                                                   std::vector<std::uint8_t>& out,
                                                   bool values_are_u128 = false,
                                                   std::span<const u128> wide = {}) {
    ColumnIndexInput input;
    input.cardinality = card;
    input.num_rows = num_rows;
    // The callback keeps a pointer into r, which is valid because the input is used only within
    // this call.
    const auto* rows = &r.rows;
    input.rows = [rows](const std::function<void(RowId)>& f) { for (RowId x : *rows) f(x); };
    input.start_offsets = source_of(r.start_offsets);
    const std::uint32_t index_len = TRY(serialize_column_index(input, out));
    // Address columns take their values from wide and leave r.values unused here; r still supplies
    // the rows and offsets.
    if (values_are_u128) {
        TRY(encode_compact_space_column(wide, out));
    } else {
        TRY(serialize_column_values(source_of(r.values), kValueCodecs, out));
    }
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(index_len >> (8 * i)));
    return {};
}

// Rows missing at the end show up only once the total is known. With the last value at row 7 and
// 10 rows, 8 < 10 turns Full into Optional. A declared column without values is Optional too,
// unless there are no rows.
Cardinality final_cardinality(const ColumnState& c, std::uint32_t num_rows) {
    const auto card = static_cast<Cardinality>(c.cardinality);
    if (card != Cardinality::Full) return card;
    const std::uint64_t after_last = c.has_last ? std::uint64_t{c.last_row} + 1 : 0;
    return after_last < num_rows ? Cardinality::Optional : Cardinality::Full;
}

}  // namespace

ColumnarWriter::ColumnarWriter() : state_(std::make_unique<detail::WriterState>()) {}
// Defined here because destroying the unique_ptr needs the complete WriterState type.
ColumnarWriter::~ColumnarWriter() = default;

// Creates the column if needed, so it is written even when no value follows. For Str and Bytes a
// later call overwrites the sort flag; for numerical types the call fixes the type.
void ColumnarWriter::record_column_type(std::string_view name, ColumnType type, bool sort_row_values) {
    auto& s = *state_;
    switch (type) {
        case ColumnType::Str:
        case ColumnType::Bytes:
            s.with_column(type == ColumnType::Str ? s.str : s.bytes, name,
                          [&] { return s.new_dict_state(); },
                          [&](DictState& d) { d.sort_row_values = sort_row_values ? 1 : 0; });
            break;
        case ColumnType::Bool:
            // The empty update is intended: creating the column is all there is to do.
            s.with_column(s.boolean, name, [] { return ColumnState{}; }, [](ColumnState&) {});
            break;
        case ColumnType::DateTime:
            s.with_column(s.datetime, name, [] { return ColumnState{}; }, [](ColumnState&) {});
            break;
        case ColumnType::IpAddr:
            s.with_column(s.ip, name, [] { return ColumnState{}; }, [](ColumnState&) {});
            break;
        case ColumnType::I64:
        case ColumnType::U64:
        case ColumnType::F64: {
            // Works only while the numerical ColumnType codes equal the NumericalType ones;
            // serialize makes the same cast.
            const auto t = static_cast<NumericalType>(type);
            s.with_column(s.numerical, name, [] { return NumericalState{}; }, [&](NumericalState& n) {
                // Values may precede this call as long as they fit. Forcing U64 after a recorded
                // -1 faults, and so does forcing a second, different type.
                if (!is_type_accepted(n, t)) fault("assertion failed: the forced type accepts the column's values");
                n.forced = 1;
                n.forced_type = static_cast<std::uint8_t>(t);
            });
            break;
        }
    }
}

// Without a forced type, a column takes mixed number types and narrows its within flags with each
// value. With one, the value must have exactly that type: an i64 5 faults in a column forced to
// U64, although it would fit.
void ColumnarWriter::record_numerical(RowId row, std::string_view name, NumericalValue value) {
    auto& s = *state_;
    s.with_column(s.numerical, name, [] { return NumericalState{}; }, [&](NumericalState& n) {
        if (n.forced) {
            if (n.forced_type != static_cast<std::uint8_t>(type_of(value))) {
                fault(fmt::format("Input type forbidden. This column has been forced to type {}, received {}",
                                  type_name(static_cast<NumericalType>(n.forced_type)), value_text(value)));
            }
        } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
            // A non-negative i64 fits both integer types, so it clears nothing.
            if (*i < 0) n.within_u64 = 0;
        } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
            if (*u > 9223372036854775807ull) n.within_i64 = 0;
        } else {
            n.within_i64 = 0;
            n.within_u64 = 0;
        }
        std::uint8_t payload[9];
        const std::size_t len = encode_numerical(value, payload);
        s.record(n.col, row, std::span(payload, len));
    });
}

void ColumnarWriter::record_datetime(RowId row, std::string_view name, std::int64_t nanos) {
    auto& s = *state_;
    s.with_column(s.datetime, name, [] { return ColumnState{}; }, [&](ColumnState& c) {
        std::uint8_t payload[9];
        // Encoded like a numerical i64, type code included, since serialize decodes dates with
        // decode_numerical.
        const std::size_t len = encode_numerical(NumericalValue(nanos), payload);
        s.record(c, row, std::span(payload, len));
    });
}

void ColumnarWriter::record_bool(RowId row, std::string_view name, bool value) {
    auto& s = *state_;
    s.with_column(s.boolean, name, [] { return ColumnState{}; }, [&](ColumnState& c) {
        // False is written as an explicit zero byte, not trimmed away, because serialize faults on
        // an empty bool payload.
        const std::uint8_t payload = value ? 1 : 0;
        s.record(c, row, std::span(&payload, 1));
    });
}

void ColumnarWriter::record_ip_addr(RowId row, std::string_view name, const Ipv6Addr& addr) {
    auto& s = *state_;
    s.with_column(s.ip, name, [] { return ColumnState{}; },
                  [&](ColumnState& c) { s.record(c, row, addr); });
}

void ColumnarWriter::record_str(RowId row, std::string_view name, std::string_view value) {
    state_->record_dict(state_->str, row, name,
                        {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

void ColumnarWriter::record_bytes(RowId row, std::string_view name, std::span<const std::uint8_t> value) {
    state_->record_dict(state_->bytes, row, name, value);
}

// Counts whole arena pages, used or not, plus 8 bytes for each table bucket. Dictionaries add only
// their tables here, as their entries are in the shared arena already counted.
std::size_t ColumnarWriter::mem_usage() const {
    const auto& s = *state_;
    std::size_t pages = s.numerical.arena.num_pages() + s.datetime.arena.num_pages() +
                        s.boolean.arena.num_pages() + s.ip.arena.num_pages() +
                        s.bytes.arena.num_pages() + s.str.arena.num_pages() + s.shared.num_pages();
    std::size_t buckets = s.numerical.map.table_len() + s.datetime.map.table_len() +
                          s.boolean.map.table_len() + s.ip.map.table_len() +
                          s.bytes.map.table_len() + s.str.map.table_len();
    for (const auto& d : s.dictionaries) buckets += d.table_len();
    return pages * stacker::kPageSize + 8 * buckets;
}

// Returns the raw operation bytes of a column in the form for_each_op decodes, or nothing if no
// such column exists. The three numerical types share one map, so asking for any of them finds the
// same column.
std::vector<std::uint8_t> ColumnarWriter::operations_of(std::string_view name, ColumnType type) const {
    const auto& s = *state_;
    // Names are compared by at most kMaxKeyLen bytes, so a longer name matches the key equal to
    // its prefix.
    const std::string_view key = name.substr(0, std::min(name.size(), stacker::kMaxKeyLen));
    std::vector<std::uint8_t> out;
    auto find = [&](const auto& m, auto ops_of) {
        // Goes through all columns of the map, so this costs more than a keyed lookup.
        for (const auto& [k, at] : m.map.entries(m.arena)) {
            if (k == key) ops_of(at).read_to_end(s.shared, out);
        }
    };
    auto plain = [&](const auto& m) {
        find(m, [&](detail::Addr at) { return m.arena.template read<detail::ColumnState>(at).ops; });
    };
    auto dict = [&](const auto& m) {
        find(m, [&](detail::Addr at) { return m.arena.template read<detail::DictState>(at).col.ops; });
    };
    switch (type) {
        case ColumnType::I64:
        case ColumnType::U64:
        case ColumnType::F64:
            find(s.numerical, [&](detail::Addr at) {
                return s.numerical.arena.read<detail::NumericalState>(at).col.ops;
            });
            break;
        case ColumnType::Bool: plain(s.boolean); break;
        case ColumnType::DateTime: plain(s.datetime); break;
        case ColumnType::IpAddr: plain(s.ip); break;
        case ColumnType::Str: dict(s.str); break;
        case ColumnType::Bytes: dict(s.bytes); break;
    }
    return out;
}

// Column bytes go straight to out, while the directory gathers in memory, because it can only be
// placed after the last column. The expected order is start_column, write, finish_column for each
// column, then finish once.
ColumnarSerializer::ColumnarSerializer(ByteSink& out)
    : out_(out),
      directory_(std::make_unique<sstable::Writer>(directory_bytes_, sstable::ValueKind::ByteRange)) {
    directory_bytes_.bytes().reserve(100000);
}
ColumnarSerializer::~ColumnarSerializer() = default;

void ColumnarSerializer::start_column(std::span<const std::uint8_t> name, ColumnType type) {
    key_.assign(name.begin(), name.end());
    key_.push_back(0x00);
    key_.push_back(static_cast<std::uint8_t>(type));
    // The offset is the sink's own position, whereas the reader counts from the start of the file.
    // The sink must therefore be at 0 when the first column starts.
    start_ = out_.written();
}

base::Result<void, IoError> ColumnarSerializer::write(std::span<const std::uint8_t> bytes) {
    return out_.write_all(bytes);
}

// Records the bytes written since start_column as the half-open range of the key. Keys must be
// added in ascending order, which serialize ensures by sorting the columns.
base::Result<void, IoError> ColumnarSerializer::finish_column() {
    return directory_->insert(key_, {start_, out_.written()});
}

base::Result<void, IoError> ColumnarSerializer::finish(std::uint32_t num_rows) && {
    // Must come before the directory bytes are used, so that the table is complete when it is
    // copied and measured.
    TRY(std::move(*directory_).finish());
    const auto& dir = directory_bytes_.bytes();
    TRY(out_.write_all(dir));
    std::vector<std::uint8_t> footer;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) footer.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // Order and widths must match what split_columnar_file reads: 8 + 4 + 4 + 4 = 20 bytes, with
    // the directory length first and the magic number last.
    put(dir.size(), 8);
    put(num_rows, 4);
    put(kCurrentFormatVersion, 4);
    put(kColumnarMagic, 4);
    return out_.write_all(footer);
}

// Gathers the columns of all maps in key order, then for each one reads its operations, replays
// them and encodes the result into a buffer that is written in one go. A column is thus fully in
// memory before any of it reaches the sink.
base::Result<void, IoError> ColumnarWriter::serialize(std::uint32_t num_rows, ByteSink& out) {
    auto& s = *state_;
    struct Entry {
        std::vector<std::uint8_t> name;
        ColumnType type;
        // Valid only in the arena of the map it came from and for that map's state type; the
        // switch below selects both by the entry's type.
        detail::Addr state;
    };
    std::vector<Entry> columns;
    auto collect = [&](auto& m, auto type_of_state) {
        for (const auto& [key, at] : m.map.entries(m.arena)) {
            columns.push_back({{key.begin(), key.end()}, type_of_state(at), at});
        }
    };
    collect(s.numerical, [&](detail::Addr at) {
        // The numerical type is settled here, before sorting, because it is part of the sort order
        // and of the key.
        return to_column_type(resolved_type(s.numerical.arena.read<detail::NumericalState>(at)));
    });
    collect(s.bytes, [](detail::Addr) { return ColumnType::Bytes; });
    collect(s.str, [](detail::Addr) { return ColumnType::Str; });
    collect(s.boolean, [](detail::Addr) { return ColumnType::Bool; });
    collect(s.ip, [](detail::Addr) { return ColumnType::IpAddr; });
    collect(s.datetime, [](detail::Addr) { return ColumnType::DateTime; });
    // Gives the byte order of the directory keys: "a" sorts before "ab", just as 61 00 sorts
    // before 61 62, and equal names are ordered by type code.
    std::sort(columns.begin(), columns.end(), [](const Entry& a, const Entry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.type < b.type;
    });

    ColumnarSerializer serializer(out);
    std::vector<std::uint8_t> ops, bytes;
    for (const Entry& e : columns) {
        // Such a column is left out without an error. Its key would fall between the bounds that
        // read_columns uses for the part of the name before the zero.
        if (std::find(e.name.begin(), e.name.end(), 0x00) != e.name.end()) continue;
        serializer.start_column(e.name, e.type);
        ops.clear();
        bytes.clear();
        switch (e.type) {
            case ColumnType::I64:
            case ColumnType::U64:
            case ColumnType::F64: {
                const auto n = s.numerical.arena.read<detail::NumericalState>(e.state);
                const auto card = final_cardinality(n.col, num_rows);
                n.col.ops.read_to_end(s.shared, ops);
                const auto t = static_cast<NumericalType>(e.type);
                const auto r = replay(ops, card, [t](auto p) { return to_stored_numerical(decode_numerical(p), t); });
                TRY(write_index_and_values(r, card, num_rows, bytes));
                break;
            }
            case ColumnType::DateTime:
            case ColumnType::Bool: {
                auto& m = e.type == ColumnType::Bool ? s.boolean : s.datetime;
                const auto c = m.arena.read<detail::ColumnState>(e.state);
                const auto card = final_cardinality(c, num_rows);
                c.ops.read_to_end(s.shared, ops);
                const bool is_bool = e.type == ColumnType::Bool;
                const auto r = replay(ops, card, [is_bool](auto p) -> std::uint64_t {
                    if (is_bool) {
                        if (p.empty()) fault("Invalid op: bool payload too short");
                        return p[0] == 1 ? 1 : 0;
                    }
                    // Dates are stored exactly like i64 values.
                    return to_stored_numerical(decode_numerical(p), NumericalType::I64);
                });
                TRY(write_index_and_values(r, card, num_rows, bytes));
                break;
            }
            case ColumnType::IpAddr: {
                const auto c = s.ip.arena.read<detail::ColumnState>(e.state);
                const auto card = final_cardinality(c, num_rows);
                c.ops.read_to_end(s.shared, ops);
                std::vector<u128> wide;
                // The addresses go to wide in replay order. The returned 0 merely makes r.values
                // grow in step, since replay takes the start offsets from its size.
                const auto r = replay(ops, card, [&](auto p) -> std::uint64_t {
                    if (p.size() < 16) fault("Invalid op: IP payload too short");
                    Ipv6Addr a;
                    std::copy(p.begin(), p.begin() + 16, a.begin());
                    wide.push_back(ip_to_u128(a));
                    return 0;
                });
                TRY(write_index_and_values(r, card, num_rows, bytes, true, wide));
                break;
            }
            case ColumnType::Str:
            case ColumnType::Bytes: {
                auto& m = e.type == ColumnType::Str ? s.str : s.bytes;
                const auto d = m.arena.read<detail::DictState>(e.state);
                if (d.dictionary_id >= s.dictionaries.size()) fault("internal error: dictionary id");
                const auto& dict = s.dictionaries[d.dictionary_id];
                // The sorted dictionary and the remap from first-seen ids to term ordinals.
                std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>> terms;
                for (const auto& [key, at] : dict.entries(s.shared)) {
                    terms.emplace_back(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                       s.shared.read<std::uint32_t>(at));
                }
                // Compares terms as unsigned bytes. This order makes a term's position its ordinal
                // and is the order in which the table has to be filled.
                std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
                    return std::lexicographical_compare(a.first.begin(), a.first.end(),
                                                        b.first.begin(), b.first.end());
                });
                std::vector<std::uint32_t> remap(terms.size(), 0);
                VectorSink dict_sink;
                sstable::Writer dict_writer(dict_sink, sstable::ValueKind::Unit);
                for (std::uint32_t k = 0; k < terms.size(); ++k) {
                    TRY(dict_writer.insert(terms[k].first));
                    // With pear, apple, plum seen in that order as ids 0, 1, 2, the sorted order
                    // is apple, pear, plum and remap becomes {1, 0, 2}. Recorded ids 0, 1, 0 then
                    // turn into ordinals 1, 0, 1.
                    remap[terms[k].second] = k;
                }
                TRY(std::move(dict_writer).finish());
                const std::vector<std::uint8_t>& dict_bytes = dict_sink.bytes();
                // The length is stored in a trailing u32 below, so a larger dictionary could not
                // be described.
                if (dict_bytes.size() > 0xFFFFFFFFull) {
                    return base::fail(IoError::custom(IoErrorKind::InvalidData,
                        "Column dictionary too large: a dictionary must stay below 4 GiB."));
                }
                const auto card = final_cardinality(d.col, num_rows);
                d.col.ops.read_to_end(s.shared, ops);
                auto r = replay(ops, card, [&](auto p) -> std::uint64_t {
                    const std::uint64_t id = le_trimmed(p);
                    if (id >= remap.size()) fault("internal error: first-seen id outside the dictionary");
                    return remap[id];
                });
                // Only a multivalued column can have more than one value in a row. Sorting
                // ordinals sorts the terms, and repeats are kept: {4, 1, 4} becomes {1, 4, 4}.
                if (d.sort_row_values && card == Cardinality::Multivalued) {
                    for (std::size_t k = 0; k + 1 < r.start_offsets.size(); ++k) {
                        std::sort(r.values.begin() + static_cast<std::ptrdiff_t>(r.start_offsets[k]),
                                  r.values.begin() + static_cast<std::ptrdiff_t>(r.start_offsets[k + 1]));
                    }
                }
                // The dictionary comes first, then the ordinal column with its own index length,
                // then the dictionary length as the very last field. open_dictionary peels these
                // off in reverse.
                bytes = dict_bytes;
                TRY(write_index_and_values(r, card, num_rows, bytes));
                const auto dlen = static_cast<std::uint32_t>(dict_bytes.size());
                for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(dlen >> (8 * i)));
                break;
            }
        }
        TRY(serializer.write(bytes));
        TRY(serializer.finish_column());
    }
    return std::move(serializer).finish(num_rows);
}

}  // namespace wendex::columnar
