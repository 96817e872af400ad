// Boolean queries on real segments: the seeded differential test (fast size), the
// clause-combination table with the single-clause minimum fault, scores of the all-documents
// combinations, explanations, Debug texts and the All/Empty weights.
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include <fmt/format.h>

#include "wendex/query/boolean_query/parsed_query.hpp"
#include "wendex/query/query_parser/query_parser.hpp"
#include "wendex/query/tests/boolean_differential.hpp"
#include "wendex/reader/searcher.hpp"

namespace wendex {
namespace {

using namespace boolean_testing;

// Of the three segments only the middle one has deletes, and 84 of the 250 trees may contain
// unboosted All queries.
TEST(BooleanQueryDifferential, RandomTreesMatchTheOracle) { run_differential(31, {1500, 2600, 900}, 250); }

// Two common terms at k = 10: Block-WAND reports a small part of the union, the same top 10.
TEST(BlockWand, TopTenOfACommonUnionSkipsMostDocuments) {
    // A single segment has no deletes in this corpus, so the callbacks below take each reported
    // document without an alive check.
    const Corpus c(5, {20000});
    std::vector<BooleanQuery::Clause> clauses;
    for (const char* word : {"w0", "w1", "w2"}) {
        clauses.emplace_back(Occurrence::Should,
                             std::make_unique<TermQuery>(Term::from_field_text(Field(kBody), word), RecordOption::WithFreqs));
    }
    const BooleanQuery q(std::move(clauses));
    auto weight = q.weight(ScoringMode::with_statistics(c.schema, *c.statistics));
    ASSERT_TRUE(weight.has_value());
    const SegmentReader& reader = *c.readers[0];
    std::vector<Hit> all, pruned;
    ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, Score s) { all.push_back({s, 0, d}); }).has_value());
    TopK best{10};
    // The callback's return value becomes the new threshold. It stays 0 until ten scores are known
    // and is then the tenth best, which is what lets the loop skip blocks.
    ASSERT_TRUE((*weight)->for_each_pruning(0.0f, reader, [&](DocId d, Score s) {
        pruned.push_back({s, 0, d});
        return best.push(s, 0.0f);
    }).has_value());
    expect_close(top_scores(pruned, 10), top_scores(all, 10), "top 10");
    // Equal scores alone would also hold for a loop that visits everything; this bound shows that
    // fewer than a quarter of the matches were reported.
    EXPECT_LT(pruned.size() * 4, all.size());
}

