// meta.json: the exact written text, the lenient reader and its refusals, save/load through a
// directory (including the durability order of syncs), and the data-corruption reports.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "base/testing/mutate_bytes.hpp"
#include "wendex/directory/ram_directory.hpp"
#include "wendex/index/index_meta.hpp"

namespace wendex {
namespace {

// The field order and each option are spelled out again in kNewDatabaseIndex, so a change here
// needs the same change there. An unnamed TokenizerName is written as "default", and a field whose
// stored flag is not set is written as false.
Schema database_schema() {
    SchemaBuilder b;
    TextOptions node_id;
    node_id.indexing = TextFieldIndexing{RecordOption::Basic, true, TokenizerName::raw()};
    node_id.stored = true;
    b.add_text_field("node_id", node_id);
    TextOptions content;
    content.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, TokenizerName()};
    b.add_text_field("content", content);
    return std::move(b).build();
}

// Settings that hold their default may be left out: docstore_compress_dedicated_thread does not
// appear here, but it does when it is false. An absent payload has no member either. The line feed
// after the last brace belongs to the file; index_meta_to_json returns the text without it.
constexpr std::string_view kNewDatabaseIndex =
    "{\n"
    "  \"index_settings\": {\n"
    "    \"docstore_compression\": \"lz4\",\n"
    "    \"docstore_blocksize\": 16384\n"
    "  },\n"
    "  \"segments\": [],\n"
    "  \"schema\": [\n"
    "    {\n"
    "      \"name\": \"node_id\",\n"
    "      \"type\": \"text\",\n"
    "      \"options\": {\n"
    "        \"indexing\": {\n"
    "          \"record\": \"basic\",\n"
    "          \"fieldnorms\": true,\n"
    "          \"tokenizer\": \"raw\"\n"
    "        },\n"
    "        \"stored\": true,\n"
    "        \"fast\": false\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"name\": \"content\",\n"
    "      \"type\": \"text\",\n"
    "      \"options\": {\n"
    "        \"indexing\": {\n"
    "          \"record\": \"position\",\n"
    "          \"fieldnorms\": true,\n"
    "          \"tokenizer\": \"default\"\n"
    "        },\n"
    "        \"stored\": false,\n"
    "        \"fast\": false\n"
    "      }\n"
    "    }\n"
    "  ],\n"
    "  \"opstamp\": 0\n"
    "}\n";

// The span only views the characters, so the text must outlive every use of the result.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns its own copy of the bytes, which lets a test hold the text from before a save and
// compare it with the file afterwards.
std::string read_meta(const Directory& dir) {
    auto bytes = dir.atomic_read("meta.json");
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
}

// A directory over RamDirectory that records the order of syncs and writes and can fail them.
class RecordingDirectory final : public Directory {
public:
    RecordingDirectory() : inner_(std::make_shared<RamDirectory>()) {}
    // A clone is a clone of the inner directory. Writes and syncs made through it are neither
    // recorded in ops nor failed by the switches.
    std::unique_ptr<Directory> box_clone() const override { return inner_->box_clone(); }
    std::string debug_text() const override { return "RecordingDirectory"; }
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        std::string_view p) const override {
        return inner_->get_file_handle(p);
    }
    base::Result<void, DeleteFileError> delete_file(std::string_view p) const override {
        return inner_->delete_file(p);
    }
    base::Result<bool, OpenReadError> exists(std::string_view p) const override {
        return inner_->exists(p);
    }
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view p) const override {
        return inner_->open_write(p);
    }
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
        std::string_view p) const override {
        return inner_->atomic_read(p);
    }
    base::Result<void, IoError> atomic_write(std::string_view p,
                                             std::span<const std::uint8_t> b) const override {
        // The attempt is recorded before the switch is looked at, so a failed write still shows up
        // in ops. The failure returns before the inner directory is touched, which leaves the old
        // file content in place.
        ops.push_back("atomic_write " + std::string(p));
        if (fail_write) return base::fail(IoError::custom(IoErrorKind::StorageFull, "disk full"));
        return inner_->atomic_write(p, b);
    }
    // Syncs end here and are not passed on to the inner directory; the tests need only their
    // position among the writes and a way to make them fail.
    base::Result<void, IoError> sync_directory() const override {
        ops.push_back("sync");
        if (fail_sync) return base::fail(IoError::custom(IoErrorKind::Other, "sync failed"));
        return {};
    }
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback c) const override {
        return inner_->watch(std::move(c));
    }

    // The recorded methods are const in the Directory interface, so the log they append to has to
    // be mutable. Tests clear it between steps to see one save alone.
    mutable std::vector<std::string> ops;
    bool fail_sync = false;
    bool fail_write = false;

