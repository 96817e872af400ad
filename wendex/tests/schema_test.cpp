// Schema: field ids, path resolution, equality, option diagnostics, and the JSON form (golden
// text of the database's schema, lenient reading, exact refusal texts, round trips).
#include <gtest/gtest.h>

#include "wendex/schema/schema.hpp"
#include "wendex/schema/schema_json.hpp"

namespace wendex {
namespace {

// The database's full-text schema: "node_id" (raw, basic, stored) and "content" (positions).
Schema database_schema(std::string analyzer = "default") {
    // Field ids follow the order of the add calls, so "node_id" becomes 0 and "content" becomes 1.
    // Tests below rely on these numbers.
    SchemaBuilder b;
    TextOptions node_id;
    node_id.indexing = TextFieldIndexing{RecordOption::Basic, true, TokenizerName::raw()};
    node_id.stored = true;
    b.add_text_field("node_id", node_id);
    TextOptions content;
    content.indexing =
        TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, TokenizerName(analyzer)};
    b.add_text_field("content", content);
    // build() is called on an rvalue and may take the builder's contents, so the builder must not
    // be used afterwards.
    return std::move(b).build();
}

std::string compact(const Schema& s) {
    // With false the writer puts no spaces or line breaks between tokens, the form that
    // strip_layout() produces from a readable golden text.
    json::Writer w(false);
    write_schema_json(s, w);
    return w.take();
}

// Drops a space that directly follows a colon or a comma, so `{"a": 1, "b": 2}` becomes
// `{"a":1,"b":2}`. It does not track quotes: a string value containing ", " would lose its space
// too, so golden texts passed in must not contain one.
std::string strip_layout(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ' && i > 0 && (text[i - 1] == ':' || text[i - 1] == ',')) continue;
        out.push_back(text[i]);
    }
    return out;
}

// Syntax errors from the parser and refusals from the schema reader leave through the same error
// type, so callers need not tell the two stages apart.
base::Result<Schema, json::Error> read(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return base::fail(v.error());
    return read_schema_json(*v);
}

