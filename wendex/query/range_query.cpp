// Range queries over fast-field columns and over term dictionaries.
#include "wendex/query/range_query.hpp"

#include "wendex/query/automaton_weight.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/common/fault.hpp"
#include "wendex/query/bitset_docset.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

namespace {

using columnar::ColumnType;
using U64Bound = RangeBound<std::uint64_t>;

// Big-endian reading keeps the byte order of the term encoding: 00 00 00 00 00 00 01 02 gives 258,
// and comparing two results orders like comparing the bytes. Exactly the first 8 bytes are read
// with no length check, so callers must make sure they are there.
std::uint64_t be_u64(std::span<const std::uint8_t> bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | bytes[i];
    return v;
}

// The value is dereferenced just for the two kinds that carry one; an unbounded side has no term
// to print.
std::string bound_debug(const TermBound& bound) {
    switch (bound.kind) {
        case TermBound::Kind::Included: return "Included(" + bound.value->debug() + ")";
        case TermBound::Kind::Excluded: return "Excluded(" + bound.value->debug() + ")";
        case TermBound::Kind::Unbounded: break;
    }
    return "Unbounded";
}

// Text and JSON fields keep their fast flag inside their own option structs, so it is looked up
// there. Facets count as fast without a flag.
bool field_is_fast(const FieldType& type) {
    switch (type.kind()) {
        case FieldType::Kind::Str: return type.text_options()->fast.is_fast();
        case FieldType::Kind::JsonObject: return type.json_object_options()->fast.is_fast();
        case FieldType::Kind::Facet: return true;
        default: return type.is_fast();
    }
}

// Carries the bound's kind over to an already converted value. For an unbounded side the value is
// ignored, which lets callers pass 0 when the term is absent.
template <class T>
U64Bound map_bound(const TermBound& bound, T value) {
    switch (bound.kind) {
        case TermBound::Kind::Included: return U64Bound::included(value);
        case TermBound::Kind::Excluded: return U64Bound::excluded(value);
        case TermBound::Kind::Unbounded: break;
    }
    return U64Bound::unbounded();
}

std::unique_ptr<Scorer> boosted(std::unique_ptr<DocSet> docs, float boost) {
    return std::make_unique<ConstScorer>(std::move(docs), boost);
}

// The scorer of the documents whose u64 column value lies between the bounds.
std::unique_ptr<Scorer> scorer_from_column(columnar::Column<std::uint64_t> column, const U64Bound& lower,
                                           const U64Bound& upper, float boost, std::uint32_t num_docs) {
    // A column without values has no extremes to ask for, so both become 0 here and the emptiness
    // is tested again through value_count further down.
    const std::uint64_t min = column.values->value_count() ? column.values->lowest_value() : 0;
    const std::uint64_t max = column.values->value_count() ? column.values->highest_value() : 0;
    std::uint64_t low = min;
    if (lower.kind == U64Bound::Kind::Included) low = *lower.value;
    // Exclusive bounds become inclusive ones, so Excluded(5) gives low = 6. The largest u64 has no
    // successor: adding 1 would wrap to 0 and turn an empty range into one that takes everything.
    if (lower.kind == U64Bound::Kind::Excluded) {
        if (*lower.value == UINT64_MAX) return std::make_unique<EmptyScorer>();
        low = *lower.value + 1;
    }
    // Raising low to the stored minimum makes the low > high test also catch ranges lying below
    // the column: with stored values 10..50 and an upper bound of 5, low becomes 10 and the result
    // is empty.
    low = std::max(low, min);
    std::uint64_t high = max;
    if (upper.kind == U64Bound::Kind::Included) high = *upper.value;
    if (upper.kind == U64Bound::Kind::Excluded) {
        // Zero has no predecessor, and subtracting 1 would wrap to the largest value and accept
        // everything.
        if (*upper.value == 0) return std::make_unique<EmptyScorer>();
        high = *upper.value - 1;
    }
    if (low > high) return std::make_unique<EmptyScorer>();
    // With a full index the value count is also the document count, so a range covering all stored
    // values matches every document and no column scan is needed. For stored values 3..9 and
    // bounds [1, 20], low was raised to 3 and high is 20, so both tests hold. Optional or
    // multi-valued columns must not take this path, as their value count says nothing about which
    // documents have a value.
    const bool full = std::holds_alternative<columnar::ColumnIndex::Full>(column.index.repr());
    if (column.values->value_count() > 0 && full && min >= low && max <= high) {
        auto all = std::make_unique<AllScorer>(column.values->value_count());
        if (boost == 1.0f) return all;
        return boosted(std::move(all), boost);
    }
    // Worked out before the column is moved into the doc set on the next statement. With stored
    // values 3..9 and bounds [20, 30], low > max holds and the doc set starts out exhausted
    // instead of scanning the segment.
    const bool empty = column.values->value_count() == 0 || low > max || high < min;
    return boosted(std::make_unique<ColumnRangeDocSet<std::uint64_t>>(std::move(column), low, high, num_docs, empty),
                   boost);
}

// Bounds over a column dictionary's ordinals.
WendexResult<std::pair<U64Bound, U64Bound>> ordinal_bounds(const sstable::Dictionary& dictionary,
                                                           const TermBound& lower, const TermBound& upper,
                                                           std::size_t skip) {
    // Turns a key bound into an ordinal bound. A key missing from the dictionary resolves to the
    // next greater key's ordinal, which a lower bound must include and an upper bound must
    // exclude, whatever the original kind. With keys a, c, e at ordinals 0, 1, 2, the key b finds
    // 1: as a lower bound it becomes Included(1), keeping c and e, and as an upper bound
    // Excluded(1), keeping a alone.
    const auto convert = [&](const TermBound& bound, bool is_lower) -> WendexResult<U64Bound> {
        if (bound.kind == TermBound::Kind::Unbounded) return U64Bound::unbounded();
        // Dictionary keys hold the bare value, so the first `skip` bytes of the term are dropped:
        // 0 for text and bytes fields, and the path, its zero byte and the type letter for JSON
        // terms.
        const auto key = bound.value->value_bytes().subspan(skip);
        const sstable::OrdinalLookup found = TRY(dictionary.ordinal_or_next(key));
        const bool included = bound.kind == TermBound::Kind::Included;
        if (found.exact) return included ? U64Bound::included(found.ordinal) : U64Bound::excluded(found.ordinal);
        return is_lower ? U64Bound::included(found.ordinal) : U64Bound::excluded(found.ordinal);
    };
    return std::pair{TRY(convert(lower, true)), TRY(convert(upper, false))};
}

// Needs a handle of type Str or Bytes, since std::get throws on another alternative; the callers
// pick the handle by type beforehand. Documents are then matched on the ordinal column, so the
// strings themselves are compared only while the two bounds are resolved.
WendexResult<std::unique_ptr<Scorer>> dictionary_range(const columnar::ColumnHandle& handle, const TermBound& lower,
                                                       const TermBound& upper, std::size_t skip, float boost,
                                                       std::uint32_t num_docs) {
    const columnar::TypedColumn typed = TRY(handle.open());
    const auto* column = typed.column_type() == ColumnType::Str
                             ? &std::get<columnar::TypedColumn::kStr>(typed.repr())
                             : &std::get<columnar::TypedColumn::kBytes>(typed.repr());
    const auto [low, high] = TRY(ordinal_bounds(*column->dictionary, lower, upper, skip));
    return scorer_from_column(column->ords, low, high, boost, num_docs);
}

// The order of `handles` decides which column wins, not the order of `types`, which is only a set
// of accepted types.
std::optional<columnar::ColumnHandle> first_of(const std::vector<columnar::ColumnHandle>& handles,
                                               std::initializer_list<ColumnType> types) {
    for (const auto& handle : handles) {
        if (std::find(types.begin(), types.end(), handle.column_type()) != types.end()) return handle;
    }
    return std::nullopt;
}

// The value of a JSON numeric bound term as a long double (exact for every i64, u64 and f64).
long double json_number(const Term& term, std::size_t at) {
    // `at` is the index of the type letter and the 8 value bytes follow it. The letter is read
    // from this very term, so a lower bound of type 'i' and an upper bound of type 'f' are both
    // decoded correctly.
    const auto bytes = term.value_bytes().subspan(at + 1, 8);
    switch (term.value_bytes()[at]) {
        case 'u': return static_cast<long double>(decode_u64_term(bytes.first<8>()));
        case 'i': return static_cast<long double>(decode_i64_term(bytes.first<8>()));
        default: return static_cast<long double>(decode_f64_term(bytes.first<8>()));
    }
}

// A JSON numeric bound in the order-preserving u64 form of a column of type `type`, keeping
// exactly the values that satisfy the bound as given. Nothing: the range is empty.
std::optional<U64Bound> json_numeric_bound(const TermBound& bound, std::size_t at, ColumnType type, bool is_lower) {
    if (bound.kind == TermBound::Kind::Unbounded) return U64Bound::unbounded();
    const long double v = json_number(*bound.value, at);
    // NaN has no place in the numeric order, so no column value can satisfy such a bound.
    if (std::isnan(v)) return std::nullopt;
    const bool included = bound.kind == TermBound::Kind::Included;
    if (type == ColumnType::F64) {
        // The cast rounds to the nearest double, which may land on the wrong side of the bound. An
        // included lower bound of 9007199254740993 (2^53 + 1) rounds down to 9007199254740992, so
        // nextafter moves it up to 9007199254740994. An excluded bound that is exactly
        // representable is also moved by one step, which is why the result can be returned as
        // included in either case.
        double d = static_cast<double>(v);
        if (is_lower) {
            if (included ? static_cast<long double>(d) < v : static_cast<long double>(d) <= v) {
                d = std::nextafter(d, INFINITY);
            }
        } else if (included ? static_cast<long double>(d) > v : static_cast<long double>(d) >= v) {
            d = std::nextafter(d, -INFINITY);
        }
        return U64Bound::included(be_u64(encode_f64_term(d)));
    }
    // The ends of the integer range the column type can hold. Bounds beyond them are settled
    // before the casts below, because converting an out-of-range floating value to an integer is
    // undefined.
    const long double lo = type == ColumnType::I64 ? -9223372036854775808.0L : 0.0L;
    const long double hi = type == ColumnType::I64 ? 9223372036854775807.0L : 18446744073709551615.0L;
    // The smallest (lower) or largest (upper) integer that satisfies the bound.
    long double edge = is_lower ? (included ? std::ceil(v) : std::floor(v) + 1) : (included ? std::floor(v) : std::ceil(v) - 1);
    // On an integer column a lower bound of 2.5 gives edge 3 whether included or excluded, while
    // Excluded(2) also gives 3. On a u64 column a lower bound of -4.5 gives edge -4, at or below
    // 0, so it restricts nothing and becomes unbounded.
    if (is_lower) {
        if (edge > hi) return std::nullopt;
        if (edge <= lo) return U64Bound::unbounded();
    } else {
        // The mirror case: an upper bound of -4.5 on a u64 column gives edge -5, below the
        // smallest value, so the whole range is empty rather than unbounded.
        if (edge < lo) return std::nullopt;
        if (edge >= hi) return U64Bound::unbounded();
    }
    // An i64 has to pass through the term encoding to get the order-preserving form the column is
    // compared in; a u64 is already in that form.
    if (type == ColumnType::I64) return U64Bound::included(be_u64(encode_i64_term(static_cast<std::int64_t>(edge))));
    return U64Bound::included(static_cast<std::uint64_t>(edge));
}

WendexError expected_number(const Term& term) {
    return WendexError::invalid_argument("Expected term with u64, i64, f64 or date, but got " + term.debug());
}

}  // namespace

