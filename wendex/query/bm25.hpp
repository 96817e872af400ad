// BM25 scoring: the per-query, per-field weight (idf-derived weight and a 256-entry table of
// length normalisations by fieldnorm id), the statistics it is built from, and the explanation
// of one (fieldnorm id, term frequency) pair.
//
//   cache[i] = (length(i) * 0.75 / average + 0.25) * 1.2        (f32, in that order)
//   weight   = 2.2 * idf,  idf = ln(1 + (N - n + 0.5) / (n + 0.5))  (f32)
//   score    = tf / (cache[f] + tf) * weight                      (f32, in that order)
//
// A Bm25Weight is immutable; copies (boosted ones included) share the cache, so it may be
// shared by every thread searching a segment. Weights of one average share one cache (the
// last one built on each thread is kept), and the idf explanation is built only when asked
// for, so that making a weight per query and copying it per segment stays cheap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wendex/directory/error.hpp"
#include "wendex/query/explanation.hpp"
#include "wendex/schema/term.hpp"

namespace wendex {

class SegmentReader;

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// Corpus statistics of a search (the searcher's sum over its segments, deleted documents
// counted).
class Bm25Statistics {
public:
    virtual ~Bm25Statistics() = default;
    virtual WendexResult<std::uint64_t> total_tokens(Field field) const = 0;
    virtual WendexResult<std::uint64_t> total_docs() const = 0;
    virtual WendexResult<std::uint64_t> doc_freq(const Term& term) const = 0;
};

// The statistics of a list of segment readers: sums of the fields' token counts, of max_doc
// and of the terms' document frequencies.
class SegmentsStatistics final : public Bm25Statistics {
public:
    explicit SegmentsStatistics(std::vector<std::shared_ptr<const SegmentReader>> segments);
    WendexResult<std::uint64_t> total_tokens(Field field) const override;
    WendexResult<std::uint64_t> total_docs() const override;
    WendexResult<std::uint64_t> doc_freq(const Term& term) const override;

private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

    std::vector<std::shared_ptr<const SegmentReader>> segments_;
    // Each field's token total (by field id), summed at its first request and kept (kUnknown
    // until then; an error is not kept): every term weight of a query asks for it. Any thread.
    std::size_t num_fields_ = 0;
    std::unique_ptr<std::atomic<std::uint64_t>[]> total_tokens_;
};

class Bm25Weight {
public:
    // The weight of one term: n documents of N hold it (a program fault "N >= n" otherwise).
    static Bm25Weight for_one_term(std::uint64_t n, std::uint64_t total_docs, float average);
    // The weight of the terms of one field (several terms: a phrase, idfs summed).
    static WendexResult<Bm25Weight> of_terms(const Bm25Statistics& statistics,
                                             std::span<const Term> terms);
    // The weight used when scoring is disabled: "<no score>", weight 2.2, average 1.
    static Bm25Weight constant();

    float score(std::uint8_t fieldnorm_id, std::uint32_t tf) const {
        const float f = static_cast<float>(tf);
        return f / ((*cache_)[fieldnorm_id] + f) * weight_;
    }
    // An upper bound of every score of this weight: the length factor tf / (cache + tf) stays
    // below 1, so `weight` bounds it (0 for a negative or zero weight, as with a negative boost).
    float max_score() const { return weight_ > 0.0f ? weight_ : 0.0f; }
    Bm25Weight boosted(float boost) const {
        Bm25Weight copy = *this;
        copy.weight_ *= boost;
        return copy;
    }
    float weight() const { return weight_; }
    float average_fieldnorm() const { return average_; }
    // The explanation of the idf part (always present; built on each call).
    std::optional<Explanation> idf_explanation() const;
    // The explanation of the score of (fieldnorm id, tf).
    Explanation explain(std::uint8_t fieldnorm_id, std::uint32_t tf) const;

private:
    // What the idf explanation tells: one term's idf from n of N documents, a sum of idfs, or
    // the constant of unscored searches.
    struct IdfSource {
        enum class Kind : std::uint8_t { OneTerm, Sum, NoScore } kind;
        float value;
        std::uint64_t n = 0;
        std::uint64_t total_docs = 0;
    };
    Bm25Weight(IdfSource idf, float weight, float average);

    IdfSource idf_;
    float weight_ = 0.0f;
    float average_ = 0.0f;
    std::shared_ptr<const std::array<float, 256>> cache_;
};

}  // namespace wendex
