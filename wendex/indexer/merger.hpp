// IndexMerger: writes one new segment from several segments of an index, keeping only the
// documents alive under the given alive sets, numbered densely in input order (segment by
// segment, old ids increasing). Phases, in order: fieldnorms, postings (term union, renumbered
// documents, positions copied), document store (stacked block by block when an input has no
// deletes, the writer's compression and at least 6 blocks; otherwise re-added document by
// document), fast fields (the columnar merge, stacked without deletes, shuffled with them).
//
// Damaged inputs (a posting naming a document beyond its segment, term frequencies present in
// one segment and absent in another) fail the merge with DataCorruption; the new segment's files
// are then left unfinished and garbage collection removes them. One merger runs on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wendex/index/index.hpp"
#include "wendex/indexer/segment_serializer.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

struct DocAddressInSegment {
    std::uint32_t segment_ord = 0;
    std::uint32_t doc_id = 0;
    friend bool operator==(const DocAddressInSegment&, const DocAddressInSegment&) = default;
};

class IndexMerger {
public:
    // One reader per segment with alive documents (the extra alive set, when given, ANDed with
    // the segment's own). InvalidArgument when the result would hold 2^31 documents or more.
    static WendexResult<IndexMerger> open(const Schema& schema, const std::vector<Segment>& segments,
                                          std::vector<std::optional<AliveBitSet>> alive_bitsets);

    std::uint32_t max_doc() const { return max_doc_; }
    const std::vector<std::shared_ptr<SegmentReader>>& readers() const { return readers_; }
    // New document i comes from entry i.
    std::vector<DocAddressInSegment> doc_id_mapping() const;
    // Writes and closes the new segment's files; returns its max_doc.
    WendexResult<std::uint32_t> write(std::unique_ptr<SegmentSerializer> serializer, const Segment& target) &&;

private:
    IndexMerger() = default;
    WendexResult<void> write_fieldnorms(FieldNormsSerializer& out, const std::vector<DocAddressInSegment>& mapping) const;
    WendexResult<void> write_postings(InvertedIndexSerializer& out, const FieldNormReaders& norms,
                                      const std::vector<DocAddressInSegment>& mapping) const;
    WendexResult<void> write_store(store::StoreWriter& out) const;
    WendexResult<void> write_fast_fields(TerminatingWrite& out, const std::vector<DocAddressInSegment>& mapping) const;

    Schema schema_;
    std::vector<std::shared_ptr<SegmentReader>> readers_;
    std::uint32_t max_doc_ = 0;
};

}  // namespace wendex