// Seeded corpora, unions of common and rare terms, single terms and conjunctions too: the pruned
// roads (Block-WAND over the term scorers, block skipping for one term), the exhaustive one
// (every matching document scored) and the road the rule picks give the same top k, documents
// and scores bit for bit, per segment and through the searcher. The large segment has a common
// term in more documents than the rule's Block-WAND minimum, so the rule picks both roads.
TEST(BlockWand, PrunedTopKIsTheExhaustiveTopKBitForBit) {
    using Ranked = std::pair<Score, DocId>;
    // Higher score first, and the smaller DocId among equal scores. No two documents of a segment
    // tie under this order, so the top k is one exact list and can be compared entry by entry.
    const auto better = [](const Ranked& x, const Ranked& y) {
        return x.first > y.first || (x.first == y.first && x.second < y.second);
    };
    struct Shape {
        std::vector<const char*> words;
        Occurrence occurrence = Occurrence::Should;
    };
    // Words up to w7 are common and those from w8 on rare, so the shapes mix common with common,
    // common with rare and rare with rare. The one-word shapes reach the single-term road, and the
    // Must shapes reach conjunctions.
    const std::vector<Shape> shapes = {
        {{"w0", "w1"}},        {{"w2", "w40"}}, {{"w50", "w51", "w52"}}, {{"w3", "w4", "w60", "w61"}},
        {{"w5"}},              {{"w70"}},       {{"w0", "w80"}, Occurrence::Must}, {{"w6", "w7", "w90"}, Occurrence::Must}};
    std::map<std::pair<bool, TopRoad>, std::size_t> picks;  // (single term, road the rule picked)
    for (const std::uint64_t seed : {3u, 17u}) {
        // The first segment has no deletes and the second, smaller one has some, so each road is
        // checked with and without an alive bitset.
        const Corpus c(seed, {12000, 2500});
        const ScoringMode scoring = ScoringMode::with_statistics(c.schema, *c.statistics);
        auto searcher = Searcher::create(c.schema, c.readers);
        ASSERT_TRUE(searcher.has_value());
        for (const auto& [words, occurrence] : shapes) {
            std::vector<BooleanQuery::Clause> clauses;
            for (const char* word : words) {
                clauses.emplace_back(occurrence, std::make_unique<TermQuery>(Term::from_field_text(Field(kBody), word),
                                                                             RecordOption::WithFreqs));
            }
            const BooleanQuery q(std::move(clauses));
            auto weight = q.weight(scoring);
            ASSERT_TRUE(weight.has_value());
            // For a one-word shape the bare term query gets a weight as well, so the roads are
            // tested both with and without a boolean query around the term.
            std::optional<std::unique_ptr<Weight>> term;
            if (words.size() == 1) {
                auto w = TermQuery(Term::from_field_text(Field(kBody), words[0]), RecordOption::WithFreqs).weight(scoring);
                ASSERT_TRUE(w.has_value());
                term = std::move(*w);
            }
            for (const std::size_t k : {10u, 100u, 1000u}) {
                const std::string what = fmt::format("seed {} {} k {}", seed, q.debug(), k);
                // The exhaustive road is the reference at searcher level, where results of both
                // segments are merged; the other two roads must return the same keys in the same
                // order.
                auto exhaustive = (*searcher)->top_docs(q, k, TopRoad::Exhaustive);
                ASSERT_TRUE(exhaustive.has_value());
                for (const TopRoad road : {TopRoad::ByRule, TopRoad::Pruned}) {
                    auto got = (*searcher)->top_docs(q, k, road);
                    ASSERT_TRUE(got.has_value());
                    ASSERT_EQ(got->size(), exhaustive->size()) << what;
                    for (std::size_t i = 0; i < got->size(); ++i) {
                        ASSERT_EQ((*got)[i].key, (*exhaustive)[i].key) << what << " at " << i;
                        // Comparing bit patterns is stricter than comparing floats: it allows no
                        // rounding difference, so the roads have to add the term scores in a way
                        // that rounds alike.
                        ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score),
                                  std::bit_cast<std::uint32_t>((*exhaustive)[i].score))
                            << what << " at " << i;
                    }
                }
            }
            for (std::size_t seg = 0; seg < c.readers.size(); ++seg) {
                const SegmentReader& reader = *c.readers[seg];
                // Builds fresh scorers on each call, since block_wand takes them over and moves
                // them forward; a used set could not serve the next k.
                const auto term_scorers = [&] {
                    std::vector<TermScorer> out;
                    for (const char* word : words) {
                        auto w = TermQuery(Term::from_field_text(Field(kBody), word), RecordOption::WithFreqs).weight(scoring);
                        EXPECT_TRUE(w.has_value());
                        auto scorer = (*w)->scorer(reader, 1.0f);
                        EXPECT_TRUE(scorer.has_value());
                        // The scorer is moved out of the object that `scorer` owns, which is
                        // destroyed at the end of the iteration. A scorer of another type is left
                        // out of the union.
                        if (auto* term = dynamic_cast<TermScorer*>(scorer->get())) out.push_back(std::move(*term));
                    }
                    return out;
                };
                std::vector<Ranked> all;
                ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, Score s) {
                    if (!reader.alive_bitset() || reader.alive_bitset()->is_alive(d)) all.emplace_back(s, d);
                }).has_value());
                // The reference for one segment: all live matches, ranked once and then cut to
                // each k. It comes from for_each, which takes no threshold.
                std::sort(all.begin(), all.end(), better);
                for (const std::size_t k : {10u, 100u, 1000u}) {
                    const std::string what = fmt::format("seed {} {} segment {} k {}", seed, q.debug(), seg, k);
                    // The cut is limited to the number of matches, as rare words can have fewer
                    // than k.
                    const std::vector<Ranked> want(all.begin(), all.begin() + std::min(k, all.size()));
                    std::vector<std::vector<Ranked>> roads;
                    // Runs one road with a collecting callback and stores what it kept. Each road
                    // starts with an empty list, so no threshold leaks from one to the next.
                    const auto collect = [&](auto&& run) {
                        std::vector<Ranked> kept;
                        run([&](DocId d, Score s) {
                            if (reader.alive_bitset() && !reader.alive_bitset()->is_alive(d)) {
                                // Returns the current threshold unchanged for a deleted document,
                                // so its score can neither enter the list nor prune a live one.
                                return kept.size() == k ? kept.back().first : 0.0f;
                            }
                            // The list stays sorted with the best first and at most k long. With k
                            // = 2 and scores 3 and 2 kept, a new 2.5 goes between them, the 2 is
                            // dropped and the threshold becomes 2.5. Documents arrive in ascending
                            // order, so a later one that only equals the k-th score would lose the
                            // tie anyway, and a road may skip it.
                            kept.insert(std::upper_bound(kept.begin(), kept.end(), Ranked(s, d), better), Ranked(s, d));
                            if (kept.size() > k) kept.pop_back();
                            return kept.size() == k ? kept.back().first : 0.0f;
                        });
                        roads.push_back(std::move(kept));
                    };
                    // block_wand is called directly for unions only: it scores documents holding
                    // any of the terms, which is not what a conjunction matches.
                    if (occurrence == Occurrence::Should) {
                        collect([&](const auto& callback) { block_wand(term_scorers(), 0.0f, callback); });
                    }
                    collect([&](const auto& callback) {
                        // The assertion returns from this lambda only, not from the test; a failed
                        // road then shows up again as a wrong list below.
                        ASSERT_TRUE((*weight)->for_each_pruning(0.0f, reader, callback).has_value());
                    });
                    // The second entry is null for shapes of several words and is skipped. For one
                    // word, both the boolean weight and the bare term weight run all three roads.
                    for (const Weight* w : {weight->get(), term ? term->get() : nullptr}) {
                        if (w == nullptr) continue;
                        for (const TopRoad road : {TopRoad::ByRule, TopRoad::Pruned, TopRoad::Exhaustive}) {
                            collect([&](const auto& callback) {
                                ASSERT_TRUE(w->for_each_top(k, road, 0.0f, reader, callback).has_value());
                            });
                        }
                        auto picked = w->top_road(reader, k);
                        ASSERT_TRUE(picked.has_value());
                        // Records what the rule chose for this segment and k, so the end of the
                        // test can tell whether both answers occurred. Without that, a rule that
                        // stuck to one road would pass unnoticed.
                        ++picks[{words.size() == 1, *picked}];
                    }
                    for (const auto& got : roads) {
                        ASSERT_EQ(got.size(), want.size()) << what;
                        for (std::size_t i = 0; i < want.size(); ++i) {
                            ASSERT_EQ(got[i].second, want[i].second) << what << " at " << i;
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].first), std::bit_cast<std::uint32_t>(want[i].first))
                                << what << " at " << i;
                        }
                    }
                }
            }
        }
    }
    // The rule's both answers for unions were covered; a single term is always scored whole.
    EXPECT_GT((picks[{false, TopRoad::Pruned}]), 0u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // A key that was never counted reads as 0, since the map inserts it on access.
    EXPECT_GT((picks[{false, TopRoad::Exhaustive}]), 0u);
    EXPECT_EQ((picks[{true, TopRoad::Pruned}]), 0u);
}

