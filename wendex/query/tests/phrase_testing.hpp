// Test support of the phrase queries: a schema with a positions field and a frequencies-only
// field, segments written from texts, and the differential run against a brute-force matcher
// over the source positions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "wendex/query/phrase_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex::phrase_testing {

using Positions = std::vector<std::uint32_t>;
using Texts = std::vector<std::vector<std::string>>;
inline constexpr std::uint32_t kBody = 0, kNoPos = 1;

inline Schema make_schema() {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}}, false, {}, false});
    builder.add_text_field("nopos", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, false, {}, false});
    return std::move(builder).build();
}

inline Term body(std::string_view word) { return Term::from_field_text(Field(kBody), word); }

inline std::vector<std::pair<std::uint64_t, Term>> phrase(std::initializer_list<const char*> words) {
    std::vector<std::pair<std::uint64_t, Term>> out;
    for (const char* w : words) out.emplace_back(out.size(), body(w));
    return out;
}

// Segments of body texts (one vector per segment), with optional deletes.
struct Corpus {
    Schema schema = make_schema();
    WendexIndex index = testing::ram_index(schema);
    std::vector<std::shared_ptr<const SegmentReader>> readers;
    std::unique_ptr<SegmentsStatistics> statistics;

    explicit Corpus(const std::vector<std::vector<std::string>>& segments,
                    const std::vector<std::vector<bool>>& deleted = {}) {
        for (std::size_t s = 0; s < segments.size(); ++s) {
            std::vector<Document> docs(segments[s].size());
            for (std::size_t d = 0; d < docs.size(); ++d) {
                docs[d].add_entry(Field(kBody), ValueView::str(segments[s][d]));
                docs[d].add_entry(Field(kNoPos), ValueView::str(segments[s][d]));
            }
            Segment segment = testing::write_segment(index, std::move(docs));
            if (s < deleted.size()) segment = testing::delete_docs(index, segment, deleted[s]);
            readers.push_back(testing::open_reader(segment));
        }
        statistics = std::make_unique<SegmentsStatistics>(readers);
    }
    ScoringMode scored() const { return ScoringMode::with_statistics(schema, *statistics); }
    ScoringMode unscored() const { return ScoringMode::unscored(schema); }
    const SegmentReader& reader(std::size_t s = 0) const { return *readers[s]; }

    std::vector<DocId> docs(const Weight& weight, std::size_t s = 0) const {
        std::vector<DocId> out;
        EXPECT_TRUE(weight.for_each(reader(s), [&](DocId d, Score) { out.push_back(d); }).has_value());
        return out;
    }
};

inline std::unique_ptr<Weight> weight_of(const SearchQuery& q, const ScoringMode& mode) {
    auto w = q.weight(mode);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
    return w ? std::move(*w) : nullptr;
}

// The brute-force matcher: positions of each word in each document, straight from the text.
struct Source {
    std::vector<std::string> words;
    std::map<std::string, Positions> positions;
};

inline Source source_of(const std::string& text) {
    Source s;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        s.positions[w].push_back(static_cast<std::uint32_t>(s.words.size()));
        s.words.push_back(w);
    }
    return s;
}

// Exact phrase: the starts p at which word i stands at p + i for every i.
inline std::uint32_t exact_count(const Source& s, const std::vector<std::string>& terms) {
    std::uint32_t n = 0;
    for (std::size_t p = 0; p + terms.size() <= s.words.size(); ++p) {
        bool all = true;
        for (std::size_t i = 0; i < terms.size() && all; ++i) all = s.words[p + i] == terms[i];
        n += all ? 1 : 0;
    }
    return n;
}

