// SegmentReader: the read view of one segment: its component files opened through the index's
// managed directory, its alive set, and per-field readers (inverted index, fieldnorms, fast
// fields, document store).
//
// Opening reads, in this order: ".term", ".store" (kept unopened), ".idx", ".pos" (any failure
// gives the empty composite file), ".fast", ".fieldnorm", and the delete file when the meta
// records deleted documents (a deletes record counting 0 reads nothing). An extra alive set
// given by the caller is ANDed with the stored one; sets of different sizes are refused.
//
// InvertedIndexReader: one field of one segment: its term dictionary, its postings data (after
// the u64 total token count), its positions data and its record option; built on first use,
// cached, and shared by reference. Immutable; a SegmentReader may be shared by any number of
// threads (the cache is behind a reader-writer lock).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "wendex/directory/composite_file.hpp"
#include "wendex/fastfield/fast_field_readers.hpp"
#include "wendex/fieldnorm/fieldnorm.hpp"
#include "wendex/index/index.hpp"
#include "wendex/index/segment_reader_open.hpp"
#include "wendex/postings/segment_postings.hpp"
#include "wendex/store/reader.hpp"
#include "wendex/termdict/term_dictionary.hpp"

namespace wendex {

class InvertedIndexReader {
public:
    InvertedIndexReader(TermDictionary terms, FileSlice postings, FileSlice positions,
                        RecordOption option, std::uint64_t total_num_tokens)
        : terms_(std::move(terms)), postings_(std::move(postings)), positions_(std::move(positions)),
          option_(option), total_num_tokens_(total_num_tokens), uid_(next_uid()) {}
    static InvertedIndexReader empty(RecordOption option) {
        return InvertedIndexReader(TermDictionary::empty(), FileSlice(), FileSlice(), option, 0);
    }

    const TermDictionary& terms() const { return terms_; }
    RecordOption record_option() const { return option_; }
    std::uint64_t total_num_tokens() const { return total_num_tokens_; }
    // The term's TermInfo. A search looks every term up twice per segment (its statistics, then
    // its scorer): the last few lookups of the calling thread are remembered, keyed by this
    // reader's unique number (never reused, and the reader is immutable) and the term bytes.
    std::optional<TermInfo> term_info(std::span<const std::uint8_t> term) const;
    // Postings of a term, read with the smaller of `requested` and the field's option; with
    // positions the term's positions are opened too. Damaged postings or positions (ranges
    // outside the data, truncated blocks) are InvalidData / "Reach end of buffer while reading
    // VInt" I/O errors.
    base::Result<SegmentPostings, IoError> read_postings(const TermInfo& info,
                                                         RecordOption requested) const;
    base::Result<BlockSegmentPostings, IoError> read_block_postings(const TermInfo& info,
                                                                    RecordOption requested) const;

private:
    static std::uint64_t next_uid();

    TermDictionary terms_;
    FileSlice postings_;
    FileSlice positions_;
    RecordOption option_;
    std::uint64_t total_num_tokens_;
    std::uint64_t uid_;
};

class SegmentReader {
public:
    static WendexResult<std::shared_ptr<SegmentReader>> open(const Segment& segment) {
        return open_with_alive_set(segment, std::nullopt);
    }
    static WendexResult<std::shared_ptr<SegmentReader>> open_with_alive_set(
        const Segment& segment, std::optional<AliveBitSet> extra_alive);

    const SegmentId& segment_id() const { return id_; }
    std::uint32_t max_doc() const { return max_doc_; }
    std::uint32_t num_docs() const { return num_docs_; }
    std::optional<Opstamp> delete_opstamp() const { return delete_opstamp_; }
    const std::optional<AliveBitSet>& alive_bitset() const { return alive_; }
    const Schema& schema() const { return schema_; }
    const FastFieldReaders& fast_fields() const { return *fast_fields_; }

    // The field's inverted index (cached); a stored-only field gives an empty reader (logged at
    // warn level), a field without postings in this segment an empty reader with its option.
    WendexResult<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
    // SchemaError when the segment holds no fieldnorms for the field.
    WendexResult<FieldNormReader> fieldnorms_reader(Field field) const;
    base::Result<store::StoreReader, IoError> store_reader(std::size_t cache_blocks) const {
        return store::StoreReader::open(store_, cache_blocks);
    }

private:
    SegmentReader() = default;

    SegmentId id_;
    std::uint32_t max_doc_ = 0;
    std::uint32_t num_docs_ = 0;
    std::optional<Opstamp> delete_opstamp_;
    std::optional<AliveBitSet> alive_;
    Schema schema_;
    CompositeFile terms_;
    CompositeFile postings_;
    CompositeFile positions_;
    std::optional<FastFieldReaders> fast_fields_;
    std::optional<FieldNormReaders> fieldnorms_;
    // The norms of each field (by field id) read at open, so that a scorer does not look them up
    // in the file again; a field without norms, or whose read failed, asks the file (and gets
    // its error) in fieldnorms_reader.
    std::vector<std::optional<FieldNormReader>> norms_by_field_;
    FileSlice store_;
    mutable std::shared_mutex cache_mutex_;
    mutable std::map<std::uint32_t, std::shared_ptr<const InvertedIndexReader>> cache_;
};

}  // namespace wendex
