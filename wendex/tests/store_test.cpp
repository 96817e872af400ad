// The document store end to end: golden layouts, reader errors, the block cache, the
// block-closing rule, stacking, the compressor thread's failures, random round trips and
// damaged files.
#include <gtest/gtest.h>

#include <lz4.h>

#include <random>
#include <thread>

#include "wendex/common/vint.hpp"
#include "wendex/schema/stored_document.hpp"
#include "wendex/store/compressor.hpp"
#include "wendex/store/reader.hpp"
#include "wendex/store/writer.hpp"
#include "wendex/tests/store_test_util.hpp"

namespace wendex::store {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::MemoryFile;
using testing::MemoryWrite;

struct Built {
    std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
};

// The writer gets its own MemoryWrite on the shared file, so the caller can still inspect the
// bytes and the terminated flag once the writer is closed or destroyed.
StoreWriter make_writer(const std::shared_ptr<MemoryFile>& file, Compressor c, std::uint64_t block_size,
                        bool dedicated) {
    auto w = StoreWriter::create(std::make_unique<MemoryWrite>(file), c, block_size, dedicated);
    EXPECT_TRUE(w);
    return std::move(*w);
}

// A store of the given serialized documents, closed.
Bytes write_store(const std::vector<Bytes>& docs, Compressor c, std::uint64_t block_size, bool dedicated) {
    auto file = std::make_shared<MemoryFile>();
    StoreWriter writer = make_writer(file, c, block_size, dedicated);
    for (const auto& d : docs) EXPECT_TRUE(writer.add_document_bytes(d));
    // The file is read only after close, which writes out the open block, the skip index and the
    // footer. With a dedicated thread it also waits for that thread, whose error it returns.
    const auto closed = std::move(writer).close();
    EXPECT_TRUE(closed) << closed.error().to_string();
    EXPECT_TRUE(file->terminated);
    return file->bytes;
}

// The cache argument counts decompressed blocks, not bytes, as DecompressionsByCapacity shows. The
// error text is streamed only when the expectation fails, so error() is not called on a reader
// that opened.
StoreReader open_reader(const Bytes& body, std::size_t cache = 100) {
    auto r = StoreReader::open(FileSlice::from_bytes(OwnedBytes(body)), cache);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
}

std::vector<StoreCheckpoint> checkpoints_of(const StoreReader& reader) {
    std::vector<StoreCheckpoint> out;
    // For stores with a decodable skip index: each step is unwrapped without a check, and the loop
    // ends at the first success that holds no checkpoint.
    auto walk = reader.skip_index().checkpoints();
    while (auto c = *walk.next()) out.push_back(*c);
    return out;
}

Bytes random_doc(std::mt19937_64& rng, std::size_t max_len) {
    // The length runs from 1 to max_len, so no document is empty.
    Bytes d(rng() % max_len + 1);
    // Compressible: a small alphabet.
    for (auto& b : d) b = static_cast<std::uint8_t>('a' + rng() % 4);
    return d;
}

// The footer is the last 28 bytes: a u32 version, the u64 offset of the skip index, one compressor
// byte and 15 zero bytes. The body must be at least that long.
Bytes footer_of(const Bytes& body) { return Bytes(body.end() - 28, body.end()); }

TEST(StoreLayout, EmptyStoreIs29Bytes) {
    for (const Compressor c : {Compressor::None, Compressor::Lz4}) {
        for (const bool dedicated : {false, true}) {
            const Bytes body = write_store({}, c, 16384, dedicated);
            // The leading 0x80 is a skip index of zero layers. The footer follows with version 2
            // and offset 0, since no block data comes before the index. One byte and 28 make the
            // 29.
            Bytes expected{0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(c)};
            expected.resize(29, 0);
            EXPECT_EQ(body, expected);
            const StoreReader reader = open_reader(body);
            EXPECT_EQ(reader.document_bytes(0).error().to_string(),
                      WendexError::invalid_argument("Failed to lookup Doc #0.").to_string());
            // The walk over an empty store ends at once instead of handing out an error, unlike
            // the lookup by id above.
            EXPECT_FALSE(reader.iter_document_bytes(nullptr).next());
        }
    }
}

TEST(StoreLayout, OneBlockInNoneAndLz4) {
    const std::vector<Bytes> docs = {Bytes(30, 'x'), Bytes(5, 'y'), Bytes(12, 'z')};
    Bytes block;
    for (const auto& d : docs) block.insert(block.end(), d.begin(), d.end());
    // After the 47 document bytes come the little-endian u32 start offsets 0, 30 and 35, then the
    // document count 3. Document ends are not stored: each is the next start, or the start of this
    // table for the last document. The block is 47 + 16 = 63 bytes.
    for (std::uint32_t off : {0u, 30u, 35u, 3u}) {
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(off >> (8 * i)));
    }
    const Bytes plain = write_store(docs, Compressor::None, 16384, false);
    // Block data, then the skip index (1 layer ending at 5: run of 1 checkpoint, docs 0 bytes 0,
    // 3 documents, 63 bytes), then the footer with offset 63.
    Bytes expected = block;
    ASSERT_EQ(block.size(), 63u);
    // Every byte here is a one-byte VInt with its high bit set, so the block length 63 shows as
    // 0xBF.
    for (std::uint8_t b : {0x81, 0x85, 0x81, 0x80, 0x80, 0x83, 0xBF}) expected.push_back(b);
    // These 13 bytes are version 2, offset 63 and compressor id 0. The resize below adds the 15
    // zero bytes that bring the footer to 28.
    for (std::uint8_t b : {2, 0, 0, 0, 63, 0, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
    expected.resize(expected.size() + 15, 0);
    EXPECT_EQ(plain, expected);
    const StoreReader plain_reader = open_reader(plain);
    EXPECT_EQ(checkpoints_of(plain_reader), (std::vector<StoreCheckpoint>{{0, 3, 0, block.size()}}));

    // The compressed bytes are not compared with a literal, because the LZ4 format lets encoders
    // choose different output for the same input. The test checks the checkpoint, the footer and
    // the decoded block instead.
    const Bytes lz = write_store(docs, Compressor::Lz4, 16384, true);
    const StoreReader reader = open_reader(lz);
    const auto cps = checkpoints_of(reader);
    ASSERT_EQ(cps.size(), 1u);
    EXPECT_EQ(cps[0].doc_start, 0u);
    EXPECT_EQ(cps[0].doc_end, 3u);
    EXPECT_EQ(cps[0].byte_start, 0u);
    const Bytes footer = footer_of(lz);
    std::uint64_t offset = 0;
    // Rebuilds the little-endian offset from footer bytes 4 to 11, highest byte first. It must
    // equal the end of the only block, because the skip index starts right after the block data.
    for (int i = 7; i >= 0; --i) offset = offset << 8 | footer[4 + i];
    EXPECT_EQ(offset, cps[0].byte_end);
    EXPECT_EQ(footer[0], 2);
    EXPECT_EQ(footer[12], 1);
    EXPECT_TRUE(std::all_of(footer.begin() + 13, footer.end(), [](std::uint8_t b) { return b == 0; }));
    // The block starts with the u32 uncompressed length and decodes with a plain LZ4 decoder.
    std::uint32_t len = lz[0] | lz[1] << 8 | lz[2] << 16 | static_cast<std::uint32_t>(lz[3]) << 24;
    EXPECT_EQ(len, block.size());
    Bytes decoded(len);
    // The checkpoint's byte range includes the 4-byte length prefix, so the LZ4 input is 4 bytes
    // shorter than the range. The call returns the number of bytes decoded, or a negative value on
    // malformed input.
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(lz.data() + 4), reinterpret_cast<char*>(decoded.data()),
                                  static_cast<int>(cps[0].byte_end - 4), static_cast<int>(len)),
              static_cast<int>(len));
    EXPECT_EQ(decoded, block);
    for (std::uint32_t d = 0; d < 3; ++d) {
        const auto bytes = reader.document_bytes(d);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->to_vector(), docs[d]);
    }
}