// Returns the message without its position, which keeps the expected texts independent of layout.
// If the text is accepted after all, the test is marked as failed and the empty string returned
// matches no expected message.
std::string read_error(std::string_view text) {
    auto r = read(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message();
}

Schema schema_of(std::vector<std::pair<std::string, FieldType>> fields) {
    SchemaBuilder b;
    // Ids follow the order of the list, so the first pair becomes field 0. The names and types are
    // copied out of the by-value argument.
    for (auto& [name, type] : fields) b.add_field({name, type});
    return std::move(b).build();
}

TEST(SchemaTest, FieldIdsAndLookups) {
    const Schema s = database_schema();
    EXPECT_EQ(s.num_fields(), 2u);
    EXPECT_EQ(*s.field_by_name("node_id"), Field(0));
    EXPECT_EQ(*s.field_by_name("content"), Field(1));
    // An unknown name gives an empty result, so a caller has to check before dereferencing.
    EXPECT_FALSE(s.field_by_name("title").has_value());
    EXPECT_EQ(s.field_entry(Field(1)).name, "content");
    EXPECT_EQ(s.field_entry(Field(0)).field_type.value_type(), 's');
    EXPECT_TRUE(s.field_entry(Field(0)).field_type.is_stored());
    EXPECT_FALSE(s.field_entry(Field(1)).field_type.is_fast());
    EXPECT_EQ(s.field_entry(Field(1)).field_type.index_record_option(),
              RecordOption::WithFreqsAndPositions);
}

TEST(SchemaTest, TypeCodesFollowTheKindOrder) {
    // One set of options serves the four numeric kinds here, because the code of a type depends on
    // its kind and not on its options.
    const NumericOptions n{true, true, false, false, false};
    const FieldType types[] = {FieldType::str({}),        FieldType::u64(n),
                               FieldType::i64(n),         FieldType::f64(n),
                               FieldType::boolean(n),     FieldType::date({}),
                               FieldType::facet({}),      FieldType::bytes({}),
                               FieldType::json_object({}), FieldType::ip_addr({})};
    std::string codes;
    // Each type adds one character in array order, which makes a single string comparison check
    // both the codes and their order. Boolean gives 'o' and facet gives 'h', as 'b' belongs to
    // bytes.
    for (const auto& t : types) codes.push_back(t.value_type());
    EXPECT_EQ(codes, "suifodhbjp");
    // A facet is indexed and fast even with default options, whereas a text field with default
    // options is not indexed.
    EXPECT_TRUE(FieldType::facet({}).is_indexed());
    EXPECT_TRUE(FieldType::facet({}).is_fast());
    EXPECT_FALSE(FieldType::str({}).is_indexed());
}

TEST(SchemaTest, FieldByPath) {
    // Both "a" and "a.b" are fields, so a path starting with "a.b." could be split in two places.
    // The cases below fix which split wins.
    const Schema s = schema_of({{"title", FieldType::str({})},
                                {"attrs", FieldType::json_object({})},
                                {"a", FieldType::json_object({})},
                                {"a.b", FieldType::json_object({})}});
    // The expected pair is the field id and the rest of the path. "a.b.c" gives field 3 with "c",
    // not field 2 with "b.c", so the longest field name wins. An escaped dot belongs to the name,
    // so "a\.b.c" gives the same. "a\.b" alone finds nothing, as it has no unescaped dot to split
    // at and its raw text is no field name. In "a.x\.y" the rest keeps its backslash.
    const struct {
        std::string path;
        std::optional<std::pair<std::uint32_t, std::string>> expected;
    } cases[] = {
        {"title", std::pair{0u, ""}},
        {"attrs.color", std::pair{1u, "color"}},
        {"attrs.", std::pair{1u, ""}},
        {"a.b.c", std::pair{3u, "c"}},
        {"a\\.b.c", std::pair{3u, "c"}},
        {"a\\.b", std::nullopt},
        {"a.x\\.y", std::pair{2u, "x\\.y"}},
        {"missing.x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = s.field_by_path(c.path);
        // An ASSERT is needed here: it ends the test on a mismatch, so the expected value is
        // dereferenced below only when it exists.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.path;
        if (r) {
            EXPECT_EQ(r->first.field_id(), c.expected->first) << c.path;
            EXPECT_EQ(r->second, c.expected->second) << c.path;
        }
    }
    // The empty path is looked up like another name. It finds a field whose name is empty,
    // although it found nothing in the table above, where no field had such a name.
    const Schema empty_name = schema_of({{"", FieldType::str({})}});
    EXPECT_EQ(empty_name.field_by_path("")->first, Field(0));
    EXPECT_FALSE(Schema().field_by_path("x").has_value());
}

TEST(SchemaTest, Equality) {
    EXPECT_EQ(database_schema(), database_schema());
    // The two schemas differ only in the analyzer name of "content", so equality has to reach down
    // into the indexing options.
    EXPECT_NE(database_schema("default"), database_schema("vetch_english_stem"));
    TextOptions fast_flag;
    fast_flag.fast = FastFieldTextOptions::is_enabled(true);
    TextOptions fast_tok;
    fast_tok.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("raw"));
    // Both fields are fast, but one also names a tokenizer, and the two forms must not compare
    // equal.
    EXPECT_NE(schema_of({{"t", FieldType::str(fast_flag)}}), schema_of({{"t", FieldType::str(fast_tok)}}));
    const NumericOptions n{true, true, false, true, false};
    // The option values are identical here, so only the numeric kind can tell the schemas apart.
    EXPECT_NE(schema_of({{"n", FieldType::u64(n)}}), schema_of({{"n", FieldType::i64(n)}}));
    EXPECT_EQ(TokenizerName::raw(), TokenizerName(std::string("raw")));
}

TEST(SchemaTest, OptionDiagnostics) {
    // A default-built value shows the defaults themselves: basic record, fieldnorms on and the
    // tokenizer "default". The lenient reader is held to the same defaults further down.
    EXPECT_EQ(TextFieldIndexing{}.debug(),
              "TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: "
              "TokenizerName(\"default\") }");
    EXPECT_EQ(FastFieldTextOptions::is_enabled(false).debug(), "IsEnabled(false)");
    EXPECT_EQ(FastFieldTextOptions::enabled_with_tokenizer(TokenizerName::raw()).debug(),
              "EnabledWithTokenizer { with_tokenizer: TokenizerName(\"raw\") }");
    // Absent indexing prints as None, while the fast setting prints its own nested form even when
    // it is off.
    EXPECT_EQ(TextOptions{}.debug(),
              "TextOptions { indexing: None, stored: false, fast: IsEnabled(false), coerce: false }");
    const IpAddrOptions ip{true, false, true, false};
    EXPECT_EQ(ip.debug(),
              "IpAddrOptions { fast: true, stored: false, indexed: true, fieldnorms: false }");
}

TEST(SchemaJsonTest, DatabaseSchemaGolden) {
    // The golden text is kept with spaces for reading and stripped before use. It has no "coerce"
    // member, since that flag is off in both fields.
    const std::string expected = strip_layout(
        R"([{"name": "node_id", "type": "text", "options": {"indexing": {"record": "basic", "fieldnorms": true, "tokenizer": "raw"}, "stored": true, "fast": false}}, {"name": "content", "type": "text", "options": {"indexing": {"record": "position", "fieldnorms": true, "tokenizer": "default"}, "stored": false, "fast": false}}])");
    EXPECT_EQ(compact(database_schema()), expected);
    // The stripped text is also read back, so the golden form is checked in both directions.
    auto back = read(expected);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, database_schema());
}