private:
    std::shared_ptr<RamDirectory> inner_;
};

// Each call plants the text in a fresh directory, so the inventory is the only state that one load
// can pass on to the next.
base::Result<IndexMeta, WendexError> load_text(std::string_view text,
                                               SegmentMetaInventory& inventory) {
    RamDirectory dir;
    EXPECT_TRUE(dir.atomic_write("meta.json", bytes_of(text)).has_value());
    return load_metas(dir, inventory);
}

// An unexpected success is reported here and yields an empty string, since error() may be read
// only on a failed result. The caller's comparison with a message then fails as well.
std::string refusal(std::string_view text) {
    auto r = parse_index_meta(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message();
}

// Pins the saved file byte for byte, then loads it again, so that a change of format and a change
// of the reader show up separately.
TEST(IndexMetaTest, NewDatabaseIndexGolden) {
    RamDirectory dir;
    ASSERT_TRUE(save_new_metas(database_schema(), IndexSettings{}, dir).has_value());
    EXPECT_EQ(read_meta(dir), kNewDatabaseIndex);

    SegmentMetaInventory inventory;
    auto loaded = load_metas(dir, inventory);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->schema, database_schema());
    EXPECT_EQ(loaded->index_settings, IndexSettings{});
    EXPECT_TRUE(loaded->segments.empty());
    EXPECT_EQ(loaded->opstamp, 0u);
    EXPECT_FALSE(loaded->payload.has_value());
}

// Metas of two segments (the second with deletes), settings, an opstamp and a payload.
IndexMeta sample_metas(SegmentMetaInventory& inventory, Schema schema) {
    base::Uuid uuid;
    // The bytes run from 0xA0 to 0xAF, which makes the id a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf and
    // shows any swap of bytes in the text.
    for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    IndexMeta metas;
    // All three settings differ from their defaults, so each of them has to appear in the written
    // text and survive the load.
    metas.index_settings = IndexSettings{Compressor::None, false, 1024};
    metas.segments.push_back(inventory.new_segment_meta(SegmentId(uuid), 5));
    // Derived from the first segment, this one has the same id and max_doc 5 and differs only in
    // its deletes: 2 documents at opstamp 9.
    metas.segments.push_back(metas.segments[0].with_delete_meta(2, 9));
    metas.schema = std::move(schema);
    metas.opstamp = 42;
    // The quotes and the line feed have to be escaped in the JSON and restored by the reader.
    metas.payload = "note \"1\"\n";
    return metas;
}

