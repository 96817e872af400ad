// The node and edge batches: column kinds and their order, cell rules, label selection, the
// error texts, value_text, and the builder's bitmaps, offsets and text bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "arrow_export/batches.hpp"
#include "arrow_export/ipc_stream.hpp"

namespace vetchdb::arrow_export {
namespace {

using V = PropertyValue;

// Each call draws a fresh random id, so a test that needs an id reads it back from the node it
// built instead of expecting a fixed text.
Node node(std::string label, PropertyMap properties) {
    return Node{Uuid::new_v4(), std::move(label), std::move(properties), NodeKind::Individual};
}

// Names come out in field order, so comparing the result with a list checks the column order as
// well as which columns exist.
std::vector<std::string> names(const RecordBatch& batch) {
    std::vector<std::string> out;
    for (const Field& field : batch.fields) out.push_back(field.name);
    return out;
}

// Finds the column by its field's position, relying on fields and columns running in parallel. The
// reference points into `batch`, which must outlive it. A missing name throws, so the test fails
// there instead of reading another column.
const Column& column(const RecordBatch& batch, std::string_view name) {
    for (std::size_t i = 0; i < batch.fields.size(); ++i) {
        if (batch.fields[i].name == name) return batch.columns[i];
    }
    throw std::runtime_error("no column " + std::string(name));
}

// An empty bitmap means the column has no nulls, so that check must come before any byte is
// indexed. Otherwise row 10, say, is bit 2 of byte 1.
bool is_valid(const Column& c, std::int64_t row) {
    return c.validity.empty() || ((c.validity[row / 8] >> (row % 8)) & 1) != 0;
}

// A cell as text for comparison: "-" for null; texts, numbers and booleans as written.
std::string cell(const Column& c, std::int64_t row) {
    // Null has to be ruled out first: a null row still has a slot (a zero value, a cleared bit or
    // a repeated offset) that would otherwise read as "0", "false" or an empty text.
    if (!is_valid(c, row)) return "-";
    switch (c.type) {
        case ArrowType::Utf8:
            // The text of a row lies between its own offset and the next one, which is why the
            // last row needs the extra entry at the end of `offsets`.
            return std::string(reinterpret_cast<const char*>(c.values.data()) + c.offsets[row],
                               static_cast<std::size_t>(c.offsets[row + 1] - c.offsets[row]));
        case ArrowType::Int64: {
            std::int64_t v;
            // `values` is a plain byte buffer, so the number is copied out rather than read
            // through a cast pointer. The copy takes the host's byte order, which matches the
            // column's layout on a little-endian machine.
            std::memcpy(&v, c.values.data() + 8 * row, 8);
            return std::to_string(v);
        }
        case ArrowType::Float64: {
            double v;
            std::memcpy(&v, c.values.data() + 8 * row, 8);
            // Floats go through value_text so that a Float64 cell and the same number in a text
            // column compare against one spelling; the ValueText table pins that spelling on its
            // own.
            return value_text(V::floating(v));
        }
        case ArrowType::Boolean: return ((c.values[row / 8] >> (row % 8)) & 1) ? "true" : "false";
    }
    // Reached only if `type` holds none of the four enumerators; each case above returns.
    return "?";
}

// Walks the column's own length rather than the batch's num_rows, so a column of the wrong length
// shows up as a list of the wrong size.
std::vector<std::string> cells(const RecordBatch& batch, std::string_view name) {
    std::vector<std::string> out;
    const Column& c = column(batch, name);
    for (std::int64_t row = 0; row < c.length; ++row) out.push_back(cell(c, row));
    return out;
}

using S = std::vector<std::string>;

TEST(ValueText, Table) {
    // The float rows fix the spelling: no exponent even at 1e21 or 1e-7, no trailing ".0" on whole
    // numbers, and a kept sign on negative zero. Bytes show only their count, and lists and
    // objects share one placeholder whatever they hold.
    const std::pair<V, std::string> cases[] = {
        {V::null(), "null"},
        {V::boolean(true), "true"},
        {V::integer(-42), "-42"},
        {V::floating(2.0), "2"},
        {V::floating(0.1), "0.1"},
        {V::floating(1e21), "1000000000000000000000"},
        {V::floating(1e-7), "0.0000001"},
        {V::floating(-0.0), "-0"},
        {V::floating(std::nan("")), "NaN"},
        {V::floating(-std::numeric_limits<double>::infinity()), "-inf"},
        {V::string("x y"), "x y"},
        {V::bytes({1, 2, 3, 4}), "<bytes:4>"},
        {V::object({{"a", V::integer(1)}}), "<complex>"},
        {V::list({}), "<complex>"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value_text(value), text) << value.to_debug_text();
}

TEST(NodeBatch, ColumnKindsFollowTheValuesSeen) {
    // Most properties are missing from at least one node, so the expected cells below tell an
    // absent property ("-") from a stored value that does not suit its column.
    const std::vector<Node> nodes = {
        node("P", {{"age", V::integer(30)}, {"n", V::integer(1)}, {"t", V::string("x")}, {"odd", V::bytes({1})},
                   {"flag", V::boolean(true)}, {"f", V::floating(0.5)}, {"junk", V::list({})}}),
        node("P", {{"age", V::floating(30.5)}, {"n", V::bytes({1, 2})}, {"t", V::null()}, {"junk", V::null()}}),
        node("P", {{"flag", V::string("yes")}}),
    };
    const RecordBatch batch = *nodes_to_record_batch(nodes, std::nullopt);
    // Byte order of the names; "junk" (List and Null only) and "odd" (Bytes only) get no column.
    EXPECT_EQ(names(batch), (S{"id", "label", "age", "f", "flag", "n", "t"}));
    EXPECT_EQ(column(batch, "age").type, ArrowType::Utf8);  // Int and Float: Mixed
    // In a Mixed column each number keeps its own spelling, so the integer stays "30" next to
    // "30.5"; the third node has no "age" and gives a null.
    EXPECT_EQ(cells(batch, "age"), (S{"30", "30.5", "-"}));
    EXPECT_EQ(column(batch, "n").type, ArrowType::Int64);  // Bytes does not change the kind
    // The two nulls have different causes: the second node stores Bytes, which an Int64 column
    // cannot hold, and the third has no "n" at all.
    EXPECT_EQ(cells(batch, "n"), (S{"1", "-", "-"}));
    EXPECT_EQ(column(batch, "t").type, ArrowType::Utf8);
    EXPECT_EQ(cells(batch, "t"), (S{"x", "null", "-"}));  // a stored Null reads "null"; absence is null
    EXPECT_EQ(column(batch, "flag").type, ArrowType::Utf8);
    // Bool and String together also make a Mixed column, so the boolean is written as the text
    // "true".
    EXPECT_EQ(cells(batch, "flag"), (S{"true", "-", "yes"}));
    EXPECT_EQ(column(batch, "f").type, ArrowType::Float64);
    EXPECT_EQ(cells(batch, "f"), (S{"0.5", "-", "-"}));
    EXPECT_EQ(cells(batch, "label"), (S{"P", "P", "P"}));
    EXPECT_EQ(cells(batch, "id")[1], nodes[1].id.to_string());
    // The first two fields, id and label, exist for every node. The property columns after them
    // must be nullable because a node may lack the property.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_FALSE(batch.fields[i].nullable);
    for (std::size_t i = 2; i < batch.fields.size(); ++i) EXPECT_TRUE(batch.fields[i].nullable);

    // The kinds do not depend on the order of the nodes.
    std::vector<Node> shuffled = nodes;
    // The fixed seed makes the generator's sequence the same on every run, so a failing round can
    // be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        const RecordBatch again = *nodes_to_record_batch(shuffled, std::nullopt);
        // Only the schema is compared: the rows move with the shuffled nodes, so the cells rightly
        // differ from round to round.
        EXPECT_EQ(again.fields, batch.fields);
    }
}

// Columns whose kind changes after untyped values, nulls and other kinds came first: each cell
// of the table as the rules give it from the whole column (the kind from every typed value,
// then each cell from its value), over random columns of every kind of value.
TEST(NodeBatch, CellsFollowTheKindOfTheWholeColumn) {
    // The order of the pool matters. Its first four entries (absent, Null, Bytes, List) give a
    // column no kind, and the even rounds below draw from those four alone, so "c" gets no column
    // there. Odd rounds draw from all nine.
    const std::vector<std::optional<V>> pool = {std::nullopt,      V::null(),         V::bytes({9}),
                                                V::list({}),       V::integer(-7),    V::floating(2.5),
                                                V::boolean(false), V::string("s"),    V::integer(12)};
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        // At least one row, since an empty node list is an error rather than an empty batch.
        const std::size_t rows = 1 + rng() % 20;
        std::vector<Node> nodes;
        std::vector<std::optional<V>> values;
        for (std::size_t row = 0; row < rows; ++row) {
            // Rounds differ in how likely typed values are, so some columns turn late.
            values.push_back(pool[rng() % (round % 2 ? pool.size() : 4)]);
            // "other" is present in every node, so each round also shows that changes to "c" leave
            // a neighbouring column alone.
            PropertyMap props{{"other", V::integer(1)}};
            // The empty optional leaves the property out of the node, which is a different case
            // from storing a Null under its name.
            if (values.back()) props.emplace("c", *values.back());
            nodes.push_back(node("P", std::move(props)));
        }
        // The expected kind is worked out here from the whole column at once, independently of the
        // conversion; it stays empty when no value has a kind.
        std::optional<ArrowType> type;
        bool mixed = false;
        for (const auto& value : values) {
            // These tags take no part in choosing the kind. List is the only container in the
            // pool, so it is the only one that needs skipping.
            if (!value || value->tag() == ValueTag::Null || value->tag() == ValueTag::Bytes ||
                value->tag() == ValueTag::List) {
                continue;
            }
            const ArrowType kind = value->tag() == ValueTag::Int     ? ArrowType::Int64
                                   : value->tag() == ValueTag::Float ? ArrowType::Float64
                                   : value->tag() == ValueTag::Bool  ? ArrowType::Boolean
                                                                     : ArrowType::Utf8;
            // Comparing with the latest kind is enough although `type` is overwritten each time:
            // if two kinds occur, some neighbouring pair of typed values differs, and `mixed` then
            // stays set. Int, Int, Float, Int turns it true at the Float.
            mixed = mixed || (type && *type != kind);
            type = kind;
        }
        const RecordBatch batch = *nodes_to_record_batch(nodes, std::nullopt);
        // With no typed value the column is left out altogether, not added as a column of nulls.
        if (!type) {
            EXPECT_EQ(names(batch), (S{"id", "label", "other"})) << round;
            continue;
        }
        if (mixed) type = ArrowType::Utf8;
        S expected;
        for (const auto& value : values) {
            // A text column takes every stored value, a typed column only values of its own tag.
            // Null, Int -7, absent gives "-", "-7", "-" as Int64; a further Bool false turns the
            // column to text and the same rows read "null", "-7", "-", then "false".
            const bool fits = value && (*type == ArrowType::Utf8 || (value->tag() == ValueTag::Int && *type == ArrowType::Int64) ||
                                        (value->tag() == ValueTag::Float && *type == ArrowType::Float64) ||
                                        (value->tag() == ValueTag::Bool && *type == ArrowType::Boolean));
            expected.push_back(fits ? value_text(*value) : "-");
        }
        EXPECT_EQ(column(batch, "c").type, *type) << round;
        EXPECT_EQ(cells(batch, "c"), expected) << round;
        EXPECT_EQ(cells(batch, "other"), S(rows, "1")) << round;
    }
}

TEST(NodeBatch, LabelSelectionAndErrors) {
    const std::vector<Node> nodes = {node("Person", {{"a", V::integer(1)}}), node("City", {{"b", V::integer(2)}}),
                                     node("Person", {})};
    const RecordBatch people = *nodes_to_record_batch(nodes, std::string("Person"));
    EXPECT_EQ(people.num_rows, 2);
    EXPECT_EQ(names(people), (S{"id", "label", "a"}));  // City's "b" is not selected
    EXPECT_EQ(cells(people, "a"), (S{"1", "-"}));

    // Labels match by exact case, so "person" does not find the two "Person" nodes, and the
    // message quotes the label as it was asked for.
    EXPECT_EQ(nodes_to_record_batch(nodes, std::string("person")).error().to_string(),
              "No nodes found with label 'person'");
    // An empty list is reported as such before the label plays any part: the message is the same
    // with and without one.
    EXPECT_EQ(nodes_to_record_batch({}, std::string("Person")).error().to_string(), "No nodes to export");
    EXPECT_EQ(nodes_to_record_batch({}, std::nullopt).error().to_string(), "No nodes to export");
    EXPECT_EQ(nodes_to_summary_batch({}).error().to_string(), "Cannot convert empty node list to Arrow");
    EXPECT_EQ(edges_to_record_batch({}).error().to_string(), "Cannot convert empty edge list to Arrow");
    EXPECT_EQ(nodes_to_record_batch({}, std::nullopt).error().kind(), DbErrorKind::Other);
}

TEST(NodeBatch, SummaryCountsProperties) {
    const std::vector<Node> nodes = {node("A", {}), node("B", {{"x", V::null()}, {"y", V::list({})}})};
    const RecordBatch batch = *nodes_to_summary_batch(nodes);
    EXPECT_EQ(names(batch), (S{"id", "label", "property_count"}));
    // The count takes in every stored property, even the Null and the List that would earn no
    // column in the property table.
    EXPECT_EQ(cells(batch, "property_count"), (S{"0", "2"}));
    EXPECT_EQ(cells(batch, "label"), (S{"A", "B"}));
    for (const Field& field : batch.fields) EXPECT_FALSE(field.nullable);
}

TEST(EdgeBatch, PropertyColumnsInByteOrderAsText) {
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    const std::vector<Edge> edges = {
        Edge{Uuid::new_v4(), a, b, "R", {{"b", V::object({})}, {"a", V::bytes({1, 2, 3, 4})}, {"B", V::floating(2.0)}}},
        Edge{Uuid::new_v4(), b, a, "S", {}},
        Edge{Uuid::new_v4(), b, b, "R", {{"ab", V::integer(7)}, {"a", V::null()}}},
    };
    // Unlike the node table, the edge table gives every property name a text column, even one
    // whose values are only Bytes, objects or Null.
    const RecordBatch batch = *edges_to_record_batch(edges);
    // Byte order puts upper case before lower case ("B" before "a") and a prefix before the longer
    // name ("a" before "ab").
    EXPECT_EQ(names(batch), (S{"id", "source", "target", "edge_type", "B", "a", "ab", "b"}));
    EXPECT_EQ(cells(batch, "B"), (S{"2", "-", "-"}));
    // The second edge has no "a" and gives a null, while the third stores a Null and gives the
    // text "null".
    EXPECT_EQ(cells(batch, "a"), (S{"<bytes:4>", "-", "null"}));
    EXPECT_EQ(cells(batch, "ab"), (S{"-", "-", "7"}));
    EXPECT_EQ(cells(batch, "b"), (S{"<complex>", "-", "-"}));
    EXPECT_EQ(cells(batch, "source"), (S{a.to_string(), b.to_string(), b.to_string()}));
    EXPECT_EQ(cells(batch, "edge_type"), (S{"R", "S", "R"}));
    for (const Field& field : batch.fields) {
        EXPECT_EQ(field.type, ArrowType::Utf8);
        // Both addresses lie in the same vector, so comparing them asks whether the field's index
        // is at least 4, past the fixed columns. The size check comes first so that fields[4] is
        // not touched when there are only four.
        EXPECT_EQ(field.nullable, batch.fields.size() > 4 && &field >= &batch.fields[4]);
    }

    // A table without edges has its own function because edges_to_record_batch refuses an empty
    // list.
    const RecordBatch empty = empty_edge_batch();
    EXPECT_EQ(names(empty), (S{"id", "source", "target", "edge_type"}));
    EXPECT_EQ(empty.num_rows, 0);
    // Even with no rows a text column keeps its single starting offset, as length + 1 entries
    // requires.
    for (const Column& c : empty.columns) EXPECT_EQ(c.offsets, std::vector<std::int32_t>{0});
}

TEST(ColumnBuilder, BitmapsAreLsbFirstAndOffsetsHaveOneMoreEntry) {
    ColumnBuilder flags(ArrowType::Boolean);
    ColumnBuilder texts(ArrowType::Utf8);
    // Eleven rows reach into a second bitmap byte, and nulls stand at rows 2, 5 and 9, so both
    // bytes hold a null.
    const int pattern[] = {1, 0, -1, 1, 1, -1, 0, 0, 1, -1, 1};  // -1: null
    for (const int p : pattern) {
        if (p < 0) {
            flags.append_null();
            texts.append_null();
        } else {
            flags.append_bool(p == 1);
            texts.append_text(p == 1 ? "ab" : "");
        }
    }
    const Column f = *flags.finish();
    EXPECT_EQ(f.length, 11);
    EXPECT_EQ(f.null_count, 3);
    // Rows 0, 1, 3, 4, 6 and 7 are valid in the first byte, rows 8 and 10 in the second. The bits
    // past row 10 stay zero.
    EXPECT_EQ(f.validity, (std::vector<std::uint8_t>{0b1101'1011, 0b0000'0101}));
    // True at rows 0, 3, 4, 8 and 10. A null row leaves a zero bit just as false does, so only the
    // validity bitmap separates them.
    EXPECT_EQ(f.values, (std::vector<std::uint8_t>{0b0001'1001, 0b0000'0101}));
    const Column t = *texts.finish();
    // An empty text and a null both repeat the previous offset (rows 1 and 2 both end at 2); again
    // only the bitmap tells which is which.
    EXPECT_EQ(t.offsets, (std::vector<std::int32_t>{0, 2, 2, 2, 4, 6, 6, 6, 6, 8, 8, 10}));
    EXPECT_EQ(t.values.size(), 10u);

    ColumnBuilder full(ArrowType::Int64);
    full.append_int(-1);
    EXPECT_TRUE(full.finish()->validity.empty());  // no null: no bitmap
}

TEST(ColumnBuilder, TheBitmapStartedAtTheFirstNullMarksEveryEarlierRowValid) {
    // The bitmap only exists from the first null on: rows before it, whole bytes and a partial
    // one, must read as valid; rows after it as they were appended.
    for (const int valid_first : {0, 1, 7, 8, 9, 16, 21}) {
        // Every case appends at least five rows, more than the four reserved here, while `ints`
        // reserves none, so the late bitmap has to grow correctly from both starting points.
        ColumnBuilder texts(ArrowType::Utf8, 4);
        ColumnBuilder ints(ArrowType::Int64);
        std::vector<bool> model;
        for (int i = 0; i < valid_first; ++i) model.push_back(true);
        // The first null falls at row `valid_first`, on, just before or just after a byte boundary
        // for 7, 8 and 9; the second follows two rows later.
        for (const bool v : {false, true, false, true, true}) model.push_back(v);
        for (const bool v : model) {
            if (v) {
                texts.append_text("x");
                ints.append_int(1);
            } else {
                texts.append_null();
                ints.append_null();
            }
        }
        for (const Column& c : {*texts.finish(), *ints.finish()}) {
            // Rounds up to whole bytes: 8 valid rows plus these 5 make 13 rows and 2 bytes.
            ASSERT_EQ(c.validity.size(), (model.size() + 7) / 8) << valid_first;
            EXPECT_EQ(c.null_count, 2);
            // Runs to the end of the last byte, past the last row, because the padding bits must
            // be zero too. The size check in the comparison keeps `model` from being read beyond
            // its end.
            for (std::size_t i = 0; i < c.validity.size() * 8; ++i) {
                const bool bit = (c.validity[i / 8] >> (i % 8)) & 1;
                EXPECT_EQ(bit, i < model.size() && model[i]) << valid_first << " row " << i;
            }
        }
    }
}

TEST(ColumnBuilder, TextPastItsBoundIsRefused) {
    // The bound is inclusive: these two texts fill it to exactly 10 bytes, and the builder still
    // finishes at the end of the test.
    ColumnBuilder texts(ArrowType::Utf8, 0, /*max_text_bytes=*/10);
    texts.append_text("12345");
    texts.append_text("12345");
    ASSERT_TRUE(ColumnBuilder(ArrowType::Utf8, 0, 10).finish().has_value());
    ColumnBuilder over(ArrowType::Utf8, 0, 10);
    over.append_text("12345");
    // 5 + 6 = 11 bytes goes past the bound. The append itself returns nothing, so the caller
    // learns of it only from finish().
    over.append_text("123456");
    const auto refused = over.finish();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("more than its limit of 10"), std::string::npos) << refused.error();
    EXPECT_TRUE(texts.finish().has_value());
}