// One small segment: 0 "a b", 1 "a", 2 "b c", 3 "c", 4 "a b c", 5 "d".
struct Small {
    // Declared first because the index is constructed from it.
    Schema schema = make_schema();
    WendexIndex index = testing::ram_index(schema);
    std::shared_ptr<const SegmentReader> reader;
    std::unique_ptr<SegmentsStatistics> statistics;
    Small() {
        std::vector<Document> docs(6);
        const char* texts[] = {"a b", "a", "b c", "c", "a b c", "d"};
        // The position in `texts` is the DocId the expectations use. "a" is in 0, 1 and 4, "b" in
        // 0, 2 and 4, "c" in 2, 3 and 4, and "d" in 5 alone.
        for (std::size_t i = 0; i < docs.size(); ++i) docs[i].add_entry(Field(kBody), ValueView::str(texts[i]));
        reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
        statistics = std::make_unique<SegmentsStatistics>(std::vector{reader});
    }
    ScoringMode scored() const { return ScoringMode::with_statistics(schema, *statistics); }
    // Uses EXPECT because a fatal assertion needs a function returning void. The query may be a
    // temporary in the callers, so the returned weight must not depend on it.
    std::unique_ptr<Weight> weight(const SearchQuery& q, bool with_scores = true) const {
        auto w = q.weight(with_scores ? scored() : ScoringMode::unscored(schema));
        EXPECT_TRUE(w.has_value());
        return std::move(*w);
    }
    // Keeps the order in which for_each reports, so comparing with a sorted list also checks that
    // documents come in ascending order.
    std::vector<std::pair<DocId, Score>> hits(const Weight& w) const {
        std::vector<std::pair<DocId, Score>> out;
        EXPECT_TRUE(w.for_each(*reader, [&](DocId d, Score s) { out.emplace_back(d, s); }).has_value());
        return out;
    }
};