// Checks the text of metas with every optional part present, then saves and reloads them. A
// segment without deletes is written with an explicit null, not without the member.
TEST(IndexMetaTest, SegmentsSettingsAndPayloadText) {
    SegmentMetaInventory inventory;
    const IndexMeta metas = sample_metas(inventory, Schema());
    EXPECT_EQ(index_meta_to_json(metas),
              "{\n"
              "  \"index_settings\": {\n"
              "    \"docstore_compression\": \"none\",\n"
              "    \"docstore_compress_dedicated_thread\": false,\n"
              "    \"docstore_blocksize\": 1024\n"
              "  },\n"
              "  \"segments\": [\n"
              "    {\n"
              "      \"segment_id\": \"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\",\n"
              "      \"max_doc\": 5,\n"
              "      \"deletes\": null\n"
              "    },\n"
              "    {\n"
              "      \"segment_id\": \"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\",\n"
              "      \"max_doc\": 5,\n"
              "      \"deletes\": {\n"
              "        \"num_deleted_docs\": 2,\n"
              "        \"opstamp\": 9\n"
              "      }\n"
              "    }\n"
              "  ],\n"
              "  \"schema\": [],\n"
              "  \"opstamp\": 42,\n"
              "  \"payload\": \"note \\\"1\\\"\\n\"\n"
              "}");

    RamDirectory dir;
    ASSERT_TRUE(save_metas(metas, dir).has_value());
    // A second inventory keeps the metas made by sample_metas out of the count, so the two entries
    // found at the end can come only from the load.
    SegmentMetaInventory other;
    auto loaded = load_metas(dir, other);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->index_settings, metas.index_settings);
    ASSERT_EQ(loaded->segments.size(), 2u);
    // The tracked parts are compared, since the two sides are registered in different inventories.
    EXPECT_EQ(loaded->segments[0].tracked(), metas.segments[0].tracked());
    EXPECT_EQ(loaded->segments[1].tracked(), metas.segments[1].tracked());
    EXPECT_EQ(loaded->payload, metas.payload);
    EXPECT_EQ(other.list().size(), 2u);  // registered in the given inventory
}

// The first sync makes the directory entries already there durable before a meta.json that may
// name them replaces the old one; the second makes the replacement itself durable. Swapping them
// could leave a meta.json that names lost files after a crash. save_new_metas ends with one more
// sync of its own.
TEST(IndexMetaTest, SaveSyncsTheDirectoryAfterTheAtomicWrite) {
    RecordingDirectory dir;
    IndexMeta metas;
    ASSERT_TRUE(save_metas(metas, dir).has_value());
    EXPECT_EQ(dir.ops, (std::vector<std::string>{"sync", "atomic_write meta.json", "sync"}));
    dir.ops.clear();
    ASSERT_TRUE(save_new_metas(Schema(), IndexSettings{}, dir).has_value());
    EXPECT_EQ(dir.ops,
              (std::vector<std::string>{"sync", "atomic_write meta.json", "sync", "sync"}));
}

// Fails the save at the write and then at the sync before it. Both times the caller gets an IO
// error with the directory's own message inside, and meta.json still holds the metas with opstamp
// 1.
TEST(IndexMetaTest, SaveFailuresAreIoErrorsAndKeepTheOldFile) {
    RecordingDirectory dir;
    IndexMeta first;
    first.opstamp = 1;
    ASSERT_TRUE(save_metas(first, dir).has_value());
    const std::string before = read_meta(dir);

    IndexMeta second;
    second.opstamp = 2;
    dir.fail_write = true;
    auto write_failed = save_metas(second, dir);
    ASSERT_FALSE(write_failed.has_value());
    EXPECT_EQ(write_failed.error().kind(), WendexError::Kind::IoError);
    EXPECT_EQ(write_failed.error().to_string(), "An IO error occurred: 'disk full'");
    EXPECT_EQ(read_meta(dir), before);

    // The write has to work again here; otherwise the result would not show that the sync alone
    // stops the save.
    dir.fail_write = false;
    dir.fail_sync = true;
    // Drops the entries of the earlier saves, so that ops describes only the attempt that follows.
    dir.ops.clear();
    auto sync_failed = save_metas(second, dir);
    ASSERT_FALSE(sync_failed.has_value());
    EXPECT_EQ(sync_failed.error().to_string(), "An IO error occurred: 'sync failed'");
    EXPECT_EQ(dir.ops, (std::vector<std::string>{"sync"}));  // nothing written after a failed sync
    EXPECT_EQ(read_meta(dir), before);
}