// Builders filled apart and joined hold what one builder fed every row holds, for every type,
// with nulls in neither, one or both pieces, at every split point.
TEST(ColumnBuilder, JoinedPiecesEqualOneBuilderFedEveryRow) {
    std::mt19937 rng(11);
    // A row: -1 null, otherwise a value seed.
    auto feed = [](ColumnBuilder& b, int row) {
        // append_null returns void, so this returns early while keeping the lambda's return type
        // the same in every branch.
        if (row < 0) return b.append_null();
        switch (b.type()) {
            // Lengths cycle from 0 to 4, so some valid rows hold empty text; row 7 gives "hh".
            case ArrowType::Utf8: return b.append_text(std::string(static_cast<std::size_t>(row % 5), 'a' + row % 26));
            case ArrowType::Int64: return b.append_int(row * 1'000'003LL - 7);
            case ArrowType::Float64: return b.append_float(row / 3.0);
            case ArrowType::Boolean: return b.append_bool(row % 3 == 0);
        }
    };
    for (const ArrowType type : {ArrowType::Utf8, ArrowType::Int64, ArrowType::Float64, ArrowType::Boolean}) {
        for (const int null_every : {0, 1, 4}) {  // 0: no nulls; 1: every row null
            std::vector<int> rows;
            // The test against 0 must come first, as it prevents a remainder by zero. With 1 the
            // remainder is always 0, so every row is null; with 4 about one row in four is.
            for (int i = 0; i < 37; ++i) rows.push_back(null_every != 0 && rng() % null_every == 0 ? -1 : i);
            for (std::size_t a = 0; a <= rows.size(); a += 3) {
                // The pieces hold rows [0, a), [a, b) and [b, 37). Starting with a = 0 and b = a
                // gives empty pieces; a = 9, b = 14 gives 9, 5 and 23 rows, so the joins fall
                // inside a bitmap byte and the bits must be shifted.
                for (std::size_t b = a; b <= rows.size(); b += 5) {
                    ColumnBuilder whole(type), first(type), second(type), third(type);
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        feed(whole, rows[i]);
                        feed(i < a ? first : i < b ? second : third, rows[i]);
                    }
                    // The pieces must be joined in row order, since each call puts the other
                    // builder's rows after those already held.
                    first.append_rows_of(second);
                    first.append_rows_of(third);
                    EXPECT_EQ(first.length(), whole.length());
                    const Column joined = *first.finish();
                    const Column expected = *whole.finish();
                    EXPECT_EQ(joined.null_count, expected.null_count) << a << " " << b;
                    // Whole buffers are compared, so padding bits, the slots of null rows and the
                    // absence of a bitmap when nothing is null must all match, not just the
                    // readable cells.
                    EXPECT_EQ(joined.validity, expected.validity) << a << " " << b;
                    EXPECT_EQ(joined.offsets, expected.offsets) << a << " " << b;
                    EXPECT_EQ(joined.values, expected.values) << a << " " << b;
                }
            }
        }
    }
    // The text bound holds for the joined text.
    ColumnBuilder left(ArrowType::Utf8, 0, 10), right(ArrowType::Utf8, 0, 10);
    left.append_text("123456");
    right.append_text("12345");
    // Each side is within its bound of 10 alone, but together they hold 6 + 5 = 11 bytes. The row
    // count still covers both rows; the failure waits for finish().
    left.append_rows_of(right);
    EXPECT_EQ(left.length(), 2);
    EXPECT_FALSE(left.finish().has_value());
}

