// Deletes: the queue of stamped delete operations of one index writer, the cursors through which
// each holder (indexing worker, registered segment) reads it, and the two ways of applying them:
// to a freshly written segment by document opstamp (new_segment_alive_bitset), and to a
// registered segment up to a target opstamp, persisted as its delete file (advance_deletes).
//
// Delete file "<segment id>.<opstamp>.del" (before the managed directory's footer):
//   0 .. 4   bit count = the segment's max_doc, u32 LE
//   4 ..     ceil(max_doc / 64) words, u64 LE; document d is alive when bit d % 64 of word d / 64
//            is set; bits at or above max_doc are zero.
// Example: 65 documents give 4 + 16 bytes; the second word can hold only bit 0 (document 64).
// The newest delete file of a segment always holds all its deletes.
//
// Ordering: an operation's opstamp is taken under the queue's lock (push_stamped), so queue order
// is stamp order; every cursor therefore sees operations by increasing opstamp.
//
// Operations are gathered lazily into immutable shared blocks that cursors walk; a block is
// freed once no cursor can reach it. One mutex covers the pending list and every block's link.
// A cursor belongs to one thread at a time; the queue may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wendex/index/index.hpp"
#include "wendex/indexer/primitives.hpp"
#include "wendex/query/weight.hpp"

namespace wendex {

struct DeleteOperation {
    Opstamp opstamp = 0;
    std::shared_ptr<const Weight> target;  // enumerates matching documents, unscored
};

// An in-memory alive set over document ids 0 .. max_doc-1 (set bit = alive).
class MutableBitSet {
public:
    static MutableBitSet all_alive(std::uint32_t max_doc);
    std::uint32_t max_doc() const { return max_doc_; }
    std::uint32_t count() const { return count_; }
    bool is_alive(std::uint32_t doc) const { return (words_[doc / 64] >> (doc % 64)) & 1; }
    void remove(std::uint32_t doc);
    // AND with a stored set of the same size (recounts).
    void intersect(const AliveBitSet& other);
    const std::vector<std::uint64_t>& words() const { return words_; }
    AliveBitSet to_alive_bitset() const { return AliveBitSet::from_words(max_doc_, words_); }
    // The delete file body (without footer).
    std::vector<std::uint8_t> delete_file_body() const;

private:
    std::uint32_t max_doc_ = 0;
    std::uint32_t count_ = 0;
    std::vector<std::uint64_t> words_;
};

class DeleteCursor;

class DeleteQueue {
public:
    DeleteQueue();
    // Takes the next opstamp and appends the operation, both under the queue's lock.
    Opstamp push_stamped(OpstampGenerator& stamper, std::shared_ptr<const Weight> target);
    // A cursor that sees every operation not yet gathered into a block and every later one.
    DeleteCursor cursor() const;

    struct Block;
    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

class DeleteCursor {
public:
    DeleteCursor() = default;
    // The operation under the cursor, or nothing when the cursor is at the end.
    const DeleteOperation* current();
    void advance() { ++pos_; }
    // Advances past every operation stamped below `target`.
    void skip_below(Opstamp target);

private:
    friend class DeleteQueue;
    DeleteCursor(std::shared_ptr<DeleteQueue::Inner> queue, std::shared_ptr<DeleteQueue::Block> block,
                 std::size_t pos)
        : queue_(std::move(queue)), block_(std::move(block)), pos_(pos) {}
    std::shared_ptr<DeleteQueue::Inner> queue_;
    std::shared_ptr<DeleteQueue::Block> block_;
    std::size_t pos_ = 0;
};

// A segment as the segment updater holds it.
struct SegmentEntry {
    SegmentMeta meta;
    DeleteCursor cursor;
    std::optional<MutableBitSet> alive;  // deletes of a new segment not yet persisted
};

// Applies to a new segment every queued operation stamped above some of its documents and at
// most its newest document's stamp: document d dies when an operation matching it carries an
// opstamp greater than doc_opstamps[d]. Nothing (and no reader opened) when no operation
// applies. Precondition: doc_opstamps is not empty.
WendexResult<std::optional<MutableBitSet>> new_segment_alive_bitset(
    const Segment& segment, DeleteCursor& cursor, const std::vector<Opstamp>& doc_opstamps);

class SegmentReader;

// Readers of registered segments kept from one commit to the next, so that a commit whose
// delete (a node's id term, say) must be looked up in every segment opens only the segments it
// has not seen before. A reader serves while the segment's meta names the delete file it was
// opened with. Used by one thread at a time (the segment updater's).
class SegmentReaderCache {
public:
    WendexResult<std::shared_ptr<SegmentReader>> reader(const WendexIndex& index, const SegmentMeta& meta);
    // Drops the readers of every segment not in `ids`.
    void retain(const std::vector<SegmentId>& ids);

private:
    std::map<SegmentId, std::shared_ptr<SegmentReader>> readers_;
};

// Brings a registered segment's deletes up to `target` (every operation its cursor has not
// passed with opstamp <= target kills every matching document) and, when that deletes more than
// its meta records, writes the delete file "<id>.<target>.del" and replaces the entry's meta.
// On error the entry's meta is unchanged (its cursor may have moved: callers work on copies).
// With `readers`, the segment's reader is taken from (and kept in) that cache. `lookups`, when
// given, grows by one per operation looked up in the segment.
WendexResult<void> advance_deletes(const WendexIndex& index, SegmentEntry& entry, Opstamp target,
                                   SegmentReaderCache* readers = nullptr, std::uint64_t* lookups = nullptr);

}  // namespace wendex
