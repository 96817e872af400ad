// Test support for boolean queries: a corpus of segments with deletes, random clause trees
// (terms, All and Empty queries, boosts, minimums), a set-algebra oracle with brute-force BM25
// sums, and the differential run (documents, counts, scores, top-k through the pruning loop).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "wendex/query/boolean_query/boolean_query.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex::boolean_testing {

// Ordinal of the only field in make_schema. Documents and queries address the field by this number
// and not by name, so a field added before "body" would need a new value here.
inline constexpr std::uint32_t kBody = 0;

// The index keeps positions as well, although the term queries built here ask for frequencies
// only, so they read a field that records more than they need.
inline Schema make_schema() {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}}, false, {}, false});
    return std::move(builder).build();
}

// The plain words of one document, kept beside the index so that the oracle can count matches
// without reading any index structure. Its place in the source vector is its DocId.
struct SourceDoc {
    std::vector<std::string> tokens;
    bool deleted = false;
};

// A corpus of segments with deletes, its readers and BM25 statistics.
struct Corpus {
    // The index is built from the schema, so the schema has to stay declared before it: members
    // are initialised in declaration order.
    Schema schema = make_schema();
    WendexIndex index = testing::ram_index(schema);
    std::vector<std::shared_ptr<const SegmentReader>> readers;
    std::vector<std::vector<SourceDoc>> sources;
    std::unique_ptr<SegmentsStatistics> statistics;

    // Builds one segment per entry of `sizes`, and the seed alone decides the words and the
    // deletes. Each source vector is filled in step with the documents handed to the segment
    // writer, because the tests look up a DocId as an index into it.
    Corpus(std::uint64_t seed, std::vector<std::uint32_t> sizes) {
        std::mt19937_64 rng(seed);
        for (std::uint32_t seg = 0; seg < sizes.size(); ++seg) {
            std::vector<SourceDoc> source(sizes[seg]);
            std::vector<Document> docs(sizes[seg]);
            std::vector<bool> deleted(sizes[seg], false);
            for (std::uint32_t d = 0; d < sizes[seg]; ++d) {
                // Lengths run from 1 to 30, so no document is empty and the average length is
                // above zero.
                const std::size_t len = 1 + rng() % 30;
                std::string text;
                for (std::size_t k = 0; k < len; ++k) {
                    const std::uint64_t r = rng() % 100;
                    // Seventy percent of the tokens fall on w0 to w7, about 9 percent each; the
                    // rest spread over w8 to w307 at about 0.1 percent each. For example r = 69
                    // gives 69 % 8 = 5, so "w5", while r = 85 draws again and a remainder of 142
                    // gives "w150". This yields both long and very short posting lists.
                    source[d].tokens.push_back("w" + std::to_string(r < 70 ? r % 8 : 8 + rng() % 300));
                    text += source[d].tokens.back() + " ";
                }
                docs[d].add_entry(Field(kBody), ValueView::str(text));
                // Only segments with an odd position lose documents, about one in six. A corpus of
                // one segment therefore has no deletes, and its tests need no alive check.
                source[d].deleted = seg % 2 == 1 && rng() % 6 == 0;
                deleted[d] = source[d].deleted;
            }
            Segment segment = testing::write_segment(index, std::move(docs));
            // The reader has to be opened on the segment returned here, as that is the one
            // carrying the deletes.
            if (seg % 2 == 1) segment = testing::delete_docs(index, segment, deleted);
            readers.push_back(testing::open_reader(segment));
            sources.push_back(std::move(source));
        }
        statistics = std::make_unique<SegmentsStatistics>(readers);
    }

    // Computes the weight of a word by counting over the source documents, and remembers it, since
    // the oracle asks once per document and term. Deleted documents still count in the document
    // total, the token total and the document frequency; the score comparison depends on the index
    // statistics doing the same. The reference stays valid while more words are added, because map
    // nodes do not move.
    const Bm25Weight& bm25(const std::string& word) const {
        if (auto it = weights.find(word); it != weights.end()) return it->second;
        std::uint64_t total_docs = 0, total_tokens = 0, df = 0;
        for (const auto& source : sources) {
            for (const SourceDoc& s : source) {
                ++total_docs;
                total_tokens += s.tokens.size();
                // The comparison turns the number of occurrences into 0 or 1, so a document that
                // repeats the word adds one to the document frequency.
                df += std::count(s.tokens.begin(), s.tokens.end(), word) > 0;
            }
        }
        return weights.emplace(word, Bm25Weight::for_one_term(df, total_docs, static_cast<float>(total_tokens) /
                                                                                    static_cast<float>(total_docs)))
            .first->second;
    }
    // Mutable because the corpus is passed as const and this cache fills on first use.
    mutable std::map<std::string, Bm25Weight> weights;
};