// Random documents of five words (a few of 300 to 500 words, so that positions cross blocks)
// in three segments, one with deletes; `rounds` phrases of 2 to 4 common words (repeats
// frequent), slop 0 to 3, checked against the brute force: for slop 0 and two-term phrases the
// documents, phrase counts and BM25 scores (f32); for longer sloppy phrases that every exact
// occurrence matches and every match holds all terms; always scored = unscored documents,
// count = alive matches, top 5 with pruning = the best 5 scores.
inline void run_phrase_differential(std::uint32_t seed, int docs_per_segment, int rounds) {
    std::mt19937 rng(seed);
    const std::vector<std::string> vocab{"a", "b", "c", "d", "e"};
    std::discrete_distribution<int> pick{40, 25, 15, 12, 8};
    std::vector<std::vector<std::string>> segments(3);
    std::vector<std::vector<bool>> deleted(3);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        for (int d = 0; d < docs_per_segment; ++d) {
            const int len = (rng() % 25 == 0) ? 300 + static_cast<int>(rng() % 200) : 1 + static_cast<int>(rng() % 30);
            std::string text;
            for (int k = 0; k < len; ++k) text += vocab[static_cast<std::size_t>(pick(rng))] + " ";
            segments[s].push_back(text);
            deleted[s].push_back(s == 1 && rng() % 4 == 0);
        }
    }
    const Corpus c(segments, deleted);
    std::vector<std::vector<Source>> sources(segments.size());
    std::uint64_t total_docs = 0, total_tokens = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        for (const auto& text : segments[s]) {
            sources[s].push_back(source_of(text));
            total_tokens += sources[s].back().words.size();
            ++total_docs;
        }
    }
    const float average = static_cast<float>(total_tokens) / static_cast<float>(total_docs);

    for (int round = 0; round < rounds; ++round) {
        const std::size_t n = 2 + rng() % 3;
        const std::uint32_t slop = rng() % 4;
        std::vector<std::string> terms;
        std::vector<std::pair<std::uint64_t, Term>> query_terms;
        for (std::size_t i = 0; i < n; ++i) {
            terms.push_back(vocab[rng() % 3]);  // the three common words: repeats are frequent
            query_terms.emplace_back(i, body(terms.back()));
        }
        const PhraseQuery q(query_terms, slop);
        auto scored = weight_of(q, c.scored());
        auto unscored = weight_of(q, c.unscored());
        const std::string label = q.debug();
        // Whole-index BM25 weight: idfs summed in query order, f32.
        float idf_sum = 0.0f;
        for (const auto& t : terms) {
            std::uint64_t df = 0;
            for (const auto& seg : sources) {
                for (const auto& src : seg) df += src.positions.contains(t) ? 1 : 0;
            }
            const float x = (static_cast<float>(total_docs - df) + 0.5f) / (static_cast<float>(df) + 0.5f);
            idf_sum += std::log(1.0f + x);
        }
        const float weight = 2.2f * idf_sum;

        for (std::size_t s = 0; s < segments.size(); ++s) {
            const SegmentReader& reader = c.reader(s);
            std::map<DocId, Score> got;
            ASSERT_TRUE(scored->for_each(reader, [&](DocId d, Score sc) { got[d] = sc; }).has_value());
            const std::vector<DocId> unscored_docs = c.docs(*unscored, s);
            std::vector<DocId> scored_docs;
            std::uint32_t alive_matches = 0;
            for (const auto& [d, sc] : got) {
                scored_docs.push_back(d);
                alive_matches += deleted[s][d] ? 0 : 1;
            }
            EXPECT_EQ(unscored_docs, scored_docs) << label;
            // Top 5 with a rising threshold: the documents whose bound cannot beat it are
            // skipped, the best scores stay.
            std::vector<Score> all_scores, top;
            for (const auto& [d, sc] : got) all_scores.push_back(sc);
            std::sort(all_scores.rbegin(), all_scores.rend());
            all_scores.resize(std::min<std::size_t>(all_scores.size(), 5));
            ASSERT_TRUE(scored->for_each_pruning(-1.0f, reader, [&](DocId, Score sc) {
                top.push_back(sc);
                std::sort(top.rbegin(), top.rend());
                if (top.size() > 5) top.resize(5);
                return top.size() == 5 ? top.back() : -1.0f;
            }).has_value());
            EXPECT_EQ(top, all_scores) << label;
            auto count = unscored->count(reader);
            ASSERT_TRUE(count.has_value());
            EXPECT_EQ(*count, alive_matches) << label;

            for (DocId d = 0; d < sources[s].size(); ++d) {
                const Source& src = sources[s][d];
                const std::uint32_t exact = exact_count(src, terms);
                if (slop == 0 || n == 2) {
                    std::uint32_t expected = exact;
                    if (slop > 0) {
                        // Two terms: the reported positions are (a + 1) and b; the walk starts
                        // from the term of smaller document frequency in this segment.
                        const auto pa = src.positions.contains(terms[0]) ? src.positions.at(terms[0]) : Positions{};
                        const auto pb = src.positions.contains(terms[1]) ? src.positions.at(terms[1]) : Positions{};
                        Positions first, second;
                        for (auto p : pa) first.push_back(p + 1);
                        second = pb;
                        std::uint64_t df0 = 0, df1 = 0;
                        for (const auto& other : sources[s]) {
                            df0 += other.positions.contains(terms[0]) ? 1 : 0;
                            df1 += other.positions.contains(terms[1]) ? 1 : 0;
                        }
                        if (df1 < df0) std::swap(first, second);
                        expected = 0;
                        for (std::size_t i = 0, j = 0; i < first.size() && j < second.size();) {
                            const std::uint32_t l = first[i], r = second[j];
                            if (l < r && r - l > slop) {
                                ++i;
                            } else if (l >= r && l - r > slop) {
                                ++j;
                            } else {
                                ++expected;
                                while (i < first.size() && first[i] <= r) ++i;
                                ++j;
                            }
                        }
                    }
                    ASSERT_EQ(got.contains(d), expected > 0) << label << " doc " << d << " segment " << s;
                    if (expected > 0) {
                        const std::uint8_t id = fieldnorm_to_id(static_cast<std::uint32_t>(src.words.size()));
                        const float length = static_cast<float>(id_to_fieldnorm(id));
                        const float cache = (length * 0.75f / average + 0.25f) * 1.2f;
                        const float f = static_cast<float>(expected);
                        EXPECT_FLOAT_EQ(got[d], f / (cache + f) * weight) << label << " doc " << d;
                    }
                } else {
                    // Longer sloppy phrases: every exact occurrence matches, every match holds
                    // all the terms.
                    if (exact > 0) {
                        EXPECT_TRUE(got.contains(d)) << label << " doc " << d;
                    }
                    if (got.contains(d)) {
                        for (const auto& t : terms) EXPECT_TRUE(src.positions.contains(t)) << label;
                    }
                }
            }
        }
    }
}

}  // namespace wendex::phrase_testing