// Construction leaves the doc set on its first match, as fetch fills the buffer right away.
// Callers can read doc() without an advance.
template <class T>
ColumnRangeDocSet<T>::ColumnRangeDocSet(columnar::Column<T> column, T low, T high, std::uint32_t num_docs, bool empty)
    : column_(std::move(column)), low_(low), high_(high), num_docs_(num_docs) {
    docs_.reserve(32);
    if (empty) {
        // Puts the scan past the last document, so a later fetch returns at once, and with the
        // buffer empty doc() stays at kTerminated.
        scan_start_ = kTerminated;
        return;
    }
    fetch();
}

// A document with several values matches when at least one lies in the range; one without a value
// has an empty row range and never matches. The test uses nothing but operator<, so it works for
// integers and for address arrays alike.
template <class T>
bool ColumnRangeDocSet<T>::matches(DocId doc) const {
    const columnar::ValueRange range = column_.index.value_range(doc);
    for (columnar::RowId p = range.start; p < range.end; ++p) {
        const T v = column_.values->get_val(p);
        if (!(v < low_) && !(high_ < v)) return true;
    }
    return false;
}

// Refills the buffer with the matches of the next window, and does nothing while unread matches
// remain or the scan has ended. It goes on over windows without a match, so an empty buffer on
// return means that the documents are used up.
template <class T>
void ColumnRangeDocSet<T>::fetch() {
    if (scan_start_ >= num_docs_ || cursor_ < docs_.size()) return;
    while (true) {
        // The sum is taken in 64 bits so that a start near the top of the 32-bit range cannot
        // wrap.
        const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{scan_start_} + window_, num_docs_));
        docs_.clear();
        cursor_ = 0;
        for (DocId d = scan_start_; d < end; ++d) {
            if (matches(d)) docs_.push_back(d);
        }
        // Must be evaluated before scan_start_ moves on. With 300 documents the first window
        // covers 0..127 and is not the last; the second starts at 128 with size 256, reaches past
        // 300 and ends the scan.
        const bool last = std::uint64_t{scan_start_} + window_ >= num_docs_;
        scan_start_ = end;
        if (last) return;
        window_ = std::min<std::uint32_t>(2 * window_, 100'000);
        if (!docs_.empty()) return;
    }
}

