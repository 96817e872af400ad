// The catalogue file: its exact bytes (checked against Python's struct), strict decoding of
// damaged files, the read that only treats ENOENT as absence and moves damage aside, and the
// durable save.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/testing/mutate_bytes.hpp"
#include "index/index_metadata.hpp"

namespace vetchdb::index {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The lengths of its three strings fix the offsets used below. Each string is stored after an
// 8-byte length, so they take 18, 14 and 11 bytes. After the 8-byte entry count the type number
// therefore starts at 8 + 18 + 14 + 11 = 51. Changing a string moves these offsets and the 71-byte
// total.
const IndexMetadata kPersonAge{"Person_age", "Person", "age", IndexType::BTree, 1700000000, 3};

// A file that cannot be opened gives an empty result, not a failure, so a test that expects empty
// bytes has to prove the file's existence some other way.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it back.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Clears what an earlier run left behind, so checks for a missing file or a file count start from
// an empty directory.
fs::path fresh_dir(const char* name) {
    fs::path d = fs::current_path() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

TEST(IndexMetadataFile, OneEntryIsTheGolden71BytesAndPythonStructParsesIt) {
    Bytes bytes = encode_metadata(std::span(&kPersonAge, 1));
    ASSERT_EQ(bytes.size(), 71u);
    // The count 1 as eight little-endian bytes, then the low byte of the first string's length,
    // 10.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x0a}));
    auto back = decode_metadata(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, std::vector{kPersonAge});

    fs::path dir = fresh_dir("golden");
    ASSERT_TRUE(save_metadata(dir, std::span(&kPersonAge, 1)));
    EXPECT_EQ(read_file(dir / "metadata.bin"), bytes);
    // The `\n` escapes put real line breaks inside the quoted argument, which Python needs around
    // `def`. The `<` formats read little-endian without padding, and `o==len(b)` proves that the
    // fields fill the file exactly. The path appended after the closing quote becomes
    // `sys.argv[1]`.
    std::string cmd = "python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); o=0\n"
                      "def q(f):\n global o; v=struct.unpack_from(f,b,o); o+=struct.calcsize(f); return v[0]\n"
                      "def t():\n global o; n=q('<Q'); s=b[o:o+n].decode(); o+=n; return s\n"
                      "assert q('<Q')==1; r=(t(),t(),t(),q('<I'),q('<q'),q('<Q')); assert o==len(b)\n"
                      "assert r==('Person_age','Person','age',1,1700000000,3), r\" " +
                      (dir / "metadata.bin").string();
    // Placed after the byte and round-trip checks, so those still run on a machine without Python.
    if (std::system("python3 -c pass") != 0) GTEST_SKIP() << "python3 missing";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(IndexMetadataFile, DecoderRefusesEveryDamagedForm) {
    const Bytes good = encode_metadata(std::span(&kPersonAge, 1));
    // Every proper prefix ends the file early.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(decode_metadata(std::span(good.data(), n))) << "prefix " << n;
    // `patch` overwrites the good bytes at `offset`; `message` is a part of the error text that
    // must appear.
    struct Case { const char* what; std::size_t offset; Bytes patch; const char* message; };
    // Offset 16 is the first letter of the name, after the count and the name's length; 51 is the
    // type number and 55 the timestamp. The patch {1, 0, 0, 1} has a valid low byte but reads as
    // 0x01000001, so a decoder looking at one byte only would wrongly accept it as BTree.
    const std::vector<Case> cases = {
        {"type 4", 8 + 18 + 14 + 11, {4, 0, 0, 0}, "index_type 4"},
        {"type with high bytes", 8 + 18 + 14 + 11, {1, 0, 0, 1}, "index_type"},
        {"name not UTF-8", 16, {0xff}, "not valid UTF-8"},
        {"name length past the end", 8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, "exceeds"},
        {"count past the file", 0, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, "entry count"},
        {"timestamp out of calendar", 8 + 18 + 14 + 11 + 4, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
         "value is not a legal timestamp: 9223372036854775807"},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        // Overwriting keeps the size at 71 bytes, so the refusal comes from the patched value and
        // not from a short file.
        std::copy(c.patch.begin(), c.patch.end(), bad.begin() + c.offset);
        auto r = decode_metadata(bad);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.message), std::string::npos) << c.what << ": " << r.error();
    }
    // Bytes after the last counted entry are tolerated, unlike missing ones.
    Bytes trailing = good;
    trailing.push_back(9);
    EXPECT_TRUE(decode_metadata(trailing));
}

// Mutated catalogues (flipped and set bytes, huge lengths and counts, cuts, splices) are
// refused with a message or decode to entries that encode and decode back unchanged.
TEST(IndexMetadataFile, MutatedCataloguesFailCleanlyOrRoundTrip) {
    // Edge values for each kind of field: negative, zero and largest timestamps, empty strings, a
    // two-byte UTF-8 letter and a number that needs more than 32 bits.
    const std::vector<IndexMetadata> entries{kPersonAge,
                                             {"Doc_body", "Doc", "body", IndexType::FullText, -5, 0},
                                             {"tax", "Class", "subClassOf", IndexType::Taxonomy, 0, 1ULL << 40},
                                             {"h\xC3\xA9", "", "", IndexType::Hash, kMaxTimestamp, 7}};
    const std::vector<Bytes> seeds{encode_metadata(entries), encode_metadata(std::span(entries).first(1)),
                                   encode_metadata({})};
    // A fixed seed starts the engine in the same state on every run, so a failure can be repeated.
    std::mt19937_64 rng(17);
    std::size_t decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        const Bytes mutant = base::testing::mutate_bytes(rng, seeds[rng() % seeds.size()], seeds);
        auto r = decode_metadata(mutant);
        if (!r) {
            EXPECT_FALSE(r.error().empty());
            continue;
        }
        ++decoded;
        // Entries are compared, not bytes: a mutant may carry trailing bytes that the decoder
        // accepts and a new encoding does not reproduce.
        auto back = decode_metadata(encode_metadata(*r));
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(*back, *r);
    }
    // Without this floor a decoder that refused everything would pass the loop.
    EXPECT_GT(decoded, 100u);
}

