// The delete queue, its cursors, and applying deletes to segments.
#include "wendex/indexer/delete_queue.hpp"

#include <bit>

#include "wendex/common/fault.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

// Carries deletes from the writer to the segments they hit. push_stamped leaves operations in a
// pending list; the first cursor to run off the end of the last block turns that list into the
// next linked block, and other cursors then follow the same link. For a new segment,
// new_segment_alive_bitset walks the cursor first, comparing stamps document by document, and
// stops at the first operation newer than the segment; advance_deletes goes on from there without
// comparing. The surviving documents are tracked in a MutableBitSet, which is written out when
// advance_deletes finds more deleted than the meta records.
MutableBitSet MutableBitSet::all_alive(std::uint32_t max_doc) {
    MutableBitSet set;
    set.max_doc_ = max_doc;
    set.count_ = max_doc;
    set.words_.assign((max_doc + 63) / 64, ~std::uint64_t{0});
    // Clears the bits past the last document, since intersect counts set bits: 70 documents give
    // two words, the second with its low 6 bits set. At a multiple of 64 the formula would yield 0
    // and kill 64 documents, hence the condition, which also keeps back() off an empty vector.
    if (max_doc % 64 != 0) set.words_.back() = (std::uint64_t{1} << (max_doc % 64)) - 1;
    return set;
}

void MutableBitSet::remove(std::uint32_t doc) {
    if (doc >= max_doc_) return;
    std::uint64_t& word = words_[doc / 64];
    const std::uint64_t bit = std::uint64_t{1} << (doc % 64);
    if (word & bit) {
        word &= ~bit;
        --count_;
    }
}

void MutableBitSet::intersect(const AliveBitSet& other) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
        // A word that `other` lacks counts as all dead. The count is taken anew because both sets
        // may have lost the same document.
        words_[i] &= i < other.num_words() ? other.word(i) : 0;
        count += static_cast<std::uint32_t>(std::popcount(words_[i]));
    }
    count_ = count;
}