// The cursor never moves beyond the end of the buffer, so calling this on an exhausted doc set is
// harmless and keeps returning kTerminated.
template <class T>
DocId ColumnRangeDocSet<T>::advance() {
    if (cursor_ < docs_.size()) ++cursor_;
    if (cursor_ >= docs_.size()) fetch();
    return doc();
}

template <class T>
DocId ColumnRangeDocSet<T>::seek(DocId target) {
    // A first seek or a jump of 128 or more suggests sparse access, so the window shrinks back to
    // 128; otherwise a window grown to 100,000 would be scanned for perhaps one document. The
    // distance is measured from the previous target, not from the document reached.
    if (!last_seek_ || target - *last_seek_ >= 128) window_ = 128;
    while (cursor_ < docs_.size() && docs_[cursor_] < target) ++cursor_;
    if (cursor_ >= docs_.size()) {
        // Jumps over documents that no caller will ask for: with the scan at 128, seek(5000)
        // resumes at 5000. The max keeps the scan from going back over documents already examined
        // when the target lies behind it.
        scan_start_ = std::max(scan_start_, target);
        fetch();
        while (cursor_ < docs_.size() && docs_[cursor_] < target) ++cursor_;
    }
    last_seek_ = target;
    return doc();
}

// When the current document is already at or past the target, the answer comes from it without
// moving. Otherwise seek lands on the target or the first match after it, and that document is
// reported along with whether it was hit.
template <class T>
SeekExactResult ColumnRangeDocSet<T>::seek_exact(DocId target) {
    if (target > kTerminated - 1) return {false, target};
    if (doc() >= target) return {doc() == target, doc()};
    const DocId d = seek(target);
    return {d == target, d};
}

