// Boost queries and the float text of their Debug and explanation forms.
#include "wendex/query/search_query.hpp"

#include <charconv>

namespace wendex {

// The 64 characters suffice for finite floats in fixed form: the largest needs 39 digits, and the
// smallest stay below 50 characters with their leading zeros.
std::string float_text(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string field_debug(Field field) { return "Field(" + std::to_string(field.field_id()) + ")"; }

WendexResult<Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
    Explanation inner = TRY(inner_->explain(reader, doc));
    // The inner value is multiplied here because explain takes no boost, and it must be read
    // before inner is moved in as the detail.
    Explanation explanation("Boost x" + float_text(boost_) + " of ...", boost_ * inner.value());
    explanation.push_detail(std::move(inner));
    return explanation;
}

WendexResult<std::unique_ptr<Weight>> BoostQuery::weight(const ScoringMode& mode) const {
    auto inner = TRY(inner_->weight(mode));
    if (!mode.scored) return inner;
    return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

}  // namespace wendex
