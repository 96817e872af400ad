// Intersection construction and size estimate; unboxing of term scorers.
#include "wendex/query/intersection.hpp"

#include <algorithm>
#include <cmath>

#include "wendex/common/fault.hpp"

namespace wendex {

// Builds the scorer for docs that all of a query's members hold. intersection_of_scorers orders
// the members by cost, has align_to_common_doc bring them onto one doc, and only then moves them
// into an Intersection, which relies on that shared start. The size estimate serves Intersection's
// size_hint, and unbox_term_scorers turns boxed term scorers into plain values.
std::vector<TermScorer> unbox_term_scorers(std::vector<std::unique_ptr<Scorer>> scorers) {
    std::vector<TermScorer> terms;
    terms.reserve(scorers.size());
    for (auto& s : scorers) {
        auto* term = dynamic_cast<TermScorer*>(s.get());
        if (term == nullptr) fault("unbox_term_scorers: a member is not a TermScorer");
        terms.push_back(std::move(*term));
    }
    return terms;
}

std::uint32_t estimate_intersection_size(std::span<const std::uint32_t> sizes, std::uint32_t num_docs) {
    if (num_docs == 0 || sizes.empty()) return 0;
    double estimate = sizes[0];
    double smallest = sizes[0];
    double factor = 1.3;
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        // The factor drops before its first use, so sizes 100, 200 and 500 in 1000 docs give 100 *
        // 0.2 * 1.2 = 24, then 24 * 0.5 * 1.1 = 13.2, rounded to 13.
        factor = std::max(factor - 0.1, 1.0);
        estimate *= (static_cast<double>(sizes[i]) / num_docs) * factor;
        smallest = std::min(smallest, static_cast<double>(sizes[i]));
    }
    double e = std::round(estimate);
    // A product that overflowed to infinity and then met a size of 0 is NaN; std::min and
    // std::clamp would pass it on to the integer cast.
    e = std::isnan(e) ? smallest : std::min(e, smallest);
    return static_cast<std::uint32_t>(std::clamp(e, 0.0, 4294967295.0));
}

DocId align_to_common_doc(std::span<Scorer* const> members) {
    DocId candidate = 0;
    for (Scorer* m : members) candidate = std::max(candidate, m->doc());
    while (true) {
        bool moved = false;
        for (Scorer* m : members) {
            const DocId d = m->doc() < candidate ? m->seek(candidate) : m->doc();
            if (d > candidate) {
                // A member that overshoots sets a higher candidate and the pass restarts, since
                // members already checked may now lag. With members on 3 and 5 the candidate is 5;
                // if the first seeks to 8, the second must then reach 8.
                candidate = d;
                moved = true;
                break;
            }
        }
        if (!moved) return candidate;
        if (candidate == kTerminated) {
            // One member ran out: every member ends, so that the leader reports the end too.
            for (Scorer* m : members) {
                if (m->doc() != kTerminated) m->seek(kTerminated);
            }
            return kTerminated;
        }
    }
}

std::unique_ptr<Scorer> intersection_of_scorers(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs) {
    if (scorers.empty()) return std::make_unique<EmptyScorer>();
    if (scorers.size() == 1) return std::move(scorers[0]);
    // A stable sort by cost; an insertion sort needs no buffer for the few members queries have.
    const auto cheaper = [](const auto& a, const auto& b) { return a->cost() < b->cost(); };
    if (scorers.size() <= 16) {
        for (std::size_t i = 1; i < scorers.size(); ++i) {
            // The strict comparison leaves members of equal cost in their given order.
            for (std::size_t j = i; j > 0 && cheaper(scorers[j], scorers[j - 1]); --j) {
                std::swap(scorers[j], scorers[j - 1]);
            }
        }
    } else {
        std::stable_sort(scorers.begin(), scorers.end(), cheaper);
    }
    std::vector<Scorer*> members;
    members.reserve(scorers.size());
    for (const auto& s : scorers) members.push_back(s.get());
    if (align_to_common_doc(members) == kTerminated) return std::make_unique<EmptyScorer>();
    std::vector<std::unique_ptr<Scorer>> others;
    // At least two members remain here, so the subtraction cannot wrap.
    others.reserve(scorers.size() - 2);
    for (std::size_t i = 2; i < scorers.size(); ++i) others.push_back(std::move(scorers[i]));
    auto* left = dynamic_cast<TermScorer*>(scorers[0].get());
    auto* right = dynamic_cast<TermScorer*>(scorers[1].get());
    // Both leading members must be term scorers, because Intersection holds them as one type;
    // otherwise both stay boxed.
    if (left != nullptr && right != nullptr) {
        return std::make_unique<Intersection<TermScorer>>(std::move(*left), std::move(*right), std::move(others),
                                                          num_docs);
    }
    return std::make_unique<Intersection<std::unique_ptr<Scorer>>>(std::move(scorers[0]), std::move(scorers[1]),
                                                                   std::move(others), num_docs);
}

}  // namespace wendex
