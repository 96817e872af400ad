// Columnar reader: file footer and directory, column lookup and listing, opening a column by
// type or as u64 codes, and the conversions of opened columns.
#include "wendex/columnar/columnar/reader.hpp"

#include <fmt/format.h>

#include "wendex/columnar/column_values/u128_based/compact_space.hpp"
#include "wendex/common/vint.hpp"

namespace wendex::columnar {

namespace {

IoError invalid(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }

// Reads the last four bytes as a little-endian u32. The caller must already know there are at
// least four, because n - 4 is unsigned and would wrap. Trailing bytes 2C 01 00 00 give 300.
std::uint32_t u32_at_end(const OwnedBytes& b) {
    const std::size_t n = b.len();
    return b[n - 4] | (std::uint32_t{b[n - 3]} << 8) | (std::uint32_t{b[n - 2]} << 16) |
           (std::uint32_t{b[n - 1]} << 24);
}

// (first part, second part) of a column: the first part's length is the trailing u32.
base::Result<std::pair<OwnedBytes, OwnedBytes>, IoError> split_column(const OwnedBytes& bytes) {
    // This check has to come first: both u32_at_end and the subtraction bytes.len() - 4 below rely
    // on it.
    if (bytes.len() < 4) {
        return base::fail(invalid(fmt::format("Column corrupted: {} bytes cannot hold its length field.", bytes.len())));
    }
    const std::uint32_t first = u32_at_end(bytes);
    if (first > bytes.len() - 4) {
        return base::fail(invalid(fmt::format(
            "Column corrupted: its first part of {} bytes is longer than the {} bytes before the "
            "length field.", first, bytes.len() - 4)));
    }
    // For a 24-byte column whose last four bytes hold 5, the parts are [0, 5) and [5, 20). A first
    // part that takes up everything before the length field is accepted and leaves the second part
    // empty.
    return std::pair{bytes.slice_to(first), bytes.slice(first, bytes.len() - 4)};
}

// Opens what write_index_and_values lays out: column index, encoded values, index length. T only
// affects how the values are loaded; the version goes to the index alone.
template <class T>
base::Result<Column<T>, IoError> open_numeric(const OwnedBytes& bytes, std::uint32_t version) {
    auto [index_bytes, values_bytes] = TRY(split_column(bytes));
    Column<T> column;
    column.index = TRY(ColumnIndex::open(index_bytes, version));
    column.values = TRY(load_column_values<T>(values_bytes));
    return column;
}

// The layout is nested, so the split runs twice. The outer trailing u32 is the dictionary length,
// and what follows the dictionary is a complete u64 column with its own trailing index length. In
// a 100-byte column with a 60-byte dictionary, open_numeric receives 36 bytes.
base::Result<DictionaryColumn, IoError> open_dictionary(const OwnedBytes& bytes, std::uint32_t version) {
    auto [dict_bytes, ord_bytes] = TRY(split_column(bytes));
    DictionaryColumn column;
    // Unit means the terms carry no values: a term is known by its ordinal, which is what ords
    // holds. The writer builds the dictionary with the same kind, and the two must agree.
    column.dictionary = std::make_shared<const sstable::Dictionary>(
        TRY(sstable::Dictionary::open(dict_bytes, sstable::ValueKind::Unit)));
    column.ords = TRY(open_numeric<std::uint64_t>(ord_bytes, version));
    return column;
}

base::Result<Column<Ipv6Addr>, IoError> open_ip(const OwnedBytes& bytes, std::uint32_t version) {
    auto [index_bytes, values_bytes] = TRY(split_column(bytes));
    Column<Ipv6Addr> column;
    column.index = TRY(ColumnIndex::open(index_bytes, version));
    // The values part was written by encode_compact_space_column, so the generic loader does not
    // apply. open_as_u64 casts this pointer back to CompactSpaceReader and depends on that type
    // being stored here.
    column.values = TRY(CompactSpaceReader::open(values_bytes));
    return column;
}

}  // namespace

// Copies well-formed UTF-8 and puts one U+FFFD in place of each ill-formed piece. For 61 E2 82 41
// the result is "a", one U+FFFD, "A": E2 asks for three bytes, 82 fits, 41 does not, so two bytes
// are replaced together.
std::string utf8_lossy(std::span<const std::uint8_t> s) {
    std::string out;
    std::size_t i = 0;
    const std::string_view replacement = "\xEF\xBF\xBD";
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t len = 0;
        // These bounds apply to the second byte only. They are narrowed after E0 and F0 to refuse
        // overlong forms, after ED to refuse surrogates, and after F4 to refuse code points above
        // U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
        // A length of 0 means the byte cannot start a sequence: a stray continuation byte, C0, C1,
        // or F5 and above. It is replaced on its own.
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // k counts the accepted bytes, lead byte included. The loop also stops at the end of the
        // input, so a truncated sequence ends with k < len and is replaced.
        std::size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            const std::uint8_t b = s[i + k];
            const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(s.data() + i), len);
        } else {
            out += replacement;  // the maximal valid prefix is replaced as one
        }
        // k is at least 1, so the loop makes progress. The byte that broke a sequence is not
        // consumed and is examined next as a possible lead byte.
        i += k;
    }
    return out;
}

