// Opening or creating an index; segment file operations.
#include "wendex/index/index.hpp"

namespace wendex {

// Opens the index stored in a directory, or creates one, and hands out segments whose file
// operations go through that index's managed directory. A Segment holds a WendexIndex handle, so
// the shared state lives at least as long as the segment. Loaded and newly made segment metas are
// registered in the one inventory inside that state.
WendexResult<WendexIndex> WendexIndex::open_or_create(std::unique_ptr<Directory> directory,
                                                      Schema schema, IndexSettings settings,
                                                      tokenizer::TokenizerManager tokenizers,
                                                      tokenizer::TokenizerManager fast_tokenizers) {
    // Must be asked before wrap, which takes over the directory pointer.
    const bool exists = TRY(directory->exists(kMetaFilepath));
    ManagedDirectory managed = TRY(ManagedDirectory::wrap(std::move(directory)));
    SegmentMetaInventory inventory;
    if (exists) {
        IndexMeta metas = TRY(wendex::load_metas(managed, inventory));
        if (!(metas.schema.entries() == schema.entries())) {
            return base::fail(WendexError::schema_error("An index exists but the schema does not match."));
        }
        settings = metas.index_settings;
    } else {
        TRY(save_new_metas(schema, settings, managed));
    }
    // When an index was loaded, this inventory already tracks its segments, so it has to move into
    // the shared state with the directory.
    return WendexIndex(std::make_shared<Inner>(Inner{std::move(managed), std::move(schema), settings,
                                                     std::move(tokenizers),
                                                     std::move(fast_tokenizers),
                                                     std::move(inventory)}));
}

WendexResult<IndexMeta> WendexIndex::load_metas() const {
    // Tracks the segments it reads in the shared inventory on each call, so this const method does
    // change shared state.
    return wendex::load_metas(inner_->directory, inner_->inventory);
}

Segment WendexIndex::new_segment() const {
    // The count stays 0 in this handle; with_max_doc returns a separate Segment carrying the real
    // number.
    return Segment(*this, inner_->inventory.new_segment_meta(SegmentId::generate_random(), 0));
}

Segment WendexIndex::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

base::Result<WriteHandle, OpenWriteError> Segment::open_write(SegmentComponent component) const {
    return index_.directory().open_write(relative_path(component));
}

base::Result<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
    return index_.directory().open_read(relative_path(component));
}

}  // namespace wendex