// The member templates are defined in this source file, so these two instantiations are what other
// files link against; a further value type needs its own line here.
template class ColumnRangeDocSet<std::uint64_t>;
template class ColumnRangeDocSet<Ipv6Addr>;

std::string RangeQuery::debug() const {
    return "RangeQuery { bounds: BoundsRange { lower_bound: " + bound_debug(lower_) +
           ", upper_bound: " + bound_debug(upper_) + " } }";
}

WendexResult<std::unique_ptr<Weight>> RangeQuery::weight(const ScoringMode& mode) const {
    // Checked first because field() reads the upper term when the lower one is absent.
    if (!lower_.value && !upper_.value) fault("At least one bound must be set");
    const FieldEntry& entry = mode.schema.field_entry(field());
    const Term& any = lower_.value ? *lower_.value : *upper_.value;
    const char code = static_cast<char>(any.type_code());
    // The column is used only if the field is fast and the type letter of the bound is in this
    // list. When both bounds are set, the lower one's letter decides.
    if (field_is_fast(entry.field_type) && std::string_view("bdfijopsu").find(code) != std::string_view::npos) {
        return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(mode.schema, lower_, upper_));
    }
    if (entry.field_type.kind() == FieldType::Kind::JsonObject) {
        return base::fail(WendexError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
    }
    // The dictionary path works on plain value bytes, so the field travels separately.
    return std::unique_ptr<Weight>(std::make_unique<TermRangeWeight>(
        field(), map_bound_to_value_bytes(lower_), map_bound_to_value_bytes(upper_)));
}

