// Opening a segment for reading; per-field inverted-index readers.
#include "wendex/reader/segment_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/columnar/columnar/reader.hpp"

namespace wendex {

namespace {

// Opens the component files of one segment and serves per-field views of them. Opening reads the
// alive set, fast fields and fieldnorms at once, while a field's inverted index is built on the
// first request and then kept in a map behind a reader-writer lock. A search goes from a term to
// its TermInfo, then hands that TermInfo back to the same field reader to open the term's postings
// and, if wanted, its positions. Term lookups are remembered per thread and tied to a field reader
// by its unique number.
constexpr std::string_view kTarget = "wendex::index::segment_reader";

// Relies on the enumerators being numbered from the least recorded detail to the most, so that the
// smaller value is what both sides can serve.
RecordOption min_option(RecordOption a, RecordOption b) {
    return static_cast<std::uint8_t>(a) < static_cast<std::uint8_t>(b) ? a : b;
}

}  // namespace

std::uint64_t InvertedIndexReader::next_uid() {
    // Numbering starts at 1 because 0 marks an empty slot in the remembered lookups. Relaxed order
    // is enough: the numbers only have to differ, they publish no other data.
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// The calling thread's last term lookups: enough for the statistics and scorer lookups of a
// query of a few terms over a few segments.
struct RememberedLookups {
    static constexpr std::size_t kCount = 32;
    struct Lookup {
        std::uint64_t uid = 0;  // 0: empty
        std::string key;
        std::optional<TermInfo> info;
    };
    std::array<Lookup, kCount> lookups;
    std::size_t next_slot = 0;
};
thread_local constinit RememberedLookups* t_remembered = nullptr;  // base::thread_block
}  // namespace

std::optional<TermInfo> InvertedIndexReader::term_info(std::span<const std::uint8_t> term) const {
    RememberedLookups* const remembered = base::thread_block(t_remembered);
    if (remembered == nullptr) return terms_.term_info(term);  // no memory to remember in
    const std::string_view key(reinterpret_cast<const char*>(term.data()), term.size());
    // Comparing the number first skips the string compare for other fields and segments. An empty
    // slot holds 0, which no reader has, so it cannot match an empty term.
    for (const auto& l : remembered->lookups) {
        if (l.uid == uid_ && l.key == key) return l.info;
    }
    // A term that is not in the dictionary is remembered too, as an empty optional, so asking for
    // it again is answered by the loop above.
    std::optional<TermInfo> info = terms_.term_info(term);
    auto& slot = remembered->lookups[remembered->next_slot];
    // Slots are refilled in turn, whatever was hit since: after slot 31 comes slot 0, which then
    // holds the oldest lookup.
    remembered->next_slot = (remembered->next_slot + 1) % RememberedLookups::kCount;
    slot.uid = uid_;
    slot.key.assign(key);
    slot.info = info;
    return info;
}

base::Result<BlockSegmentPostings, IoError> InvertedIndexReader::read_block_postings(
    const TermInfo& info, RecordOption requested) const {
    const RecordOption option = min_option(requested, option_);
    // The data is opened with the option it was written with, not the reduced one, since that
    // decides its layout. The reduced option only sets the last argument: a field with positions
    // asked for Basic passes its full option and false.
    return BlockSegmentPostings::open(postings_, option_, info, option != RecordOption::Basic);
}

base::Result<SegmentPostings, IoError> InvertedIndexReader::read_postings(
    const TermInfo& info, RecordOption requested) const {
    const RecordOption option = min_option(requested, option_);
    BlockSegmentPostings block = TRY(read_block_postings(info, requested));
    // Positions are opened only if the field recorded them and the caller asked for them;
    // otherwise the postings carry none.
    if (option != RecordOption::WithFreqsAndPositions) return SegmentPostings(std::move(block), std::nullopt);
    const ByteRange range = info.positions_byte_range;
    // The range comes from the term dictionary, so it is checked before slicing. With 100 bytes of
    // positions, 40..120 is refused, while 100..100 passes as an empty range.
    if (range.start > range.end || range.end > positions_.len()) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                          "Positions range lies outside the positions data"));
    }
    OwnedBytes bytes = TRY(positions_.slice(range.start, range.end).read_bytes());
    return SegmentPostings(std::move(block), TRY(PositionsReader::open(std::move(bytes))));
}