TEST(IndexMetaTest, SaveLogs) {
    // The sink has to exist before the save and to take Debug records, as the second of the two
    // messages is logged at that level.
    base::log::CaptureSink capture(base::log::Level::Debug);
    RamDirectory dir;
    IndexMeta metas;
    ASSERT_TRUE(save_metas(metas, dir).has_value());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, base::log::Level::Info);
    EXPECT_EQ(records[0].target, "wendex::indexer::segment_updater");
    EXPECT_EQ(records[0].message, "save metas");
    EXPECT_EQ(records[1].level, base::log::Level::Debug);
    // The message holds the JSON as a quoted and escaped string inside Ok(...), and without the
    // line feed that ends the file.
    EXPECT_EQ(records[1].message,
              "Saved metas Ok(\"{\\n  \\\"index_settings\\\": {\\n    \\\"docstore_compression\\\": "
              "\\\"lz4\\\",\\n    \\\"docstore_blocksize\\\": 16384\\n  },\\n  \\\"segments\\\": [],\\n  "
              "\\\"schema\\\": [],\\n  \\\"opstamp\\\": 0\\n}\")");
}

TEST(IndexMetaReadTest, LenientForms) {
    SegmentMetaInventory inventory;
    // All the texts describe the same metas: default settings, opstamp 3, and one segment with
    // max_doc 2 and 1 document deleted at opstamp 4. In array form the members go by position. The
    // root takes segments first and settings second, although the saved text writes the settings
    // first; a segment is id, max_doc, deletes; and [1, 4] is the deleted count followed by its
    // opstamp.
    const std::string_view cases[] = {
        // No index_settings; members in another order; unknown members at every level.
        R"({"opstamp": 3, "x": {"y": [1, 2]}, "schema": [], "segments": [
             {"deletes": {"opstamp": 4, "z": 0, "num_deleted_docs": 1}, "max_doc": 2, "w": null,
              "segment_id": "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}]})",
        // Empty settings object; array forms for the entry and deletes; no final line feed.
        R"({"index_settings": {}, "segments": [["{a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf}", 2, [1, 4]]],
            "schema": [], "opstamp": 3, "payload": null})",
        // The whole root as an array, settings array ending early.
        R"([[{"segment_id": "urn:uuid:a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", "max_doc": 2,
              "deletes": {"num_deleted_docs": 1, "opstamp": 4}}], ["lz4"], [], 3, null])",
    };
    for (std::string_view text : cases) {
        auto loaded = load_text(text, inventory);
        ASSERT_TRUE(loaded.has_value()) << text << "\n" << loaded.error().to_string();
        EXPECT_EQ(loaded->index_settings, IndexSettings{});
        EXPECT_EQ(loaded->opstamp, 3u);
        ASSERT_EQ(loaded->segments.size(), 1u);
        // The id is given as 32 upper-case digits without hyphens, in braces, and with a urn:uuid:
        // prefix; all of these must give the same value.
        EXPECT_EQ(loaded->segments[0].id().uuid().to_string(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
        EXPECT_EQ(loaded->segments[0].num_deleted_docs(), 1u);
        EXPECT_EQ(loaded->segments[0].delete_opstamp(), 4u);
        // The next save writes the id in its 36-character lower-case form.
        const std::string saved = index_meta_to_json(*loaded);
        EXPECT_NE(saved.find("\"segment_id\": \"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\""),
                  std::string::npos);
    }
    // A missing deletes member means the same as null. parse_index_meta takes no inventory, so its
    // segments are plain values whose deletes can be looked at directly.
    auto no_deletes = parse_index_meta(
        R"({"segments": [{"segment_id": "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", "max_doc": 0}], "schema": [], "opstamp": 0})");
    ASSERT_TRUE(no_deletes.has_value());
    EXPECT_FALSE(no_deletes->segments[0].deletes.has_value());
    // The lenient cases all end in default settings, so this text shows that values which are not
    // defaults are really read.
    auto settings = parse_index_meta(
        R"({"index_settings": {"docstore_compression": "none", "docstore_compress_dedicated_thread": false, "docstore_blocksize": 7}, "segments": [], "schema": [], "opstamp": 0})");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->index_settings, (IndexSettings{Compressor::None, false, 7}));
}

