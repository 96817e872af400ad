// BM25 weights, their statistics and explanations.
#include "wendex/query/bm25.hpp"

#include <bit>
#include <cmath>
#include <memory>

#include "base/thread.hpp"
#include "wendex/common/fault.hpp"
#include "wendex/fieldnorm/fieldnorm.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

namespace {

// Turns corpus counts into BM25 weights. of_terms asks a Bm25Statistics for the field's tokens,
// the doc count and each term's doc frequency, turns the frequencies into idfs and hands the
// average length to the constructor, which fetches the matching table from length_cache. idf
// subtracts unsigned counts, so n must not exceed total, and both factories check that first.
// Token totals are kept per SegmentsStatistics and the last length table per thread; explanations
// are rebuilt from the stored numbers on request.
float idf(std::uint64_t n, std::uint64_t total) {
    const float x = (static_cast<float>(total - n) + 0.5f) / (static_cast<float>(n) + 0.5f);
    return std::log(1.0f + x);
}

}  // namespace

SegmentsStatistics::SegmentsStatistics(std::vector<std::shared_ptr<const SegmentReader>> segments)
    : segments_(std::move(segments)) {
    // The first segment's schema sizes the table for the whole list; an empty list gets zero
    // slots.
    num_fields_ = segments_.empty() ? 0 : segments_[0]->schema().num_fields();
    total_tokens_ = std::make_unique<std::atomic<std::uint64_t>[]>(num_fields_);
    for (std::size_t i = 0; i < num_fields_; ++i) total_tokens_[i].store(kUnknown, std::memory_order_relaxed);
}

WendexResult<std::uint64_t> SegmentsStatistics::total_tokens(Field field) const {
    // A field id beyond the table is still summed below, just not remembered.
    const bool kept = field.field_id() < num_fields_;
    if (kept) {
        // Relaxed order is enough: the slot is a lone number that guards no other data, and
        // threads racing on an unknown slot each compute the sum and store it.
        const std::uint64_t known = total_tokens_[field.field_id()].load(std::memory_order_relaxed);
        if (known != kUnknown) return known;
    }
    std::uint64_t total = 0;
    // A segment that fails to open its index returns here, before the store, so the slot stays
    // unknown and the next call tries again.
    for (const auto& segment : segments_) total += TRY(segment->inverted_index(field))->total_num_tokens();
    if (kept) total_tokens_[field.field_id()].store(total, std::memory_order_relaxed);
    return total;
}

WendexResult<std::uint64_t> SegmentsStatistics::total_docs() const {
    std::uint64_t total = 0;
    for (const auto& segment : segments_) total += segment->max_doc();
    return total;
}

WendexResult<std::uint64_t> SegmentsStatistics::doc_freq(const Term& term) const {
    std::uint64_t total = 0;
    for (const auto& segment : segments_) {
        const auto inverted = TRY(segment->inverted_index(term.field()));
        // A segment without the term adds nothing to the sum.
        if (auto info = inverted->term_info(term.value_bytes())) total += info->doc_freq;
    }
    return total;
}

namespace {

// The length normalisations of an average, shared by the weights built with it: the last table
// built on this thread is reused while the average stays the same (one field of one searcher).
struct LastLengths {
    float average = 0.0f;
    std::shared_ptr<const std::array<float, 256>> lengths;
};
thread_local constinit LastLengths* t_last_lengths = nullptr;  // base::thread_block

std::shared_ptr<const std::array<float, 256>> length_cache(float average) {
    LastLengths* last = base::thread_block(t_last_lengths);
    // The null check covers a block that has no table yet. Comparing bits instead of values lets a
    // NaN average find its own table, which == would never do.
    if (last != nullptr && last->lengths &&
        std::bit_cast<std::uint32_t>(last->average) == std::bit_cast<std::uint32_t>(average))
        return last->lengths;
    auto cache = std::make_shared<std::array<float, 256>>();
    for (std::size_t i = 0; i < 256; ++i) {
        // For a length of 100 and an average of 50 the entry is (100 * 0.75 / 50 + 0.25) * 1.2 =
        // 2.1; at exactly the average length it is 1.2.
        const float length = static_cast<float>(id_to_fieldnorm(static_cast<std::uint8_t>(i)));
        (*cache)[i] = (length * kBm25B / average + 0.25f) * kBm25K1;
    }
    if (last == nullptr) return cache;  // no memory to keep it for the next weight
    last->average = average;
    last->lengths = std::move(cache);
    return last->lengths;
}

}  // namespace

