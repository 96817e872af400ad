// Merging segments into one.
#include "wendex/indexer/merger.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "wendex/columnar/columnar/merge.hpp"
#include "wendex/common/json_path.hpp"
#include "wendex/fieldnorm/fieldnorm.hpp"

namespace wendex {

namespace {

constexpr std::string_view kTarget = "wendex::indexer::merger";
// The merged count must stay below 2^31. This makes the narrowing to 32 bits in open lossless and
// keeps new document ids clear of the kNone marker in write_postings.
constexpr std::uint64_t kMaxDocsLimit = std::uint64_t{1} << 31;

WendexError corrupt(std::string comment) { return WendexError(DataCorruption::comment_only(std::move(comment))); }

// Gives the column type a fast field must have in the merged segment. Facets are kept as string
// columns; a JSON field maps to no single type, so write_fast_fields states no requirement for it.
std::optional<columnar::ColumnType> required_column_type(const FieldType& type) {
    using K = FieldType::Kind;
    using C = columnar::ColumnType;
    switch (type.kind()) {
        case K::Str: return C::Str;
        case K::U64: return C::U64;
        case K::I64: return C::I64;
        case K::F64: return C::F64;
        case K::Bool: return C::Bool;
        case K::Date: return C::DateTime;
        case K::Facet: return C::Str;
        case K::Bytes: return C::Bytes;
        case K::IpAddr: return C::IpAddr;
        case K::JsonObject: return std::nullopt;
    }
    return std::nullopt;
}

// Orders by unsigned bytes, with a prefix before its extensions ("ab" before "abc"). The term
// merge relies on the dictionaries streaming their keys in this same order. Empty input skips
// memcmp, whose pointers must be valid even for length 0.
bool less_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

// A JSON term is the path, kJsonEndOfPath, a type code and the value. The segment writer records
// only the documents of non-text JSON terms, even in a field with frequencies; the merge writes them
// the same way whatever the input postings seem to hold (a docs-only list of fewer than 128
// documents cannot always be told from one with frequencies).
bool json_term_is_docs_only(std::span<const std::uint8_t> term) {
    // A term without the path end, or with nothing after it, returns false, and the caller then
    // goes by the frequency mode of the postings. The byte after the path end is the type code,
    // 's' being text.
    const auto end = std::find(term.begin(), term.end(), static_cast<std::uint8_t>(kJsonEndOfPath));
    return end != term.end() && end + 1 != term.end() && *(end + 1) != 's';
}

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

WendexResult<IndexMerger> IndexMerger::open(const Schema& schema, const std::vector<Segment>& segments,
                                            std::vector<std::optional<AliveBitSet>> alive_bitsets) {
    IndexMerger merger;
    merger.schema_ = schema;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentMeta& meta = segments[i].meta();
        // Skipped segments get no reader, so from here on a segment ordinal means a position in
        // readers_, not in the segments argument.
        if (meta.num_docs() == 0) continue;
        // The alive sets are matched by position in segments, hence the lookup with i before the
        // numbering shifts. A list shorter than segments leaves the rest without an explicit set.
        std::optional<AliveBitSet> alive = i < alive_bitsets.size() ? std::move(alive_bitsets[i]) : std::nullopt;
        auto reader = TRY(SegmentReader::open_with_alive_set(segments[i], std::move(alive)));
        total += reader->num_docs();
        merger.readers_.push_back(std::move(reader));
    }
    if (total >= kMaxDocsLimit) {
        return base::fail(WendexError::invalid_argument(fmt::format(
            "The segment resulting from this merge would have {} docs,which exceeds the limit {}.", total,
            kMaxDocsLimit)));
    }
    merger.max_doc_ = static_cast<std::uint32_t>(total);
    return merger;
}

// The position in the result is the new document id. Readers follow one another and keep their
// inner order: three documents with the second deleted, then two more, give (0,0), (0,2), (1,0),
// (1,1) as ids 0 to 3. The store, the columns and the postings must all follow this order, or an
// id would name different documents in each.
std::vector<DocAddressInSegment> IndexMerger::doc_id_mapping() const {
    std::vector<DocAddressInSegment> mapping;
    mapping.reserve(max_doc_);
    for (std::uint32_t s = 0; s < readers_.size(); ++s) {
        const SegmentReader& reader = *readers_[s];
        const auto& alive = reader.alive_bitset();
        for (std::uint32_t d = 0; d < reader.max_doc(); ++d) {
            if (!alive || alive->is_alive(d)) mapping.push_back({s, d});
        }
    }
    return mapping;
}

WendexResult<void> IndexMerger::write_fieldnorms(FieldNormsSerializer& out,
                                                 const std::vector<DocAddressInSegment>& mapping) const {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(max_doc_);
    for (std::uint32_t field : fields_with_fieldnorms(schema_)) {
        std::vector<FieldNormReader> norms;
        for (const auto& reader : readers_) norms.push_back(TRY(reader->fieldnorms_reader(Field(field))));
        buffer.clear();
        for (const auto& [s, d] : mapping) {
            // The section length comes from the file and the mapping from the reader, so a short
            // section is refused before it is indexed out of range.
            if (d >= norms[s].num_docs()) return base::fail(corrupt("A fieldnorm section is shorter than its segment"));
            // The encoded id is copied as it is; decoding and encoding again is not needed.
            buffer.push_back(norms[s].fieldnorm_id(d));
        }
        TRY(out.serialize_field(Field(field), buffer));
    }
    return {};
}

// Merges the term dictionaries field by field: one sorted stream per reader, the smallest current
// term taken each round, its postings renumbered through old_to_new and written as one list. Each
// term is counted first and written second, because the serializer wants the document count before
// the documents.
WendexResult<void> IndexMerger::write_postings(InvertedIndexSerializer& out, const FieldNormReaders& norms,
                                               const std::vector<DocAddressInSegment>& mapping) const {
    // Old-to-new maps, one per reader (kNone: deleted).
    constexpr std::uint32_t kNone = 0xffffffffu;
    // The inverse of the mapping, indexed by reader and old id. Within a reader the new ids rise
    // with the old ones, so renumbered postings stay sorted without a sort.
    std::vector<std::vector<std::uint32_t>> old_to_new(readers_.size());
    for (std::size_t s = 0; s < readers_.size(); ++s) old_to_new[s].assign(readers_[s]->max_doc(), kNone);
    for (std::uint32_t i = 0; i < mapping.size(); ++i) old_to_new[mapping[i].segment_ord][mapping[i].doc_id] = i;

    std::vector<std::uint32_t> positions;
    positions.reserve(1000);
    std::vector<std::uint32_t> deltas(512, 0);
    for (const auto& [field, entry] : schema_.fields()) {
        std::optional<FieldNormReader> field_norms;
        // These norms belong to the merged segment and are indexed by new id, unlike the readers'
        // own norms used for the token count below.
        if (auto ids = TRY(norms.field_norms(field.field_id()))) field_norms = FieldNormReader::from_bytes(std::move(*ids));
        const auto option = entry->field_type.index_record_option();
        // A field without a record option is not indexed and has no postings to merge.
        if (!option) continue;
        const bool text_like = entry->field_type.kind() == FieldType::Kind::Str ||
                               entry->field_type.kind() == FieldType::Kind::JsonObject;
        // Only text and JSON fields can carry frequencies or positions here; the others are read
        // as plain document lists whatever their option says.
        const RecordOption record = text_like ? *option : RecordOption::Basic;
        const bool json = entry->field_type.kind() == FieldType::Kind::JsonObject;

        std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
        for (const auto& reader : readers_) inverted.push_back(TRY(reader->inverted_index(field)));
        std::vector<TermStreamer<fst::AlwaysMatch>> streams;
        std::vector<bool> live;
        for (const auto& ii : inverted) {
            streams.push_back(ii->terms().stream());
            // live[s] tells whether stream s stands on a term; key() is read only while it is
            // true.
            live.push_back(streams.back().advance());
        }

        std::uint64_t total_num_tokens = 0;
        for (std::size_t s = 0; s < readers_.size(); ++s) {
            const SegmentReader& reader = *readers_[s];
            // Without deletes the stored token count is exact. With deletes the lengths of the
            // alive documents are summed from their fieldnorms, and where these cannot be had the
            // stored count is scaled: 1000 tokens with 30 of 40 documents alive count as 750.
            if (reader.max_doc() == reader.num_docs()) {
                total_num_tokens += inverted[s]->total_num_tokens();
            } else if (auto own = reader.fieldnorms_reader(field); own) {
                std::uint64_t sum = 0;
                for (std::uint32_t d = 0; d < reader.max_doc() && d < own->num_docs(); ++d) {
                    if (reader.alive_bitset()->is_alive(d)) sum += own->fieldnorm(d);
                }
                total_num_tokens += sum;
            } else if (reader.max_doc() > 0) {
                const double ratio = static_cast<double>(reader.num_docs()) / reader.max_doc();
                total_num_tokens += static_cast<std::uint64_t>(static_cast<double>(inverted[s]->total_num_tokens()) * ratio);
            }
        }

        auto field_out = TRY(out.new_field(field, total_num_tokens, std::move(field_norms)));
        std::vector<std::uint8_t> term;
        std::vector<std::pair<std::uint32_t, TermInfo>> holders;
        while (true) {
            // The smallest current term over all streams and its holders in segment order.
            std::optional<std::size_t> min;
            for (std::size_t s = 0; s < streams.size(); ++s) {
                if (live[s] && (!min || less_bytes(streams[s].key(), streams[*min].key()))) min = s;
            }
            if (!min) break;
            // The term is copied because the loop below advances the very stream the key came
            // from, while later streams are still compared with it.
            term.assign(streams[*min].key().begin(), streams[*min].key().end());
            holders.clear();
            // Every stream standing on the term is advanced, so a term is handled once per field.
            // Holders are gathered in reader order, which makes the new ids ascend across the
            // lists as well.
            for (std::size_t s = 0; s < streams.size(); ++s) {
                if (live[s] && equal_bytes(streams[s].key(), term)) {
                    holders.emplace_back(static_cast<std::uint32_t>(s), streams[s].term_info());
                    live[s] = streams[s].advance();
                }
            }
            std::uint32_t total = 0;
            std::vector<std::pair<std::uint32_t, SegmentPostings>> kept;
            for (auto& [s, info] : holders) {
                SegmentPostings postings = TRY(inverted[s]->read_postings(info, record));
                // doc_freq still includes deleted documents, so it serves as the count only when
                // the reader has no alive set.
                std::uint32_t count = info.doc_freq;
                if (readers_[s]->alive_bitset()) {
                    // Counting uses up a cursor, so it gets one of its own and leaves the other at
                    // the start for writing. Document ids are enough for it.
                    SegmentPostings counting = TRY(inverted[s]->read_postings(info, RecordOption::Basic));
                    count = 0;
                    for (DocId d = counting.doc(); d != kTerminated; d = counting.advance()) {
                        if (d >= readers_[s]->max_doc()) return base::fail(corrupt("A posting names a document beyond its segment"));
                        if (readers_[s]->alive_bitset()->is_alive(d)) ++count;
                    }
                }
                if (count > 0) {
                    total += count;
                    kept.emplace_back(s, std::move(postings));
                }
            }
            // A term whose documents are all deleted is left out of the new dictionary.
            if (total == 0) continue;
            const bool docs_only = json && json_term_is_docs_only(term);
            // One list has one format, so the first kept list decides and the others must agree.
            // Non-text JSON terms skip this comparison, since their mode cannot be relied on.
            const bool has_freq = !docs_only && kept.front().second.block_postings().freq_mode() != FreqMode::Absent;
            for (const auto& [s, postings] : kept) {
                if (!docs_only && (postings.block_postings().freq_mode() != FreqMode::Absent) != has_freq) {
                    return base::fail(corrupt("Term freqs are inconsistent across segments"));
                }
            }
            if (auto r = field_out->new_term(term, total, has_freq); !r) return base::fail(WendexError(std::move(r.error())));
            std::uint32_t written = 0;
            for (auto& [s, postings] : kept) {
                const auto& map = old_to_new[s];
                for (DocId d = postings.doc(); d != kTerminated; d = postings.advance()) {
                    // Lists of readers without an alive set were not walked during counting, so
                    // this is their first bounds check.
                    if (d >= map.size()) return base::fail(corrupt("A posting names a document beyond its segment"));
                    const std::uint32_t n = map[d];
                    if (n == kNone) continue;
                    std::uint32_t tf = 0;
                    std::size_t num_deltas = 0;
                    if (has_freq) {
                        tf = postings.freq();
                        positions.clear();
                        postings.positions(0, positions);
                        // The buffer only grows and is reused between documents; first(num_deltas)
                        // below cuts off what an earlier, longer document left in it.
                        if (positions.size() > deltas.size()) deltas.resize(positions.size(), 0);
                        std::uint32_t previous = 0;
                        for (std::uint32_t p : positions) {
                            // Positions are handed over as gaps from the previous one, starting
                            // from 0: 3, 7, 12 become 3, 4, 5.
                            deltas[num_deltas++] = p - previous;
                            previous = p;
                        }
                        // With positions recorded, each occurrence has one, so a frequency of 3
                        // needs exactly three. A field with frequencies alone is not held to this.
                        if (record == RecordOption::WithFreqsAndPositions && num_deltas != tf) {
                            return base::fail(corrupt("Positions do not match the term frequency"));
                        }
                    }
                    // new_term was already told the total. This check stops a longer list before
                    // the extra document is written, and the one after the loop catches a shorter
                    // list.
                    if (++written > total) return base::fail(corrupt("Postings hold more documents than counted"));
                    field_out->write_doc(n, tf, std::span(deltas).first(num_deltas));
                }
            }
            if (written != total) return base::fail(corrupt("Postings hold fewer documents than counted"));
            if (auto r = field_out->close_term(); !r) return base::fail(WendexError(std::move(r.error())));
        }
        for (const auto& stream : streams) {
            // A stream that stops at damage looks finished to the loop above, so the flag is read
            // at the end; otherwise the remaining terms would be dropped silently.
            if (stream.corrupt()) return base::fail(corrupt("A term dictionary is damaged"));
        }
        if (auto r = field_out->close(); !r) return base::fail(WendexError(std::move(r.error())));
    }
    return {};
}

// Appends the stored documents reader by reader, in the order of doc_id_mapping though without
// using it. A store is either taken over whole or copied document by document.
WendexResult<void> IndexMerger::write_store(store::StoreWriter& out) const {
    VLOG_DEBUG(kTarget, "write-storable-field");
    for (const auto& reader : readers_) {
        store::StoreReader store = TRY(reader->store_reader(1));
        std::size_t blocks = 0;
        auto cursor = store.skip_index().checkpoints();
        // Only enough checkpoints are read to settle the threshold below, not the whole skip
        // index. A failed read ends the count too, and with fewer than six blocks counted the
        // documents are copied one by one.
        while (blocks < 7) {
            auto next = cursor.next();
            if (!next || !*next) break;
            ++blocks;
        }
        // Taking over whole blocks would bring deleted documents along, so it needs a reader
        // without deletes. The compressors must match because the blocks are not compressed again,
        // and a store of few blocks is copied so that its documents are packed into new ones.
        const bool stack = reader->max_doc() == reader->num_docs() && blocks >= 6 &&
                           store.compressor() == out.compressor();
        if (stack) {
            TRY(out.stack_store(std::move(store)));
            continue;
        }
        const AliveBitSet* alive = reader->alive_bitset() ? &*reader->alive_bitset() : nullptr;
        auto it = store.iter_document_bytes(alive);
        std::uint32_t added = 0;
        while (auto bytes = it.next()) {
            if (!*bytes) return base::fail(std::move(bytes->error()));
            TRY(out.add_document_bytes((*bytes)->as_slice()));
            ++added;
        }
        // A stored document is found by its place in the sequence, so one missing or extra would
        // shift all that follow; the merge fails instead.
        if (added != reader->num_docs()) {
            return base::fail(corrupt("the current checkpoint in the doc store iterator is none, this should never happen"));
        }
    }
    return {};
}

WendexResult<void> IndexMerger::write_fast_fields(TerminatingWrite& out,
                                                  const std::vector<DocAddressInSegment>& mapping) const {
    std::vector<std::pair<std::string, columnar::ColumnType>> required;
    for (const auto& [field, entry] : schema_.fields()) {
        if (!entry->field_type.is_fast()) continue;
        if (auto type = required_column_type(entry->field_type)) required.emplace_back(entry->name, *type);
    }
    std::vector<std::shared_ptr<const columnar::ColumnarReader>> columnars;
    bool has_deletes = false;
    // One reader with deletes is enough to need the row-by-row order for all of them.
    for (const auto& reader : readers_) {
        columnars.push_back(reader->fast_fields().columnar_shared());
        if (reader->max_doc() != reader->num_docs()) has_deletes = true;
    }
    columnar::MergeRowOrder order;
    if (has_deletes) {
        std::vector<columnar::RowAddress> rows;
        rows.reserve(mapping.size());
        // The columnars were collected in reader order, so the ordinals of the mapping are valid
        // for them unchanged.
        for (const auto& [s, d] : mapping) rows.push_back(columnar::RowAddress{s, d});
        std::vector<columnar::AliveRows> alive;
        for (const auto& reader : readers_) {
            if (!reader->alive_bitset()) {
                // A null entry stands for a reader with no deleted rows and keeps the list
                // parallel to the readers.
                alive.push_back(nullptr);
                continue;
            }
            auto bits = std::make_shared<std::vector<bool>>(reader->max_doc());
            for (std::uint32_t d = 0; d < reader->max_doc(); ++d) (*bits)[d] = reader->alive_bitset()->is_alive(d);
            alive.push_back(std::move(bits));
        }
        order = columnar::MergeRowOrder::shuffle(std::move(rows), std::move(alive));
    } else {
        // With nothing deleted the rows are simply concatenated, so offsets per reader replace an
        // address per row.
        order = columnar::MergeRowOrder::stacked(columnar::merge::stacked_row_offsets(columnars));
    }
    TerminatingWriteSink sink(out);
    if (auto r = columnar::merge::merge_columnar(columnars, required, order, sink); !r) {
        return base::fail(WendexError(std::move(r.error())));
    }
    return {};
}

// Runs the steps in a fixed order over one mapping, so every component numbers the documents
// alike. It consumes the merger and returns the document count of the new segment.
WendexResult<std::uint32_t> IndexMerger::write(std::unique_ptr<SegmentSerializer> serializer,
                                               const Segment& target) && {
    const std::vector<DocAddressInSegment> mapping = doc_id_mapping();
    VLOG_DEBUG(kTarget, "write-fieldnorms");
    if (auto norms = serializer->take_fieldnorms_serializer()) {
        TRY(write_fieldnorms(*norms, mapping));
        // The norms must be closed before the postings step, which opens the same component of the
        // target again for reading.
        if (auto r = norms->close(); !r) return base::fail(WendexError(std::move(r.error())));
    }
    VLOG_DEBUG(kTarget, "write-postings");
    {
        // The block releases the norms file and its readers once the postings are written, before
        // the serializer is closed.
        const FileSlice body = TRY(target.open_read(SegmentComponent::FieldNorms));
        const FieldNormReaders norms = TRY(FieldNormReaders::open(body));
        TRY(write_postings(serializer->inverted_index(), norms, mapping));
    }
    VLOG_DEBUG(kTarget, "write-storagefields");
    TRY(write_store(serializer->store_writer()));
    VLOG_DEBUG(kTarget, "write-fastfields");
    TRY(write_fast_fields(serializer->fast_field_write(), mapping));
    VLOG_DEBUG(kTarget, "close-serializer");
    TRY(serializer->close());
    return max_doc_;
}

}  // namespace wendex
