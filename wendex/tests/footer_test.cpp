// File footer: golden bytes, the refusal table of damaged trailers, format version checks, and
// the CRC that is written but never checked.
#include <gtest/gtest.h>

#include <cstring>

#include "wendex/directory/footer.hpp"
#include "wendex/directory/ram_directory.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes `body` through a FooterProxy into a RamDirectory file and returns the file's bytes.
Bytes write_footed(std::string_view body) {
    RamDirectory dir;
    auto handle = dir.open_write("f");
    EXPECT_TRUE(handle.has_value());
    // The proxy takes over the write handle, so everything written to the file passes through it.
    FooterProxy proxy(std::make_unique<WriteHandle>(std::move(*handle)));
    EXPECT_TRUE(proxy.write_all(std::span(reinterpret_cast<const std::uint8_t*>(body.data()),
                                          body.size()))
                    .has_value());
    // The trailer is complete only after terminate(), so the file must not be read back before
    // this call.
    EXPECT_TRUE(proxy.terminate().has_value());
    return *dir.atomic_read("f");
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds body, JSON, length and magic in file order. The length is a separate argument instead of
// json.size(), so that a test can state a length that does not match the JSON.
Bytes with_trailer(std::string_view json, std::uint32_t len, std::uint32_t magic,
                   std::string_view body = "") {
    Bytes out = bytes_of(body);
    out.insert(out.end(), json.begin(), json.end());
    // Least significant byte first: a length of 85 becomes 55 00 00 00, and the magic 1337 (0x539)
    // becomes 39 05 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(magic >> (8 * i)));
    return out;
}

// Only the major and format numbers vary. The crc is fixed at 0, whatever body the caller puts in
// front.
std::string footer_json(std::uint32_t major, std::uint32_t format) {
    return "{\"version\":{\"major\":" + std::to_string(major) +
           ",\"minor\":26,\"patch\":1,\"index_format_version\":" + std::to_string(format) +
           "},\"crc\":0}";
}

// Pins the exact bytes on disk, so a change in key order, spacing or number format fails here even
// if the reader would accept it. The 96 bytes are 3 of body, 85 of JSON and 8 of length and magic.
TEST(FooterTest, GoldenFileForBodyAbc) {
    const Bytes file = write_footed("abc");
    const std::string json =
        R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":891568578})";
    Bytes expected = bytes_of("abc");
    expected.insert(expected.end(), json.begin(), json.end());
    for (std::uint8_t b : {0x55, 0x00, 0x00, 0x00, 0x39, 0x05, 0x00, 0x00}) expected.push_back(b);
    EXPECT_EQ(file.size(), 96u);
    EXPECT_EQ(file, expected);

    auto extracted = Footer::extract_footer(FileSlice::from_vector(file));
    ASSERT_TRUE(extracted.has_value());
    EXPECT_EQ(extracted->first.crc, 891568578u);
    // The writer stamps the running library's version. The JSON above spells the same version out,
    // so both it and the size of the file may need updating when the version changes.
    EXPECT_EQ(extracted->first.version, version());
    // The returned slice holds the body alone, with JSON, length and magic cut off.
    EXPECT_EQ(extracted->second.read_bytes()->to_vector(), bytes_of("abc"));
}

TEST(FooterTest, EmptyBody) {
    const Bytes file = write_footed("");
    // 77 bytes of JSON plus 8 for length and magic. The CRC-32 of no data is 0, which takes one
    // digit where "abc" needs nine, hence 77 here against 85 there.
    EXPECT_EQ(file.size(), 85u);
    EXPECT_EQ(Footer::with_crc(0).to_json().size(), 77u);
    auto extracted = Footer::extract_footer(FileSlice::from_vector(file));
    ASSERT_TRUE(extracted.has_value());
    EXPECT_TRUE(extracted->second.is_empty());
}

// The rows follow the layers of the check, and each gets past the ones before it. Six bytes pass
// the 4-byte minimum but cannot hold the 8 bytes of length and magic. The 50001 row is an 8-byte
// file, yet the length limit is reported, so that limit is tested before the file size. In the
// last row the text gives 208, the 200 claimed bytes plus 8.
TEST(FooterTest, RefusalTable) {
    const std::string good = footer_json(0, 7);
    const struct {
        const char* name;
        Bytes file;
        IoErrorKind kind;
        std::string text;
    } cases[] = {
        {"three bytes", Bytes(3, 0), IoErrorKind::UnexpectedEof,
         "File corrupted. The file is smaller than 4 bytes (len=3)."},
        {"six bytes", Bytes(6, 0), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"bad magic", with_trailer(good, static_cast<std::uint32_t>(good.size()), 1336),
         IoErrorKind::InvalidData,
         "Footer magic byte mismatch. File corrupted or index was created using old an wendex "
         "version which is not supported anymore. Please use wendex 0.15 or above to recreate the "
         "index."},
        {"footer len 50001", with_trailer("", 50001, 1337), IoErrorKind::InvalidData,
         "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the "
         "index was created with a different & old version of wendex."},
        {"shorter than footer", with_trailer("", 200, 1337, std::string(92, 'x')),
         IoErrorKind::UnexpectedEof,
         "File corrupted. The file is smaller than it's footer bytes (len=208)."},
    };
    for (const auto& c : cases) {
        auto r = Footer::extract_footer(FileSlice::from_vector(c.file));
        // ASSERT is needed because error() is read next; the streamed name tells which row failed.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
    // L = 50000 passes the length check and fails the next one instead.
    auto at_limit = Footer::extract_footer(FileSlice::from_vector(with_trailer("", 50000, 1337)));
    ASSERT_FALSE(at_limit.has_value());
    EXPECT_EQ(at_limit.error().to_string(),
              "File corrupted. The file is smaller than it's footer bytes (len=50008).");
}

// Each trailer has a correct length and magic, so only the JSON parser can refuse it. Input that
// stops too early is UnexpectedEof, while complete input of the wrong shape is InvalidData.
TEST(FooterTest, MalformedJsonKinds) {
    const std::string cut = "{\"version\":{\"major\":0";
    auto eof = Footer::extract_footer(
        FileSlice::from_vector(with_trailer(cut, static_cast<std::uint32_t>(cut.size()), 1337)));
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
    // Well-formed JSON, but version is a number where an object or array is needed.
    const std::string bad = "{\"version\":1,\"crc\":0}";
    auto invalid = Footer::extract_footer(
        FileSlice::from_vector(with_trailer(bad, static_cast<std::uint32_t>(bad.size()), 1337)));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().kind(), IoErrorKind::InvalidData);
    // The extra character is counted in the length, so it reaches the parser, which must consume
    // its whole input.
    const std::string trailing = footer_json(0, 7) + "x";
    auto trailing_r = Footer::extract_footer(FileSlice::from_vector(
        with_trailer(trailing, static_cast<std::uint32_t>(trailing.size()), 1337)));
    ASSERT_FALSE(trailing_r.has_value());
    EXPECT_EQ(trailing_r.error().kind(), IoErrorKind::InvalidData);
}

TEST(FooterTest, LenientJsonForms) {
    // Keys may come in any order, and the unknown key "x" is skipped together with its nested
    // value.
    const std::string reordered =
        R"({"crc":5,"x":[1,{"y":null}],"version":{"index_format_version":7,"patch":1,"minor":26,"major":0}})";
    auto r = Footer::extract_footer(FileSlice::from_vector(
        with_trailer(reordered, static_cast<std::uint32_t>(reordered.size()), 1337, "zz")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first.crc, 5u);
    // Two bytes, the "zz" in front: the body ends where the stated length says the JSON starts.
    EXPECT_EQ(r->second.len(), 2u);
    // Arrays are read by position: major, minor, patch and format, then the crc after the inner
    // array.
    const std::string as_array = "[[0,26,1,6],9]";
    auto arr = Footer::extract_footer(FileSlice::from_vector(
        with_trailer(as_array, static_cast<std::uint32_t>(as_array.size()), 1337)));
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->first.version.index_format_version, 6u);
    EXPECT_EQ(arr->first.crc, 9u);
}

// Formats 4 and 7 open while 3 and 8 are refused, which pins both ends of the accepted range. The
// row with major 1 and format 4 shows that a different major number alone does not cause a
// refusal.
TEST(FooterTest, IndexFormatVersionRange) {
    const struct {
        std::uint32_t major;
        std::uint32_t format;
        bool compatible;
    } cases[] = {{0, 3, false}, {0, 8, false}, {1, 4, true}, {0, 7, true}};
    for (const auto& c : cases) {
        const std::string json = footer_json(c.major, c.format);
        const Bytes file = with_trailer(json, static_cast<std::uint32_t>(json.size()), 1337, "b");
        auto body = open_footed_body(FileSlice::from_vector(file), "seg.idx");
        EXPECT_EQ(body.has_value(), c.compatible) << c.format;
        if (!c.compatible) {
            // Checked with ASSERT because the incompatibility details read next belong to this
            // kind.
            ASSERT_EQ(body.error().kind, OpenReadError::Kind::IncompatibleIndex);
            EXPECT_EQ(body.error().incompatibility->index_version.index_format_version, c.format);
            EXPECT_EQ(body.error().incompatibility->library_version, version());
        }
    }
    // A damaged trailer surfaces as an I/O error that carries the path given by the caller, since
    // the slice itself is passed without a name.
    auto err = open_footed_body(FileSlice::from_vector(Bytes(3, 0)), "seg.idx");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind, OpenReadError::Kind::IoError);
    EXPECT_EQ(err.error().filepath, "seg.idx");
}

TEST(FooterTest, CrcIsNotCheckedOnRead) {
    Bytes file = write_footed("hello");
    // The body starts at offset 0, so this changes "hello" to "jello" and leaves the trailer as
    // written. Extraction still succeeds, so its success says nothing about whether the body is
    // intact.
    file[0] = 'j';
    auto r = Footer::extract_footer(FileSlice::from_vector(file));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second.read_bytes()->as_text(), "jello");
}

}  // namespace
}  // namespace wendex