// Picks the opener by type and builds the variant by index. Str and Bytes are both made from a
// DictionaryColumn, so the index, not the held value, is what tells them apart afterwards.
base::Result<TypedColumn, IoError> open_column_bytes(OwnedBytes bytes, ColumnType type,
                                                     std::uint32_t version) {
    using R = TypedColumn::Repr;
    switch (type) {
        case ColumnType::Bool: return TypedColumn(R(std::in_place_index<TypedColumn::kBool>, TRY(open_numeric<bool>(bytes, version))));
        case ColumnType::I64: return TypedColumn(R(std::in_place_index<TypedColumn::kI64>, TRY(open_numeric<std::int64_t>(bytes, version))));
        case ColumnType::U64: return TypedColumn(R(std::in_place_index<TypedColumn::kU64>, TRY(open_numeric<std::uint64_t>(bytes, version))));
        case ColumnType::F64: return TypedColumn(R(std::in_place_index<TypedColumn::kF64>, TRY(open_numeric<double>(bytes, version))));
        case ColumnType::DateTime: return TypedColumn(R(std::in_place_index<TypedColumn::kDateTime>, TRY(open_numeric<DateTime>(bytes, version))));
        case ColumnType::IpAddr: return TypedColumn(R(std::in_place_index<TypedColumn::kIpAddr>, TRY(open_ip(bytes, version))));
        case ColumnType::Bytes: return TypedColumn(R(std::in_place_index<TypedColumn::kBytes>, TRY(open_dictionary(bytes, version))));
        case ColumnType::Str: return TypedColumn(R(std::in_place_index<TypedColumn::kStr>, TRY(open_dictionary(bytes, version))));
    }
    return base::fail(invalid("Invalid data"));
}

base::Result<TypedColumn, IoError> ColumnHandle::open() const {
    return open_column_bytes(TRY(slice_.read_bytes()), type_, format_version_);
}

// Gives codes rather than values: term ordinals for Str and Bytes, compact codes for addresses,
// and the stored u64 for the other types. An i64 or f64 column therefore yields its stored form,
// which has to be mapped back before it is used as a number.
base::Result<Column<std::uint64_t>, IoError> ColumnHandle::open_as_u64() const {
    const OwnedBytes bytes = TRY(slice_.read_bytes());
    switch (type_) {
        case ColumnType::Str:
        case ColumnType::Bytes:
            return TRY(open_dictionary(bytes, format_version_)).ords;
        case ColumnType::IpAddr: {
            auto ip = TRY(open_ip(bytes, format_version_));
            // The cast holds because open_ip puts a CompactSpaceReader into values and nothing
            // else.
            auto reader = std::static_pointer_cast<const CompactSpaceReader>(ip.values);
            return Column<std::uint64_t>{ip.index, std::make_shared<const CompactSpaceCodes>(reader)};
        }
        default:
            return open_numeric<std::uint64_t>(bytes, format_version_);
    }
}