TEST(StoreReaderOpen, FooterAndRegionErrors) {
    // Folds the result into one string so that success and failure can be compared alike. A
    // successful open gives the marker <ok>.
    const auto open_err = [](const Bytes& body) {
        auto r = StoreReader::open(FileSlice::from_bytes(OwnedBytes(body)), 0);
        return r ? std::string("<ok>") : r.error().to_string();
    };
    // 27 bytes is one short of a footer, the longest input that must fail on size alone.
    EXPECT_EQ(open_err(Bytes(27, 0)), "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27).");
    EXPECT_EQ(StoreReader::open(FileSlice::from_bytes(OwnedBytes(Bytes(27, 0))), 0).error().kind(),
              IoErrorKind::UnexpectedEof);
    Bytes footer_only(28, 0);
    // With version 2, offset 0 and compressor 0 the footer itself is valid. The skip index region
    // before it is empty, so the failure comes from reading the layer count.
    footer_only[0] = 2;
    EXPECT_EQ(open_err(footer_only), "Reach end of buffer while reading VInt");
    // This body is one index byte plus the footer, so the patches below hit the version at byte 1,
    // the offset at byte 5 and the compressor at byte 13.
    Bytes empty = write_store({}, Compressor::Lz4, 16384, false);
    EXPECT_EQ(open_err(empty), "<ok>");
    // Both versions must open, and the reader must report the one it found, because
    // deserialize_document takes it as an argument.
    for (std::uint8_t version : {1, 2}) {
        Bytes v = empty;
        v[1] = version;
        EXPECT_EQ(open_err(v), "<ok>");
        EXPECT_EQ(open_reader(v).store_version(), version);
    }
    Bytes v3 = empty;
    v3[1] = 3;
    EXPECT_EQ(open_err(v3), "Invalid doc store version 3");
    Bytes bad_compressor = empty;
    bad_compressor[13] = 2;
    EXPECT_EQ(open_err(bad_compressor), "unknown compressor id 2");
    Bytes far_offset = empty;
    // Changes the offset from 0 to 16, although only one byte comes before the footer.
    far_offset[5] = 0x10;
    EXPECT_NE(open_err(far_offset), "<ok>");
}