TEST(IndexMetaReadTest, Refusals) {
    // A valid id for the max_doc cases, so that the number is the only thing left to refuse.
    const std::string seg = R"("segment_id": "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf")";
    // Leniency has limits that these cases mark. index_settings may be missing or empty but not
    // null, variant names are case-sensitive, and a repeated member is refused rather than
    // overwritten. max_doc must be an integer that fits 32 bits: 4294967296 is one past the
    // largest, and 1.0 is refused although its value is whole. A root array needs exactly five
    // elements, so 4 and 6 both fail.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"segments": [], "schema": [], "opstamp": 1, "opstamp": 2})", "duplicate field `opstamp`"},
        {R"({"index_settings": {"docstore_compression": "zstd"}, "segments": [], "schema": [], "opstamp": 0})",
         "unsupported variant `zstd`, please enable Wendex's `zstd-compression` feature"},
        {R"({"index_settings": {"docstore_compression": "zstd19"}, "segments": [], "schema": [], "opstamp": 0})",
         "unsupported variant `zstd`, please enable Wendex's `zstd-compression` feature"},
        {R"({"index_settings": {"docstore_compression": "LZ4"}, "segments": [], "schema": [], "opstamp": 0})",
         "unknown variant `LZ4`, expected `none` or `lz4`"},
        {R"({"index_settings": null, "segments": [], "schema": [], "opstamp": 0})",
         "invalid type: null, expected struct IndexSettings"},
        {"{\"segments\": [{" + seg + R"(, "max_doc": 4294967296}], "schema": [], "opstamp": 0})",
         "invalid value: integer `4294967296`, expected u32"},
        {"{\"segments\": [{" + seg + R"(, "max_doc": -1}], "schema": [], "opstamp": 0})",
         "invalid value: integer `-1`, expected u32"},
        {"{\"segments\": [{" + seg + R"(, "max_doc": 1.0}], "schema": [], "opstamp": 0})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"segments": [{"max_doc": 1}], "schema": [], "opstamp": 0})", "missing field `segment_id`"},
        {R"({"schema": [], "opstamp": 0})", "missing field `segments`"},
        {R"({"segments": [], "opstamp": 0})", "missing field `schema`"},
        {R"({"segments": [], "schema": []})", "missing field `opstamp`"},
        {R"({"segments": [], "schema": [], "opstamp": 0, "payload": 5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"segments": [], "schema": [], "opstamp": 0} {})", "trailing characters"},
        {"", "EOF while parsing a value"},
        {R"({"segments": [], "schema": [], "opstamp": 0)", "EOF while parsing an object"},
        {R"([[], {}, [], 0])", "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
        {R"([[], {}, [], 0, null, 1])", "invalid length 6, expected fewer elements in array"},
        {R"({"segments": [], "schema": [{"name": "a", "type": "text", "options": {}, "name": "b"}], "opstamp": 0})",
         "duplicate field `name`"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
    // Only the start of the message is fixed; the rest depends on what the UUID parser found
    // wrong.
    auto bad_uuid = parse_index_meta(
        R"({"segments": [{"segment_id": "nope", "max_doc": 1}], "schema": [], "opstamp": 0})");
    ASSERT_FALSE(bad_uuid.has_value());
    EXPECT_TRUE(bad_uuid.error().message().starts_with("UUID parsing failed: ")) << bad_uuid.error().message();
}

TEST(IndexMetaLoadTest, FailuresAndTheirTexts) {
    SegmentMetaInventory inventory;
    RamDirectory empty;
    // A missing file is reported as a failed open, not as corrupt data, so a caller can tell an
    // absent index from a damaged one.
    auto missing = load_metas(empty, inventory);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().debug(), "OpenReadError(FileDoesNotExist(\"meta.json\"))");

    base::log::CaptureSink capture(base::log::Level::Trace);
    // The byte 0xFF cannot occur in UTF-8. It sits inside a string of otherwise valid JSON, so the
    // encoding alone is at fault.
    const std::string not_utf8 = "{\"segments\": [], \"schema\": [], \"opstamp\": 0, \"payload\": \"\xff\"}";
    auto utf8 = load_text(not_utf8, inventory);
    ASSERT_FALSE(utf8.has_value());
    EXPECT_EQ(utf8.error().to_string(),
              "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not "
              "contain valid utf8 file..'");
    EXPECT_TRUE(capture.contains(base::log::Level::Error, "Meta data is not valid utf8."));

    // The text has 13 characters before the line feed. The missing member is noticed at the
    // closing brace, which is why the report says column 13.
    auto refused = load_text("{\"opstamp\":1}\n", inventory);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().data_corruption(), nullptr);
    EXPECT_EQ(refused.error().data_corruption()->filepath, "meta.json");
    // The report quotes the whole file with its quotes and line feed escaped, so the damaged
    // content can be read from the error alone.
    EXPECT_EQ(refused.error().data_corruption()->comment,
              "Meta file cannot be deserialized. Error(\"missing field `segments`\", line: 1, "
              "column: 13). Content: \"{\\\"opstamp\\\":1}\\n\"");
    // The inventory was handed to every load above, and no failed load may leave a segment
    // registered in it.
    EXPECT_TRUE(inventory.list().empty());
}