// Splits a file laid out as column data, directory, 20-byte footer. Only the footer is read here;
// the other two parts are returned as slices for the caller to read.
base::Result<ColumnarFileParts, IoError> split_columnar_file(const FileSlice& file) {
    if (file.len() < kColumnarFooterLen) {
        return base::fail(invalid(fmt::format(
            "Columnar file corrupted: {} bytes cannot hold the 20-byte footer.", file.len())));
    }
    auto [body, footer_slice] = file.split_from_end(kColumnarFooterLen);
    const OwnedBytes footer = TRY(footer_slice.read_bytes());
    ByteReader r(footer.as_slice());
    const std::uint64_t dir_len = TRY(r.read_u64_le());
    const std::uint32_t num_rows = TRY(r.read_u32_le());
    const std::uint32_t version = TRY(r.read_u32_le());
    const std::uint32_t magic = TRY(r.read_u32_le());
    // Checked before the directory length, so that bytes of some other format are refused as such
    // and not with a misleading message about lengths. Both versions are accepted, and the number
    // is passed along because opening a column index needs it.
    if (magic != kColumnarMagic || (version != 1 && version != 2)) {
        return base::fail(invalid("Invalid data"));
    }
    // Compared as u64 before the cast to size_t, so the cast cannot lose bits. With a 1000-byte
    // file and a directory length of 80, the body is 980 bytes, the column data [0, 900) and the
    // directory [900, 980).
    if (dir_len > body.len()) {
        return base::fail(invalid(fmt::format(
            "Columnar file corrupted: its column directory of {} bytes is longer than the {} "
            "bytes before the footer.", dir_len, body.len())));
    }
    auto [column_data, directory] = body.split_from_end(static_cast<std::size_t>(dir_len));
    return ColumnarFileParts{column_data, directory, num_rows, version};
}

// Reads the directory bytes up front but keeps the column data as a slice. A column's bytes are
// read only when its handle is opened.
base::Result<std::shared_ptr<const ColumnarReader>, IoError> ColumnarReader::open(const FileSlice& file) {
    ColumnarFileParts parts = TRY(split_columnar_file(file));
    std::shared_ptr<ColumnarReader> reader(new ColumnarReader());
    reader->directory_ = std::make_shared<const sstable::Dictionary>(TRY(sstable::Dictionary::open(
        TRY(parts.column_directory.read_bytes()), sstable::ValueKind::ByteRange)));
    reader->column_data_ = std::move(parts.column_data);
    reader->num_rows_ = parts.num_rows;
    reader->format_version_ = parts.format_version;
    return std::shared_ptr<const ColumnarReader>(std::move(reader));
}

// Turns a directory entry into a handle. The key is the column name, 0x00 and one type code, so
// the last byte gives the type; the range gives the column's bytes within the column data.
base::Result<ColumnHandle, IoError> ColumnarReader::handle_of(std::span<const std::uint8_t> key,
                                                              sstable::ByteRange range) const {
    if (key.empty()) return base::fail(invalid("Empty column name."));
    const auto type = column_type_from_code(key.back());
    if (!type) return base::fail(invalid(fmt::format("Unknown column code `{}`", key.back())));
    // iter_columns cuts two bytes off the key after calling this method and relies on this minimum
    // length.
    if (key.size() < 2) return base::fail(invalid("Column directory corrupted: a key without its name terminator."));
    // Together the two tests put both ends inside the column data, which also makes the casts
    // below lossless. An empty range passes.
    if (range.first > range.second || range.second > column_data_.len()) {
        return base::fail(invalid(fmt::format(
            "Column directory corrupted: column range [{}, {}) outside the {} bytes of column data.",
            range.first, range.second, column_data_.len())));
    }
    return ColumnHandle(column_data_.slice(static_cast<std::size_t>(range.first),
                                           static_cast<std::size_t>(range.second)),
                        *type, format_version_);
}