TEST(StoreReaderBlocks, DocRangeInBlock) {
    Bytes block(40, 7);
    // Three documents share 40 bytes, starting at 0, 10 and 25; the final 3 is their count. The
    // block is 56 bytes, so the offset table starts at 56 - 4 - 12 = 40, which is also where
    // document 2 ends.
    for (std::uint32_t off : {0u, 10u, 25u, 3u}) {
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(off >> (8 * i)));
    }
    const OwnedBytes b(block);
    EXPECT_EQ(*doc_range_in_block(b, 0), (std::pair<std::size_t, std::size_t>{0, 10}));
    EXPECT_EQ(*doc_range_in_block(b, 2), (std::pair<std::size_t, std::size_t>{25, 40}));
    // The two positions past the end fail differently: the one equal to the count is an I/O error,
    // and the one beyond it is an internal error.
    const auto at3 = doc_range_in_block(b, 3);
    ASSERT_FALSE(at3);
    EXPECT_EQ(at3.error().kind(), WendexError::Kind::IoError);
    EXPECT_EQ((*at3.error().io_error())->to_string(), "failed to fill whole buffer");
    const auto at4 = doc_range_in_block(b, 4);
    ASSERT_FALSE(at4);
    EXPECT_EQ(at4.error().kind(), WendexError::Kind::InternalError);
    EXPECT_EQ(*at4.error().text(), "Attempted to read doc from wrong block");
    // Damaged blocks: too short, a count beyond the block, offsets outside it.
    EXPECT_FALSE(doc_range_in_block(OwnedBytes(Bytes{1, 2}), 0));
    // The last four bytes give a count of 65535, whose offset table would be far longer than the
    // 8-byte block.
    EXPECT_FALSE(doc_range_in_block(OwnedBytes(Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0, 0}), 0));
    Bytes bad = block;
    // The offset table starts at byte 40, so byte 44 is the low byte of document 1's start.
    // Reading document 0 must fail as well, because that start is its end.
    bad[44] = 200;  // offset of document 1 beyond the documents
    EXPECT_FALSE(doc_range_in_block(OwnedBytes(bad), 0));
}

TEST(StoreReaderBlocks, Lz4LengthPrefixMismatch) {
    const Bytes block(90, 'q');
    // LZ4_compressBound gives the worst-case size, so the compression cannot run out of room. The
    // first 4 bytes stay zero until the length prefix is set.
    Bytes stored(4 + LZ4_compressBound(90));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(stored.data() + 4), 90,
                                       static_cast<int>(stored.size() - 4));
    stored.resize(4 + static_cast<std::size_t>(n));
    // The prefix now promises 100 bytes while the data decodes to 90. The decoder itself succeeds,
    // so only comparing the two lengths reveals the damage.
    stored[0] = 100;
    const auto r = decompress_block(Compressor::Lz4, stored);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "doc store block not completely decompressed, data corruption");
    // Three bytes are too few for the 4-byte length prefix.
    EXPECT_EQ(decompress_block(Compressor::Lz4, Bytes{1, 2, 3}).error().kind(), IoErrorKind::InvalidData);
    // A prefix announcing 4 GiB from a few bytes is refused without allocating it.
    EXPECT_FALSE(decompress_block(Compressor::Lz4, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x61}));
}

TEST(StoreReaderCache, DecompressionsByCapacity) {
    // Three blocks of one 100-byte document each (block size 50).
    const std::vector<Bytes> docs = {Bytes(100, 'a'), Bytes(100, 'b'), Bytes(100, 'c')};
    // Each document is larger than the block size and closes its own block, so document ids and
    // block numbers agree in the orders below.
    const Bytes body = write_store(docs, Compressor::Lz4, 50, false);
    const auto reads_for = [&](std::size_t capacity, const std::vector<std::uint32_t>& order) {
        auto handle = std::make_shared<testing::CountingHandle>(body);
        auto reader = StoreReader::open(FileSlice(handle), capacity);
        EXPECT_TRUE(reader);
        // The count is taken after open, so reads of the footer and skip index are left out. Each
        // call uses a new reader with an empty cache, and the difference is the number of blocks
        // that had to be fetched.
        const std::size_t before = handle->reads.load();
        for (const auto d : order) {
            const auto bytes = reader->document_bytes(d);
            EXPECT_TRUE(bytes);
            EXPECT_EQ(bytes->to_vector(), docs[d]);
        }
        return handle->reads.load() - before;
    };
    // Capacity 0 keeps nothing, so three requests for one block cost three reads. With capacity 1,
    // block 1 pushes out block 0 and the order 0, 1, 0 costs three as well. With capacity 2 the
    // second request for 0 is a hit.
    EXPECT_EQ(reads_for(0, {0, 0, 0}), 3u);
    EXPECT_EQ(reads_for(1, {0, 1, 0}), 3u);
    EXPECT_EQ(reads_for(2, {0, 1, 0}), 2u);
    EXPECT_EQ(reads_for(2, {0, 1, 2, 0}), 4u);  // the third block evicts the least recently used
    EXPECT_EQ(reads_for(2, {0, 1, 0, 2, 0}), 3u);  // re-reading 0 made 1 the one to evict
}

