// A BM25 reference for the writer's end-to-end test, separate from the engine's scoring code: it
// scores from the raw text of the documents that the searcher's segments hold, alive and deleted
// (the statistics count both), with its own whitespace tokens, its own fieldnorm table and the
// formulas evaluated in 32-bit floats in the documented order:
//   idf    = ln(1 + ((N - n) + 0.5) / (n + 0.5))
//   weight = 2.2 * idf (times a boost)
//   norm   = (L(id(dl)) * 0.75 / avgdl + 0.25) * 1.2
//   score  = tf / (norm + tf) * weight
// where N counts every document of every segment, n every document holding the term, dl is the
// document's token count and id() its one-byte fieldnorm id.
//
// The one number taken from the engine is each segment's token total of the field (its average
// length input): a merge of segments with deletes re-estimates it from the fieldnorm ids of the
// documents kept, so it lies between the sum of the rounded lengths L(id(dl)) and the sum of the
// exact lengths of the segment's documents; the reference checks that bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "wendex/collector/top_score_collector.hpp"

namespace wendex::testing {

// Length that fieldnorm id `id` stands for: exact below 40, then 8 steps per doubling.
inline std::uint64_t reference_fieldnorm_length(int id) {
    if (id < 40) return static_cast<std::uint64_t>(id);
    return 24 + (static_cast<std::uint64_t>(8 + (id - 40) % 8) << (1 + (id - 40) / 8));
}

// The largest id whose length is at most `length`.
inline int reference_fieldnorm_id(std::uint64_t length) {
    int id = 0;
    while (id < 255 && reference_fieldnorm_length(id + 1) <= length) ++id;
    return id;
}

// One document as a segment holds it.
struct ReferenceDoc {
    DocAddress address;
    bool alive = true;
    std::map<std::string, std::uint32_t> counts;  // word -> term frequency
    std::uint64_t length = 0;                      // tokens
};

inline ReferenceDoc reference_doc(DocAddress address, bool alive, const std::string& body) {
    ReferenceDoc doc{address, alive, {}, 0};
    std::istringstream in(body);
    for (std::string w; in >> w;) {
        ++doc.counts[w];
        ++doc.length;
    }
    return doc;
}

// A query of the end-to-end kinds: should terms (each with a boost), must terms and must-not
// terms. A document matches when it holds every must term, at least one should term when there
// is no must term, and no must-not term; its score sums the scores of the should and must terms
// it holds, in clause order.
struct ReferenceQuery {
    struct Clause {
        std::string word;
        float boost = 1.0f;
        bool must = false;
        bool must_not = false;
    };
    std::vector<Clause> clauses;
};

class Bm25Reference {
public:
    // docs: every document of every segment; segment_tokens: each segment's recorded token
    // total of the field, in segment order.
    Bm25Reference(std::vector<ReferenceDoc> docs, const std::vector<std::uint64_t>& segment_tokens)
        : docs_(std::move(docs)) {
        std::vector<std::uint64_t> exact(segment_tokens.size(), 0), rounded(segment_tokens.size(), 0);
        for (const ReferenceDoc& d : docs_) {
            exact.at(d.address.segment_ord) += d.length;
            rounded.at(d.address.segment_ord) += reference_fieldnorm_length(reference_fieldnorm_id(d.length));
            for (const auto& [w, tf] : d.counts) ++doc_freq_[w];
        }
        std::uint64_t total = 0;
        for (std::size_t s = 0; s < segment_tokens.size(); ++s) {
            EXPECT_GE(segment_tokens[s], rounded[s]) << "segment " << s;
            EXPECT_LE(segment_tokens[s], exact[s]) << "segment " << s;
            total += segment_tokens[s];
        }
        average_ = static_cast<float>(total) / static_cast<float>(docs_.size());
    }

    // The alive matches with their scores, best first (ties by address).
    std::vector<ScoredKey<DocAddress>> ranked(const ReferenceQuery& query) const {
        std::vector<float> weights;
        for (const auto& c : query.clauses) weights.push_back(weight(c.word) * c.boost);
        std::vector<ScoredKey<DocAddress>> out;
        for (const ReferenceDoc& d : docs_) {
            if (!d.alive) continue;
            bool matched = false, refused = false;
            float score = 0.0f;
            for (std::size_t i = 0; i < query.clauses.size(); ++i) {
                const auto& c = query.clauses[i];
                const auto it = d.counts.find(c.word);
                const std::uint32_t tf = it == d.counts.end() ? 0 : it->second;
                if (c.must_not) {
                    refused = refused || tf > 0;
                } else if (c.must && tf == 0) {
                    refused = true;
                } else if (tf > 0) {
                    matched = true;
                    score += term_score(tf, d.length, weights[i]);
                }
            }
            if (matched && !refused) out.push_back({score, d.address});
        }
        std::sort(out.begin(), out.end(), better_first<DocAddress>);
        return out;
    }

private:
    float weight(const std::string& word) const {
        const auto it = doc_freq_.find(word);
        const std::uint64_t n = it == doc_freq_.end() ? 0 : it->second;
        const std::uint64_t total = docs_.size();
        const float x = (static_cast<float>(total - n) + 0.5f) / (static_cast<float>(n) + 0.5f);
        return 2.2f * std::log(1.0f + x);
    }
    float term_score(std::uint32_t tf, std::uint64_t length, float weight) const {
        const float norm =
            (static_cast<float>(reference_fieldnorm_length(reference_fieldnorm_id(length))) * 0.75f / average_ + 0.25f) *
            1.2f;
        const float f = static_cast<float>(tf);
        return f / (norm + f) * weight;
    }

    std::vector<ReferenceDoc> docs_;
    std::map<std::string, std::uint64_t> doc_freq_;
    float average_ = 0.0f;
};

}  // namespace wendex::testing
