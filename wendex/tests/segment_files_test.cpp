// Segment ids and component file names, delete files and alive sets, and the opening of a
// segment's components (composite files, positions fallback, field norms, columnar footers).
#include <gtest/gtest.h>

#include "wendex/directory/managed_directory.hpp"
#include "wendex/directory/ram_directory.hpp"
#include "wendex/index/segment_component.hpp"
#include "wendex/index/segment_id.hpp"
#include "wendex/index/segment_reader_open.hpp"
#include "wendex/tests/temp_folder.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::as_bytes;

// Checks segment file handling from names down to bytes, by comparing fixed ids and handmade file
// bodies with exact results. The fixed id makes file names predictable, so a test can write a body
// through ManagedRam under a computed name and then open it through the component functions. Small
// builders supply the bodies: composite_body for composite files and ColumnarParts for columnar
// ones, the latter valid by default so that a test can spoil one part at a time. The refusal
// checks pin the error kind, and in places the text or file path, as well as the failure.
SegmentId counting_id() {
    std::array<std::uint8_t, 16> bytes{};
    for (std::uint8_t i = 0; i < 16; ++i) bytes[i] = i;
    return SegmentId::from_bytes(bytes);
}

// Builds an id whose bytes before index are 7, whose byte at index is value and whose later bytes
// are rest. With (3, 0x01, 0xFF) the id begins 07 07 07 01 and continues with FF. index must be
// below 16, since the array write is unchecked.
SegmentId id_with(std::size_t index, std::uint8_t value, std::uint8_t rest) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(rest);
    for (std::size_t i = 0; i < index; ++i) bytes[i] = 7;
    bytes[index] = value;
    return SegmentId::from_bytes(bytes);
}

TEST(SegmentIdTest, TextFormsAndFileNames) {
    const SegmentId id = counting_id();
    EXPECT_EQ(id.uuid_string(), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(id.short_uuid_string(), "00010203");
    EXPECT_EQ(id.debug(), "Seg(\"00010203\")");

    // The order matters, because the whole vector is compared. The delete file comes last, and
    // without an opstamp its name carries 0.
    const std::vector<std::string> without_deletes = {
        "000102030405060708090a0b0c0d0e0f.idx",  "000102030405060708090a0b0c0d0e0f.pos",
        "000102030405060708090a0b0c0d0e0f.fast", "000102030405060708090a0b0c0d0e0f.fieldnorm",
        "000102030405060708090a0b0c0d0e0f.term", "000102030405060708090a0b0c0d0e0f.store",
        "000102030405060708090a0b0c0d0e0f.0.del",
    };
    EXPECT_EQ(segment_component_paths(id, std::nullopt), without_deletes);
    EXPECT_EQ(segment_component_path(id, SegmentComponent::Delete, 12),
              "000102030405060708090a0b0c0d0e0f.12.del");
    EXPECT_EQ(segment_component_path(id, SegmentComponent::Delete, 20),
              "000102030405060708090a0b0c0d0e0f.20.del");
    // Only the delete file depends on the opstamp.
    const auto with_deletes = segment_component_paths(id, 12);
    // Stops one short of the end to leave out the delete file, whose name differs (12 instead of
    // 0). Writing i + 1 on the left avoids the unsigned wrap that size() - 1 would give on an
    // empty list.
    for (std::size_t i = 0; i + 1 < with_deletes.size(); ++i) {
        EXPECT_EQ(with_deletes[i], without_deletes[i]);
    }
    EXPECT_EQ(segment_component_name(SegmentComponent::FieldNorms), "FieldNorms");
}

TEST(SegmentIdTest, RandomIdsAreVersionFourAndDistinct) {
    const SegmentId a = SegmentId::generate_random();
    const SegmentId b = SegmentId::generate_random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.bytes()[6] >> 4, 4);           // version nibble
    EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);      // standard variant
    const std::string text = a.uuid_string();
    // Sixteen bytes at two hex digits each give 32 characters, so the text has no dashes.
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SegmentIdTest, OrderIsByteWiseAndGenerationMapsPrintSorted) {
    // The first difference is in the fourth byte: it decides, whatever follows.
    const SegmentId small = id_with(3, 0x01, 0xFF);
    // The bytes after the deciding one are set against the expected order, FF in the smaller id
    // and 00 in the larger, so a comparison that started from the wrong end would fail here.
    const SegmentId large = id_with(3, 0x02, 0x00);
    EXPECT_LT(small, large);

    EXPECT_EQ(generation_map_debug({}), "{}");
    SegmentGenerationMap map;
    // The larger id is inserted first, so the printed order must come from the key order and not
    // from insertion.
    map[large] = std::nullopt;
    map[small] = 12;
    EXPECT_EQ(generation_map_debug(map), "{Seg(\"07070701\"): Some(12), Seg(\"07070702\"): None}");
}

