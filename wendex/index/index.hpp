// WendexIndex: one full-text index over a Directory: its managed directory, schema, settings,
// the two tokenizer managers (indexing and fast fields) and the inventory of segment metas still
// in use. Segment: one segment of an index (its meta) with the file operations of its
// components.
//
// open_or_create: when the directory holds "meta.json" the index is opened (metas loaded and
// registered in the inventory) and the stored schema must equal the given one entry by entry
// (SchemaError "An index exists but the schema does not match." otherwise); the stored settings
// win. Without "meta.json" a new index is created: "meta.json" with the settings, the schema and
// no segments.
//
// A WendexIndex is a cheap handle (copies share everything) that any number of threads may use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wendex/directory/error.hpp"
#include "wendex/directory/managed_directory.hpp"
#include "wendex/index/index_meta.hpp"
#include "wendex/index/segment_component.hpp"
#include "wendex/index/segment_meta.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/tokenizer/tokenizer_manager.hpp"

namespace wendex {


class WendexIndex {
public:
    static WendexResult<WendexIndex> open_or_create(
        std::unique_ptr<Directory> directory, Schema schema, IndexSettings settings,
        tokenizer::TokenizerManager tokenizers = tokenizer::TokenizerManager::make_default(),
        tokenizer::TokenizerManager fast_field_tokenizers =
            tokenizer::TokenizerManager::make_default());

    const ManagedDirectory& directory() const { return inner_->directory; }
    const Schema& schema() const { return inner_->schema; }
    const IndexSettings& settings() const { return inner_->settings; }
    const tokenizer::TokenizerManager& tokenizers() const { return inner_->tokenizers; }
    const tokenizer::TokenizerManager& fast_field_tokenizers() const {
        return inner_->fast_field_tokenizers;
    }
    SegmentMetaInventory& inventory() const { return inner_->inventory; }

    // The metas as last loaded from "meta.json" (re-read on each call).
    WendexResult<IndexMeta> load_metas() const;
    // A new segment: a random id, max_doc 0, registered in the inventory.
    class Segment new_segment() const;
    class Segment segment(SegmentMeta meta) const;

private:
    struct Inner {
        ManagedDirectory directory;
        Schema schema;
        IndexSettings settings;
        tokenizer::TokenizerManager tokenizers;
        tokenizer::TokenizerManager fast_field_tokenizers;
        mutable SegmentMetaInventory inventory;
    };
    explicit WendexIndex(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

class Segment {
public:
    Segment(WendexIndex index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

    const WendexIndex& index() const { return index_; }
    const SegmentMeta& meta() const { return meta_; }
    const SegmentId& id() const { return meta_.id(); }
    const Schema& schema() const { return index_.schema(); }

    // The same segment with `max_doc` documents (a freshly written one).
    Segment with_max_doc(std::uint32_t max_doc) const {
        return Segment(index_, meta_.with_max_doc(max_doc));
    }
    std::string relative_path(SegmentComponent component) const {
        return meta_.relative_path(component);
    }
    // A new component file, registered in the managed directory (the footer is added when the
    // handle is terminated).
    base::Result<WriteHandle, OpenWriteError> open_write(SegmentComponent component) const;
    // The footer-checked body of a component file.
    base::Result<FileSlice, OpenReadError> open_read(SegmentComponent component) const;

private:
    WendexIndex index_;
    SegmentMeta meta_;
};

}  // namespace wendex
