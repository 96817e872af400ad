// Composite files: golden table bytes, lookups, and damaged tables refused with errors.
#include <gtest/gtest.h>

#include "wendex/directory/composite_file.hpp"
#include "wendex/directory/ram_directory.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the given sub-files in order and returns the raw bytes of the finished file. The table
// follows the data and is complete only after close, so the read comes last. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
Bytes write_composite(const std::vector<std::pair<std::uint32_t, std::string>>& parts) {
    RamDirectory dir;
    auto handle = dir.open_write("c");
    EXPECT_TRUE(handle.has_value());
    CompositeWrite writer(std::make_unique<WriteHandle>(std::move(*handle)));
    for (const auto& [field, content] : parts) {
        auto& w = writer.for_field(field);
        EXPECT_TRUE(w.write_all(std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                          content.size()))
                        .has_value());
    }
    EXPECT_TRUE(writer.close().has_value());
    return *dir.atomic_read("c");
}

// Copies the text into a string, since the object returned by read_bytes is gone at the end of the
// statement.
std::string text_of(const FileSlice& slice) { return std::string(slice.read_bytes()->as_text()); }

TEST(CompositeFileTest, EmptyCompositeFile) {
    const Bytes body = write_composite({});
    // The table is the single byte 0x80, a VInt 0 for the entry count whose high bit marks its
    // last byte. The other four bytes are the table length, 1, as a little-endian u32.
    EXPECT_EQ(body, (Bytes{0x80, 0x01, 0x00, 0x00, 0x00}));
    auto file = CompositeFile::open(FileSlice::from_vector(body));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->num_entries(), 0u);
    EXPECT_TRUE(file->data().is_empty());
    EXPECT_FALSE(file->open_read(0).has_value());
    EXPECT_EQ(CompositeFile::empty().num_entries(), 0u);
}

TEST(CompositeFileTest, TwoFieldExample) {
    const Bytes body = write_composite({{1, "abc"}, {2, "defgh"}});
    // Count 2, then for each entry a VInt offset, a four-byte field id and a VInt idx. "defgh"
    // starts after the three bytes of "abc", hence 0x83. The size is 1 + 2 * (1 + 4 + 1) = 13,
    // which is the length appended below.
    const Bytes table{0x82, 0x80, 0x01, 0x00, 0x00, 0x00, 0x80, 0x83, 0x02, 0x00, 0x00, 0x00, 0x80};
    Bytes expected{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    expected.insert(expected.end(), table.begin(), table.end());
    for (std::uint8_t b : {13, 0, 0, 0}) expected.push_back(b);
    EXPECT_EQ(body, expected);

    auto file = CompositeFile::open(FileSlice::from_vector(body));
    ASSERT_TRUE(file.has_value());
    auto field2 = file->open_read(2);
    ASSERT_TRUE(field2.has_value());
    // No end is stored: field 2 is the last entry, so its range runs from 3 to the end of the data
    // at 8.
    EXPECT_EQ(field2->start(), 3u);
    EXPECT_EQ(field2->end(), 8u);
    EXPECT_EQ(text_of(*file->open_read(1)), "abc");
    EXPECT_FALSE(file->open_read(3).has_value());
    // Two lookups share the byte source and the range.
    EXPECT_EQ(file->open_read(2)->handle(), field2->handle());
    auto read = file->read_field(2);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)->as_text(), "defgh");
    // An absent field is not an error for read_field: the call succeeds and holds an empty
    // optional, whereas open_read just returns no value.
    auto missing = file->read_field(9);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST(CompositeFileTest, EmptySubFileAndIdxOne) {
    // Both sub-files start at offset 0, so field 4 gets the empty range 0 to 0. It must still
    // count as present, unlike a field that was never written.
    const Bytes body = write_composite({{4, ""}, {5, "x"}});
    auto file = CompositeFile::open(FileSlice::from_vector(body));
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->open_read(4).has_value());
    EXPECT_TRUE(file->open_read(4)->is_empty());
    EXPECT_EQ((*file->read_field(4))->len(), 0u);

    // One entry for field 7 with idx 1: kept, but not found by an idx-0 lookup.
    const Bytes idx_one{'z', 0x81, 0x80, 0x07, 0x00, 0x00, 0x00, 0x81, 7, 0, 0, 0};
    auto f = CompositeFile::open(FileSlice::from_vector(idx_one));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->num_entries(), 1u);
    EXPECT_FALSE(f->open_read(7).has_value());
    EXPECT_EQ(text_of(*f->open_read_with_idx(7, 1)), "z");
}

// Each body breaks one step of opening, and the exact message shows which step refused it. In the
// last case the offset byte 0x85 means 5, past the single data byte; the "sub-file 0" in its
// message is the entry's position in the table, not its field id, which is 1.
TEST(CompositeFileTest, DamagedTablesAreErrors) {
    const struct {
        const char* name;
        Bytes body;
        std::string text;
    } cases[] = {
        {"cut after count", {0x81, 1, 0, 0, 0}, "Reach end of buffer while reading VInt"},
        {"offset then 3 bytes", {0x81, 0x80, 1, 0, 0, 5, 0, 0, 0},
         "failed to fill whole buffer"},
        {"offset then 4 bytes", {0x81, 0x80, 1, 0, 0, 0, 6, 0, 0, 0},
         "Reach end of buffer while reading VInt"},
        {"body under 4 bytes", {0x80, 0x01}, "failed to fill whole buffer"},
        {"table longer than body", {0x80, 0x10, 0x00, 0x00, 0x00},
         "Composite file corrupted: table length 16 exceeds the 1 bytes before it"},
        {"range past the data", {'a', 0x81, 0x85, 1, 0, 0, 0, 0x80, 7, 0, 0, 0},
         "Composite file corrupted: sub-file 0 starts beyond the data (1 bytes)"},
    };
    for (const auto& c : cases) {
        auto r = CompositeFile::open(FileSlice::from_vector(c.body));
        // The case name identifies the failing row, and the assertion keeps error() from being
        // called on a successful result.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace wendex