TEST(IndexMetaLoadTest, SchemaRoundTripsThroughTheFile) {
    SchemaBuilder b;
    b.add_field({"d", FieldType::date({true, true, true, false, DatePrecision::Milliseconds})});
    JsonObjectOptions j;
    j.stored = true;
    // The tokenizer is only a name in the schema. Nothing in this test registers one called "en",
    // and the load still has to accept it.
    j.indexing = TextFieldIndexing{RecordOption::WithFreqs, false, TokenizerName("en")};
    j.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName::raw());
    b.add_field({"j", FieldType::json_object(j)});
    b.add_field({"ip", FieldType::ip_addr({true, true, false, false})});
    const Schema schema = std::move(b).build();
    RamDirectory dir;
    ASSERT_TRUE(save_new_metas(schema, IndexSettings{}, dir).has_value());
    SegmentMetaInventory inventory;
    auto loaded = load_metas(dir, inventory);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->schema, schema);
    // Field numbers follow the order of the add_field calls, so d is 0, j is 1 and ip is 2. The
    // load must keep that order.
    EXPECT_EQ(*loaded->schema.field_by_name("ip"), Field(2));
}

// Mutated meta files (the full schema, segments with deletes, settings, payload) load with an
// error or as metas whose saved text loads back to the same text.
TEST(IndexMetaLoadTest, MutatedFilesLoadOrFailCleanly) {
    SchemaBuilder b;
    b.add_field({"d", FieldType::date({true, true, true, false, DatePrecision::Milliseconds})});
    JsonObjectOptions j;
    j.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, TokenizerName("en")};
    j.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName::raw());
    b.add_field({"j", FieldType::json_object(j)});
    b.add_field({"n", FieldType::u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})});
    SegmentMetaInventory inventory;
    const IndexMeta metas = sample_metas(inventory, std::move(b).build());
    const std::vector<base::testing::FuzzBytes> seeds{base::testing::bytes_of(index_meta_to_json(metas))};
    // Takes in the log records that thousands of refused files would otherwise produce.
    base::log::CaptureSink quiet;
    // A fixed seed repeats the same mutations on each run, so a failing round can be reproduced.
    std::mt19937_64 rng(23);
    std::size_t loaded_count = 0;
    for (int round = 0; round < 10000; ++round) {
        const std::string text = base::testing::text_of(base::testing::mutate_bytes(rng, seeds[0], seeds));
        auto loaded = load_text(text, inventory);
        // A refusal is an accepted outcome; the checks below apply to the texts that still load.
        if (!loaded) continue;
        ++loaded_count;
        // The mutated text is no use for comparison, because saving drops unknown members and
        // rewrites ids in one form. Saved text is therefore compared with saved text.
        const std::string saved = index_meta_to_json(*loaded);
        auto again = load_text(saved, inventory);
        ASSERT_TRUE(again.has_value()) << saved << "\n" << again.error().to_string();
        EXPECT_EQ(index_meta_to_json(*again), saved);
    }
    // Guards against a run in which nearly every mutation is refused and the round trip is hardly
    // tested: over 50 of the 10000 texts must load.
    EXPECT_GT(loaded_count, 50u);
}

}  // namespace
}  // namespace wendex
