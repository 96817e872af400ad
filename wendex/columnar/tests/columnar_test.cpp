// Columnar files: writer -> serialisation -> reader round trips for every column type and
// cardinality, the file layout goldens, lookups by name, error texts and damaged files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <cstdio>

#include "base/log.hpp"
#include <random>

#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/columnar/columnar/writer.hpp"

namespace wendex::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Serialises the writer into memory and opens the result, so callers check what was really
// written. The bytes for out are copied before take() is called on the sink.
std::shared_ptr<const ColumnarReader> write_and_open(ColumnarWriter& w, std::uint32_t rows, Bytes* out = nullptr) {
    wendex::VectorSink sink;
    EXPECT_TRUE(w.serialize(rows, sink));
    if (out) *out = sink.bytes();
    auto r = ColumnarReader::open(FileSlice::from_vector(sink.take()));
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
}

// One name can hold several columns of different types, so the handle is picked by type. When none
// matches, the test is marked failed and an empty Bool column is returned, which gives the caller
// a value but not the variant it asked for.
TypedColumn open_one(const ColumnarReader& r, std::string_view name, ColumnType type) {
    auto handles = *r.read_columns(name);
    for (const auto& h : handles) {
        if (h.column_type() == type) return *h.open();
    }
    ADD_FAILURE() << "no column " << name;
    return TypedColumn(TypedColumn::Repr(std::in_place_index<TypedColumn::kBool>));
}

TEST(ColumnarGolden, EmptyWriterAndFooter) {
    ColumnarWriter w;
    // An exact figure, so any change in what a fresh writer reserves or counts shows up here.
    EXPECT_EQ(w.mem_usage(), 7340224u);
    Bytes bytes;
    auto r = write_and_open(w, 7, &bytes);
    // Empty directory table (32 bytes) and the footer.
    ASSERT_EQ(bytes.size(), 32u + 20u);
    // Read in little-endian order, the footer holds the directory length 32 in eight bytes, the
    // row count 7 in four and the format version 2 in four. Four fixed closing bytes follow, which
    // the reader checks.
    EXPECT_EQ(Bytes(bytes.end() - 20, bytes.end()),
              (Bytes{32, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
    EXPECT_EQ(r->num_rows(), 7u);
    // An unknown name gives an empty list, not an error.
    EXPECT_TRUE(r->read_columns("a")->empty());
    EXPECT_TRUE(r->iter_columns()->empty());
}

TEST(ColumnarWriterRules, NumericalTypesAndOrder) {
    ColumnarWriter w;
    w.record_numerical(0, "b", std::uint64_t{1});
    w.record_str(0, "a", "x");
    // This is 2^63 - 2, which still fits a signed value, so together with the -1 in row 1 the
    // column becomes I64.
    w.record_numerical(0, "a", std::uint64_t{9223372036854775806ull});
    w.record_numerical(1, "a", std::int64_t{-1});
    w.record_numerical(0, "u", std::uint64_t{9223372036854775807ull});  // fits i64
    w.record_numerical(0, "m", std::uint64_t{9223372036854775807ull});
    w.record_numerical(1, "m", std::int64_t{-1});  // still integral: no precision lost to F64
    // 2^63 does not fit I64 and the -1 below does not fit U64, so no integer type holds both and
    // the column falls back to F64.
    w.record_numerical(0, "f", std::uint64_t{1ull << 63});
    w.record_numerical(1, "f", std::int64_t{-1});
    // The explicit length keeps the zero byte inside the name. The listing expected below has no
    // such column, so a name with a zero byte is left out of the file.
    w.record_numerical(0, std::string("nul\0l", 5), std::int64_t{3});
    // Declaring a type is enough to get a column written, even though no value is recorded before
    // the file is made.
    w.record_column_type("forced", ColumnType::U64, false);
    auto r = write_and_open(w, 10);
    std::vector<std::pair<std::string, ColumnType>> listed;
    const auto all = *r->iter_columns();
    for (const auto& [name, h] : all) listed.emplace_back(name, h.column_type());
    // Columns are listed by name and then by type, not in the order of recording: "b" was recorded
    // first, and the I64 "a" comes before the Str "a" that was recorded earlier.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, ColumnType>>{
                          {"a", ColumnType::I64}, {"a", ColumnType::Str}, {"b", ColumnType::I64},
                          {"f", ColumnType::F64}, {"forced", ColumnType::U64}, {"m", ColumnType::I64},
                          {"u", ColumnType::I64}}));
    auto a = open_one(*r, "a", ColumnType::I64);
    const auto& ai = std::get<TypedColumn::kI64>(a.repr());
    EXPECT_EQ(ai.values->values(), (std::vector<std::int64_t>{9223372036854775806ll, -1}));
    EXPECT_EQ(ai.index.cardinality(), Cardinality::Optional);  // rows 0, 1 of 10
    auto f = open_one(*r, "f", ColumnType::F64);
    // 2^63 is a power of two, so the double holds it exactly and the comparison needs no
    // tolerance.
    EXPECT_EQ(std::get<TypedColumn::kF64>(f.repr()).values->values(), (std::vector<double>{9223372036854775808.0, -1.0}));
    auto forced = open_one(*r, "forced", ColumnType::U64);
    // With no value in any of the 10 rows the column is Optional, which is how a column without
    // values is described.
    EXPECT_EQ(forced.column_index().cardinality(), Cardinality::Optional);
    EXPECT_EQ(std::get<TypedColumn::kU64>(forced.repr()).values->value_count(), 0u);
    // The fault's message goes to the logging facade; a stderr sink shows it to the death test.
    EXPECT_DEATH(
        {
            base::log::set_sink(std::make_shared<const base::log::Sink>([](const base::log::Record& r) {
                                    // The message is copied into a std::string so that %s gets a
                                    // terminated text. The death test compares its pattern with
                                    // what the child process writes to stderr.
                                    fprintf(stderr, "%s\n", std::string(r.message).c_str());
                                }),
                                base::log::Level::Error);
            w.record_numerical(0, "forced", std::int64_t{-3});
        },
                 "Input type forbidden. This column has been forced to type U64, received I64\\(-3\\)");
}

