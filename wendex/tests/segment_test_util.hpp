// Test support: an index in a RamDirectory and segments written from documents.
#pragma once

#include <gtest/gtest.h>

#include "wendex/directory/ram_directory.hpp"
#include "wendex/index/index.hpp"
#include "wendex/indexer/segment_writer.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex::testing {

// Builds small real segments for tests and reads them back. The usual path is ram_index for an
// index, write_segment to turn documents into a segment, optionally delete_docs to add a delete
// file, then open_reader and read_term to inspect the result. Each step takes what the previous
// one returned, because the returned segment carries the updated meta. Failures are reported
// through EXPECT, since the ASSERT macros cannot be used in functions that return a value. This
// constant is the budget write_segment hands to the indexer.
inline constexpr std::uint64_t kTestBudget = 50'000'000;

// A file or section writer that appends to a caller's byte vector (never fails).
class VectorWrite final : public TerminatingWrite {
public:
    // Keeps a reference, not a copy, so the vector must outlive the writer.
    explicit VectorWrite(std::vector<std::uint8_t>& out) : out_(out) {}
    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    base::Result<void, IoError> flush() override { return {}; }
    base::Result<void, IoError> terminate() override { return {}; }

private:
    std::vector<std::uint8_t>& out_;
};

inline WendexIndex ram_index(const Schema& schema, IndexSettings settings = {}) {
    // settings is a by-value copy, so this override holds whatever the caller passed and does not
    // touch the caller's object.
    settings.docstore_compress_dedicated_thread = false;
    auto index = WendexIndex::open_or_create(std::make_unique<RamDirectory>(), schema, settings);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().to_string());
    return std::move(*index);
}

// Writes one segment of `docs` (opstamps 1, 2, ...) and returns it with its max_doc.
inline Segment write_segment(const WendexIndex& index, std::vector<Document> docs) {
    Segment segment = index.new_segment();
    AddBatch batch;
    Opstamp stamp = 0;
    for (auto& doc : docs) batch.push_back({++stamp, std::move(doc)});
    auto meta = index_documents(kTestBudget, segment, std::move(batch), [] { return std::nullopt; });
    EXPECT_TRUE(meta.has_value()) << (meta ? "" : meta.error().to_string());
    // The segment made above predates indexing; it is looked up again with the returned meta so
    // that the caller sees the final document count.
    return index.segment(*meta);
}

// Writes a delete file for `segment` (opstamp 77) and returns the segment with its deletes
// record.
inline Segment delete_docs(const WendexIndex& index, const Segment& segment, const std::vector<bool>& deleted) {
    const std::uint32_t max_doc = segment.meta().max_doc();
    // Rounds up to whole 64-bit words: 10 documents need 1 word, 64 still need 1 and 65 need 2.
    std::vector<std::uint64_t> words((max_doc + 63) / 64, 0);
    std::uint32_t n = 0;
    for (std::uint32_t d = 0; d < max_doc; ++d) {
        // A set bit means alive, so a deleted document is counted and its bit left 0. deleted
        // needs at least max_doc entries, as the index is unchecked. With 10 documents and only
        // document 1 deleted, the word is 0x3FD.
        if (deleted[d]) ++n;
        else words[d / 64] |= std::uint64_t{1} << (d % 64);
    }
    // The deletes record must be attached before the file is opened, because the opstamp is part
    // of the delete file's name.
    const Segment with_deletes = index.segment(segment.meta().with_delete_meta(n, 77));
    auto handle = with_deletes.open_write(SegmentComponent::Delete);
    EXPECT_TRUE(handle.has_value());
    std::vector<std::uint8_t> body;
    // Writes the count and then the words, low byte first, the layout AliveBitSet::open expects.
    for (int k = 0; k < 4; ++k) body.push_back(static_cast<std::uint8_t>(max_doc >> (8 * k)));
    for (std::uint64_t w : words) {
        for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    EXPECT_TRUE(handle->write_all(body).has_value());
    EXPECT_TRUE(handle->terminate().has_value());
    return with_deletes;
}

inline std::shared_ptr<SegmentReader> open_reader(const Segment& segment) {
    auto reader = SegmentReader::open(segment);
    EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().to_string());
    return *reader;
}

// Views the text without copying, so the text must outlive the span.
inline std::span<const std::uint8_t> bytes_view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// (doc, tf, positions) of every document of a term, read through the segment reader.
struct PostingEntry {
    std::uint32_t doc = 0;
    std::uint32_t tf = 0;
    std::vector<std::uint32_t> positions;
    friend bool operator==(const PostingEntry&, const PostingEntry&) = default;
};

inline std::vector<PostingEntry> read_term(const SegmentReader& reader, Field field,
                                           std::span<const std::uint8_t> term,
                                           RecordOption option = RecordOption::WithFreqsAndPositions) {
    auto inverted = reader.inverted_index(field);
    EXPECT_TRUE(inverted.has_value());
    std::vector<PostingEntry> out;
    auto info = (*inverted)->term_info(term);
    // A term that is not in the field gives an empty list and no test failure, so callers can
    // check for absence.
    if (!info) return out;
    auto postings = (*inverted)->read_postings(*info, option);
    EXPECT_TRUE(postings.has_value());
    // The postings already stand on their first document when opened, so doc() is read before any
    // advance(); advancing first would skip that entry.
    for (DocId d = postings->doc(); d != kTerminated; d = postings->advance()) {
        PostingEntry entry{d, postings->freq(), {}};
        postings->positions(0, entry.positions);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace wendex::testing