WendexResult<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentReader& reader, float boost) const {
    const Field field = lower_.value ? lower_.value->field() : upper_.value ? upper_.value->field() : Field(0);
    // Without bounds there is no term to take a field from; the Field(0) above is a mere filler
    // that is not used before this return.
    if (!lower_.value && !upper_.value) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(reader.max_doc()));
    const FieldEntry& entry = schema_.field_entry(field);
    const auto& columnar = reader.fast_fields().columnar();
    const auto bounds = {&lower_, &upper_};
    const auto empty = [] { return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()); };
    switch (entry.field_type.kind()) {
        case FieldType::Kind::U64:
        case FieldType::Kind::I64:
        case FieldType::Kind::F64:
        case FieldType::Kind::Bool:
        case FieldType::Kind::Date: {
            // be_u64 reads 8 bytes unchecked, so both bounds are verified before they are decoded.
            for (const TermBound* b : bounds) {
                if (!b->value) continue;
                const char c = static_cast<char>(b->value->type_code());
                if ((c != 'u' && c != 'i' && c != 'f' && c != 'd') || b->value->value_bytes().size() != 8) {
                    return base::fail(expected_number(*b->value));
                }
            }
            const auto handles = TRY(columnar.read_columns(entry.name));
            const auto handle = first_of(handles, {ColumnType::U64, ColumnType::I64, ColumnType::F64, ColumnType::DateTime});
            // A segment without a column for this field has no value that could match, which is an
            // empty result and not an error.
            if (!handle) return empty();
            auto column = TRY(handle->open_as_u64());
            // The term bytes already have the column's order-preserving form, so they are compared
            // without decoding to the field's own type.
            const auto value = [](const TermBound& b) { return b.value ? be_u64(b.value->value_bytes()) : 0; };
            return scorer_from_column(std::move(column), map_bound(lower_, value(lower_)), map_bound(upper_, value(upper_)),
                                      boost, reader.max_doc());
        }
        case FieldType::Kind::Str:
        case FieldType::Kind::Bytes: {
            const auto handles = TRY(columnar.read_columns(entry.name));
            const auto handle = first_of(handles, {entry.field_type.kind() == FieldType::Kind::Str ? ColumnType::Str
                                                                                               : ColumnType::Bytes});
            if (!handle) return empty();
            return dictionary_range(*handle, lower_, upper_, 0, boost, reader.max_doc());
        }
        case FieldType::Kind::IpAddr: {
            for (const TermBound* b : bounds) {
                // ip_of copies 16 bytes without looking at the length.
                if (b->value && b->value->value_bytes().size() != 16) {
                    return base::fail(WendexError::invalid_argument("Expected ip address"));
                }
            }
            const auto handles = TRY(columnar.read_columns(entry.name));
            const auto handle = first_of(handles, {ColumnType::IpAddr});
            if (!handle) return empty();
            const columnar::TypedColumn typed = TRY(handle->open());
            auto column = std::get<columnar::TypedColumn::kIpAddr>(typed.repr());
            // The range starts as the column's own extremes, so an unset bound leaves that side
            // open. They are saved as min and max because low and high are overwritten by the
            // bounds below.
            Ipv6Addr low{}, high{};
            high.fill(0xFF);
            if (column.values->value_count() > 0) {
                low = column.values->lowest_value();
                high = column.values->highest_value();
            }
            const Ipv6Addr min = low, max = high;
            const auto ip_of = [](const Term& t) {
                Ipv6Addr a;
                std::copy_n(t.value_bytes().begin(), 16, a.begin());
                return a;
            };
            // Adds or subtracts 1 on the 16-byte big-endian number, carrying from the last byte.
            // Going up, an address ending in 00 FF becomes 01 00; going down, 01 00 becomes 00 FF.
            // Nothing is returned when all bytes carry, since the highest address has no successor
            // and the lowest no predecessor, and an exclusive bound there leaves an empty range.
            const auto step = [](Ipv6Addr a, bool up) -> std::optional<Ipv6Addr> {
                for (int i = 15; i >= 0; --i) {
                    if (up ? a[i] != 0xFF : a[i] != 0) {
                        a[i] = static_cast<std::uint8_t>(up ? a[i] + 1 : a[i] - 1);
                        return a;
                    }
                    a[i] = up ? 0 : 0xFF;
                }
                return std::nullopt;
            };
            if (lower_.value) {
                auto l = lower_.kind == TermBound::Kind::Included ? std::optional(ip_of(*lower_.value)) : step(ip_of(*lower_.value), true);
                if (!l) return empty();
                low = *l;
            }
            if (upper_.value) {
                auto h = upper_.kind == TermBound::Kind::Included ? std::optional(ip_of(*upper_.value)) : step(ip_of(*upper_.value), false);
                if (!h) return empty();
                high = *h;
            }
            const bool outside = column.values->value_count() == 0 || high < low || max < low || high < min;
            return boosted(std::make_unique<ColumnRangeDocSet<Ipv6Addr>>(std::move(column), low, high, reader.max_doc(), outside),
                           boost);
        }
        case FieldType::Kind::JsonObject: {
            const Term& any = lower_.value ? *lower_.value : *upper_.value;
            const auto bytes = any.value_bytes();
            // A JSON term's value bytes are the path, a zero byte, a type letter and the value.
            // For path "a" with a u64, the zero is at index 1, `at` is 2 and the number starts at
            // 3. The same offset is then applied to both bounds, so they must share one path.
            const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
            if (end == bytes.end() || end + 1 == bytes.end()) fault("expected json type in term");
            const std::size_t at = static_cast<std::size_t>(end - bytes.begin()) + 1;
            // The column of a JSON path is stored under the field name and the path joined by the
            // byte 1.
            const std::string name = entry.name + '\x01' + std::string(bytes.begin(), end);
            const auto handles = TRY(columnar.read_columns(name));
            switch (bytes[at]) {
                case 's': {
                    const auto handle = first_of(handles, {ColumnType::Str});
                    if (!handle) return empty();
                    return dictionary_range(*handle, lower_, upper_, at + 1, boost, reader.max_doc());
                }
                case 'd': {
                    const auto handle = first_of(handles, {ColumnType::DateTime});
                    if (!handle) return empty();
                    const auto value = [&](const TermBound& b) { return b.value ? be_u64(b.value->value_bytes().subspan(at + 1, 8)) : 0; };
                    return scorer_from_column(TRY(handle->open_as_u64()), map_bound(lower_, value(lower_)),
                                              map_bound(upper_, value(upper_)), boost, reader.max_doc());
                }
                case 'f':
                case 'i':
                case 'u': {
                    // The column's numeric type can differ from that of the bound terms, so the
                    // bounds are converted to the column's type instead of being compared as
                    // bytes.
                    const auto handle = first_of(handles, {ColumnType::F64, ColumnType::I64, ColumnType::U64});
                    if (!handle) return empty();
                    const auto low = json_numeric_bound(lower_, at, handle->column_type(), true);
                    const auto high = json_numeric_bound(upper_, at, handle->column_type(), false);
                    // Nothing here means that no value can satisfy the bound, unlike an unbounded
                    // side, which all values satisfy.
                    if (!low || !high) return empty();
                    return scorer_from_column(TRY(handle->open_as_u64()), *low, *high, boost, reader.max_doc());
                }
                default:
                    return base::fail(WendexError::invalid_argument("unsupported value bytes type in json term value_bytes Json"));
            }
        }
        case FieldType::Kind::Facet: break;
    }
    return empty();
}