// A query tree from which both the query and the oracle are made.
struct Node {
    // The kind decides which members count: `word` is read for Term only, `clauses` and `minimum`
    // for Boolean only, and `boost` for all four.
    enum class Kind { Term, All, Empty, Boolean } kind = Kind::Term;
    std::string word;
    float boost = 1.0f;  // a BoostQuery around the node when not 1
    std::vector<std::pair<Occurrence, Node>> clauses;
    std::optional<std::uint64_t> minimum;  // absent: the clause-list default
};

// Builds children before their parent, as the parent takes ownership of them. The tree itself is
// left unchanged, so the oracle can walk it afterwards.
inline std::unique_ptr<SearchQuery> to_query(const Node& n) {
    std::unique_ptr<SearchQuery> q;
    switch (n.kind) {
        case Node::Kind::Term:
            q = std::make_unique<TermQuery>(Term::from_field_text(Field(kBody), n.word), RecordOption::WithFreqs);
            break;
        case Node::Kind::All: q = std::make_unique<AllQuery>(); break;
        case Node::Kind::Empty: q = std::make_unique<EmptyQuery>(); break;
        case Node::Kind::Boolean: {
            std::vector<BooleanQuery::Clause> clauses;
            for (const auto& [occurrence, child] : n.clauses) clauses.emplace_back(occurrence, to_query(child));
            // An absent minimum goes through the one-argument constructor, so the query works out
            // its own default and the oracle's separate rule is really tested against it.
            q = n.minimum ? std::make_unique<BooleanQuery>(std::move(clauses), *n.minimum)
                          : std::make_unique<BooleanQuery>(std::move(clauses));
        }
    }
    if (n.boost != 1.0f) q = std::make_unique<BoostQuery>(std::move(q), n.boost);
    return q;
}

// Set algebra: every must matches, no must-not matches, at least `minimum` shoulds match (at
// least one when there is no must); the score is the sum of the matching positive clauses'.
inline std::optional<double> oracle(const Corpus& c, const Node& n, const SourceDoc& doc, float boost) {
    // Boosts multiply on the way down: a term boosted 0.5 inside a boolean node boosted 3 is
    // scored with 1.5. An empty result means no match, which differs from a match that scores
    // zero.
    boost *= n.boost;
    switch (n.kind) {
        case Node::Kind::Term: {
            const auto tf = static_cast<std::uint32_t>(std::count(doc.tokens.begin(), doc.tokens.end(), n.word));
            if (tf == 0) return std::nullopt;
            return c.bm25(n.word).boosted(boost).score(fieldnorm_to_id(static_cast<std::uint32_t>(doc.tokens.size())), tf);
        }
        case Node::Kind::All: return boost;
        case Node::Kind::Empty: return std::nullopt;
        case Node::Kind::Boolean: break;
    }
    std::uint64_t shoulds = 0, all_should = 0;
    bool has_must = false;
    double score = 0.0;
    for (const auto& [occurrence, child] : n.clauses) {
        // The shoulds are counted in a pass of their own, since the default minimum depends on the
        // whole clause list and the second loop can return early.
        all_should += occurrence == Occurrence::Should;
    }
    // Without an explicit minimum, a non-empty list made only of shoulds needs one match, and any
    // other list needs none. One should plus one must-not thus gets 0 here, and the last check of
    // this function raises it to 1.
    const std::uint64_t minimum = n.minimum.value_or(!n.clauses.empty() && all_should == n.clauses.size() ? 1 : 0);
    for (const auto& [occurrence, child] : n.clauses) {
        const auto r = oracle(c, child, doc, boost);
        if (occurrence == Occurrence::Must) {
            if (!r) return std::nullopt;
            has_must = true;
            score += *r;
        } else if (occurrence == Occurrence::MustNot) {
            if (r) return std::nullopt;
        } else if (r) {
            ++shoulds;
            score += *r;
        }
    }
    // With a must clause and minimum 0 the shoulds only add score. Without a must at least one
    // should has to match even at minimum 0, so an empty list or a list of must-nots alone matches
    // nothing.
    if (shoulds < std::max<std::uint64_t>(minimum, has_must ? 0 : 1)) return std::nullopt;
    return score;
}