TEST(StoreWriterBlocks, ClosingRule) {
    // Documents of 100 bytes under block size 16384: each adds 108 to the rule's count, so the
    // block closes with the document whose sum first exceeds 16384: 152 documents (16416).
    std::vector<Bytes> docs(400, Bytes(100, 'd'));
    const StoreReader reader = open_reader(write_store(docs, Compressor::None, 16384, false));
    const auto cps = checkpoints_of(reader);
    // 400 documents split into 152 + 152 + 96, and the last block is the one that close writes.
    // The rule counts 8 bytes per document on top of its data although the offset table stores 4,
    // so a full block here is 15200 + 608 + 4 = 15812 bytes.
    ASSERT_EQ(cps.size(), 3u);
    EXPECT_EQ(cps[0].doc_end - cps[0].doc_start, 152u);
    EXPECT_EQ(cps[1].doc_end - cps[1].doc_start, 152u);
    EXPECT_EQ(cps[2].doc_end - cps[2].doc_start, 96u);
    // "Equal" does not close: documents of 120 bytes count 128 each, 128 of them exactly 16384.
    std::vector<Bytes> exact(129, Bytes(120, 'e'));
    const auto cps_exact = checkpoints_of(open_reader(write_store(exact, Compressor::None, 16384, false)));
    // After 128 documents the sum is exactly 16384 and the block stays open; document 129 brings
    // it to 16512 and closes it. If equality closed the block, there would be two checkpoints, of
    // 128 documents and 1.
    ASSERT_EQ(cps_exact.size(), 1u);
    EXPECT_EQ(cps_exact[0].doc_end, 129u);
    // A document larger than the block size closes its block at once, with the ones before it.
    std::vector<Bytes> big = {Bytes(10, 'a'), Bytes(100000, 'b'), Bytes(10, 'c')};
    const StoreReader big_reader = open_reader(write_store(big, Compressor::Lz4, 16384, true));
    const auto cps_big = checkpoints_of(big_reader);
    // The 10-byte document counts 18 and leaves the block open, and the 100000-byte one then
    // closes it with both inside. The last document gets a block of its own at close.
    ASSERT_EQ(cps_big.size(), 2u);
    EXPECT_EQ(cps_big[0].doc_end, 2u);
    EXPECT_EQ(big_reader.document_bytes(1)->to_vector(), big[1]);
}

// Writes, closes, reopens and reads every document, across modes, compressors and block sizes
// that give from one to several hundred blocks (so three skip-index layers).
TEST(StoreRoundTrip, RandomDocumentsEveryMode) {
    std::mt19937_64 rng(17);
    for (const Compressor c : {Compressor::None, Compressor::Lz4}) {
        for (const bool dedicated : {false, true}) {
            // Block size 1 closes a block with each document and so gives 700 blocks. That is past
            // the 512 at which the LayerShapes test expects a fourth layer.
            for (const std::uint64_t block_size : {1ull, 64ull, 1000ull, 16384ull}) {
                std::vector<Bytes> docs;
                const std::size_t n = 700;
                for (std::size_t i = 0; i < n; ++i) docs.push_back(random_doc(rng, 80));
                const Bytes body = write_store(docs, c, block_size, dedicated);
                // Three cached blocks are far fewer than the small block sizes produce, so reading
                // in id order keeps evicting.
                const StoreReader reader = open_reader(body, 3);
                EXPECT_EQ(reader.compressor(), c);
                for (std::uint32_t d = 0; d < n; ++d) {
                    const auto bytes = reader.document_bytes(d);
                    ASSERT_TRUE(bytes) << bytes.error().to_string();
                    ASSERT_EQ(bytes->to_vector(), docs[d]);
                }
                // The ids run from 0 to 699, so 700 is the first that must not be found.
                EXPECT_EQ(reader.document_bytes(n).error().to_string(),
                          WendexError::invalid_argument("Failed to lookup Doc #700.").to_string());
                // A null alive set means no filter, so the walk must give the documents in id
                // order.
                auto it = reader.iter_document_bytes(nullptr);
                std::size_t seen = 0;
                while (auto next = it.next()) {
                    ASSERT_TRUE(*next);
                    ASSERT_EQ((*next)->to_vector(), docs[seen]);
                    ++seen;
                }
                // Without this count a walk that stopped early would pass, since the loop only
                // checks the documents it is given.
                EXPECT_EQ(seen, n);
            }
        }
    }
}