std::vector<std::uint8_t> MutableBitSet::delete_file_body() const {
    std::vector<std::uint8_t> body;
    body.reserve(4 + 8 * words_.size());
    for (int k = 0; k < 4; ++k) body.push_back(static_cast<std::uint8_t>(max_doc_ >> (8 * k)));
    for (std::uint64_t w : words_) {
        for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    return body;
}

struct DeleteQueue::Block {
    std::vector<DeleteOperation> operations;  // immutable once linked
    std::shared_ptr<Block> next;              // under Inner::mutex; set once
};

struct DeleteQueue::Inner {
    std::mutex mutex;
    std::vector<DeleteOperation> pending;
    // Weak, so that the queue itself keeps no block alive. It names the tail of the chain; as
    // earlier blocks own later ones through `next`, no cursor holds a block once this has expired.
    std::weak_ptr<Block> last_block;
};

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

Opstamp DeleteQueue::push_stamped(OpstampGenerator& stamper, std::shared_ptr<const Weight> target) {
    std::lock_guard lock(inner_->mutex);
    // Two pushes that stamped before locking could append in the opposite order, while skip_below
    // and both apply loops stop at the first operation past their bound.
    const Opstamp opstamp = stamper.stamp();
    inner_->pending.push_back(DeleteOperation{opstamp, std::move(target)});
    return opstamp;
}

DeleteCursor DeleteQueue::cursor() const {
    std::lock_guard lock(inner_->mutex);
    if (auto block = inner_->last_block.lock()) {
        // One past the tail's last operation, so that current() starts with whatever is gathered
        // next.
        const std::size_t pos = block->operations.size();
        return DeleteCursor(inner_, std::move(block), pos);
    }
    // With no cursor left there is no chain to join; this empty block is the anchor to which
    // current() links the pending operations.
    auto block = std::make_shared<Block>();
    inner_->last_block = block;
    return DeleteCursor(inner_, std::move(block), 0);
}

const DeleteOperation* DeleteCursor::current() {
    if (!block_) return nullptr;
    while (pos_ >= block_->operations.size()) {
        std::shared_ptr<DeleteQueue::Block> next;
        {
            std::lock_guard lock(queue_->mutex);
            if (!block_->next) {
                if (queue_->pending.empty()) return nullptr;
                auto gathered = std::make_shared<DeleteQueue::Block>();
                gathered->operations = std::move(queue_->pending);
                queue_->pending.clear();
                queue_->last_block = gathered;
                block_->next = gathered;
            }
            next = block_->next;
        }
        block_ = std::move(next);
        pos_ = 0;
    }
    // Points into the block the cursor holds, so it stays valid across advance() until a later
    // current() moves to another block.
    return &block_->operations[pos_];
}

void DeleteCursor::skip_below(Opstamp target) {
    while (const DeleteOperation* op = current()) {
        if (op->opstamp >= target) return;
        advance();
    }
}

WendexResult<std::optional<MutableBitSet>> new_segment_alive_bitset(
    const Segment& segment, DeleteCursor& cursor, const std::vector<Opstamp>& doc_opstamps) {
    if (cursor.current() == nullptr) return std::optional<MutableBitSet>();
    if (doc_opstamps.empty()) fault("Empty DocOpstamp is forbidden");
    Opstamp max_doc_opstamp = 0;
    for (Opstamp s : doc_opstamps) max_doc_opstamp = std::max(max_doc_opstamp, s);
    const auto reader = TRY(SegmentReader::open(segment));
    MutableBitSet alive = MutableBitSet::all_alive(reader->max_doc());
    bool changed = false;
    while (const DeleteOperation* op = cursor.current()) {
        // Such an operation postdates every document here. It stays under the cursor, which
        // index_batches passes on in the SegmentEntry, for advance_deletes to apply.
        if (op->opstamp > max_doc_opstamp) break;
        const Opstamp stamp = op->opstamp;
        TRY(op->target->for_each_no_score(*reader, [&](std::span<const DocId> docs) {
            for (DocId d : docs) {
                // With documents stamped 10 and 14, a delete stamped 12 that matches both kills
                // only the first: the second was added after it.
                if (d < doc_opstamps.size() && doc_opstamps[d] < stamp) {
                    alive.remove(d);
                    changed = true;
                }
            }
        }));
        cursor.advance();
    }
    // Returning no set, rather than a full one, lets advance_deletes leave early when no operation
    // is due.
    if (!changed) return std::optional<MutableBitSet>();
    return std::optional<MutableBitSet>(std::move(alive));
}

WendexResult<std::shared_ptr<SegmentReader>> SegmentReaderCache::reader(const WendexIndex& index,
                                                                        const SegmentMeta& meta) {
    auto it = readers_.find(meta.id());
    // A delete file written by advance_deletes changes the meta's delete opstamp, so the reader
    // kept from before no longer matches and is replaced below.
    if (it != readers_.end() && it->second->max_doc() == meta.max_doc() &&
        it->second->delete_opstamp() == meta.delete_opstamp()) {
        return it->second;
    }
    auto opened = TRY(SegmentReader::open(index.segment(meta)));
    readers_.insert_or_assign(meta.id(), opened);
    return opened;
}

void SegmentReaderCache::retain(const std::vector<SegmentId>& ids) {
    std::map<SegmentId, std::shared_ptr<SegmentReader>> kept;
    for (const SegmentId& id : ids) {
        if (auto it = readers_.find(id); it != readers_.end()) kept.insert(readers_.extract(it));
    }
    readers_ = std::move(kept);
}

WendexResult<void> advance_deletes(const WendexIndex& index, SegmentEntry& entry, Opstamp target,
                                   SegmentReaderCache* readers, std::uint64_t* lookups) {
    if (entry.meta.delete_opstamp() == target) return {};
    // Without an in-memory set and without an operation up to `target` nothing changes (a merge
    // of committed segments targets the last commit, which their cursors have reached already).
    if (!entry.alive) {
        const DeleteOperation* next = entry.cursor.current();
        if (next == nullptr || next->opstamp > target) return {};
    }
    std::shared_ptr<SegmentReader> reader;
    if (readers) reader = TRY(readers->reader(index, entry.meta));
    else reader = TRY(SegmentReader::open(index.segment(entry.meta)));
    MutableBitSet alive = entry.alive ? *entry.alive : MutableBitSet::all_alive(reader->max_doc());
    if (alive.max_doc() != reader->max_doc()) {
        return base::fail(WendexError(DataCorruption::comment_only(
            "The in-memory alive set does not cover the segment's documents")));
    }
    while (const DeleteOperation* op = entry.cursor.current()) {
        if (op->opstamp > target) break;
        TRY(op->target->for_each_no_score(*reader, [&](std::span<const DocId> docs) {
            // No stamp comparison: for an entry that came through new_segment_alive_bitset, the
            // operations left are newer than all its documents.
            for (DocId d : docs) alive.remove(d);
        }));
        if (lookups) ++*lookups;
        entry.cursor.advance();
    }
    // The loop saw only operations the cursor had not passed, so deletes already on file must be
    // merged in. Take 10 documents with 2 and 5 dead on file: a new operation hitting 5 and 7
    // leaves 8 alive before this line and 7 after, so 3 deleted against 2 recorded, and a file is
    // written. Had it hit only 5, none would be.
    if (reader->alive_bitset()) alive.intersect(*reader->alive_bitset());
    const std::uint32_t num_deleted = reader->max_doc() - alive.count();
    if (num_deleted > entry.meta.num_deleted_docs()) {
        SegmentMeta meta = entry.meta.with_delete_meta(num_deleted, target);
        const Segment target_segment = index.segment(meta);
        const auto open = [&]() -> WendexResult<WriteHandle> {
            auto opened = target_segment.open_write(SegmentComponent::Delete);
            if (!opened) return base::fail(WendexError(std::move(opened.error())));
            return std::move(*opened);
        };
        const auto open_replacing_stale = [&]() -> WendexResult<WriteHandle> {
            auto first = open();
            if (first || !first.error().open_write_error() ||
                first.error().open_write_error()->kind != OpenWriteError::Kind::FileAlreadyExists) {
                return first;
            }
            // Left by a writer that crashed before committing this opstamp: no committed meta
            // names it (a committed one would have ended this call at its first step).
            (void)index.directory().delete_file(target_segment.relative_path(SegmentComponent::Delete));
            return open();
        };
        WriteHandle handle = TRY(open_replacing_stale());
        const std::vector<std::uint8_t> body = alive.delete_file_body();
        if (auto w = handle.write_all(body); !w) return base::fail(WendexError(std::move(w.error())));
        if (auto f = handle.flush(); !f) return base::fail(WendexError(std::move(f.error())));
        if (auto t = handle.terminate(); !t) return base::fail(WendexError(std::move(t.error())));
        // Done last, so that an error above leaves no meta naming a partial file.
        entry.meta = std::move(meta);
    }
    return {};
}

}  // namespace wendex