// Three rows are enough for each cardinality: one value in every row gives Full, at most one with
// gaps gives Optional, and a row with two values gives Multivalued even if another row has none.
TEST(ColumnarWriterRules, CardinalitiesAndDictionaries) {
    ColumnarWriter w;
    for (RowId r = 0; r < 3; ++r) w.record_bool(r, "full", r == 1);
    w.record_bool(0, "opt", true);
    w.record_bool(2, "opt", false);
    w.record_datetime(0, "multi", -5);
    w.record_datetime(1, "multi", 7);
    w.record_datetime(1, "multi", -9);
    w.record_str(0, "s", "c");
    w.record_str(1, "s", "a");
    w.record_str(2, "s", "b");
    // The last argument asks for the terms of a row to be sorted. "facet" and "text" both record z
    // and then a in row 0; "facet" reads back a, z while "text" keeps z, a.
    w.record_column_type("facet", ColumnType::Str, true);
    w.record_str(0, "facet", "z");
    w.record_str(0, "facet", "a");
    w.record_str(0, "text", "z");
    w.record_str(0, "text", "a");
    // An empty text is a value, not a missing one: it enters the dictionary and takes its place in
    // the sort order.
    w.record_str(2, "text", "");
    auto r = write_and_open(w, 3);
    auto full = open_one(*r, "full", ColumnType::Bool);
    EXPECT_EQ(full.column_index().cardinality(), Cardinality::Full);
    EXPECT_EQ(std::get<TypedColumn::kBool>(full.repr()).values->values(), (std::vector<bool>{false, true, false}));
    auto opt = open_one(*r, "opt", ColumnType::Bool);
    EXPECT_EQ(opt.column_index().cardinality(), Cardinality::Optional);
    // A stored false and a missing value must stay apart: row 2 recorded false, row 1 recorded
    // nothing and gives nullopt.
    EXPECT_EQ(std::get<TypedColumn::kBool>(opt.repr()).first(2), false);
    EXPECT_EQ(std::get<TypedColumn::kBool>(opt.repr()).first(1), std::nullopt);
    auto multi = open_one(*r, "multi", ColumnType::DateTime);
    EXPECT_EQ(multi.column_index().cardinality(), Cardinality::Multivalued);
    // Values within a row keep their recorded order, so 7 stays before -9.
    EXPECT_EQ(std::get<TypedColumn::kDateTime>(multi.repr()).values_for_row(1), (std::vector<DateTime>{{7}, {-9}}));
    auto s = open_one(*r, "s", ColumnType::Str);
    const auto& sd = std::get<TypedColumn::kStr>(s.repr());
    // Ordinals follow the sorted dictionary a, b, c, while the rows recorded c, a, b; hence 2, 0,
    // 1.
    EXPECT_EQ(sd.ords.values->values(), (std::vector<std::uint64_t>{2, 0, 1}));
    EXPECT_EQ(sd.dictionary->num_terms(), 3u);
    // The column is held in a local because the reference taken from it on the next line points
    // into that object.
    const TypedColumn facet_column = open_one(*r, "facet", ColumnType::Str);
    const auto& facet = std::get<TypedColumn::kStr>(facet_column.repr());
    EXPECT_EQ(*facet.terms_for_row(0), (std::vector<Bytes>{{'a'}, {'z'}}));
    const TypedColumn text_column = open_one(*r, "text", ColumnType::Str);
    const auto& text = std::get<TypedColumn::kStr>(text_column.repr());
    EXPECT_EQ(*text.terms_for_row(0), (std::vector<Bytes>{{'z'}, {'a'}}));
    EXPECT_EQ(text.ords.values_for_row(2), (std::vector<std::uint64_t>{0}));  // "" is ordinal 0
    // As codes: the row with the smallest text reads 0.
    auto codes = (*r->read_columns("s"))[0].open_as_u64();
    // Row 1 holds "a", the first term in sort order.
    EXPECT_EQ(codes->values->get_val(1), 0u);
}