// A batch written from its parts is the stream of the joined batch byte for byte: every column
// type, nulls in some parts only, empty parts, parts of lengths that are not multiples of 8.
TEST(StreamLayout, PartsWriteTheJoinedBatchsStream) {
    std::mt19937 rng(5);
    const std::vector<Field> fields{{"t", ArrowType::Utf8, true},
                                    {"i", ArrowType::Int64, true},
                                    {"f", ArrowType::Float64, false},
                                    {"b", ArrowType::Boolean, true}};
    // Indexes the builders by position in `fields`, so the two must keep the same order.
    auto fill = [&](std::vector<ColumnBuilder>& builders, int row, bool nulls) {
        const bool null = nulls && row % 3 == 0;
        if (null) {
            builders[0].append_null();
            builders[1].append_null();
            builders[3].append_null();
        } else {
            builders[0].append_text(std::string(static_cast<std::size_t>(row % 6), 'x'));
            builders[1].append_int(row * 7);
            builders[3].append_bool(row % 2 == 0);
        }
        // Appended for null rows as well: "f" is not nullable, and every column must end up with
        // the same length.
        builders[2].append_float(row * 0.5);
    };
    // Finishing empties the builders, so each set of builders can be turned into a batch only
    // once.
    auto batch_of = [&](std::vector<ColumnBuilder>& builders) {
        std::vector<Column> columns;
        for (ColumnBuilder& b : builders) columns.push_back(*b.finish());
        return *make_record_batch(fields, std::move(columns));
    };
    auto builders_of = [&] {
        std::vector<ColumnBuilder> b;
        for (const Field& f : fields) b.emplace_back(f.type);
        return b;
    };
    for (int round = 0; round < 40; ++round) {
        const int part_count = 1 + static_cast<int>(rng() % 5);
        std::vector<RecordBatch> parts;
        auto whole = builders_of();
        // Counts on across the parts, so that the parts in order hold exactly the rows of `whole`.
        int row = 0;
        for (int p = 0; p < part_count; ++p) {
            const int rows = static_cast<int>(rng() % 21);  // 0 to 20
            // Chosen for each part, so a part without a bitmap can stand next to one with nulls,
            // and the joined bitmap must then mark the former's rows as valid.
            const bool nulls = rng() % 2 == 0;
            auto part = builders_of();
            for (int r = 0; r < rows; ++r, ++row) {
                fill(part, row, nulls);
                fill(whole, row, nulls);
            }
            parts.push_back(batch_of(part));
        }
        const StreamBytes expected = write_ipc_stream(batch_of(whole));
        EXPECT_EQ(write_ipc_stream(parts), expected) << round;
        const StreamLayout layout(parts);
        // Stops the test on a mismatch, because the comparison below reads `expected` for as many
        // bytes as the layout's size.
        ASSERT_EQ(layout.size(), expected.size());
        // Filled with a non-zero byte so that padding the layout fails to write shows up as a
        // difference instead of passing for zeros.
        std::vector<std::uint8_t> out(layout.size(), 0xAB);
        layout.write_to(out.data());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin())) << round;
    }
}

TEST(RecordBatch, SchemaAndColumnsMustAgree) {
    // One row holding a null, which lets the same column serve for the nullability, type, count
    // and length checks.
    auto text = [] {
        ColumnBuilder b(ArrowType::Utf8);
        b.append_null();
        return *b.finish();
    };
    EXPECT_FALSE(make_record_batch({{"a", ArrowType::Utf8, false}}, {text()}).has_value());  // null, not nullable
    EXPECT_FALSE(make_record_batch({{"a", ArrowType::Int64, true}}, {text()}).has_value());
    EXPECT_FALSE(make_record_batch({{"a", ArrowType::Utf8, true}}, {}).has_value());
    EXPECT_FALSE(make_record_batch({{"a", ArrowType::Utf8, true}, {"b", ArrowType::Utf8, true}},
                                   {text(), *ColumnBuilder(ArrowType::Utf8).finish()})
                     .has_value());  // lengths 1 and 0
    // The same column is accepted under a matching nullable field, which shows that the refusals
    // above come from the mismatch and not from the column itself.
    EXPECT_TRUE(make_record_batch({{"a", ArrowType::Utf8, true}}, {text()}).has_value());
}

}  // namespace
}  // namespace vetchdb::arrow_export