TEST(SchemaJsonTest, EveryKindRoundTrips) {
    TextOptions text;
    // The quote inside the tokenizer name makes the writer escape it and the reader undo that. The
    // record option and fieldnorms also differ from their defaults, so a reader that just filled
    // in defaults would be noticed.
    text.indexing = TextFieldIndexing{RecordOption::WithFreqs, false, TokenizerName("x\"y")};
    text.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName::raw());
    text.coerce = true;
    JsonObjectOptions json_opts;
    json_opts.stored = true;
    json_opts.fast = FastFieldTextOptions::is_enabled(true);
    json_opts.expand_dots_enabled = true;
    // This is a copy of the options above with indexing added, so "j" and "j2" differ in that
    // member alone and cover it both absent and present.
    JsonObjectOptions json_indexed = json_opts;
    json_indexed.indexing = TextFieldIndexing{};
    // The mixed flags matter: a reader that swapped two members or ignored one would give a schema
    // unequal to s.
    const Schema s = schema_of({
        {"text", FieldType::str(text)},
        {"plain", FieldType::str({})},
        {"u", FieldType::u64({true, false, true, true, true})},
        {"i", FieldType::i64({false, false, false, false, false})},
        {"f", FieldType::f64({true, true, true, true, false})},
        {"b", FieldType::boolean({true, true, false, false, false})},
        {"d", FieldType::date({true, false, true, true, DatePrecision::Microseconds})},
        {"h", FieldType::facet({true})},
        {"by", FieldType::bytes({true, false, true, false})},
        {"j", FieldType::json_object(json_opts)},
        {"j2", FieldType::json_object(json_indexed)},
        {"ip", FieldType::ip_addr({true, false, true, false})},
    });
    const std::string text_form = compact(s);
    auto back = read(text_form);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, s);
    // Writing the schema again must give the same text. This covers the written form itself,
    // beyond what the equality above compares.
    EXPECT_EQ(compact(*back), text_form);
    // Members written only when needed.
    EXPECT_NE(text_form.find(R"("options":{"stored":false,"fast":false}})"), std::string::npos);
    // A text field leaves out "indexing" when there is none and writes "coerce" only when it is
    // true. A JSON field instead writes the absent indexing as null, as the next check shows.
    EXPECT_NE(text_form.find(R"("coerce":true)"), std::string::npos);
    EXPECT_NE(text_form.find(R"({"stored":true,"indexing":null,"fast":true,"expand_dots_enabled":true})"),
              std::string::npos);
    // A schema without fields is an empty array, not null or an empty object, and it reads back as
    // zero fields.
    EXPECT_EQ(compact(Schema()), "[]");
    EXPECT_EQ(read("[]")->num_fields(), 0u);
}