TEST(ColumnarWriterRules, LongNamesAreCut) {
    ColumnarWriter w;
    const std::string name(70000, 'n');
    std::string other = name;
    // Position 69000 lies past the cut at 65535 bytes, so the two names differ only in the part
    // that is dropped. Both writes land in the same column, one value in row 0 and one in row 1.
    other[69000] = 'x';
    w.record_numerical(0, name, std::uint64_t{1});
    w.record_numerical(1, other, std::uint64_t{2});
    auto r = write_and_open(w, 2);
    auto columns = *r->iter_columns();
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].first.size(), 65535u);
    auto c = *columns[0].second.open();
    EXPECT_EQ(std::get<TypedColumn::kI64>(c.repr()).values->values(), (std::vector<std::int64_t>{1, 2}));
}

// Random columns of every type and cardinality written and read back against a model.
TEST(ColumnarModel, RandomRoundTrip) {
    // The writer learns of these columns only through their values, so in the small first round a
    // sparse column depends on at least one draw giving a value. The fixed seed makes the draws
    // the same in every run.
    std::mt19937_64 rng(21);
    for (int round = 0; round < 4; ++round) {
        // Round 0 covers a tiny file of 5 rows; the others have 700 to 2699.
        const std::uint32_t num_rows = round == 0 ? 5 : 700 + static_cast<std::uint32_t>(rng() % 2000);
        ColumnarWriter w;
        std::map<std::string, std::vector<std::vector<std::int64_t>>> i64s;
        std::map<std::string, std::vector<std::vector<double>>> f64s;
        std::map<std::string, std::vector<std::vector<std::string>>> strs;
        std::map<std::string, std::vector<std::vector<Ipv6Addr>>> ips;
        std::map<std::string, std::vector<std::vector<std::uint64_t>>> u64s;
        const char* shapes[] = {"full", "optional", "multi"};
        for (int shape = 0; shape < 3; ++shape) {
            const std::string suffix = std::string("_") + shapes[shape];
            i64s["i" + suffix].resize(num_rows);
            f64s["f" + suffix].resize(num_rows);
            strs["s" + suffix].resize(num_rows);
            ips["ip" + suffix].resize(num_rows);
            u64s["u" + suffix].resize(num_rows);
            for (RowId row = 0; row < num_rows; ++row) {
                // "full" has exactly one value per row, "optional" zero or one, and "multi" zero
                // to three. The same count is used for all five value kinds of the shape.
                const int count = shape == 0 ? 1 : shape == 1 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 4);
                for (int k = 0; k < count; ++k) {
                    // Round 2 moves the values down to around -2^62, so large negative numbers
                    // pass through the codecs too. The sum stays well inside the signed range.
                    const std::int64_t iv = static_cast<std::int64_t>(rng() % 2000) - 1000 + (round == 2 ? INT64_MIN / 2 : 0);
                    w.record_numerical(row, "i" + suffix, iv);
                    i64s["i" + suffix][row].push_back(iv);
                    // Dividing by 7 gives mostly fractions that binary cannot hold exactly. The
                    // model keeps the same double, so the round trip must return it unchanged, not
                    // merely close.
                    const double fv = static_cast<double>(static_cast<std::int64_t>(rng() % 100000)) / 7.0 - 50;
                    w.record_numerical(row, "f" + suffix, fv);
                    f64s["f" + suffix][row].push_back(fv);
                    const std::string sv = "t" + std::to_string(rng() % 300);
                    w.record_str(row, "s" + suffix, sv);
                    strs["s" + suffix][row].push_back(sv);
                    Ipv6Addr a{};
                    a[15] = static_cast<std::uint8_t>(rng());
                    // Varying the first byte as well as the last spreads the addresses over three
                    // distant groups, each at most 256 wide, instead of one narrow range.
                    a[0] = static_cast<std::uint8_t>(rng() % 3);
                    w.record_ip_addr(row, "ip" + suffix, a);
                    ips["ip" + suffix][row].push_back(a);
                    // Row 0 gives 1000 to 1002 and row 100 gives 2000 to 2002: a straight line
                    // with a small error.
                    const std::uint64_t uv = 1000 + 10 * row + rng() % 3;  // linear: blockwise codec
                    w.record_numerical(row, "u" + suffix, uv);
                    u64s["u" + suffix][row].push_back(uv);
                }
            }
        }
        auto r = write_and_open(w, num_rows);
        // The variant index arrives as an integral_constant because std::get needs it at compile
        // time, and a plain function argument would not do. Unsigned and text columns are compared
        // separately below, since their models need converting first.
        auto check = [&](auto& model, ColumnType type, auto idx) {
            for (const auto& [name, rows] : model) {
                auto col = open_one(*r, name, type);
                const auto& c = std::get<decltype(idx)::value>(col.repr());
                // Inside the lambda, ASSERT_EQ leaves only this call of check, so the remaining
                // models are still compared after a mismatch.
                for (RowId row = 0; row < num_rows; ++row) ASSERT_EQ(c.values_for_row(row), rows[row]) << name << " " << row;
            }
        };
        check(i64s, ColumnType::I64, std::integral_constant<std::size_t, TypedColumn::kI64>{});
        check(f64s, ColumnType::F64, std::integral_constant<std::size_t, TypedColumn::kF64>{});
        check(ips, ColumnType::IpAddr, std::integral_constant<std::size_t, TypedColumn::kIpAddr>{});
        for (const auto& [name, rows] : u64s) {
            auto col = open_one(*r, name, ColumnType::I64);  // values below 2^63: an I64 column
            const auto& c = std::get<TypedColumn::kI64>(col.repr());
            for (RowId row = 0; row < num_rows; ++row) {
                // The model holds unsigned values, but the column reads back signed. The
                // conversion is exact because the values stay in the tens of thousands at most.
                std::vector<std::int64_t> expected(rows[row].begin(), rows[row].end());
                ASSERT_EQ(c.values_for_row(row), expected);
            }
        }
        for (const auto& [name, rows] : strs) {
            auto col = open_one(*r, name, ColumnType::Str);
            const auto& c = std::get<TypedColumn::kStr>(col.repr());
            // Only every 37th row is compared, so in the 5-row round that is row 0 alone.
            for (RowId row = 0; row < num_rows; row += 37) {
                std::vector<Bytes> expected;
                for (const auto& s : rows[row]) expected.emplace_back(s.begin(), s.end());
                ASSERT_EQ(*c.terms_for_row(row), expected);
            }
        }
    }
}