std::unique_ptr<SearchQuery> term(const char* word) {
    return std::make_unique<TermQuery>(Term::from_field_text(Field(kBody), word), RecordOption::WithFreqs);
}

// The test is for presence, not for zero: an explicit minimum of 0 is passed on, while an absent
// one leaves the choice to the constructor.
BooleanQuery boolean(std::vector<std::pair<Occurrence, std::unique_ptr<SearchQuery>>> clauses,
                     std::optional<std::uint64_t> minimum = std::nullopt) {
    return minimum ? BooleanQuery(std::move(clauses), *minimum) : BooleanQuery(std::move(clauses));
}

// Turns pairs of occurrence and word into clauses. Tables hold words because a braced list copies
// its elements and owned queries cannot be copied. The upper-case "ALL" stands for the
// all-documents query and does not clash with the lower-case words of the segment.
std::vector<BooleanQuery::Clause> clauses_of(std::vector<std::pair<Occurrence, const char*>> spec) {
    std::vector<BooleanQuery::Clause> out;
    for (auto& [o, w] : spec) {
        if (std::string(w) == "ALL") out.emplace_back(o, std::make_unique<AllQuery>());
        else out.emplace_back(o, term(w));
    }
    return out;
}

TEST(BooleanWeight, ClauseCombinationTable) {
    const Small s;
    using O = Occurrence;
    // An absent minimum takes the query's default. `docs` has to be ascending, as it is compared
    // directly with the reported order.
    struct Case {
        std::vector<std::pair<O, const char*>> clauses;
        std::optional<std::uint64_t> minimum;
        std::vector<DocId> docs;
    };
    // Worked example, three shoulds with minimum 2: document 0 holds a and b, 2 holds b and c, 4
    // holds all three, while 1 and 3 hold one each, which gives {0, 2, 4}. Two shoulds with
    // minimum 0 still need one match, so documents 3 and 5 stay out.
    const Case cases[] = {
        {{}, std::nullopt, {}},
        {{{O::MustNot, "a"}}, std::nullopt, {}},
        {{{O::Must, "a"}}, std::nullopt, {0, 1, 4}},
        {{{O::Should, "a"}, {O::Should, "b"}, {O::Should, "c"}}, 2, {0, 2, 4}},
        {{{O::Should, "a"}, {O::Should, "b"}}, 2, {0, 4}},
        {{{O::Should, "a"}, {O::Should, "b"}}, 0, {0, 1, 2, 4}},
        {{{O::Should, "a"}, {O::Must, "b"}, {O::MustNot, "c"}}, 2, {}},  // one should cannot meet 2
        {{{O::Should, "ALL"}}, 1, {0, 1, 2, 3, 4, 5}},
        {{{O::Should, "ALL"}, {O::Should, "a"}}, 2, {0, 1, 4}},
        {{{O::Must, "ALL"}, {O::Should, "a"}, {O::Should, "b"}}, std::nullopt, {0, 1, 2, 3, 4, 5}},
        {{{O::Must, "a"}, {O::MustNot, "b"}}, std::nullopt, {1}},
        {{{O::Should, "a"}, {O::Should, "c"}, {O::MustNot, "b"}, {O::MustNot, "d"}}, std::nullopt, {1, 3}},
        {{{O::Should, "a"}, {O::MustNot, "ALL"}}, std::nullopt, {}},
        {{{O::Must, "a"}, {O::Must, "absent"}, {O::Should, "b"}}, std::nullopt, {}},
        // A single clause whose minimum cannot be met: nothing, in the loops and in count alike.
        {{{O::Should, "a"}}, 2, {}},
        {{{O::Must, "a"}}, 1, {}},
    };
    for (const Case& c : cases) {
        const BooleanQuery q = boolean(clauses_of(c.clauses), c.minimum);
        // The same table runs with and without scores, since a weight may combine its clauses
        // differently when no score is asked for, yet the documents must agree.
        for (bool with_scores : {true, false}) {
            const auto w = s.weight(q, with_scores);
            std::vector<DocId> docs;
            for (auto [d, score] : s.hits(*w)) docs.push_back(d);
            EXPECT_EQ(docs, c.docs) << q.debug();
            // The count is checked apart from the loops because it can be reached without walking
            // the matches; a minimum that cannot be met must give 0 here too.
            EXPECT_EQ(*w->count(*s.reader), c.docs.size()) << q.debug();
            std::vector<DocId> batched;
            // Batches may be cut anywhere, so they are joined before the comparison; only the
            // joined sequence matters.
            ASSERT_TRUE(w->for_each_no_score(*s.reader, [&](std::span<const DocId> ids) {
                batched.insert(batched.end(), ids.begin(), ids.end());
            }).has_value());
            EXPECT_EQ(batched, c.docs) << q.debug();
            // Explaining has to agree with matching for all six documents: a value where the
            // document matches, and an error naming the document where it does not.
            for (DocId d = 0; d < 6; ++d) {
                const bool matches = std::find(c.docs.begin(), c.docs.end(), d) != c.docs.end();
                const auto e = w->explain(*s.reader, d);
                EXPECT_EQ(e.has_value(), matches) << q.debug() << " doc " << d;
                if (!e) {
                    EXPECT_EQ(e.error().to_string().find("Document #(" + std::to_string(d) + ") does not match") != std::string::npos, true);
                }
            }
        }
    }
}