TEST(SchemaJsonTest, LenientReading) {
    // Members in any order, unknown members skipped, defaults filled, alternative forms.
    auto s = read(R"([{"options": {"indexing": {}, "extra": [1]}, "description": "x", "type": "text", "name": "t"},
                      {"name": "n", "type": {"u64": null}, "options": {"indexed": true, "stored": false}},
                      {"name": "m", "type": "i64", "options": {"indexed": false, "stored": false, "fieldnorms": null}},
                      {"name": "d", "type": "date", "options": [true, true, false, true, {"nanoseconds": null}]},
                      {"name": "f", "type": "text", "options": {"fast": {"with_tokenizer": "raw", "z": 1}}},
                      {"name": "o", "type": "text", "options": [["freq"], true]}])");
    // The checks below dereference the result, so a refusal must end the test here, with the
    // reader's message shown.
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    const auto& t = *s->field_entry(Field(0)).field_type.text_options();
    ASSERT_TRUE(t.indexing.has_value());
    // The empty object given for "indexing" still turns indexing on, with each member at its
    // default. Leaving the member out would mean no indexing at all.
    EXPECT_EQ(*t.indexing, TextFieldIndexing{});
    EXPECT_FALSE(t.stored);
    EXPECT_EQ(t.fast, FastFieldTextOptions::is_enabled(false));
    // This field gives its type as an object with one key and a null value, which means the same
    // as the plain string "u64".
    const auto& n = *s->field_entry(Field(1)).field_type.numeric_options();
    EXPECT_TRUE(n.fieldnorms);  // defaults to "indexed"
    EXPECT_FALSE(n.fast);
    // A null for "fieldnorms" counts as not given, so it follows "indexed", which is false here.
    EXPECT_FALSE(s->field_entry(Field(2)).field_type.numeric_options()->fieldnorms);
    // The date options come as an array, where members are taken by position. The fifth element is
    // the precision, itself in the one-key object form.
    EXPECT_EQ(s->field_entry(Field(3)).field_type.date_options()->precision,
              DatePrecision::Nanoseconds);
    // The unknown member "z" beside "with_tokenizer" is skipped and does not stop this form from
    // being recognised.
    EXPECT_EQ(s->field_entry(Field(4)).field_type.text_options()->fast,
              FastFieldTextOptions::enabled_with_tokenizer(TokenizerName::raw()));
    // The arrays are nested here: `["freq"]` is the indexing with only its record given, and true
    // is "stored". Members beyond the end of either array take their defaults.
    const auto& o = *s->field_entry(Field(5)).field_type.text_options();
    EXPECT_EQ(o.indexing->record, RecordOption::WithFreqs);
    EXPECT_TRUE(o.stored);
}