// Uses boost 1, as an enclosing BoostWeight multiplies the explained value itself. The scorer has
// to be positioned on the document before its score is read.
WendexResult<Explanation> FastFieldRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
    auto scorer = TRY(this->scorer(reader, 1.0f));
    if (!scorer->seek_exact(doc).found) {
        return base::fail(WendexError::invalid_argument(fmt::format("Document #({}) does not match", doc)));
    }
    return Explanation("Const", scorer->score());
}

WendexResult<std::unique_ptr<Scorer>> TermRangeWeight::scorer(const SegmentReader& reader, float boost) const {
    const auto inverted = TRY(reader.inverted_index(field_));
    const auto to_fst = [](const RangeBound<std::vector<std::uint8_t>>& b) {
        switch (b.kind) {
            case RangeBound<std::vector<std::uint8_t>>::Kind::Included: return fst::Bound::included(*b.value);
            case RangeBound<std::vector<std::uint8_t>>::Kind::Excluded: return fst::Bound::excluded(*b.value);
            default: return fst::Bound::unbounded();
        }
    };
    // The bounds are compared with the dictionary keys directly, so a bound that is not itself a
    // key needs no special handling.
    auto stream = inverted->terms().stream(to_fst(lower_), to_fst(upper_));
    return boosted(TRY(docs_of_streamed_terms(*inverted, stream, reader.max_doc(), limit_)), boost);
}

WendexResult<Explanation> TermRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
    auto scorer = TRY(this->scorer(reader, 1.0f));
    if (!scorer->seek_exact(doc).found) {
        return base::fail(WendexError::invalid_argument(fmt::format("Document #({}) does not match", doc)));
    }
    return Explanation("Const", scorer->score());
}

}  // namespace wendex