OwnedBytes bytes_of(const Bytes& bytes) { return OwnedBytes(bytes); }

TEST(AliveBitSetTest, DeleteFileBodies) {
    // The body is a little-endian u32 document count followed by little-endian 64-bit words, in
    // which a set bit means alive. Here the count is 0x0A = 10 and the word is 0x3FF, bits 0 to 9,
    // so all ten documents are alive.
    auto all = AliveBitSet::open(bytes_of({0x0A, 0, 0, 0, 0xFF, 0x03, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->max_value(), 10u);
    EXPECT_EQ(all->num_alive_docs(), 10u);

    // 0xFD has bit 1 clear, so the word becomes 0x3FD: document 1 is deleted and nine remain.
    auto one_deleted = AliveBitSet::open(bytes_of({0x0A, 0, 0, 0, 0xFD, 0x03, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(one_deleted.has_value());
    EXPECT_EQ(one_deleted->num_alive_docs(), 9u);
    EXPECT_TRUE(one_deleted->is_alive(0));
    EXPECT_TRUE(one_deleted->is_deleted(1));
    EXPECT_TRUE(one_deleted->is_alive(9));
    EXPECT_FALSE(one_deleted->is_alive(10));  // at the bound
    EXPECT_FALSE(one_deleted->is_alive(1000));  // past the words

    // A body with a count and no words is accepted. The alive count comes from the words, so it is
    // 0 even though max_value would allow ten documents.
    auto empty_words = AliveBitSet::open(bytes_of({0x0A, 0, 0, 0}));
    ASSERT_TRUE(empty_words.has_value());
    EXPECT_EQ(empty_words->num_alive_docs(), 0u);
    EXPECT_FALSE(empty_words->is_alive(3));  // the count says 10, but no word backs it

    // Three ways to break the framing: no bytes at all, three bytes where the count needs four,
    // and a single byte after the count where a whole 8-byte word is needed.
    for (const Bytes& damaged : {Bytes{}, Bytes{0x0A, 0, 0}, Bytes{0x0A, 0, 0, 0, 0xFF}}) {
        auto refused = AliveBitSet::open(bytes_of(damaged));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidData);
    }
}

TEST(AliveBitSetTest, Intersection) {
    const AliveBitSet nine = AliveBitSet::from_words(10, std::vector<std::uint64_t>{0x3FD});
    const AliveBitSet doc0_deleted = AliveBitSet::from_words(10, std::vector<std::uint64_t>{0x3FE});
    // The words are ANDed: 0x3FD & 0x3FE = 0x3FC, which leaves bits 2 to 9, eight documents. The
    // result has two layers, the outer for errors and the inner for whether there is a set at all,
    // so both are checked before use.
    auto both = intersect_alive_bitset(nine, doc0_deleted);
    ASSERT_TRUE(both.has_value() && both->has_value());
    EXPECT_EQ((*both)->num_alive_docs(), 8u);
    EXPECT_EQ((*both)->max_value(), 10u);
    EXPECT_FALSE((*both)->is_alive(0));
    EXPECT_FALSE((*both)->is_alive(1));
    EXPECT_TRUE((*both)->is_alive(2));

    auto left_only = intersect_alive_bitset(nine, std::nullopt);
    ASSERT_TRUE(left_only.has_value() && left_only->has_value());
    // Comparing data pointers shows that a lone set comes back over the same word storage and not
    // as a rebuilt copy.
    EXPECT_EQ((*left_only)->word_bytes().data(), nine.word_bytes().data());  // the same set
    auto right_only = intersect_alive_bitset(std::nullopt, nine);
    ASSERT_TRUE(right_only.has_value() && right_only->has_value());
    EXPECT_EQ((*right_only)->num_alive_docs(), 9u);
    // With no set on either side the answer is a success holding no set, which differs from a set
    // with nothing alive.
    auto none = intersect_alive_bitset(std::nullopt, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // 70 documents need two words, since one covers only 64. Sets with different document counts
    // are refused, not cut to the shorter one.
    const AliveBitSet other_size = AliveBitSet::from_words(70, std::vector<std::uint64_t>{1, 1});
    auto mismatch = intersect_alive_bitset(nine, other_size);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind(), WendexError::Kind::InvalidArgument);
}

// Pairs a RAM directory with the managed directory wrapped around a clone of it. ram must stay
// declared before managed, because members are initialized in declaration order and the
// initializer of managed reads ram.
struct ManagedRam {
    RamDirectory ram;
    ManagedDirectory managed = std::move(*ManagedDirectory::wrap(ram.box_clone()));

    // Takes a file through open, write and terminate, so that it is complete before a test reads
    // it. The ASSERT macros return from this function only; the calling test goes on after a
    // failure.
    void write(const std::string& path, const Bytes& body) {
        auto handle = managed.open_write(path);
        ASSERT_TRUE(handle.has_value());
        ASSERT_TRUE(handle->write_all(body).has_value());
        ASSERT_TRUE(handle->terminate().has_value());
    }
};

Bytes composite_body(std::uint32_t field, std::string_view content) {
    // One sub-file: content, then table [count 1][delta 0][field u32][idx 0], then its length.
    Bytes out(content.begin(), content.end());
    // The set high bit marks the last byte of a variable-length number, so 0x81 is 1 and 0x80 is
    // 0. Only the low byte of field is stored, so field must stay below 256.
    const Bytes table{0x81, 0x80, static_cast<std::uint8_t>(field), 0, 0, 0, 0x80};
    out.insert(out.end(), table.begin(), table.end());
    // The table is 7 bytes long and its length is stored as a little-endian u32, so "terms" gives
    // 5 + 7 + 4 = 16 bytes in all.
    out.insert(out.end(), {static_cast<std::uint8_t>(table.size()), 0, 0, 0});
    return out;
}

TEST(SegmentOpenTest, DeleteFilesThroughTheManagedDirectory) {
    ManagedRam dir;
    const SegmentId id = counting_id();
    dir.write(segment_component_path(id, SegmentComponent::Delete, 7),
              {0x0A, 0, 0, 0, 0xFD, 0x03, 0, 0, 0, 0, 0, 0});
    auto alive = open_delete_component(dir.managed, id, 7);
    ASSERT_TRUE(alive.has_value());
    EXPECT_EQ(alive->num_alive_docs(), 9u);

    // Only opstamp 7 was written. The opstamp is part of the file name, so asking for 8 looks for
    // another file and the error must name it.
    auto missing = open_delete_component(dir.managed, id, 8);
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(missing.error().open_read_error(), nullptr);
    EXPECT_EQ(missing.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
    EXPECT_EQ(missing.error().open_read_error()->filepath, "000102030405060708090a0b0c0d0e0f.8.del");

    // Three bytes after the count do not make a whole word. The parse failure must surface as data
    // corruption carrying the file path, not as the plain InvalidData that AliveBitSet::open
    // gives.
    dir.write(segment_component_path(id, SegmentComponent::Delete, 9), {0x0A, 0, 0, 0, 1, 2, 3});
    auto damaged = open_delete_component(dir.managed, id, 9);
    ASSERT_FALSE(damaged.has_value());
    ASSERT_NE(damaged.error().data_corruption(), nullptr);
    EXPECT_EQ(damaged.error().data_corruption()->filepath, "000102030405060708090a0b0c0d0e0f.9.del");
}

TEST(SegmentOpenTest, CompositeComponentsPositionsFallbackAndFieldNorms) {
    ManagedRam dir;
    const SegmentId id = counting_id();
    dir.write(segment_component_path(id, SegmentComponent::Terms, std::nullopt),
              composite_body(3, "terms"));
    // The literal reaches string_view as a C string, which ends at the first zero byte, so the
    // norm values used here must not include 0.
    dir.write(segment_component_path(id, SegmentComponent::FieldNorms, std::nullopt),
              composite_body(1, "\x01\x02\x03"));

    auto terms = open_composite_component(dir.managed, id, SegmentComponent::Terms);
    ASSERT_TRUE(terms.has_value());
    ASSERT_TRUE(terms->open_read(3).has_value());
    EXPECT_EQ(terms->open_read(3)->read_bytes()->as_text(), "terms");

    // No ".idx" file was written, and for postings that is an error, in contrast to the positions
    // below.
    auto postings = open_composite_component(dir.managed, id, SegmentComponent::Postings);
    ASSERT_FALSE(postings.has_value());
    EXPECT_EQ(postings.error().kind(), WendexError::Kind::OpenReadError);

    // No ".pos" file: an empty composite file, every field without positions.
    const CompositeFile positions = open_positions_component(dir.managed, id);
    EXPECT_EQ(positions.num_entries(), 0u);
    EXPECT_FALSE(positions.open_read(3).has_value());

    auto norms_body = open_segment_component(dir.managed, id, SegmentComponent::FieldNorms);
    ASSERT_TRUE(norms_body.has_value());
    auto norms = FieldNormReaders::open(*norms_body);
    ASSERT_TRUE(norms.has_value());
    auto field1 = norms->field_norms(1);
    ASSERT_TRUE(field1.has_value() && field1->has_value());
    EXPECT_EQ((*field1)->to_vector(), (Bytes{1, 2, 3}));
    // A field without norms is a successful lookup with an empty inner value, so callers must test
    // both layers.
    auto field2 = norms->field_norms(2);
    ASSERT_TRUE(field2.has_value());
    EXPECT_FALSE(field2->has_value());

    // A damaged table is an I/O error of the engine.
    dir.write(segment_component_path(id, SegmentComponent::Store, std::nullopt), {0x81, 1, 0, 0, 0});
    // Fetching the raw body succeeds because nothing is parsed yet. The last four bytes give a
    // table length of 1, and that one byte, 0x81, announces an entry that does not follow, so the
    // failure shows only when the table is read.
    auto store_body = open_segment_component(dir.managed, id, SegmentComponent::Store);
    ASSERT_TRUE(store_body.has_value());
    auto bad = FieldNormReaders::open(*store_body);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), WendexError::Kind::IoError);
}

void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The parts of a columnar file, with defaults that form a valid one. index_offset must equal the
// size of blocks, 3 for "blk", because the index starts where the blocks end; change them
// together.
struct ColumnarParts {
    std::string column_data = "COLUMNS";
    std::string blocks = "blk";
    Bytes index_area = {'i', 'd', 'x'};
    std::uint64_t index_offset = 3;
    std::uint64_t num_keys = 5;
    std::uint32_t table_version = 2;
    std::optional<std::uint64_t> directory_len;  // default: the real length
    std::uint32_t num_rows = 42;
    std::uint32_t format_version = 2;
    std::uint32_t magic = kColumnarMagic;

    // Writes the columns, then the directory (blocks, index area, 20-byte footer), then a 20-byte
    // file footer. The defaults give 7 + 26 + 20 = 53 bytes. The stored directory length is the
    // real 26 unless directory_len overrides it, which leaves the bytes themselves unchanged.
    Bytes body() const {
        Bytes directory(blocks.begin(), blocks.end());
        directory.insert(directory.end(), index_area.begin(), index_area.end());
        put_u64(directory, index_offset);
        put_u64(directory, num_keys);
        put_u32(directory, table_version);
        Bytes out(column_data.begin(), column_data.end());
        out.insert(out.end(), directory.begin(), directory.end());
        put_u64(out, directory_len.value_or(directory.size()));
        put_u32(out, num_rows);
        put_u32(out, format_version);
        put_u32(out, magic);
        return out;
    }
};

TEST(SegmentOpenTest, ColumnarLayoutOfAValidFile) {
    const ColumnarParts parts;
    auto layout = open_columnar_layout(FileSlice::from_vector(parts.body()));
    ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
    EXPECT_EQ(layout->column_data.read_bytes()->as_text(), "COLUMNS");
    EXPECT_EQ(layout->column_directory.len(), 3u + 3u + 20u);
    EXPECT_EQ(layout->directory_table.data_blocks.read_bytes()->as_text(), "blk");
    EXPECT_EQ(layout->directory_table.block_index.read_bytes()->as_text(), "idx");
    EXPECT_EQ(layout->directory_table.num_keys, 5u);
    EXPECT_EQ(layout->directory_table.version, 2u);
    EXPECT_EQ(layout->num_rows, 42u);
    EXPECT_EQ(layout->format_version, 2u);

    ColumnarParts v3;
    v3.table_version = 3;
    v3.index_area = {'f', 's', 't'};
    // In a version-3 table the index area ends with its own u64 length, so "fst" grows to 11 bytes
    // and the directory to 3 + 11 + 20 = 34.
    put_u64(v3.index_area, 3);  // the index proper: the 3 bytes before its length
    EXPECT_TRUE(open_columnar_layout(FileSlice::from_vector(v3.body())).has_value());
    ColumnarParts format1;
    format1.format_version = 1;
    EXPECT_TRUE(open_columnar_layout(FileSlice::from_vector(format1.body())).has_value());
}

TEST(SegmentOpenTest, ColumnarLayoutRefusals) {
    struct Case {
        const char* name;
        ColumnarParts parts;
        IoErrorKind kind;
        std::string text;  // empty: only the kind is fixed
    };
    std::vector<Case> cases;
    // Starts each case from fresh default parts, so a refusal can be traced to the one change
    // made.
    auto add = [&](const char* name, auto change, IoErrorKind kind, std::string text) {
        ColumnarParts parts;
        change(parts);
        cases.push_back({name, parts, kind, std::move(text)});
    };
    add("magic last bit", [](ColumnarParts& p) { p.magic = kColumnarMagic ^ 1; },
        IoErrorKind::InvalidData, "Invalid data");
    add("columnar version 3", [](ColumnarParts& p) { p.format_version = 3; },
        IoErrorKind::InvalidData, "Invalid data");
    add("sstable version 4", [](ColumnarParts& p) { p.table_version = 4; }, IoErrorKind::Other,
        "Unsupported sstable version, expected one of [2, 3], found 4");
    add("directory shorter than its footer",
        [](ColumnarParts& p) { p.directory_len = 19; }, IoErrorKind::UnexpectedEof,
        "failed to fill whole buffer");
    // Only 7 + 26 = 33 bytes precede the file footer, so a length of 1000 reaches before the start
    // of the file.
    add("directory longer than the data", [](ColumnarParts& p) { p.directory_len = 1000; },
        IoErrorKind::InvalidData, "");
    // Blocks and index area together hold 6 bytes, so an offset of 7 points past them.
    add("index offset past the table", [](ColumnarParts& p) { p.index_offset = 7; },
        IoErrorKind::InvalidData, "");
    add("version-3 index area too short",
        [](ColumnarParts& p) {
            p.table_version = 3;
            p.index_area = {1, 2, 3};
        },
        IoErrorKind::InvalidData, "SSTable corruption");
    // The area holds only the length field, which claims 1 index byte where there are 0.
    add("version-3 index length too large",
        [](ColumnarParts& p) {
            p.table_version = 3;
            p.index_area = {};
            put_u64(p.index_area, 1);
        },
        IoErrorKind::InvalidData, "SSTable corruption");
    for (const Case& c : cases) {
        auto refused = open_columnar_layout(FileSlice::from_vector(c.parts.body()));
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(refused.error().to_string(), c.text) << c.name;
        }
    }
    // The file footer takes 8 + 4 + 4 + 4 = 20 bytes, so 19 is the largest size that cannot hold
    // one.
    auto tiny = open_columnar_layout(FileSlice::from_vector(Bytes(19, 0)));
    ASSERT_FALSE(tiny.has_value());
    EXPECT_EQ(tiny.error().kind(), IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace wendex
