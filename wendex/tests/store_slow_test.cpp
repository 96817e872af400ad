// Long document store runs: 100k random documents through every mode, with stacking and
// random alive sets, read back by id and by the live-document walk.
#include <gtest/gtest.h>

#include <random>

#include "wendex/store/reader.hpp"
#include "wendex/store/writer.hpp"
#include "wendex/tests/store_test_util.hpp"

namespace wendex::store {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(StoreSlow, HundredThousandDocumentsWithStacking) {
    // One generator with a fixed seed serves the four combinations of compressor and thread mode,
    // so each gets different documents and the run stays repeatable.
    std::mt19937_64 rng(1234);
    for (const Compressor c : {Compressor::None, Compressor::Lz4}) {
        for (const bool dedicated : {false, true}) {
            std::vector<Bytes> all;
            const auto make_doc = [&] {
                Bytes d(rng() % 300 + 1);
                for (auto& b : d) b = static_cast<std::uint8_t>('a' + rng() % 8);
                return d;
            };
            // A store to stack, 10k documents.
            auto side_file = std::make_shared<testing::MemoryFile>();
            std::vector<Bytes> side_docs;
            {
                // This writer lives in its own scope and is closed there, so the side file is
                // complete before it is opened for stacking.
                auto w = StoreWriter::create(std::make_unique<testing::MemoryWrite>(side_file), c, 16384, dedicated);
                ASSERT_TRUE(w);
                for (int i = 0; i < 10000; ++i) {
                    side_docs.push_back(make_doc());
                    ASSERT_TRUE(w->add_document_bytes(side_docs.back()));
                }
                ASSERT_TRUE(std::move(*w).close());
            }
            auto file = std::make_shared<testing::MemoryFile>();
            auto w = StoreWriter::create(std::make_unique<testing::MemoryWrite>(file), c, 16384, dedicated);
            ASSERT_TRUE(w);
            for (int i = 0; i < 100000; ++i) {
                if (i == 50000) {
                    // Stacking comes before document 50000 of the loop is added, so the side store
                    // takes ids 50000 to 59999 and the loop goes on at 60000. Its documents enter
                    // the expected list at the same point, which keeps list index and document id
                    // equal.
                    auto side = StoreReader::open(FileSlice::from_bytes(OwnedBytes(side_file->bytes)), 1);
                    ASSERT_TRUE(side);
                    ASSERT_TRUE(w->stack_store(std::move(*side)));
                    all.insert(all.end(), side_docs.begin(), side_docs.end());
                }
                all.push_back(make_doc());
                ASSERT_TRUE(w->add_document_bytes(all.back()));
            }
            ASSERT_TRUE(std::move(*w).close());
            auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes(file->bytes)), 100);
            ASSERT_TRUE(reader);
            for (std::uint32_t d = 0; d < all.size(); ++d) {
                const auto bytes = reader->document_bytes(d);
                ASSERT_TRUE(bytes);
                ASSERT_EQ(bytes->to_vector(), all[d]);
            }
            // The 110000 documents need 1719 words. The last word has 48 bits in use, and its
            // remaining 16 are random as well.
            std::vector<std::uint64_t> words((all.size() + 63) / 64);
            for (auto& word : words) word = rng();
            const auto alive = AliveBitSet::from_words(static_cast<std::uint32_t>(all.size()), words);
            auto it = reader->iter_document_bytes(&alive);
            std::uint32_t d = 0;
            // The walk hands out bytes without an id, so d is moved past dead documents to find
            // the one that must come next. It also steps on after each match, or the next item
            // would be compared with the same document again. An empty result ends the walk, while
            // a filled one may still hold an error.
            while (auto next = it.next()) {
                ASSERT_TRUE(*next);
                while (!alive.is_alive(d)) ++d;
                ASSERT_EQ((*next)->to_vector(), all[d]);
                ++d;
            }
        }
    }
}

}  // namespace
}  // namespace wendex::store