// One name can have several columns of different types. They come back in order of type code,
// since their keys differ only in the last byte. An unknown name gives an empty vector, not an
// error.
base::Result<std::vector<ColumnHandle>, IoError> ColumnarReader::read_columns(std::string_view name) const {
    std::vector<std::uint8_t> lower(name.begin(), name.end());
    lower.push_back(0x00);
    // The successor of name + 0x00: exactly the keys name + 0x00 + one type byte lie between.
    std::vector<std::uint8_t> upper(name.begin(), name.end());
    upper.push_back(0x01);
    // For the name "ab" the bounds are 61 62 00 and 61 62 01. The keys of "abc" start with 61 62
    // 63 and lie above them, those of "a" start with 61 00 and lie below.
    auto stream = TRY(directory_->range(sstable::KeyBound::included(lower),
                                        sstable::KeyBound::excluded(upper)));
    std::vector<ColumnHandle> handles;
    while (TRY(stream.advance())) handles.push_back(TRY(handle_of(stream.key(), stream.value())));
    return handles;
}

// Lists the columns in key order; one bad entry fails the whole listing. Names pass through
// utf8_lossy, so a name that was not valid UTF-8 comes back altered and may not be found by
// read_columns. The handle in the pair still opens it.
base::Result<std::vector<std::pair<std::string, ColumnHandle>>, IoError> ColumnarReader::iter_columns() const {
    auto stream = TRY(directory_->stream());
    std::vector<std::pair<std::string, ColumnHandle>> out;
    while (TRY(stream.advance())) {
        const auto key = stream.key();
        // This must run before the name is cut out below: it refuses keys shorter than two bytes,
        // for which key.size() - 2 would wrap.
        ColumnHandle handle = TRY(handle_of(key, stream.value()));
        out.emplace_back(utf8_lossy(key.first(key.size() - 2)), std::move(handle));
    }
    return out;
}

// Walks the entire dictionary once per call and compares each term with all ordinals of the row,
// so the cost grows with the dictionary and not just with the row.
base::Result<std::vector<std::vector<std::uint8_t>>, IoError> DictionaryColumn::terms_for_row(RowId row) const {
    const std::vector<std::uint64_t> ords_of_row = ords.values_for_row(row);
    // Sized up front so that terms land at the position of their ordinal, whatever order the
    // dictionary yields them in. An ordinal the stream does not reach leaves an empty term.
    std::vector<std::vector<std::uint8_t>> out(ords_of_row.size());
    auto stream = TRY(dictionary->stream());
    while (TRY(stream.advance())) {
        // The inner loop goes on after a match because a row may repeat a value. For ordinals {5,
        // 2, 5}, term 2 fills slot 1 and term 5 fills slots 0 and 2.
        for (std::size_t i = 0; i < ords_of_row.size(); ++i) {
            if (ords_of_row[i] == stream.term_ord()) out[i].assign(stream.key().begin(), stream.key().end());
        }
    }
    return out;
}

ColumnType TypedColumn::column_type() const {
    // Indexed by the variant's position, so the order must follow the variant's alternatives.
    // Changing one without the other would report wrong types.
    constexpr ColumnType types[] = {ColumnType::Bool, ColumnType::I64, ColumnType::U64,
                                    ColumnType::F64, ColumnType::IpAddr, ColumnType::DateTime,
                                    ColumnType::Bytes, ColumnType::Str};
    return types[repr_.index()];
}