// The first five are frequent words, the next three rare ones, and the last occurs in no document
// because generated words start with "w" and a number.
inline const char* const kWords[] = {"w0", "w1", "w3", "w5", "w7", "w20", "w150", "w299", "absent"};

// With `plain_all`, All queries may stand unboosted (they become the special all-documents
// scorer, whose score the combination may drop): such trees are checked for documents only.
inline Node random_node(std::mt19937& rng, int depth, bool plain_all) {
    Node n;
    // One draw picks the kind: above depth 0, 30 percent boolean, 8 All, 5 Empty and 57 Term. At
    // depth 0 the boolean share falls through to All, which then gets 38 percent. Recursion ends
    // there, as only boolean nodes have children.
    const int r = static_cast<int>(rng() % 100);
    if (depth > 0 && r < 30) {
        n.kind = Node::Kind::Boolean;
        // Zero to four clauses, so empty clause lists are covered too.
        const std::size_t count = rng() % 5;
        std::uint64_t shoulds = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // The cast relies on the three occurrences having the values 0, 1 and 2. Value 0 gets
            // half of the clauses and the other two a quarter each.
            const auto occurrence = static_cast<Occurrence>(rng() % 10 < 5 ? 0 : rng() % 2 + 1);
            shoulds += occurrence == Occurrence::Should;
            n.clauses.emplace_back(occurrence, random_node(rng, depth - 1, plain_all));
        }
        // The range ends one past the number of shoulds, so some minimums cannot be met: two
        // shoulds give 0 to 3.
        if (rng() % 2) n.minimum = rng() % (shoulds + 2);
    } else if (r < 38) {
        n.kind = Node::Kind::All;
        // Both choices differ from 1, so to_query wraps the All query in a boost and its score can
        // be compared.
        if (!plain_all) n.boost = rng() % 2 ? 0.5f : 3.0f;
    } else if (r < 43) {
        n.kind = Node::Kind::Empty;
    } else {
        n.word = kWords[rng() % std::size(kWords)];
    }
    // All nodes are left out, since a boost here would undo the unboosted All that `plain_all`
    // asks for.
    if (n.kind != Node::Kind::All && rng() % 6 == 0) n.boost = rng() % 2 ? 0.5f : 3.0f;
    return n;
}

struct Hit {
    double score;
    std::uint32_t segment;
    DocId doc;
};

// Returns scores without documents, because equal scores at the k-th place may belong to different
// documents. Sorting through reverse iterators puts the largest first.
inline std::vector<double> top_scores(std::vector<Hit> hits, std::size_t k) {
    std::vector<double> scores;
    for (const Hit& h : hits) scores.push_back(h.score);
    std::sort(scores.rbegin(), scores.rend());
    if (scores.size() > k) scores.resize(k);
    return scores;
}

// The tolerance is 1e-6 absolute up to a score of 1 and relative above it, so 5.0 allows 5e-6. The
// sizes are asserted first, which keeps the indexing in range.
inline void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-6 * std::max(1.0, std::abs(want[i]))) << what << " at " << i;
    }
}

// The best k scores seen; push returns the k-th best once k are known, else `floor`.
struct TopK {
    std::size_t k;
    std::vector<Score> heap{};  // min-heap
    // Adds the score first and then drops the smallest if there are too many. With k = 2 and floor
    // 0, pushing 3, 1, 2 returns 0, 1, 2: the last push evicts the 1.
    Score push(Score s, Score floor) {
        heap.push_back(s);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
        if (heap.size() > k) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
            heap.pop_back();
        }
        return heap.size() == k ? heap.front() : floor;
    }
};