TEST(IndexMetadataFile, DamagedFilesAreMovedAsideIntactAndOnlyAMissingFileIsAbsent) {
    const Bytes good = encode_metadata(std::span(&kPersonAge, 1));
    Bytes type4 = good;
    type4[8 + 18 + 14 + 11] = 4;
    // Fifty bytes end inside the last string: its text occupies bytes 48 to 50, so only "ag" of
    // "age" remains.
    const std::vector<std::pair<const char*, Bytes>> damaged = {
        {"empty", {}}, {"truncated", Bytes(good.begin(), good.begin() + 50)}, {"type 4", type4}};
    for (const auto& [what, bytes] : damaged) {
        fs::path dir = fresh_dir("damaged");
        write_file(dir / "metadata.bin", bytes);
        MetadataRead r = read_metadata(dir);
        ASSERT_EQ(r.outcome, MetadataRead::Outcome::Damaged) << what;
        EXPECT_TRUE(r.error.starts_with("Serialization error: Failed to deserialize metadata: ")) << r.error;
        EXPECT_FALSE(fs::exists(dir / "metadata.bin")) << what;
        // Must hold before the file is read back, because reading an empty path would give no
        // bytes and match the "empty" case.
        ASSERT_FALSE(r.moved_to.empty()) << what;
        EXPECT_EQ(read_file(r.moved_to), bytes) << what;
    }
    fs::path dir = fresh_dir("unreadable");
    // Checked while the directory is still empty; the next step creates something under the
    // catalogue's name.
    EXPECT_EQ(read_metadata(dir).outcome, MetadataRead::Outcome::Absent);
    // A catalogue that exists but cannot be read (here a directory) is not "absent".
    fs::create_directory(dir / "metadata.bin");
    MetadataRead r = read_metadata(dir);
    EXPECT_EQ(r.outcome, MetadataRead::Outcome::Damaged);
    EXPECT_TRUE(r.error.starts_with("Failed to read metadata: ")) << r.error;
    EXPECT_FALSE(fs::exists(dir / "metadata.bin"));
}

TEST(IndexMetadataFile, SaveReplacesWholeLeavesNoTempAndReportsFailures) {
    fs::path dir = fresh_dir("save");
    std::vector<IndexMetadata> two = {kPersonAge, {"Doc_text", "Doc", "text", IndexType::FullText, -5, 0}};
    ASSERT_TRUE(save_metadata(dir, two));
    // The second save holds fewer entries, so the dropped one must be gone afterwards.
    ASSERT_TRUE(save_metadata(dir, std::span(&kPersonAge, 1)));
    EXPECT_EQ(read_metadata(dir).entries, std::vector{kPersonAge});
    // A leftover temporary file would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // With no directory given, saving succeeds; a directory that was given but does not exist is
    // an error and is not created.
    EXPECT_TRUE(save_metadata(std::nullopt, two));
    auto missing = save_metadata(dir / "gone", two);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DbErrorKind::Other);
    EXPECT_NE(missing.error().to_string().find("Failed to write metadata: "), std::string::npos);
}

}  // namespace
}  // namespace vetchdb::index
