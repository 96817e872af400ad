// Mutation fuzzing of the document store reader: stores written by the writer (uncompressed and
// LZ4, one and many blocks, several skip-index layers, documents stored through a schema),
// mutated, opened, and every document fetched by id, walked in order and decoded. Each read
// gives bytes or an error; nothing may crash, hang, overread or allocate without bound. Shared
// by the short run of the fast suite and the long run of the slow label.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "base/testing/fuzz_rounds.hpp"
#include "wendex/schema/stored_document.hpp"
#include "wendex/store/reader.hpp"
#include "wendex/store/writer.hpp"
#include "wendex/tests/store_test_util.hpp"

namespace wendex::store::fuzz {

using base::testing::FuzzBytes;

inline FuzzBytes write_store(Compressor c, std::uint64_t block_size, int docs, bool through_schema) {
    SchemaBuilder builder;
    TextOptions stored;
    stored.stored = true;
    builder.add_text_field("node_id", stored);
    NumericOptions number;
    number.stored = true;
    builder.add_field({"n", FieldType::u64(number)});
    const Schema schema = std::move(builder).build();
    auto file = std::make_shared<testing::MemoryFile>();
    auto writer = StoreWriter::create(std::make_unique<testing::MemoryWrite>(file), c, block_size, false);
    EXPECT_TRUE(writer);
    for (int i = 0; i < docs; ++i) {
        if (through_schema) {
            Document doc;
            const std::string id = "node-" + std::to_string(i);
            doc.add_entry(Field(0), ValueView::str(id));
            doc.add_entry(Field(1), ValueView::u64(static_cast<std::uint64_t>(i) * 977));
            EXPECT_TRUE(writer->add_document(doc, schema));
        } else {
            const FuzzBytes bytes(static_cast<std::size_t>(1 + i % 23), static_cast<std::uint8_t>('a' + i % 5));
            EXPECT_TRUE(writer->add_document_bytes(bytes));
        }
    }
    EXPECT_TRUE(std::move(*writer).close());
    return file->bytes;
}

inline std::vector<FuzzBytes> fuzz_seeds() {
    return {write_store(Compressor::None, 16384, 0, false), write_store(Compressor::None, 64, 40, false),
            write_store(Compressor::Lz4, 48, 60, true), write_store(Compressor::Lz4, 16384, 12, true),
            write_store(Compressor::None, 20, 300, false)};
}

// Returns how many documents were read whole.
inline int fuzz_input(std::span<const std::uint8_t> bytes) {
    auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes::copy_of(bytes)), 2);
    if (!reader) {
        EXPECT_FALSE(reader.error().to_string().empty());
        return 0;
    }
    int read = 0;
    for (std::uint32_t d = 0; d < 320; d += 1 + d / 16) {
        auto doc = reader->document_bytes(d);
        if (!doc) continue;
        ++read;
        (void)document::de::deserialize_document(doc->as_slice(), reader->store_version());
    }
    auto it = reader->iter_document_bytes(nullptr);
    for (int i = 0; i < 400; ++i) {
        auto doc = it.next();
        if (!doc) break;
        if (*doc) (void)document::de::deserialize_document((*doc)->as_slice(), reader->store_version());
    }
    return read;
}

inline void run(std::uint64_t seed, int rounds) {
    base::testing::fuzz_rounds(seed, rounds, fuzz_seeds(), [](const FuzzBytes& input) { fuzz_input(input); });
}

}  // namespace wendex::store::fuzz