TEST(SchemaJsonTest, RefusalTexts) {
    // Texts are compared exactly. A member repeated inside one object is a "duplicate field",
    // while two complete entries with the same name fail later with "Field already exists". Type
    // names are case sensitive, so "Text" is refused. Text options may be empty, but other kinds
    // have required members: `indexed` for u64, `fast` for bytes. For the one-element array
    // `[true]` the message says length 3, so that number is not the array's own length.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"a": 1})", "invalid type: map, expected struct Schema"},
        {R"([["t", "text", {}]])", "invalid type: sequence, expected struct FieldEntry"},
        {R"([{"type": "text", "options": {}}])", "missing field `name`"},
        {R"([{"name": "t", "options": {}}])", "missing field `type`"},
        {R"([{"name": "t", "type": "text"}])", "missing field `options`"},
        {R"([{"name": "t", "name": "u", "type": "text", "options": {}}])", "duplicate field `name`"},
        {R"([{"name": "t", "type": "text", "options": {"stored": true, "stored": false}}])",
         "duplicate field `stored`"},
        {R"([{"name": "t", "type": "Text", "options": {}}])",
         "unknown variant `Text`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
         "`facet`, `bytes`, `json_object`, `ip_addr`"},
        {R"([{"name": "t", "type": "text", "options": {"indexing": {"record": "freqs"}}}])",
         "unknown variant `freqs`, expected one of `basic`, `freq`, `position`"},
        {R"([{"name": "d", "type": "date", "options": {"indexed": true, "fieldnorms": true, "stored": true, "precision": "days"}}])",
         "unknown variant `days`, expected one of `seconds`, `milliseconds`, `microseconds`, "
         "`nanoseconds`"},
        {R"([{"name": "t", "type": "text", "options": 3}])",
         "invalid type: integer `3`, expected struct TextOptions"},
        {R"([{"name": "n", "type": "u64", "options": "x"}])",
         "invalid type: string \"x\", expected struct NumericOptionsDeser"},
        {R"([{"name": "b", "type": "bytes", "options": true}])",
         "invalid type: boolean `true`, expected struct BytesOptionsDeser"},
        {R"([{"name": "t", "type": "text", "options": {"indexing": 5}}])",
         "invalid type: integer `5`, expected struct TextFieldIndexing"},
        {R"([{"name": "t", "type": "text", "options": {"stored": 1}}])",
         "invalid type: integer `1`, expected a boolean"},
        {R"([{"name": "n", "type": "u64", "options": {"stored": true}}])", "missing field `indexed`"},
        {R"([{"name": "d", "type": "date", "options": {"indexed": true, "stored": true}}])",
         "missing field `fieldnorms`"},
        {R"([{"name": "b", "type": "bytes", "options": {"indexed": true, "stored": true}}])",
         "missing field `fast`"},
        {R"([{"name": "j", "type": "json_object", "options": {"stored": true}}])",
         "missing field `fast`"},
        {R"([{"name": "ip", "type": "ip_addr", "options": {"fast": true, "stored": true, "indexed": true}}])",
         "missing field `fieldnorms`"},
        {R"([{"name": "t", "type": "text", "options": {"fast": {}}}])",
         "data did not match any variant of untagged enum FastFieldTextOptions"},
        {R"([{"name": "t", "type": "text", "options": {"fast": null}}])",
         "data did not match any variant of untagged enum FastFieldTextOptions"},
        {R"([{"name": "t", "type": 7, "options": {}}])",
         "invalid type: integer `7`, expected string or map"},
        {R"([{"name": "t", "type": {"text": null, "u64": null}, "options": {}}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"name": "t", "type": "text", "options": [null, false, false, false, 1]}])",
         "invalid length 5, expected fewer elements in array"},
        {R"([{"name": "n", "type": "u64", "options": [true]}])",
         "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
        {R"([{"name": "t", "type": "text", "options": {}}, {"name": "t", "type": "text", "options": {}}])",
         "Field already exists in schema t"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all differing cases, each
    // with its input text.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(SchemaJsonTest, ErrorsCarryLineAndColumn) {
    auto r = read("[\n  {\"name\": \"t\", \"type\": \"text\"}\n]");
    ASSERT_FALSE(r.has_value());
    // Only to_string() adds the position. The object starts at column 3 and is 29 characters long,
    // so column 31 is its closing brace, the point where a missing member becomes certain.
    EXPECT_EQ(r.error().to_string(), "missing field `options` at line 2 column 31");
}

}  // namespace
}  // namespace wendex