TEST(BooleanWeight, ScoresOfTheCombinations) {
    const Small s;
    using O = Occurrence;
    // Scores of a word queried alone, by document. They come from the same statistics as the
    // combined queries, so sums of them are the expected scores.
    const auto single = [&](const char* word) {
        std::map<DocId, Score> out;
        for (auto [d, score] : s.hits(*s.weight(*term(word)))) out[d] = score;
        return out;
    };
    auto a = single("a"), b = single("b");
    // A single must clause scores as the clause itself.
    EXPECT_EQ(s.hits(*s.weight(boolean(clauses_of({{O::Must, "a"}})))),
              (std::vector<std::pair<DocId, Score>>(a.begin(), a.end())));
    // An all-documents must with should terms: 1.0 plus the matching shoulds.
    for (auto [d, score] : s.hits(*s.weight(boolean(clauses_of({{O::Must, "ALL"}, {O::Should, "a"}, {O::Should, "b"}}))))) {
        // Document 3 holds neither word and scores exactly 1.0; document 0 holds both and gets 1.0
        // plus both term scores. The float comparison allows a few units in the last place, since
        // the additions may be done in another order. `contains` goes first because the index
        // operator would insert a zero entry.
        EXPECT_FLOAT_EQ(score, 1.0f + (a.contains(d) ? a[d] : 0.0f) + (b.contains(d) ? b[d] : 0.0f)) << d;
    }
    // An all-documents should with minimum 0: the shoulds' score on top of 1.0.
    for (auto [d, score] : s.hits(*s.weight(boolean(clauses_of({{O::Should, "ALL"}, {O::Should, "a"}}), 0)))) {
        // Documents 0, 1 and 4 get 1.0 plus the score of "a", the others 1.0 alone.
        EXPECT_FLOAT_EQ(score, 1.0f + (a.contains(d) ? a[d] : 0.0f)) << d;
    }
}

TEST(BooleanWeight, Explanations) {
    const Small s;
    using O = Occurrence;
    // Document 0 is "a b": the must matches, one should adds to the score and the other does not
    // match, so the tree has a detail for matching clauses only.
    const BooleanQuery q = boolean(clauses_of({{O::Must, "a"}, {O::Should, "b"}, {O::Should, "c"}}));
    const auto e = s.weight(q)->explain(*s.reader, 0);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->description(), "BooleanClause. sum of ...");
    ASSERT_TRUE(e->details().has_value());
    ASSERT_EQ(e->details()->size(), 2u);  // a and b; c does not match doc 0
    EXPECT_FLOAT_EQ(e->value(), (*e->details())[0].value() + (*e->details())[1].value());
    // Without scoring the explanation says no more than that the document matches: a constant 1.0
    // and no details, although two clauses match.
    const auto plain = s.weight(q, false)->explain(*s.reader, 0);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->description(), "BooleanQuery with no scoring");
    EXPECT_EQ(plain->value(), 1.0f);
    EXPECT_FALSE(plain->details().has_value());
}

