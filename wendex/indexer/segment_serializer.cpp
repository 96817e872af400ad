// Opening and closing the component files of a new segment.
#include "wendex/indexer/segment_serializer.hpp"

namespace wendex {

namespace {

WendexResult<std::unique_ptr<WriteHandle>> open_component(const Segment& segment,
                                                          SegmentComponent component) {
    WriteHandle handle = TRY(segment.open_write(component));
    return std::make_unique<WriteHandle>(std::move(handle));
}

}  // namespace

WendexResult<std::unique_ptr<SegmentSerializer>> SegmentSerializer::for_segment(
    const Segment& segment) {
    std::unique_ptr<SegmentSerializer> serializer(new SegmentSerializer());
    // The six files are recorded in ".managed.json" together, with one synced rewrite of the
    // list; each open_write below then finds its path registered. A failure is reported as the
    // first open_write would have reported it.
    std::vector<std::string> paths;
    for (SegmentComponent component : kAllSegmentComponents) {
        if (component != SegmentComponent::Delete) paths.push_back(segment.relative_path(component));
    }
    if (auto registered = segment.index().directory().register_paths(paths); !registered) {
        return base::fail(WendexError(OpenWriteError::io(registered.error(), segment.relative_path(SegmentComponent::Store))));
    }
    const IndexSettings& settings = segment.index().settings();
    auto store = TRY(open_component(segment, SegmentComponent::Store));
    serializer->store_.emplace(TRY(store::StoreWriter::create(
        std::move(store), settings.docstore_compression, settings.docstore_blocksize,
        settings.docstore_compress_dedicated_thread)));
    serializer->fast_ = TRY(open_component(segment, SegmentComponent::FastFields));
    serializer->fieldnorms_ = std::make_unique<FieldNormsSerializer>(
        TRY(open_component(segment, SegmentComponent::FieldNorms)));
    auto terms = TRY(open_component(segment, SegmentComponent::Terms));
    auto postings = TRY(open_component(segment, SegmentComponent::Postings));
    auto positions = TRY(open_component(segment, SegmentComponent::Positions));
    serializer->inverted_index_ = std::make_unique<InvertedIndexSerializer>(
        segment.schema(), std::move(terms), std::move(postings), std::move(positions));
    return serializer;
}

WendexResult<void> SegmentSerializer::close() {
    if (fieldnorms_) TRY(fieldnorms_->close());
    TRY(fast_->flush());
    TRY(fast_->terminate());
    TRY(inverted_index_->close());
    auto store = std::move(*store_);
    store_.reset();
    TRY(std::move(store).close());
    return {};
}

}  // namespace wendex