TEST(ColumnarReaderErrors, FooterAndKeys) {
    ColumnarWriter w;
    // The names share the prefix "attrs", one continuing with a plain character and one with byte
    // 1. A lookup for "attrs" must match the whole name and return just its I64 and Str columns.
    w.record_numerical(0, "attrs", std::int64_t{1});
    w.record_str(0, "attrs", "x");
    w.record_numerical(0, "attrs2", std::int64_t{1});
    // The literal is split because "c" is a hex digit: written in one piece, the escape would take
    // it in as part of the number.
    w.record_numerical(0, "attrs\x01" "color", std::int64_t{1});
    Bytes good;
    auto r = write_and_open(w, 1, &good);
    auto handles = *r->read_columns("attrs");
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0].column_type(), ColumnType::I64);
    EXPECT_EQ(handles[1].column_type(), ColumnType::Str);
    // Calls error() on the result directly, so it is meant for inputs that must fail to open.
    auto open_err = [](Bytes b) { return ColumnarReader::open(FileSlice::from_vector(b)).error(); };
    const IoError invalid = IoError::custom(IoErrorKind::InvalidData, "Invalid data");
    Bytes bad = good;
    // The last byte of a good file is 0x42, so this breaks the closing marker alone and leaves the
    // rest intact.
    bad.back() = 0x43;
    EXPECT_EQ(open_err(bad), invalid);
    // Versions 1 and 2 are accepted, so 0 and 3 are the nearest values on either side. The
    // version's low byte lies 8 bytes from the end, before its three high bytes and the 4-byte
    // marker.
    for (std::uint8_t version : {0, 3}) {
        bad = good;
        bad[bad.size() - 8] = version;
        EXPECT_EQ(open_err(bad), invalid);
    }
    // Five bytes are fewer than the 20-byte footer. Only the kind of the error is fixed here, not
    // its text.
    EXPECT_EQ(open_err(Bytes(5, 0)).kind(), IoErrorKind::InvalidData);
    // A directory whose key ends in code 9.
    wendex::VectorSink sink;
    {
        // The serializer is driven by hand to put an invalid type code into the directory. The
        // order is start, write, finish the column, then finish the file with its row count; that
        // last call takes the serializer as an rvalue and ends its use.
        ColumnarSerializer ser(sink);
        const Bytes name = {'p'};
        ser.start_column(name, static_cast<ColumnType>(9));
        ASSERT_TRUE(ser.write(Bytes{0, 0, 0, 0}));
        ASSERT_TRUE(ser.finish_column());
        ASSERT_TRUE(std::move(ser).finish(1));
    }
    // Opening still succeeds, because the bad code is only reported when the column is looked up.
    auto weird = *ColumnarReader::open(FileSlice::from_vector(sink.take()));
    EXPECT_EQ(weird->read_columns("p").error(), IoError::custom(IoErrorKind::InvalidData, "Unknown column code `9`"));
    // Damaged files: open, list and open every column, never crash.
    std::mt19937_64 rng(13);
    for (int iter = 0; iter < 400; ++iter) {
        Bytes b = good;
        // One round in three cuts the file to a strictly shorter length. The others change one
        // byte, and since the mask is never zero the byte always differs.
        if (iter % 3 == 0) b.resize(rng() % b.size()); else b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        auto reader = ColumnarReader::open(FileSlice::from_vector(b));
        if (!reader) continue;
        auto cols = (*reader)->iter_columns();
        if (!cols) continue;
        for (const auto& [name, h] : *cols) {
            // The index is touched only if the column opened; row 0 is the one row the undamaged
            // file has.
            if (auto c = h.open()) (void)c->column_index().has_value(0);
            (void)h.open_as_u64();
        }
    }
}