TEST(StoreRoundTrip, DocumentsThroughTheSchema) {
    SchemaBuilder builder;
    TextOptions stored;
    stored.stored = true;
    builder.add_text_field("node_id", stored);
    // Default options leave this field unstored. Its value is added to each document below but
    // must not reach the store, so one entry per document comes back.
    builder.add_text_field("content", TextOptions{});
    const Schema schema = std::move(builder).build();
    auto file = std::make_shared<MemoryFile>();
    StoreWriter writer = make_writer(file, Compressor::Lz4, 16384, true);
    for (int i = 0; i < 50; ++i) {
        Document doc;
        const std::string id = "node-" + std::to_string(i);
        doc.add_entry(Field(0), ValueView::str(id));
        doc.add_entry(Field(1), ValueView::str("some indexed text"));
        ASSERT_TRUE(writer.add_document(doc, schema));
    }
    ASSERT_TRUE(std::move(writer).close());
    const StoreReader reader = open_reader(file->bytes);
    for (std::uint32_t i = 0; i < 50; ++i) {
        const auto bytes = reader.document_bytes(i);
        ASSERT_TRUE(bytes);
        // Decoding needs the version from the footer of the store the bytes came from, since the
        // reader accepts more than one.
        const auto doc = document::de::deserialize_document(bytes->as_slice(), reader.store_version());
        ASSERT_TRUE(doc);
        ASSERT_EQ(doc->num_entries(), 1u);
        EXPECT_EQ(doc->entry(0).second.as_str(), "node-" + std::to_string(i));
    }
}

TEST(StoreIteration, DeletedDocumentsAreSkipped) {
    std::vector<Bytes> docs;
    for (int i = 0; i < 10; ++i) docs.push_back(Bytes(30, static_cast<std::uint8_t>('a' + i)));
    // Each document counts 38 towards the limit of 100, so blocks close after three: ids 0-2, 3-5,
    // 6-8 and 9. The deleted ids are then the first of one block and the middle of another.
    const StoreReader reader = open_reader(write_store(docs, Compressor::Lz4, 100, false));
    // Bit i stands for document i: ten set bits without bits 3 and 7 give 0x377.
    const std::uint64_t word = 0x3FF & ~(1ull << 3) & ~(1ull << 7);
    const AliveBitSet alive = AliveBitSet::from_words(10, std::vector<std::uint64_t>{word});
    auto it = reader.iter_document_bytes(&alive);
    std::vector<Bytes> seen;
    while (auto next = it.next()) {
        ASSERT_TRUE(*next);
        seen.push_back((*next)->to_vector());
    }
    std::vector<Bytes> expected;
    for (std::uint32_t d = 0; d < 10; ++d) {
        // The expected bytes come from lookups by id, which the alive set does not affect because
        // it is handed only to the walk.
        if (d != 3 && d != 7) expected.push_back(reader.document_bytes(d)->to_vector());
    }
    EXPECT_EQ(seen, expected);
}

TEST(StoreStacking, RebasesCheckpointsAndKeepsIdsConsecutive) {
    std::mt19937_64 rng(23);
    const auto make_store = [&](std::size_t n, std::vector<Bytes>& docs) {
        for (std::size_t i = 0; i < n; ++i) docs.push_back(random_doc(rng, 50));
        // Writes just the n documents added by this call, even if the list already held others.
        return write_store(std::vector<Bytes>(docs.end() - static_cast<std::ptrdiff_t>(n), docs.end()),
                           Compressor::Lz4, 200, false);
    };
    for (const bool dedicated : {false, true}) {
        std::vector<Bytes> all;
        auto file = std::make_shared<MemoryFile>();
        StoreWriter writer = make_writer(file, Compressor::Lz4, 200, dedicated);
        std::vector<Bytes> first_docs, second_docs;
        const Bytes first = make_store(60, first_docs);
        const Bytes second = make_store(90, second_docs);
        // Makes sure the stacked store has several blocks, so that rebasing is checked on more
        // than its first checkpoint.
        ASSERT_GE(checkpoints_of(open_reader(first)).size(), 6u);
        // Three documents count at most 3 * (50 + 8) = 174 under the limit of 200, so their block
        // is still open when the store is stacked. The writer has to put that block out first, or
        // the ids would no longer match the order of the calls.
        for (int i = 0; i < 3; ++i) {
            all.push_back(random_doc(rng, 50));
            ASSERT_TRUE(writer.add_document_bytes(all.back()));
        }
        ASSERT_TRUE(writer.stack_store(open_reader(first, 1)));
        all.insert(all.end(), first_docs.begin(), first_docs.end());
        all.push_back(random_doc(rng, 50));
        // This single document is again an open block when the second store is stacked.
        ASSERT_TRUE(writer.add_document_bytes(all.back()));
        ASSERT_TRUE(writer.stack_store(open_reader(second, 1)));
        all.insert(all.end(), second_docs.begin(), second_docs.end());
        for (int i = 0; i < 5; ++i) {
            all.push_back(random_doc(rng, 50));
            ASSERT_TRUE(writer.add_document_bytes(all.back()));
        }
        ASSERT_TRUE(std::move(writer).close());
        const StoreReader reader = open_reader(file->bytes);
        const auto cps = checkpoints_of(reader);
        ASSERT_FALSE(cps.empty());
        EXPECT_EQ(cps.front().doc_start, 0u);
        EXPECT_EQ(cps.front().byte_start, 0u);
        // Together with the zero start above and the document total below, this shows that the
        // checkpoints tile the store: no gap or overlap in documents or in bytes, including where
        // stacked and own blocks meet.
        for (std::size_t i = 1; i < cps.size(); ++i) EXPECT_TRUE(cps[i].follows(cps[i - 1])) << i;
        EXPECT_EQ(cps.back().doc_end, all.size());
        for (std::uint32_t d = 0; d < all.size(); ++d) {
            const auto bytes = reader.document_bytes(d);
            ASSERT_TRUE(bytes) << bytes.error().to_string();
            ASSERT_EQ(bytes->to_vector(), all[d]) << d;
        }
    }
}

