// Fast-field lookup by field name and JSON path: column names of paths (dot expansion, escaped
// dots, dotted field names), fast-flag errors, typed lookups and opening the text column.
#include <gtest/gtest.h>

#include "wendex/columnar/columnar/writer.hpp"
#include "wendex/fastfield/fast_field_readers.hpp"

namespace wendex {
namespace {

using columnar::ColumnType;

// Builds a schema and a small in-memory columnar file that go with each other, then queries them
// through FastFieldReaders. Name resolution is decided by the schema, so a path can resolve
// although no column was recorded for it, as with "dots" and "facet". Typed lookups also need a
// column of the requested type in the file. Both tests build their own readers from the same two
// helpers, so a change to the fields or recorded values affects both.
Schema make_schema() {
    SchemaBuilder b;
    JsonObjectOptions attrs;
    attrs.fast = FastFieldTextOptions::is_enabled(true);
    b.add_field({"attrs", FieldType::json_object(attrs)});
    JsonObjectOptions dotted = attrs;
    // Copied from attrs, so this field is fast too and differs only in dot expansion.
    dotted.expand_dots_enabled = true;
    b.add_field({"dots", FieldType::json_object(dotted)});
    NumericOptions fast;
    fast.fast = true;
    b.add_field({"price", FieldType::i64(fast)});
    b.add_field({"a.b", FieldType::u64(fast)});
    // Not fast, and also a prefix of "a.b", so a lookup of "a.b" has to prefer the whole field
    // name over a path into "a".
    b.add_field({"a", FieldType::u64(NumericOptions{})});
    TextOptions text;
    b.add_field({"title", FieldType::str(text)});
    TextOptions fast_text;
    fast_text.fast = FastFieldTextOptions::is_enabled(true);
    b.add_field({"tag", FieldType::str(fast_text)});
    b.add_field({"facet", FieldType::facet(FacetOptions{})});
    return std::move(b).build();
}

FastFieldReaders make_readers() {
    columnar::ColumnarWriter w;
    w.record_numerical(0, "price", std::int64_t{5});
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01c"
    // would be the single character 0x1C.
    w.record_numerical(0, "attrs\x01" "color", std::int64_t{3});
    w.record_str(0, "attrs\x01" "color", "red");
    w.record_str(0, "tag", "b");
    w.record_str(1, "tag", "a");
    wendex::VectorSink sink;
    EXPECT_TRUE(w.serialize(2, sink));
    auto reader = columnar::ColumnarReader::open(FileSlice::from_vector(sink.take()));
    return FastFieldReaders(*reader, make_schema());
}

TEST(FastFieldReaders, ResolveColumnNames) {
    const FastFieldReaders readers = make_readers();
    // Unwraps the result and leaves the optional, so it suits only paths that resolve without an
    // error; "title" is therefore checked separately below.
    auto name = [&](std::string_view path) { return *readers.resolve_column_name(path); };
    EXPECT_EQ(name("attrs.color"), std::string("attrs\x01" "color"));
    EXPECT_EQ(name("attrs"), std::string("attrs"));
    EXPECT_EQ(name("dots.a\\.b"), std::string("dots\x01" "a\x01" "b"));
    EXPECT_EQ(name("attrs.a\\.b"), std::string("attrs\x01" "a.b"));
    EXPECT_EQ(name("a.b"), std::string("a.b"));
    EXPECT_EQ(name("price.x"), std::nullopt);
    EXPECT_EQ(name("a.x"), std::nullopt);  // a is not fast, but a path into it is no column
    EXPECT_EQ(name("nothing"), std::nullopt);
    EXPECT_EQ(name("facet"), std::string("facet"));
    const auto err = readers.resolve_column_name("title");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().to_string(), WendexError::invalid_argument("Field title is not configured as fast field").to_string());
}

TEST(FastFieldReaders, HandlesAndTextColumns) {
    const FastFieldReaders readers = make_readers();
    // A known name with another column type gives an empty result, not an error.
    EXPECT_FALSE(*readers.find_column_handle("price", ColumnType::Str));
    auto price = *readers.find_column_handle("price", ColumnType::I64);
    ASSERT_TRUE(price);
    EXPECT_EQ(price->column_type(), ColumnType::I64);
    auto color = *readers.open_typed_column("attrs.color");
    ASSERT_TRUE(color);
    // This path holds both the number 3 and the string "red"; the text column is the one opened,
    // with a single term.
    EXPECT_EQ(color->dictionary->num_terms(), 1u);
    auto tag = *readers.open_typed_column("tag");
    ASSERT_TRUE(tag);
    // Ordinals follow the sorted dictionary, a = 0 and b = 1. Row 0 holds "b" and row 1 holds "a",
    // which gives {1, 0}.
    EXPECT_EQ(tag->ords.values->values(), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_FALSE(*readers.open_typed_column("price"));
}

}  // namespace
}  // namespace wendex