TEST(ColumnConversions, NumericAndStored) {
    ColumnarWriter w;
    // This is 2^63 - 1, the largest signed value, so without a forced type the column is I64 and
    // can be converted to U64 without loss.
    w.record_numerical(0, "umax", std::uint64_t{9223372036854775807ull});
    // The type is declared before the first value, so the column is U64 by request and not by what
    // its values suggest.
    w.record_column_type("ubig", ColumnType::U64, false);
    w.record_numerical(0, "ubig", std::uint64_t{9223372036854775808ull});
    w.record_column_type("izero", ColumnType::I64, false);
    w.record_numerical(0, "izero", std::int64_t{0});
    w.record_numerical(0, "ineg", std::int64_t{-1});
    w.record_bool(0, "flag", true);
    auto r = write_and_open(w, 1);
    EXPECT_TRUE(open_one(*r, "umax", ColumnType::I64).convert_numeric(NumericalType::U64));
    // 2^63 is one more than the largest signed value, so the conversion yields nothing instead of
    // wrapping to a negative number.
    EXPECT_FALSE(open_one(*r, "ubig", ColumnType::U64).convert_numeric(NumericalType::I64));
    auto as_u = open_one(*r, "izero", ColumnType::I64).convert_numeric(NumericalType::U64);
    ASSERT_TRUE(as_u);
    EXPECT_EQ(as_u->column_type(), ColumnType::U64);
    // A negative value has no unsigned counterpart, while the F64 conversion of the same column
    // below succeeds.
    EXPECT_FALSE(open_one(*r, "ineg", ColumnType::I64).convert_numeric(NumericalType::U64));
    auto as_f = open_one(*r, "ineg", ColumnType::I64).convert_numeric(NumericalType::F64);
    EXPECT_EQ(std::get<TypedColumn::kF64>(as_f->repr()).values->get_val(0), -1.0);
    // Bool is not a numerical type, so it is refused whatever its values are.
    EXPECT_FALSE(open_one(*r, "flag", ColumnType::Bool).convert_numeric(NumericalType::U64));
    auto stored = open_one(*r, "ineg", ColumnType::I64).to_stored_u64();
    // The stored form of -1 is its bit pattern, all ones, with the top bit flipped. Negative
    // numbers therefore have a stored form even though they cannot be converted to U64.
    EXPECT_EQ(stored->values->get_val(0), 0x7FFFFFFFFFFFFFFFull);
}

}  // namespace
}  // namespace wendex::columnar

