// The recorders' list bytes and their replay into the field serializer.
#include <gtest/gtest.h>

#include "wendex/postings/postings_writer.hpp"

namespace wendex {
namespace {

// Feeds the same four occurrences to three kinds of postings writer and compares the bytes each
// leaves in the list arena. Each case uses a fresh context with one key, so only_record can fetch
// the single record and list_bytes can unroll its list. The record type passed to only_record has
// to match the writer's kind, because the arena is read as that type.
template <class Record>
std::vector<std::uint8_t> list_bytes(const IndexingContext& context, const Record& rec) {
    std::vector<std::uint8_t> out;
    rec.list.read_to_end(context.list_arena, out);
    return out;
}

template <class Record>
Record only_record(const IndexingContext& context) {
    auto entries = context.term_index.entries(context.term_index_arena);
    EXPECT_EQ(entries.size(), 1u);
    return context.term_index_arena.read<Record>(entries.at(0).second);
}

const std::uint8_t kKey[] = {0, 0, 0, 0, 'x'};

TEST(Recorders, ListBytesOfEachKind) {
    struct Occurrence {
        std::uint32_t doc, position;
    };
    const std::vector<Occurrence> occurrences = {{5, 2}, {5, 4}, {5, 7}, {9, 0}};
    {
        IndexingContext context(16);
        auto writer = PostingsWriter::plain(RecorderKind::DocsFreqsPositions);
        for (auto o : occurrences) writer.record_term(o.doc, o.position, kKey, context);
        auto rec = only_record<DocsFreqsPositionsRecord>(context);
        // Document 5 is 0x85, its positions 2, 4, 7 are stored plus one as 0x83, 0x85, 0x88, and
        // 0x80 ends it. Document 9 is the gap 4, then position 0 as 0x81; its end mark is not in
        // the list yet.
        EXPECT_EQ(list_bytes(context, rec),
                  (std::vector<std::uint8_t>{0x85, 0x83, 0x85, 0x88, 0x80, 0x84, 0x81}));
        EXPECT_EQ(rec.doc_count, 2u);
        EXPECT_EQ(writer.total_num_tokens(), 4u);
    }
    {
        IndexingContext context(16);
        auto writer = PostingsWriter::plain(RecorderKind::DocsFreqs);
        for (auto o : occurrences) writer.record_term(o.doc, o.position, kKey, context);
        auto rec = only_record<DocsFreqsRecord>(context);
        // Document 5 with tf 3, then the gap 4. The tf of document 9 is still held in pending_tf.
        EXPECT_EQ(list_bytes(context, rec), (std::vector<std::uint8_t>{0x85, 0x83, 0x84}));
        EXPECT_EQ(rec.pending_tf, 1u);
    }
    {
        IndexingContext context(16);
        auto writer = PostingsWriter::plain(RecorderKind::Docs);
        // Shifted to documents 0 and 4: a first document 0 must still write its byte, and repeats
        // within a document write nothing.
        for (auto o : occurrences) writer.record_term(o.doc - 5, o.position, kKey, context);
        auto rec = only_record<DocsRecord>(context);
        EXPECT_EQ(list_bytes(context, rec), (std::vector<std::uint8_t>{0x80, 0x84}));
    }
}

}  // namespace
}  // namespace wendex
