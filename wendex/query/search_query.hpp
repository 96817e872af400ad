// SearchQuery: a query object, compiled into a Weight once per search. BoostQuery multiplies
// every score of its inner query by a constant (scored searches only: unscored, it compiles to
// the inner weight itself).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "wendex/query/weight.hpp"
#include "wendex/schema/term.hpp"

namespace wendex {

class SearchQuery {
public:
    virtual ~SearchQuery() = default;
    virtual std::unique_ptr<SearchQuery> clone_query() const = 0;
    virtual std::string debug() const = 0;
    virtual WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const = 0;
    // Calls `visitor` with (term, needs positions) for every term the query looks up.
    virtual void visit_terms(const std::function<void(const Term&, bool)>& visitor) const = 0;
};

// The shortest decimal text that reads back as the same float, never in exponent form and
// without a fraction for whole numbers: 2 -> "2", 0.25 -> "0.25", 1e-7 -> "0.0000001".
std::string float_text(float value);
// The debug text of a field id: "Field(3)".
std::string field_debug(Field field);

class BoostWeight final : public Weight {
public:
    BoostWeight(std::unique_ptr<Weight> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override {
        return inner_->scorer(reader, boost * boost_);
    }
    // "Boost x{boost} of ..." with value boost * the inner explanation's, which is its one detail.
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    WendexResult<std::uint32_t> count(const SegmentReader& reader) const override { return inner_->count(reader); }

private:
    std::unique_ptr<Weight> inner_;
    float boost_;
};

class BoostQuery final : public SearchQuery {
public:
    BoostQuery(std::unique_ptr<SearchQuery> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
    std::unique_ptr<SearchQuery> clone_query() const override {
        return std::make_unique<BoostQuery>(inner_->clone_query(), boost_);
    }
    // "Boost(query=" + inner + ", boost=" + boost + ")".
    std::string debug() const override {
        return "Boost(query=" + inner_->debug() + ", boost=" + float_text(boost_) + ")";
    }
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>& visitor) const override {
        inner_->visit_terms(visitor);
    }
    float boost() const { return boost_; }

private:
    std::unique_ptr<SearchQuery> inner_;
    float boost_;
};

}  // namespace wendex