namespace wendex::columnar {
namespace {

// A format-version-1 file: its multivalued column index holds one start offset per row.
TEST(ColumnarVersion1, MultivaluedColumnsUseTheOldIndexLayout) {
    wendex::VectorSink sink;
    {
        ColumnarSerializer ser(sink);
        const Bytes name = {'m'};
        ser.start_column(name, ColumnType::U64);
        Bytes column = {2};  // multivalued, version-1 body: start offsets of rows 0..3
        // Row r owns the values from starts[r] up to starts[r + 1], so three rows need four
        // entries. Row 0 gets positions 0 and 1, row 1 nothing because 2 equals 2, and row 2
        // position 2.
        const std::vector<std::uint64_t> starts = {0, 2, 2, 3};
        ASSERT_TRUE(serialize_column_values(source_of(starts), kOffsetCodecs, column));
        // Measured after the offsets are added and before the values, so it covers the cardinality
        // byte and the offsets. Taken any later, it would place the start of the values wrongly.
        const auto index_len = static_cast<std::uint32_t>(column.size());
        const std::vector<std::uint64_t> values = {10, 11, 12};
        ASSERT_TRUE(serialize_column_values(source_of(values), kValueCodecs, column));
        // The index length goes last, as four little-endian bytes. From it a reader can tell where
        // the index ends and the values begin.
        for (int i = 0; i < 4; ++i) column.push_back(static_cast<std::uint8_t>(index_len >> (8 * i)));
        ASSERT_TRUE(ser.write(column));
        ASSERT_TRUE(ser.finish_column());
        ASSERT_TRUE(std::move(ser).finish(3));
    }
    Bytes bytes = sink.take();
    // The serializer writes version 2, so the low byte of the version is replaced afterwards. The
    // column body already has the version 1 layout and must be read by those rules.
    bytes[bytes.size() - 8] = 1;  // format version 1
    auto r = *ColumnarReader::open(FileSlice::from_vector(bytes));
    EXPECT_EQ(r->format_version(), 1u);
    auto c = *(*r->read_columns("m"))[0].open();
    const auto& m = std::get<TypedColumn::kU64>(c.repr());
    EXPECT_EQ(m.values_for_row(0), (std::vector<std::uint64_t>{10, 11}));
    EXPECT_TRUE(m.values_for_row(1).empty());
    EXPECT_EQ(m.values_for_row(2), (std::vector<std::uint64_t>{12}));
    // Two equal neighbouring offsets mean that the row has no value.
    EXPECT_FALSE(m.index.has_value(1));
}

TEST(ColumnarWriterMemory, GrowsByWholePages) {
    ColumnarWriter w;
    const std::size_t base = w.mem_usage();
    // 100,000 distinct terms of 20 bytes fill more than one shared-arena page.
    for (RowId r = 0; r < 100000; ++r) w.record_str(r, "s", fmt::format("{:020}", r));
    const std::size_t grown = w.mem_usage();
    EXPECT_GT(grown, base);
    // The term text alone is 100,000 times 20, or 2,000,000 bytes, more than the 1,048,576
    // required here. Terms must therefore be distinct; repeated ones would not need that room.
    EXPECT_GE(grown - base, std::size_t{1} << 20);
}

TEST(ColumnValuesContract, BatchLengthsMustMatch) {
    const std::vector<std::uint64_t> v = {1, 2, 3};
    Bytes b;
    ASSERT_TRUE(serialize_column_values(source_of(v), kValueCodecs, b));
    auto col = *load_column_values<std::uint64_t>(OwnedBytes(b));
    std::vector<RowId> rows = {0, 1};
    std::vector<std::uint64_t> out(3);
    // Two rows are asked for but there is room for three results. The lengths must be equal, and a
    // mismatch ends the process instead of filling part of the output.
    EXPECT_DEATH(col->get_val_batch(rows, out), "");
    std::vector<std::uint64_t> run(5);
    // The span's length sets how many values are read, starting at position 1. Here that is two
    // values, 2 and 3, written to the front of the larger buffer.
    col->get_val_run(1, std::span(run).first(2));
    EXPECT_EQ(run[0], 2u);
    EXPECT_EQ(run[1], 3u);
}

}  // namespace
}  // namespace wendex::columnar

