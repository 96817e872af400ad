// Blob files: format, read failures, create-new semantics and recovery-time collection.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "pagecache/blob_io.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::bytes_of;
using testing::ScratchDir;

// These tests run the blob write, read, remove and collection functions against real files in a
// scratch directory, one file per lsn. SetUp points the config at that directory, so the functions
// under test and the fixture's helpers resolve the same paths. The read_file and write_file
// helpers bypass the blob API, which lets a test check exact bytes or plant damaged ones. Captured
// log output confirms the outcomes that return values alone don't show.
struct BlobFixture : ::testing::Test {
    ScratchDir dir;
    Config config;
    void SetUp() override {
        config.path(dir.path());
        // The raw write_file helper needs this directory to exist, because an ofstream creates
        // files but not their parent directories.
        std::filesystem::create_directories(dir.path() / "blobs");
    }
    std::filesystem::path blob(Lsn lsn) { return config->blob_path(lsn); }
    std::vector<std::uint8_t> read_file(Lsn lsn) {
        std::ifstream in(blob(lsn), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void write_file(Lsn lsn, const std::vector<std::uint8_t>& bytes) {
        // Truncation matters when a shorter damaged copy replaces a longer blob: without it, old
        // bytes could remain past the cut.
        std::ofstream out(blob(lsn), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(BlobFixture, FileLayoutAndRoundTrip) {
    auto update = bytes_of({1, 2, 3, 4, 5});
    ASSERT_TRUE(write_blob(*config, 4096, MessageKind::BlobNode, update).has_value());
    auto file = read_file(4096);
    // Four bytes of CRC, one kind byte and five payload bytes make 10.
    ASSERT_EQ(file.size(), 10u);
    EXPECT_EQ(file[4], 9);
    // The checksum covers the kind byte as well as the payload, so a changed kind is caught too.
    auto crc_input = bytes_of({9, 1, 2, 3, 4, 5});
    EXPECT_EQ(read_u32_le(file.data()), crc32(crc_input));  // plain, not complemented
    auto r = read_blob(*config, 4096);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, MessageKind::BlobNode);
    EXPECT_EQ(r->second, update);
}

TEST_F(BlobFixture, WritingAnExistingBlobFailsWithAlreadyExists) {
    ASSERT_TRUE(write_blob(*config, 7, MessageKind::BlobLink, bytes_of({1})).has_value());
    auto again = write_blob(*config, 7, MessageKind::BlobLink, bytes_of({2}));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().io_error()->kind(), IoErrorKind::AlreadyExists);
}

TEST_F(BlobFixture, DamagedBlobsAreCorruptionAtTheBlob) {
    ASSERT_TRUE(write_blob(*config, 100, MessageKind::BlobMeta, bytes_of({7, 7, 7, 7})).has_value());
    const auto good = read_file(100);
    // A four-byte payload gives a nine-byte file, so the flipped bit visits the stored CRC (0 to
    // 3), the kind (4) and the payload (5 to 8), and each must give the same error.
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        bad[i] ^= 0x10;
        write_file(100, bad);
        base::log::CaptureSink capture(base::log::Level::Warn);
        auto r = read_blob(*config, 100);
        ASSERT_FALSE(r.has_value()) << i;
        EXPECT_EQ(r.error().to_string(), "Read corrupted data at file offset Some(Blob(0, 100)) backtrace ()");
        EXPECT_TRUE(capture.contains(base::log::Level::Warn, "blob 100 failed crc check!"));
    }
    // Cut short: fewer bytes than written is a CRC failure, fewer than 5 an IO error.
    write_file(100, std::vector<std::uint8_t>(good.begin(), good.end() - 1));
    // Eight of nine bytes remain, so the CRC and kind are whole and only the payload is short.
    EXPECT_TRUE(read_blob(*config, 100).error().is_corruption());
    write_file(100, std::vector<std::uint8_t>(good.begin(), good.begin() + 3));
    auto short_read = read_blob(*config, 100);
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
    auto missing = read_blob(*config, 555);
    EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
}

TEST_F(BlobFixture, RemovingIsIdempotent) {
    ASSERT_TRUE(write_blob(*config, 9, MessageKind::BlobLink, bytes_of({1})).has_value());
    remove_blob_file(*config, 9);
    EXPECT_FALSE(std::filesystem::exists(blob(9)));
    // Capture starts after the first removal, so the message can only come from the call on the
    // missing file.
    base::log::CaptureSink capture(base::log::Level::Debug);
    remove_blob_file(*config, 9);
    EXPECT_TRUE(capture.contains(base::log::Level::Debug, "removing blob at"));
}

TEST_F(BlobFixture, GcRemovesBlobsAtOrAboveTheStableLsn) {
    // The lsns straddle the boundary: 999 stays, while 1000 itself goes along with 1001. One byte
    // is too short for a readable blob, so collection goes by file name, not content.
    for (Lsn lsn : {999, 1000, 1001}) write_file(lsn, bytes_of({0}));
    std::ofstream(dir.path() / "blobs" / "tmp") << "x";
    base::log::CaptureSink capture(base::log::Level::Debug);
    ASSERT_TRUE(gc_blobs(*config, 1000).has_value());
    EXPECT_TRUE(std::filesystem::exists(blob(999)));
    EXPECT_FALSE(std::filesystem::exists(blob(1000)));
    EXPECT_FALSE(std::filesystem::exists(blob(1001)));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "blobs" / "tmp"));
    EXPECT_TRUE(capture.contains(base::log::Level::Warn, "blobs directory contains unparsable path"));
    EXPECT_TRUE(capture.contains(base::log::Level::Warn, "removing 2 blobs that have a higher lsn than our stable log: 1000"));
    // Without this, the first pass's removal warning would fail the final check.
    capture.clear();
    // Only blob 999 is left, below 5000, so nothing is removed and no count is logged.
    ASSERT_TRUE(gc_blobs(*config, 5000).has_value());
    EXPECT_TRUE(capture.contains(base::log::Level::Debug, "gc_blobs removing any blob with an lsn above 5000"));
    EXPECT_FALSE(capture.contains("blobs that have a higher lsn"));
}

}  // namespace
}  // namespace kiln