TEST(StoreStacking, AppendStoreShiftsByDocumentsAndBytes) {
    std::mt19937_64 rng(29);
    std::vector<Bytes> other_docs;
    for (int i = 0; i < 1000; ++i) other_docs.push_back(random_doc(rng, 20));
    Bytes other = write_store(other_docs, Compressor::None, 1500, false);
    const auto other_cps = checkpoints_of(open_reader(other));
    ASSERT_GE(other_cps.size(), 10u);

    auto file = std::make_shared<MemoryFile>();
    // Drives the compressor without a StoreWriter, so the test chooses the block borders and has
    // to build complete blocks itself, offset table and count included.
    StoreCompressor compressor(std::make_unique<MemoryWrite>(file), Compressor::None);
    const std::vector<std::uint32_t> blocks_docs = {5, 7, 8};
    std::uint64_t bytes_so_far = 0;
    for (const auto n : blocks_docs) {
        // For n = 5 this is 15 data bytes, 20 bytes of offsets and a 4-byte count, 39 in total.
        // The three blocks take 39 + 53 + 60 = 152 bytes.
        Bytes block(n * 3, 'x');
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t off = i * 3;
            for (int b = 0; b < 4; ++b) block.push_back(static_cast<std::uint8_t>(off >> (8 * b)));
        }
        for (int b = 0; b < 4; ++b) block.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
        // The uncompressed size equals the size in the file only because the compressor is None.
        bytes_so_far += block.size();
        ASSERT_TRUE(compressor.compress_block(block, n));
    }
    ASSERT_TRUE(compressor.append_store(open_reader(other)));
    ASSERT_TRUE(std::move(compressor).finish());
    const auto cps = checkpoints_of(open_reader(file->bytes));
    ASSERT_EQ(cps.size(), 3 + other_cps.size());
    for (std::size_t i = 0; i < other_cps.size(); ++i) {
        // The first three checkpoints belong to the handmade blocks. The appended ones keep their
        // lengths and move by 5 + 7 + 8 = 20 documents and by 152 bytes.
        const auto& c = cps[3 + i];
        EXPECT_EQ(c.doc_start, other_cps[i].doc_start + 20);
        EXPECT_EQ(c.doc_end, other_cps[i].doc_end + 20);
        EXPECT_EQ(c.byte_start, other_cps[i].byte_start + bytes_so_far);
        EXPECT_EQ(c.byte_end, other_cps[i].byte_end + bytes_so_far);
    }
}

TEST(StoreCompressorThread, OutputFailureSurfacesAtSendOrClose) {
    // The compressor writes each block with one write call; the second write fails.
    {
        auto file = std::make_shared<MemoryFile>();
        // The value is the zero-based number of the first write that fails, so the first block is
        // still written.
        file->fail_from_write = 1;
        StoreWriter writer = make_writer(file, Compressor::None, 10, true);
        std::optional<IoError> send_error;
        // Each 20-byte document closes a block of size 10 and is sent to the thread at once. How
        // many sends succeed before one sees the failure depends on timing, so the loop runs until
        // an error appears, up to 200 times.
        for (int i = 0; i < 200 && !send_error; ++i) {
            auto r = writer.add_document_bytes(Bytes(20, 'a'));
            if (!r) send_error = r.error();
        }
        ASSERT_TRUE(send_error) << "a send after the thread ended must fail";
        EXPECT_EQ(send_error->to_string(), "disk full (injected)");
        // The failed send has already joined the thread and handed out its error. Close therefore
        // has no result left to report and must say so instead of succeeding.
        const auto closed = std::move(writer).close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().to_string(), "Thread already joined.");
        EXPECT_EQ(closed.error().kind(), IoErrorKind::Other);
        EXPECT_FALSE(file->terminated);
    }
    // Without a further send the close reports the thread's error.
    {
        auto file = std::make_shared<MemoryFile>();
        file->fail_from_write = 1;
        StoreWriter writer = make_writer(file, Compressor::Lz4, 10, true);
        ASSERT_TRUE(writer.add_document_bytes(Bytes(20, 'a')));
        // The second block is the one whose write fails, so the failure cannot come before this
        // send. No later send picks the error up, which leaves it to close.
        ASSERT_TRUE(writer.add_document_bytes(Bytes(20, 'b')));
        const auto closed = std::move(writer).close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().to_string(), "disk full (injected)");
    }
    // Inline mode returns the output's error from the call that wrote.
    {
        auto file = std::make_shared<MemoryFile>();
        // Here the very first write fails, and without a thread the call that closes the block
        // returns the error itself.
        file->fail_from_write = 0;
        StoreWriter writer = make_writer(file, Compressor::None, 10, false);
        EXPECT_EQ(writer.add_document_bytes(Bytes(20, 'a')).error().to_string(), "disk full (injected)");
    }
}