namespace wendex::columnar {
namespace {

// Pins the exact bytes the writer buffers before serialisation, so a change of encoding shows up
// here even if reading back still works.
TEST(ColumnOperations, EncodingGoldens) {
    ColumnarWriter w;
    for (RowId r = 0; r < 3; ++r) w.record_bool(r, "full", false);
    EXPECT_EQ(w.operations_of("full", ColumnType::Bool),
              (Bytes{0x00, 0x41, 0x00, 0x01, 0x01, 0x41, 0x00, 0x01, 0x02, 0x41, 0x00}));
    w.record_str(0, "s", "first");
    w.record_str(0, "s", "second");
    w.record_str(1, "s", "first");
    // Text is buffered as a number given in order of first appearance, not as characters: the
    // "first" of row 1 repeats the byte 0x40 it had in row 0.
    EXPECT_EQ(w.operations_of("s", ColumnType::Str), (Bytes{0x00, 0x40, 0x41, 0x01, 0x01, 0x01, 0x40}));
    w.record_numerical(0, "n", std::uint64_t{0});
    w.record_numerical(300, "n", std::int64_t{-1});
    w.record_numerical(300, "n", 1.0);
    // Unsigned, signed and floating values of one name share a buffer, so asking for I64 returns
    // all three as recorded. The final type is settled later.
    const Bytes n_ops = w.operations_of("n", ColumnType::I64);
    EXPECT_EQ(n_ops, (Bytes{0x00, 0x41, 0x01,                     // row 0, U64 0
                            0x02, 0x2C, 0x01, 0x42, 0x00, 0x01,   // row 300, I64 -1 (zigzag 1)
                            0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));  // F64 1.0, no NewDoc
    Ipv6Addr a{};
    a[15] = 1;
    w.record_ip_addr(65536, "ip", a);
    // The row number takes only the bytes it needs, low byte first: 65536 is 0x00, 0x00, 0x01
    // here, while row 300 above is 0x2C, 0x01. The 16 address bytes follow unchanged.
    Bytes ip = {0x03, 0x00, 0x00, 0x01, 0x50};
    ip.insert(ip.end(), a.begin(), a.end());
    EXPECT_EQ(w.operations_of("ip", ColumnType::IpAddr), ip);
    // A column that was never recorded gives no bytes and no error.
    EXPECT_TRUE(w.operations_of("missing", ColumnType::Bool).empty());
}

}  // namespace
}  // namespace wendex::columnar

namespace wendex::columnar {
namespace {

TEST(OpenColumn, ValuesPartAndVariants) {
    // Column index "Full" (1 byte), an empty values part, u32 L = 1.
    const Bytes empty_values = {0x00, 1, 0, 0, 0};
    EXPECT_EQ(open_column_bytes(OwnedBytes(empty_values), ColumnType::U64, 2).error(),
              IoError::custom(IoErrorKind::InvalidData, "Failed to read codec type"));
    // The last four bytes say that the index is 1 byte long, so 0x03 is the first byte of the
    // values part and is read as the codec. An unknown codec gives the same error as an absent
    // one.
    const Bytes code3 = {0x00, 0x03, 1, 0, 0, 0};
    EXPECT_EQ(open_column_bytes(OwnedBytes(code3), ColumnType::I64, 2).error(),
              IoError::custom(IoErrorKind::InvalidData, "Failed to read codec type"));
    // Two bytes cannot even hold the four-byte index length at the end.
    EXPECT_EQ(open_column_bytes(OwnedBytes(Bytes{1, 2}), ColumnType::I64, 2).error().kind(),
              IoErrorKind::InvalidData);
    // The same terms as Str and as Bytes: the same content under two variants.
    ColumnarWriter w;
    w.record_str(0, "t", "k");
    w.record_bytes(0, "t", Bytes{'k'});
    wendex::VectorSink sink;
    ASSERT_TRUE(w.serialize(1, sink));
    auto r = *ColumnarReader::open(FileSlice::from_vector(sink.take()));
    auto handles = *r->read_columns("t");
    ASSERT_EQ(handles.size(), 2u);
    // The column's own bytes do not say whether it is Str or Bytes. That comes from the directory
    // key, so identical content opens as two different variants.
    EXPECT_EQ(handles[0].file_slice().read_bytes()->to_vector(), handles[1].file_slice().read_bytes()->to_vector());
    EXPECT_EQ(handles[0].open()->column_type(), ColumnType::Bytes);
    EXPECT_EQ(handles[1].open()->column_type(), ColumnType::Str);
    // Text has no stored number form, so the conversion yields nothing.
    EXPECT_FALSE(std::move(*handles[1].open()).to_stored_u64());
}

}  // namespace
}  // namespace wendex::columnar