WendexResult<std::shared_ptr<SegmentReader>> SegmentReader::open_with_alive_set(
    const Segment& segment, std::optional<AliveBitSet> extra_alive) {
    const Directory& directory = segment.index().directory();
    const SegmentId& id = segment.id();
    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<SegmentReader> reader(new SegmentReader());
    reader->terms_ = TRY(open_composite_component(directory, id, SegmentComponent::Terms));
    reader->store_ = TRY(open_segment_component(directory, id, SegmentComponent::Store));
    reader->postings_ = TRY(open_composite_component(directory, id, SegmentComponent::Postings));
    reader->positions_ = open_positions_component(directory, id);
    // Must be set before the fast fields and the norms loop below, which both read the schema from
    // the reader.
    reader->schema_ = segment.schema();
    const FileSlice fast = TRY(open_segment_component(directory, id, SegmentComponent::FastFields));
    auto columnar = TRY(columnar::ColumnarReader::open(fast));
    reader->fast_fields_.emplace(std::move(columnar), reader->schema_);
    const FileSlice norms = TRY(open_segment_component(directory, id, SegmentComponent::FieldNorms));
    reader->fieldnorms_ = TRY(FieldNormReaders::open(norms));
    for (std::uint32_t field = 0; field < reader->schema_.num_fields(); ++field) {
        auto ids = reader->fieldnorms_->field_norms(field);
        // The slot is added before it is known whether the field has norms, so that the position
        // in the vector equals the field id. With norms for fields 0 and 2 only, slot 1 stays
        // empty.
        auto& slot = reader->norms_by_field_.emplace_back();
        if (ids && *ids) slot = FieldNormReader::from_bytes(std::move(**ids));
    }
    const SegmentMeta& meta = segment.meta();
    std::optional<AliveBitSet> stored;
    if (meta.has_deletes()) {
        // Kept even when the deleted count is 0 and no file is read, so the opstamp still shows in
        // the searcher's generation.
        reader->delete_opstamp_ = meta.delete_opstamp();
        if (meta.num_deleted_docs() > 0) {
            stored = TRY(open_delete_component(directory, id, *meta.delete_opstamp()));
        }
    }
    reader->alive_ = TRY(intersect_alive_bitset(stored, extra_alive));
    reader->id_ = id;
    reader->max_doc_ = meta.max_doc();
    // Covers the stored and the caller's set alike: both are indexed by document id, so a set over
    // 10 documents cannot describe a segment of 12.
    if (reader->alive_ && reader->alive_->max_value() != reader->max_doc_) {
        return base::fail(WendexError(DataCorruption::comment_only(fmt::format(
            "The alive set covers {} documents, the segment has {}", reader->alive_->max_value(),
            reader->max_doc_))));
    }
    reader->num_docs_ = reader->alive_
                            ? static_cast<std::uint32_t>(reader->alive_->num_alive_docs())
                            : reader->max_doc_;
    return reader;
}

WendexResult<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    Field field) const {
    {
        // This lock ends with the block: a std::shared_mutex cannot be upgraded, so holding it
        // until the exclusive lock below would deadlock. No lock is held while the files are read,
        // so two threads may build the same field at once; both readers work and the later one
        // stays in the cache.
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(field.field_id()); it != cache_.end()) return it->second;
    }
    const FieldEntry& entry = schema_.field_entry(field);
    const std::optional<RecordOption> option = entry.field_type.index_record_option();
    if (!option) {
        VLOG_WARN(kTarget, "Field {} does not seem indexed.", debug_quote(entry.name));
        return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(RecordOption::Basic));
    }
    const auto postings = postings_.open_read(field.field_id());
    if (!postings) {
        return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(*option));
    }
    const auto terms = terms_.open_read(field.field_id());
    // Missing postings are a normal case, but once a field has them its dictionary and positions
    // entries must exist too, whatever its record option. A gap is therefore reported as
    // corruption.
    if (!terms) {
        return base::fail(WendexError(DataCorruption::comment_only(fmt::format(
            "Failed to open field {}'s term dictionary in the composite file. Has the schema been "
            "modified?",
            debug_quote(entry.name)))));
    }
    const auto positions = positions_.open_read(field.field_id());
    if (!positions) {
        return base::fail(WendexError(DataCorruption::comment_only(fmt::format(
            "Failed to open field {}'s positions in the composite file. Has the schema been "
            "modified?",
            debug_quote(entry.name)))));
    }
    TermDictionary dictionary = TRY(TermDictionary::open_typed(*terms));
    if (postings->len() < 8) return base::fail(WendexError(unexpected_eof_error()));
    const OwnedBytes header = TRY(postings->slice(0, 8).read_bytes());
    std::uint64_t total = 0;
    // The count is little-endian: bytes 0x2C, 0x01 and six zeros give 44 + 256 = 300. The cast
    // comes before the shift because k reaches 7, and shifting a 32-bit value by 56 is undefined.
    for (int k = 0; k < 8; ++k) total |= std::uint64_t{header[k]} << (8 * k);
    auto reader = std::make_shared<const InvertedIndexReader>(
        std::move(dictionary), postings->slice_from(8), *positions, *option, total);
    std::unique_lock lock(cache_mutex_);
    cache_[field.field_id()] = reader;
    return reader;
}

WendexResult<FieldNormReader> SegmentReader::fieldnorms_reader(Field field) const {
    // The bounds check sends a field id past the schema's fields to the file lookup instead of
    // reading outside the vector.
    if (field.field_id() < norms_by_field_.size() && norms_by_field_[field.field_id()]) {
        return *norms_by_field_[field.field_id()];
    }
    auto ids = TRY(fieldnorms_->field_norms(field.field_id()));
    if (!ids) {
        return base::fail(WendexError::schema_error(fmt::format(
            "Field norm not found for field {}. Was the field set to record norm during indexing?",
            debug_quote(schema_.field_entry(field).name))));
    }
    return FieldNormReader::from_bytes(std::move(*ids));
}

}  // namespace wendex