const ColumnIndex& TypedColumn::column_index() const {
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // the method would hand out a reference to a dead temporary. The reference points into this
    // object and must not outlive it.
    return std::visit([](const auto& c) -> const ColumnIndex& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, DictionaryColumn>) return c.ords.index;
        else return c.index;
    }, repr_);
}

// Converts by wrapping the opened values in a mapping, without rewriting them. Integers go to the
// other integer type only if the column's extreme value fits, and to F64 without a check, where
// large ones may be rounded. An F64 column converts only to itself.
std::optional<TypedColumn> TypedColumn::convert_numeric(NumericalType target) && {
    using R = Repr;
    const ColumnType own = column_type();
    if (own == to_column_type(target)) return std::move(*this);
    if (own == ColumnType::U64) {
        auto c = std::get<kU64>(std::move(repr_));
        if (target == NumericalType::I64) {
            // One value above the i64 maximum refuses the whole column. The column has already
            // been moved out of repr_ here, so the caller must not go on using this object after a
            // refusal.
            if (c.values->highest_value() > 9223372036854775807ull) return std::nullopt;
            return TypedColumn(R(std::in_place_index<kI64>, Column<std::int64_t>{c.index,
                std::make_shared<MappedColumnValues<std::uint64_t, std::int64_t, convert::U64AsI64>>(c.values)}));
        }
        return TypedColumn(R(std::in_place_index<kF64>, Column<double>{c.index,
            std::make_shared<MappedColumnValues<std::uint64_t, double, convert::U64AsF64>>(c.values)}));
    }
    if (own == ColumnType::I64) {
        auto c = std::get<kI64>(std::move(repr_));
        if (target == NumericalType::U64) {
            // The mirror case: a lowest value of 0 still converts, -1 refuses the whole column.
            if (c.values->lowest_value() < 0) return std::nullopt;
            return TypedColumn(R(std::in_place_index<kU64>, Column<std::uint64_t>{c.index,
                std::make_shared<MappedColumnValues<std::int64_t, std::uint64_t, convert::I64AsU64>>(c.values)}));
        }
        return TypedColumn(R(std::in_place_index<kF64>, Column<double>{c.index,
            std::make_shared<MappedColumnValues<std::int64_t, double, convert::I64AsF64>>(c.values)}));
    }
    return std::nullopt;
}

// Makes an already opened column readable as its stored u64 codes. Unlike open_as_u64, it does not
// cover address and dictionary columns.
std::optional<Column<std::uint64_t>> TypedColumn::to_stored_u64() && {
    switch (repr_.index()) {
        case kBool: {
            auto c = std::get<kBool>(std::move(repr_));
            return Column<std::uint64_t>{c.index, std::make_shared<MappedColumnValues<bool, std::uint64_t, convert::BoolToU64>>(c.values)};
        }
        case kI64: {
            auto c = std::get<kI64>(std::move(repr_));
            return Column<std::uint64_t>{c.index, std::make_shared<MappedColumnValues<std::int64_t, std::uint64_t, convert::StoredView<std::int64_t>>>(c.values)};
        }
        case kU64: {
            auto c = std::get<kU64>(std::move(repr_));
            return Column<std::uint64_t>{c.index, std::make_shared<MappedColumnValues<std::uint64_t, std::uint64_t, convert::StoredView<std::uint64_t>>>(c.values)};
        }
        case kF64: {
            auto c = std::get<kF64>(std::move(repr_));
            return Column<std::uint64_t>{c.index, std::make_shared<MappedColumnValues<double, std::uint64_t, convert::StoredView<double>>>(c.values)};
        }
        case kDateTime: {
            auto c = std::get<kDateTime>(std::move(repr_));
            return Column<std::uint64_t>{c.index, std::make_shared<MappedColumnValues<DateTime, std::uint64_t, convert::StoredView<DateTime>>>(c.values)};
        }
        // Nothing has been moved out on this path, so the column is still intact.
        default:
            return std::nullopt;
    }
}

}  // namespace wendex::columnar
