// Default doc-set behaviours, the all-documents scorer and the weight loops.
#include "wendex/query/doc_set.hpp"

#include <algorithm>

#include "wendex/common/fault.hpp"

namespace wendex {

// Linear fallback, one advance per skipped doc. It ends because advance stays at kTerminated, so a
// target above kTerminated would loop forever.
DocId DocSet::seek(DocId target) {
    DocId d = doc();
    while (d < target) d = advance();
    return d;
}

SeekExactResult DocSet::seek_exact(DocId target) {
    if (target >= kTerminated) return {false, target};
    DocId d = doc();
    // Seeks only forward, which keeps seek's precondition. With docs 3 and 8, target 5 gives
    // (false, 8), and a later target 4 gives (false, 8) without moving.
    if (d < target) d = seek(target);
    return {d == target, d};
}

std::size_t DocSet::fill_buffer(DocBuffer& buffer) {
    if (doc() == kTerminated) return 0;
    std::size_t n = 0;
    // Each id is stored before the advance, so after a full batch the set already stands on the
    // first doc not yet written.
    for (DocId d = doc(); d != kTerminated && n < kBatchLen; d = advance()) buffer[n++] = d;
    return n;
}

std::uint32_t DocSet::count(const AliveBitSet& alive) {
    std::uint32_t n = 0;
    for (DocId d = doc(); d != kTerminated; d = advance()) n += alive.is_alive(d) ? 1 : 0;
    return n;
}

std::uint32_t DocSet::count_including_deleted() {
    std::uint32_t n = 0;
    for (DocId d = doc(); d != kTerminated; d = advance()) ++n;
    return n;
}

DocId AllScorer::advance() {
    if (doc_ == kTerminated) return doc_;
    // With max_doc 3 the docs run 0, 1, 2, then kTerminated.
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : kTerminated;
    return doc_;
}

DocId AllScorer::seek(DocId target) {
    if (doc_ == kTerminated) return doc_;
    // Jumps without comparing with the current doc, so a smaller target would move the scorer
    // backwards; callers must keep to the precondition of seek.
    doc_ = target < max_doc_ ? target : kTerminated;
    return doc_;
}

SeekExactResult AllScorer::seek_exact(DocId target) {
    if (target > kTerminated - 1) return {false, target};
    if (doc_ < target) doc_ = target < max_doc_ ? target : kTerminated;
    return {doc_ == target, doc_};
}

std::size_t AllScorer::fill_buffer(DocBuffer& buffer) {
    if (doc_ == kTerminated) return 0;
    // Strictly less, so that doc_ still lands on a real doc after the jump. With max_doc 128, the
    // batch from 0 leaves doc_ at 64; the next fails this test, and the loop below writes 64 to
    // 127 and ends the set.
    if (doc_ + kBatchLen < max_doc_) {
        for (std::size_t i = 0; i < kBatchLen; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
        doc_ += kBatchLen;
        return kBatchLen;
    }
    std::size_t n = 0;
    for (DocId d = doc_; d < max_doc_ && n < kBatchLen; ++d) buffer[n++] = d;
    doc_ = kTerminated;
    return n;
}

std::uint32_t AllScorer::count(const AliveBitSet& alive) {
    std::uint32_t n = 0;
    for (; doc_ != kTerminated; advance()) n += alive.is_alive(doc_) ? 1 : 0;
    return n;
}

std::uint32_t AllScorer::count_including_deleted() {
    if (doc_ == kTerminated) return 0;
    const std::uint32_t end = std::max(max_doc_, doc_ + 1);
    // Computes the count without walking: doc 10 with max_doc 100 gives 90. The second operand
    // keeps ids from kTerminated upwards out of the count.
    const std::uint32_t n = std::min(end - doc_, kTerminated - doc_);
    doc_ = kTerminated;
    return n;
}

std::uint32_t count_docs(Scorer& scorer, const std::optional<AliveBitSet>& alive) {
    return alive ? scorer.count(*alive) : scorer.count_including_deleted();
}

void for_each_scored(Scorer& scorer, const std::function<void(DocId, Score)>& callback) {
    for (DocId d = scorer.doc(); d != kTerminated; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_no_score(Scorer& scorer, const std::function<void(std::span<const DocId>)>& callback) {
    DocBuffer buffer;
    while (true) {
        const std::size_t n = scorer.fill_buffer(buffer);
        // Checked before the span is built, since a larger count would make it reach past the
        // buffer.
        if (n > kBatchLen) fault("fill_buffer returned more than 64 documents");
        callback(std::span<const DocId>(buffer.data(), n));
        // A short batch is the only end signal, so an override of fill_buffer must return fewer
        // than 64 only once its docs run out; otherwise the rest is lost.
        if (n < kBatchLen) return;
    }
}

void for_each_pruning(Score threshold, Scorer& scorer,
                      const std::function<Score(DocId, Score)>& callback) {
    for (DocId d = scorer.doc(); d != kTerminated; d = scorer.advance()) {
        const Score s = scorer.score();
        // An equal score is skipped. From threshold 1.0, scores 1.0, 2.0, 1.5 call back only for
        // 2.0 if that call returns 2.0. Every doc is still scored, as no bounds are used to skip.
        if (threshold < s) threshold = callback(d, s);
    }
}

}  // namespace wendex
