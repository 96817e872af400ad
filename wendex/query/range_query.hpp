// Range queries: the documents whose value of one field lies between two bounds, every match
// scored with the boost. Fast fields are evaluated over their column (FastFieldRangeWeight,
// scanning doc-id windows of 128 growing to 100,000); indexed fields that are not fast over the
// term dictionary (TermRangeWeight: the postings of every key in the range gathered into a
// bit set).
//
// Column values are compared in their order-preserving unsigned form (i64 XOR 2^63, f64 with
// its bits flipped, dates as i64 nanoseconds), which is also what the bound terms' 8 value
// bytes hold; text and bytes bounds become bounds over the column dictionary's ordinals.
#pragma once

#include <optional>
#include <vector>

#include "wendex/columnar/columnar/column.hpp"
#include "wendex/query/search_query.hpp"
#include "wendex/schema/term.hpp"

namespace wendex {

using TermBound = RangeBound<Term>;

// Doc ids of a column whose value lies in [low, high] (T: u64 or a 16-byte IP address), found
// window by window.
template <class T>
class ColumnRangeDocSet final : public DocSet {
public:
    // Empty from the start when `empty`.
    ColumnRangeDocSet(columnar::Column<T> column, T low, T high, std::uint32_t num_docs, bool empty);

    DocId advance() override;
    DocId seek(DocId target) override;
    SeekExactResult seek_exact(DocId target) override;
    DocId doc() const override { return cursor_ < docs_.size() ? docs_[cursor_] : kTerminated; }
    std::uint32_t size_hint() const override { return num_docs_ / 10; }
    std::uint64_t cost() const override { return static_cast<std::uint64_t>(num_docs_ * 0.8); }

    std::uint32_t scan_window() const { return window_; }

private:
    void fetch();
    bool matches(DocId doc) const;

    columnar::Column<T> column_;
    T low_, high_;
    std::uint32_t num_docs_;
    std::vector<DocId> docs_;
    std::size_t cursor_ = 0;
    std::uint32_t scan_start_ = 0;
    std::uint32_t window_ = 128;
    std::optional<DocId> last_seek_;
};

class RangeQuery final : public SearchQuery {
public:
    // Precondition: at least one bound is set, both over one field.
    RangeQuery(TermBound lower, TermBound upper) : lower_(std::move(lower)), upper_(std::move(upper)) {}

    Field field() const { return lower_.value ? lower_.value->field() : upper_.value->field(); }
    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<RangeQuery>(lower_, upper_); }
    // RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(...)), upper_bound: Unbounded } }
    std::string debug() const override;
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>&) const override {}

private:
    TermBound lower_;
    TermBound upper_;
};

class FastFieldRangeWeight final : public Weight {
public:
    FastFieldRangeWeight(Schema schema, TermBound lower, TermBound upper)
        : schema_(std::move(schema)), lower_(std::move(lower)), upper_(std::move(upper)) {}
    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
    // "Const" with the score of a matching document.
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

private:
    Schema schema_;
    TermBound lower_;
    TermBound upper_;
};

// Every document holding a term of `field` whose key lies between the bounds (value bytes); with
// a term limit, only the first `limit` keys of the range count.
class TermRangeWeight final : public Weight {
public:
    TermRangeWeight(Field field, RangeBound<std::vector<std::uint8_t>> lower,
                    RangeBound<std::vector<std::uint8_t>> upper, std::optional<std::uint64_t> limit = std::nullopt)
        : field_(field), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}
    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

private:
    Field field_;
    RangeBound<std::vector<std::uint8_t>> lower_;
    RangeBound<std::vector<std::uint8_t>> upper_;
    std::optional<std::uint64_t> limit_;
};

}  // namespace wendex