// A writer dropped without close must not leave a store that looks complete (its open block
// would be missing from it).
TEST(StoreCompressorThread, DroppedWriterLeavesNoCompleteStore) {
    for (const bool dedicated : {false, true}) {
        auto file = std::make_shared<MemoryFile>();
        {
            // The inner scope destroys the writer without close. The 500-byte document has closed
            // its block by then, while the 10-byte one has not reached the output.
            StoreWriter writer = make_writer(file, Compressor::Lz4, 100, dedicated);
            ASSERT_TRUE(writer.add_document_bytes(Bytes(500, 'a')));
            ASSERT_TRUE(writer.add_document_bytes(Bytes(10, 'b')));  // stays in the open block
        }
        EXPECT_FALSE(file->terminated);
        auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes(file->bytes)), 0);
        // Either outcome is accepted: the open fails, or it succeeds and document 1 cannot be
        // read. What must not happen is that the lost document seems to be there.
        EXPECT_FALSE(reader && reader->document_bytes(1));
    }
}

// Many threads fetching documents through one reader with a small cache: every fetch returns
// the right bytes (run under ThreadSanitizer to check the cache's locking).
TEST(StoreReaderConcurrency, SharedReaderWithSmallCache) {
    std::mt19937_64 rng(31);
    std::vector<Bytes> docs;
    for (int i = 0; i < 400; ++i) docs.push_back(random_doc(rng, 100));
    // Two cached blocks are far fewer than this store has, so the threads keep evicting each
    // other's blocks, and returned bytes must stay valid after their block has left the cache.
    const StoreReader reader = open_reader(write_store(docs, Compressor::Lz4, 500, true), 2);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value, because the loop changes t while the threads
        // run. Each thread has its own generator, since a shared one would be a data race.
        threads.emplace_back([&, t] {
            std::mt19937_64 local(static_cast<std::uint64_t>(t));
            for (int i = 0; i < 2000; ++i) {
                const auto d = static_cast<std::uint32_t>(local() % docs.size());
                const auto bytes = reader.document_bytes(d);
                // The threads only count mismatches, and one expectation after the joins reports
                // them.
                if (!bytes || bytes->to_vector() != docs[d]) mismatches.fetch_add(1);
            }
        });
    }
    // Joining before the check makes the count final, and the threads must end before the reader
    // and the documents they refer to go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Damaged store files: open and every read give values or errors, never a crash or a read
// outside the file.
TEST(StoreDamage, RandomCorruptionNeverCrashes) {
    std::mt19937_64 rng(41);
    std::vector<Bytes> docs;
    for (int i = 0; i < 300; ++i) docs.push_back(random_doc(rng, 60));
    for (const Compressor c : {Compressor::None, Compressor::Lz4}) {
        const Bytes good = write_store(docs, c, 256, false);
        for (int round = 0; round < 400; ++round) {
            Bytes damaged = good;
            const int hits = 1 + static_cast<int>(rng() % 4);
            // Hits spread evenly would mostly land in block data. Sending about half of them into
            // the last 80 bytes, 28 of which are the footer, exercises the structural checks far
            // more often.
            for (int k = 0; k < hits; ++k) {
                // Aim at the tail (skip index and footer) half of the time.
                const std::size_t at = rng() % 2 == 0 ? damaged.size() - 1 - rng() % std::min<std::size_t>(80, damaged.size())
                                                      : rng() % damaged.size();
                damaged[at] = static_cast<std::uint8_t>(rng());
            }
            auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes(damaged)), 2);
            // Refusing the file at open is a valid outcome, so the round ends there.
            if (!reader) continue;
            // The range goes past the 300 documents written, and the random step of 1 to 5 varies
            // which blocks are visited and in what order they replace each other in the cache.
            for (std::uint32_t d = 0; d < 320; d += 1 + static_cast<std::uint32_t>(rng() % 5)) {
                auto bytes = reader->document_bytes(d);
                // The result is ignored on purpose: these documents are random letters, so
                // decoding may well fail, but it must do so by returning an error.
                if (bytes) (void)document::de::deserialize_document(bytes->as_slice(), reader->store_version());
            }
            auto it = reader->iter_document_bytes(nullptr);
            // The cap is needed because a damaged index can claim more documents than were
            // written. An error item does not stop the loop; only the end of the walk does.
            for (int i = 0; i < 400; ++i) {
                if (!it.next()) break;
            }
        }
    }
}

}  // namespace
}  // namespace wendex::store

