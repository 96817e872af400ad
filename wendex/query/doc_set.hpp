// The query execution interfaces shared by every query: DocSet (an ascending stream of
// segment-local doc ids), Scorer (a DocSet that scores its current doc), the trivial doc sets
// (EmptyScorer, AllScorer, ConstScorer) and the loops a weight runs over a scorer.
//
// Every doc set stands on its first document as soon as it is built; kTerminated (0x7fffffff,
// larger than every real doc id) marks the end and stays once reached. Doc sets and scorers
// belong to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "wendex/index/alive_bitset.hpp"

namespace wendex {

using DocId = std::uint32_t;
using Score = float;
inline constexpr DocId kTerminated = 0x7FFFFFFF;
inline constexpr std::size_t kBatchLen = 64;
using DocBuffer = std::array<DocId, kBatchLen>;

struct SeekExactResult {
    bool found = false;
    DocId doc = kTerminated;
    friend bool operator==(const SeekExactResult&, const SeekExactResult&) = default;
};

class DocSet {
public:
    virtual ~DocSet() = default;
    // Moves to the next doc and returns it (kTerminated when there is none).
    virtual DocId advance() = 0;
    // Moves to the first doc >= target. Precondition: doc() <= target <= kTerminated.
    virtual DocId seek(DocId target);
    // Like seek, and says whether the target itself was found; a target >= kTerminated gives
    // (false, target) without moving.
    virtual SeekExactResult seek_exact(DocId target);
    // Writes the current doc and the following ones, advancing past each, until 64 are written
    // or the doc set ends; returns how many were written.
    virtual std::size_t fill_buffer(DocBuffer& buffer);
    virtual DocId doc() const = 0;
    virtual std::uint32_t size_hint() const = 0;
    virtual std::uint64_t cost() const { return size_hint(); }
    // Counts the current doc and the following ones alive in `alive`; consumes the doc set.
    virtual std::uint32_t count(const AliveBitSet& alive);
    virtual std::uint32_t count_including_deleted();
};

class Scorer : public DocSet {
public:
    // The score of the current doc (meaningful while doc() is not kTerminated).
    virtual Score score() = 0;
};

class EmptyScorer final : public Scorer {
public:
    DocId advance() override { return kTerminated; }
    DocId seek(DocId) override { return kTerminated; }
    SeekExactResult seek_exact(DocId target) override { return {false, target >= kTerminated ? target : kTerminated}; }
    std::size_t fill_buffer(DocBuffer&) override { return 0; }
    DocId doc() const override { return kTerminated; }
    std::uint32_t size_hint() const override { return 0; }
    std::uint32_t count(const AliveBitSet&) override { return 0; }
    std::uint32_t count_including_deleted() override { return 0; }
    Score score() override { return 0.0f; }
};

// Every doc of a segment, ascending, each with score 1.0.
class AllScorer final : public Scorer {
public:
    explicit AllScorer(std::uint32_t max_doc, DocId start = 0)
        : doc_(start < max_doc ? start : kTerminated), max_doc_(max_doc) {}
    DocId advance() override;
    DocId seek(DocId target) override;
    SeekExactResult seek_exact(DocId target) override;
    std::size_t fill_buffer(DocBuffer& buffer) override;
    DocId doc() const override { return doc_; }
    std::uint32_t size_hint() const override { return max_doc_; }
    std::uint32_t count(const AliveBitSet& alive) override;
    std::uint32_t count_including_deleted() override;
    Score score() override { return 1.0f; }

private:
    DocId doc_;
    std::uint32_t max_doc_;
};

// A doc set scored with a constant.
class ConstScorer final : public Scorer {
public:
    ConstScorer(std::unique_ptr<DocSet> inner, Score score) : inner_(std::move(inner)), score_(score) {}
    DocId advance() override { return inner_->advance(); }
    DocId seek(DocId target) override { return inner_->seek(target); }
    SeekExactResult seek_exact(DocId target) override { return inner_->seek_exact(target); }
    std::size_t fill_buffer(DocBuffer& buffer) override { return inner_->fill_buffer(buffer); }
    DocId doc() const override { return inner_->doc(); }
    std::uint32_t size_hint() const override { return inner_->size_hint(); }
    std::uint64_t cost() const override { return inner_->cost(); }
    std::uint32_t count(const AliveBitSet& alive) override { return inner_->count(alive); }
    std::uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }
    Score score() override { return score_; }

private:
    std::unique_ptr<DocSet> inner_;
    Score score_;
};

// The loops a weight runs over a segment's scorer (deleted docs included where said).
// count: alive docs when `alive` is given, else every doc.
std::uint32_t count_docs(Scorer& scorer, const std::optional<AliveBitSet>& alive);
void for_each_scored(Scorer& scorer, const std::function<void(DocId, Score)>& callback);
// Batches of at most 64 ids; the last batch may be empty (128 docs give 64, 64, 0).
void for_each_no_score(Scorer& scorer, const std::function<void(std::span<const DocId>)>& callback);
// Calls back only for docs scoring strictly above the threshold; the callback returns the new
// threshold.
void for_each_pruning(Score threshold, Scorer& scorer,
                      const std::function<Score(DocId, Score)>& callback);

}  // namespace wendex
