// SegmentSerializer: opens the component files of a new segment and hands out their writers:
// the document store writer (".store"), the fast-field file (".fast"), the fieldnorm serializer
// (".fieldnorm", taken out once) and the inverted-index serializer (".term", ".idx", ".pos").
//
// The files are complete only after close() succeeded: it closes, in this order, the fieldnorm
// file (unless taken out), the fast-field file, ".term", ".idx", ".pos", then the store. A
// serializer dropped without close() leaves unterminated files (no footer) that nothing lists
// and garbage collection removes. Belongs to the thread writing the segment.
#pragma once

#include <memory>
#include <optional>

#include "wendex/directory/error.hpp"
#include "wendex/index/index.hpp"
#include "wendex/postings/serializer.hpp"
#include "wendex/store/writer.hpp"

namespace wendex {

class SegmentSerializer {
public:
    // Opens ".store", ".fast", ".fieldnorm", ".term", ".idx", ".pos" in this order; a file that
    // cannot be created is OpenWriteError, a compressor thread that cannot start IoError.
    static WendexResult<std::unique_ptr<SegmentSerializer>> for_segment(const Segment& segment);

    store::StoreWriter& store_writer() { return *store_; }
    TerminatingWrite& fast_field_write() { return *fast_; }
    // The fieldnorm serializer; the caller closes it. Precondition: not taken before.
    std::unique_ptr<FieldNormsSerializer> take_fieldnorms_serializer() { return std::move(fieldnorms_); }
    InvertedIndexSerializer& inverted_index() { return *inverted_index_; }

    WendexResult<void> close();

private:
    SegmentSerializer() = default;

    std::optional<store::StoreWriter> store_;
    std::unique_ptr<WriteHandle> fast_;
    std::unique_ptr<FieldNormsSerializer> fieldnorms_;
    std::unique_ptr<InvertedIndexSerializer> inverted_index_;
};

}  // namespace wendex