namespace wendex::store {
namespace {

// A store body assembled by hand: block data, one lowest-layer run, footer.
Bytes hand_store(const Bytes& data, const std::vector<StoreCheckpoint>& run, Compressor c = Compressor::None) {
    Bytes layer;
    // The run is encoded as given, without the check that SkipIndexBuilder makes on each
    // checkpoint. That lets the tests below describe blocks that do not exist or do not start at
    // document 0.
    encode_checkpoint_run(run, layer);
    Bytes body = data;
    vint::serialize_to_writer(1, body);
    // With a single layer, its end offset is simply its length.
    vint::serialize_to_writer(layer.size(), body);
    body.insert(body.end(), layer.begin(), layer.end());
    // The skip index starts right after the data, so its offset is the data size. The compressor
    // is only recorded here; the data must already be in that form.
    const auto footer = StoreFooter{2, data.size(), c}.to_bytes();
    body.insert(body.end(), footer.begin(), footer.end());
    return body;
}

// One document "hello" as a complete uncompressed block.
Bytes one_doc_block() {
    // Five document bytes, the start offset 0 and the count 1, both little-endian u32, make 13
    // bytes.
    Bytes block = {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 1, 0, 0, 0};
    return block;
}

TEST(StoreDamage, CheckpointBytesOutsideTheData) {
    // The checkpoint claims bytes [0, 50) while the data has 13. The index decodes without
    // trouble, so the error can only come from reading the block.
    const StoreReader reader = open_reader(hand_store(one_doc_block(), {{0, 1, 0, 50}}));
    const auto r = reader.document_bytes(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WendexError::Kind::IoError);
    EXPECT_EQ((*r.error().io_error())->kind(), IoErrorKind::InvalidData);
    // The live-document walk reports the failed block read with its kind.
    auto it = reader.iter_document_bytes(nullptr);
    const auto first = it.next();
    // The outer value shows that the walk has an item, and the inner failure shows that the item
    // is an error. A damaged block must not look like the end of the store.
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ((*first->error().io_error())->to_string(), "error when reading block in doc store");
}

TEST(StoreDamage, SeekToABlockThatDoesNotHoldTheDocument) {
    // The only checkpoint claims documents [5, 6): asking for document 0 must not underflow.
    const StoreReader reader = open_reader(hand_store(one_doc_block(), {{5, 6, 0, 13}}));
    // The seek lands on this block although document 0 lies before it. The position in the block
    // would be 0 - 5, which wraps to 4294967291 in 32 bits, so the start has to be compared before
    // subtracting.
    const auto r = reader.document_bytes(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WendexError::Kind::DataCorruption);
    // Document 5 is at position 0 of the same block and still reads.
    EXPECT_EQ(reader.document_bytes(5)->to_vector(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // Stacking such a store is refused instead of breaking the skip index invariant.
    auto file = std::make_shared<MemoryFile>();
    StoreWriter writer = make_writer(file, Compressor::None, 100, false);
    // The checkpoints have to start at document 0 to be moved behind the writer's own. The builder
    // would end the program on a checkpoint that does not follow, so bad input from a file has to
    // be turned into an error before it gets there.
    const auto stacked = writer.stack_store(open_reader(hand_store(one_doc_block(), {{5, 6, 0, 13}})));
    ASSERT_FALSE(stacked);
    EXPECT_EQ(stacked.error().to_string(), "stacked doc store has checkpoints that do not tile its data");
}

TEST(StoreDamage, UndecodableLowestLayerIsReportedByTheWalk) {
    Bytes body = one_doc_block();
    const Bytes layer = {0x80, 0x80, 0x80};  // a run of 0 checkpoints
    vint::serialize_to_writer(1, body);
    vint::serialize_to_writer(layer.size(), body);
    body.insert(body.end(), layer.begin(), layer.end());
    // The offset 13 is the size of the one-document block, which puts the index right behind it.
    const auto footer = StoreFooter{2, 13, Compressor::None}.to_bytes();
    body.insert(body.end(), footer.begin(), footer.end());
    // The open succeeds because the layer end of 3 fits the bytes present; the run itself is not
    // decoded until a lookup or a walk needs it.
    const StoreReader reader = open_reader(body);
    EXPECT_FALSE(reader.document_bytes(0));
    auto it = reader.iter_document_bytes(nullptr);
    const auto first = it.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    // The walk hands out the failure once and then ends, so a caller that loops until the end
    // cannot get stuck on the same error.
    EXPECT_FALSE(it.next());
}

}  // namespace
}  // namespace wendex::store