// The seed drives two separate generators, one for the corpus and one for the trees, so a failing
// tree can be reproduced from the seed, the sizes and its number.
inline void run_differential(std::uint64_t seed, std::vector<std::uint32_t> sizes, int trees) {
    const Corpus c(seed, std::move(sizes));
    const ScoringMode scored = ScoringMode::with_statistics(c.schema, *c.statistics);
    const ScoringMode unscored = ScoringMode::unscored(c.schema);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    for (int t = 0; t < trees; ++t) {
        // Every third tree may hold unboosted All queries and skips the comparison with the
        // oracle's scores; its pruned top k is still checked against its own full run.
        const bool plain_all = t % 3 == 0;
        Node root = random_node(rng, 2, plain_all);
        if (root.kind != Node::Kind::Boolean) {  // the root is always a boolean query
            Node wrapper;
            wrapper.kind = Node::Kind::Boolean;
            wrapper.clauses.emplace_back(Occurrence::Should, std::move(root));
            wrapper.clauses.emplace_back(Occurrence::Should, random_node(rng, 1, plain_all));
            root = std::move(wrapper);
        }
        const auto query = to_query(root);
        const std::string what = query->debug();
        auto weight = query->weight(scored);
        auto no_score = query->weight(unscored);
        ASSERT_TRUE(weight.has_value() && no_score.has_value()) << what;

        std::vector<Hit> expected;
        for (std::uint32_t seg = 0; seg < c.sources.size(); ++seg) {
            for (DocId d = 0; d < c.sources[seg].size(); ++d) {
                const SourceDoc& doc = c.sources[seg][d];
                if (doc.deleted) continue;
                // Hits are appended by segment and then by ascending document, the order in which
                // the results below are compared position by position.
                if (auto s = oracle(c, root, doc, 1.0f)) expected.push_back({*s, seg, d});
            }
        }
        std::vector<Hit> got;
        std::vector<std::pair<std::uint32_t, DocId>> unscored_docs;
        std::uint32_t counted = 0, counted_unscored = 0;
        for (std::uint32_t seg = 0; seg < c.readers.size(); ++seg) {
            const SegmentReader& reader = *c.readers[seg];
            // The callbacks filter deleted documents themselves, while count is compared
            // unfiltered with the live matches and so has to leave them out on its own. A reader
            // without a bitset has no deletes.
            const auto alive = [&](DocId d) { return !reader.alive_bitset() || reader.alive_bitset()->is_alive(d); };
            ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, Score s) {
                if (alive(d)) got.push_back({s, seg, d});
            }).has_value());
            ASSERT_TRUE((*no_score)->for_each_no_score(reader, [&](std::span<const DocId> ids) {
                for (DocId d : ids) {
                    if (alive(d)) unscored_docs.emplace_back(seg, d);
                }
            }).has_value());
            counted += *(*weight)->count(reader);
            counted_unscored += *(*no_score)->count(reader);
        }
        ASSERT_EQ(got.size(), expected.size()) << what;
        ASSERT_EQ(counted, expected.size()) << what;
        ASSERT_EQ(counted_unscored, expected.size()) << what;
        ASSERT_EQ(unscored_docs.size(), expected.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].segment, expected[i].segment) << what;
            ASSERT_EQ(got[i].doc, expected[i].doc) << what;
            ASSERT_EQ(unscored_docs[i], std::pair(expected[i].segment, expected[i].doc)) << what;
            if (!plain_all) {
                ASSERT_NEAR(got[i].score, expected[i].score, 1e-6 * std::abs(expected[i].score)) << what << " doc " << got[i].doc;
            }
        }

        // Top-k through the pruning loop (Block-WAND for plain unions of terms), the threshold
        // carried across segments; a reported score is always above the threshold.
        for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{1000}}) {
            std::vector<Hit> pruned;
            TopK best{k};
            // Starts below zero so that the first scores pass. If fewer than k live documents
            // match, push keeps returning this value and nothing is pruned.
            Score threshold = -1.0f;
            for (std::uint32_t seg = 0; seg < c.readers.size(); ++seg) {
                const SegmentReader& reader = *c.readers[seg];
                ASSERT_TRUE((*weight)->for_each_pruning(threshold, reader, [&](DocId d, Score s) {
                    EXPECT_GT(s, threshold) << what;
                    // A deleted document leaves the threshold as it is. Pushing its score would
                    // raise the threshold and could prune a live document that belongs in the top
                    // k.
                    if (reader.alive_bitset() && !reader.alive_bitset()->is_alive(d)) return threshold;
                    pruned.push_back({s, seg, d});
                    threshold = best.push(s, threshold);
                    return threshold;
                }).has_value());
            }
            // The pruned list also holds hits that were later pushed out of the best k, so both
            // sides are cut to k before they are compared.
            expect_close(top_scores(pruned, k), top_scores(got, k), what + " k " + std::to_string(k));
        }
    }
}

}  // namespace wendex::boolean_testing