Bm25Weight::Bm25Weight(IdfSource idf, float weight, float average)
    : idf_(idf), weight_(weight), average_(average), cache_(length_cache(average)) {}

std::optional<Explanation> Bm25Weight::idf_explanation() const {
    switch (idf_.kind) {
        case IdfSource::Kind::OneTerm: {
            Explanation explanation("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf_.value);
            explanation.push_detail(Explanation("n, number of docs containing this term", static_cast<float>(idf_.n)));
            explanation.push_detail(Explanation("N, total number of docs", static_cast<float>(idf_.total_docs)));
            return explanation;
        }
        case IdfSource::Kind::Sum: return Explanation("idf", idf_.value);
        case IdfSource::Kind::NoScore: break;
    }
    return Explanation("<no score>", idf_.value);
}

Bm25Weight Bm25Weight::for_one_term(std::uint64_t n, std::uint64_t total_docs, float average) {
    // A larger n would wrap the unsigned subtraction in idf.
    if (n > total_docs) fault(std::to_string(total_docs) + " >= " + std::to_string(n));
    const float value = idf(n, total_docs);
    return Bm25Weight(IdfSource{IdfSource::Kind::OneTerm, value, n, total_docs}, (kBm25K1 + 1.0f) * value, average);
}

WendexResult<Bm25Weight> Bm25Weight::of_terms(const Bm25Statistics& statistics,
                                              std::span<const Term> terms) {
    // The field is read from terms[0], so the list must not be empty.
    if (terms.empty()) fault("a BM25 weight needs at least one term");
    const Field field = terms[0].field();
    for (const Term& term : terms) {
        if (term.field() != field) fault("All terms must belong to the same field.");
    }
    const std::uint64_t tokens = TRY(statistics.total_tokens(field));
    const std::uint64_t docs = TRY(statistics.total_docs());
    const float average = static_cast<float>(tokens) / static_cast<float>(docs);
    if (terms.size() == 1) {
        const std::uint64_t n = TRY(statistics.doc_freq(terms[0]));
        // Checked here so that inconsistent index counts come back as an error; for_one_term would
        // raise a fault for the same numbers.
        if (n > docs) {
            return base::fail(WendexError(DataCorruption::comment_only(
                std::to_string(docs) + " >= " + std::to_string(n))));
        }
        return for_one_term(n, docs, average);
    }
    float sum = 0.0f;
    for (const Term& term : terms) {
        const std::uint64_t n = TRY(statistics.doc_freq(term));
        if (n > docs) {
            return base::fail(WendexError(DataCorruption::comment_only(
                std::to_string(docs) + " >= " + std::to_string(n))));
        }
        // A phrase is weighted as the sum of its terms' idfs: idfs of 1.5 and 2 give 3.5, and a
        // weight of 2.2 * 3.5 = 7.7.
        sum += idf(n, docs);
    }
    return Bm25Weight(IdfSource{IdfSource::Kind::Sum, sum}, (kBm25K1 + 1.0f) * sum, average);
}

Bm25Weight Bm25Weight::constant() {
    return Bm25Weight(IdfSource{IdfSource::Kind::NoScore, 1.0f}, kBm25K1 + 1.0f, 1.0f);
}

Explanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t tf) const {
    const float f = static_cast<float>(tf);
    // The same f32 steps as score(), so the explained value agrees with the scored one. With a
    // table entry of 1.2 and tf 2 the factor is 2 / 3.2 = 0.625.
    const float factor = f / ((*cache_)[fieldnorm_id] + f);
    Explanation freq("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
    freq.push_detail(Explanation("freq, occurrences of term within document", f));
    freq.push_detail(Explanation("k1, term saturation parameter", kBm25K1));
    freq.push_detail(Explanation("b, length normalization parameter", kBm25B));
    freq.push_detail(Explanation("dl, length of field", static_cast<float>(id_to_fieldnorm(fieldnorm_id))));
    freq.push_detail(Explanation("avgdl, average length of field", average_));
    Explanation root("TermQuery, product of...", weight_ * factor);
    root.push_detail(Explanation("(K1+1)", kBm25K1 + 1.0f));
    // The dereference holds because each path of idf_explanation returns a value.
    root.push_detail(*idf_explanation());
    root.push_detail(std::move(freq));
    return root;
}

}  // namespace wendex