TEST(BooleanQuery, DebugTexts) {
    using O = Occurrence;
    // One should and one must-not: the list is not made of shoulds alone, so the default minimum
    // in the texts below is 0 and not 1.
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(O::Should, term("a"));
    clauses.emplace_back(O::MustNot, std::make_unique<AllQuery>());
    const BooleanQuery q(std::move(clauses));
    EXPECT_EQ(q.debug(),
              "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), (MustNot, AllQuery)], "
              "minimum_number_should_match: 0 }");
    EXPECT_EQ(q.debug_pretty(),
              "BooleanQuery {\n"
              "    subqueries: [\n"
              "        (\n"
              "            Should,\n"
              "            TermQuery(Term(field=0, type=Str, \"a\")),\n"
              "        ),\n"
              "        (\n"
              "            MustNot,\n"
              "            AllQuery,\n"
              "        ),\n"
              "    ],\n"
              "    minimum_number_should_match: 0,\n"
              "}");
    // Clauses own their queries, so a clone has to copy the whole tree; equal Debug texts show
    // that no clause or minimum was lost.
    EXPECT_EQ(q.clone_query()->debug(), q.debug());
    // A list of shoulds alone defaults to 1, while the empty list below gets 0, the same rule the
    // oracle applies.
    EXPECT_EQ(BooleanQuery(clauses_of({{O::Should, "a"}})).minimum_number_should_match(), 1u);
    EXPECT_EQ(BooleanQuery({}).debug(), "BooleanQuery { subqueries: [], minimum_number_should_match: 0 }");
}

TEST(AllAndEmptyWeights, ExplainCountAndBatches) {
    const Small s;
    const auto all = s.weight(AllQuery());
    const auto e = all->explain(*s.reader, 3);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->value(), 1.0f);
    // The segment has documents 0 to 5, so 6 is the first one past the end, and even a query that
    // matches everything has to refuse it.
    EXPECT_FALSE(all->explain(*s.reader, 6).has_value());
    EXPECT_EQ(*all->count(*s.reader), 6u);
    std::vector<std::size_t> batches;
    ASSERT_TRUE(all->for_each_no_score(*s.reader, [&](std::span<const DocId> ids) { batches.push_back(ids.size()); }).has_value());
    // All six documents arrive in a single batch, which a callback per document would not show.
    EXPECT_EQ(batches, std::vector<std::size_t>{6});

    const auto empty = s.weight(EmptyQuery());
    EXPECT_FALSE(empty->explain(*s.reader, 0).has_value());
    EXPECT_EQ(*empty->count(*s.reader), 0u);
    // The same vector is used again, so the batch recorded for the All query has to go first.
    batches.clear();
    ASSERT_TRUE(empty->for_each_no_score(*s.reader, [&](std::span<const DocId> ids) { batches.push_back(ids.size()); }).has_value());
    // The callback runs once with an empty span and is not left out, so code that receives batches
    // has to accept one of size zero.
    EXPECT_EQ(batches, std::vector<std::size_t>{0});
}

// Parsed query texts become boolean, All and Empty queries whose Debug text is the description's
// and which find the documents the text asks for.
TEST(QueryFromSpec, ParsedTextsRunAsBooleanQueries) {
    const Small s;
    // Words without a field name are searched in the default field given here, the only one in the
    // schema.
    const query_parser::QueryParser parser(s.schema, {Field(kBody)}, tokenizer::TokenizerManager::make_default());
    struct Case {
        const char* text;
        std::vector<DocId> docs;
    };
    // Two words side by side form a union, as "a b" finds 0, 1, 2 and 4. In the last text, a or c
    // gives 0 to 4, and removing b's documents 0, 2 and 4 leaves 1 and 3.
    for (const Case& c : {Case{"a b", {0, 1, 2, 4}}, Case{"+a -b", {1}}, Case{"a AND c", {4}}, Case{"*", {0, 1, 2, 3, 4, 5}},
                          Case{"(a OR c) -b", {1, 3}}}) {
        const auto spec = parser.parse(c.text);
        ASSERT_TRUE(spec.has_value()) << c.text;
        auto query = query_from_spec(*spec);
        ASSERT_TRUE(query.has_value()) << c.text;
        // The parsed description and the query built from it must print alike, which catches a
        // changed occurrence or minimum even when the documents found would be the same.
        EXPECT_EQ((*query)->debug(), spec->debug()) << c.text;
        std::vector<DocId> docs;
        for (auto [d, score] : s.hits(*s.weight(**query))) docs.push_back(d);
        EXPECT_EQ(docs, c.docs) << c.text;
    }
}

}  // namespace
}  // namespace wendex
