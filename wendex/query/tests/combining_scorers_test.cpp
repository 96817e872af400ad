// The combining scorers (buffered union, intersection, exclusion, min-should-match,
// must-with-should, All, Empty) against a sorted-vector model: advance, seek, seek_exact,
// fill_buffer, count and count_including_deleted, and the scores, over vector members and over
// the term scorers of a real segment (the variants that hold TermScorers by value); then the
// documented examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "wendex/query/boolean_query/boolean_query.hpp"
#include "wendex/query/intersection.hpp"
#include "wendex/query/min_should_match.hpp"
#include "wendex/query/union_scorer.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// A scorer over a sorted vector; the score of a doc is a multiple of 1/4 (sums are exact in any
// order). Counts its moves.
class VectorScorer final : public Scorer {
public:
    // When no counter is passed, moves_ points at the object's own field, so the object must stay
    // at one address; the tests keep these scorers behind unique_ptr.
    VectorScorer(std::vector<DocId> docs, float weight, int* moves = nullptr)
        : docs_(std::move(docs)), weight_(weight), moves_(moves != nullptr ? moves : &own_moves_) {}
    DocId advance() override {
        // The call is counted even when the list is already used up, so a counter shows how often
        // a member was touched and not how far it went.
        ++*moves_;
        // The index stops at docs_.size(), so further advances keep returning kTerminated.
        if (i_ < docs_.size()) ++i_;
        return doc();
    }
    DocId seek(DocId target) override {
        ++*moves_;
        // The search starts at the current index, so a seek does not go backwards: a target at or
        // below the current doc leaves the scorer where it is. From doc 5 in {5, 9}, seek(6) gives
        // 9 and a later seek(2) still gives 9.
        i_ = std::lower_bound(docs_.begin() + static_cast<std::ptrdiff_t>(i_), docs_.end(), target) - docs_.begin();
        return doc();
    }
    DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : kTerminated; }
    // The full list length, whatever the position; the size_hint expectations below therefore hold
    // even after a combining scorer has moved its members.
    std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
    Score score() override { return score_of(doc(), weight_); }
    // Static so that the models can compute a score without a scorer. The factor d % 5 + 1 runs
    // from 1 to 5: doc 7 with weight 2 scores 3 * 0.25 * 2 = 1.5. With small whole weights such
    // values are exact floats, which is what allows the comparison with ASSERT_EQ.
    static Score score_of(DocId d, float weight) { return static_cast<Score>(d % 5 + 1) * 0.25f * weight; }

private:
    std::vector<DocId> docs_;
    float weight_;
    int own_moves_ = 0;
    int* moves_;  // outlives the scorer when given: a union releases exhausted members
    // Index of the current doc; equal to docs_.size() once exhausted.
    std::size_t i_ = 0;
};

using Boxed = std::unique_ptr<Scorer>;
using Docs = std::vector<DocId>;

Boxed vec(Docs docs, float weight = 1.0f) { return std::make_unique<VectorScorer>(std::move(docs), weight); }

// The expected stream: docs with scores.
using Model = std::map<DocId, Score>;

// n docs 5000 apart (the union's first window holds only the first).
Docs spaced(std::uint32_t n) {
    Docs docs(n);
    for (std::uint32_t i = 0; i < n; ++i) docs[i] = i * 5000;
    return docs;
}

// Needs a sorted list, which random_lists yields by pushing docs in rising order.
bool has(const Docs& docs, DocId d) { return std::binary_search(docs.begin(), docs.end(), d); }

// One scorer under test together with its expected stream. Both are built from the same lists, so
// the member weights used in make must agree with those in the model.
struct Kind {
    std::string name;
    // Builds the scorer and its model from member doc lists.
    std::function<std::pair<Boxed, Model>(const std::vector<Docs>&)> make;
};

// Members get the weights 1, 2, 3 and so on, so a member left out of a sum or added twice changes
// the score.
float w(std::size_t i) { return static_cast<float>(i + 1); }

// The lambdas stored in the result capture by copy, because they run after this function has
// returned and its local helpers are gone. Those that read l[1] depend on at least two lists being
// passed in.
std::vector<Kind> kinds() {
    std::vector<Kind> out;
    const auto union_model = [](const std::vector<Docs>& lists, bool scored) {
        Model m;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            // operator[] enters a new doc with score 0, so the unscored case adds 0.0f just to
            // record the doc, and a doc in several lists stays one entry.
            for (DocId d : lists[i]) m[d] += scored ? VectorScorer::score_of(d, w(i)) : 0.0f;
        }
        // Without scoring a matching doc is worth 1, however many members hold it.
        if (!scored) for (auto& [d, s] : m) s = 1.0f;
        return m;
    };
    const auto boxes = [](const std::vector<Docs>& lists) {
        std::vector<Boxed> b;
        // Member i gets w(i), the same weight the models apply to list i.
        for (std::size_t i = 0; i < lists.size(); ++i) b.push_back(vec(lists[i], w(i)));
        return b;
    };
    out.push_back({"union summed", [=](const std::vector<Docs>& l) {
                       // 100000 is the doc count handed to the scorer; it lies above every doc
                       // random_lists can produce (at most 20098).
                       return std::pair{Boxed(std::make_unique<BufferedUnionScorer<Boxed, SumAccumulator>>(boxes(l), 100000)),
                                        union_model(l, true)};
                   }});
    out.push_back({"union unscored", [=](const std::vector<Docs>& l) {
                       return std::pair{Boxed(std::make_unique<BufferedUnionScorer<Boxed, NoScoreAccumulator>>(boxes(l), 100000)),
                                        union_model(l, false)};
                   }});
    out.push_back({"intersection", [=](const std::vector<Docs>& l) {
                       Model m;
                       // A doc common to all lists is also in the first, so walking l[0] finds
                       // every candidate.
                       for (DocId d : l[0]) {
                           Score s = 0;
                           bool all = true;
                           for (std::size_t i = 0; i < l.size(); ++i) {
                               all = all && has(l[i], d);
                               // The sum is built for every candidate, even one that some list
                               // lacks; it is stored only if all held.
                               s += VectorScorer::score_of(d, w(i));
                           }
                           if (all) m[d] = s;
                       }
                       return std::pair{intersection_of_scorers(boxes(l), 100000), m};
                   }});
    // The score comes from the first list alone, as excluded members only remove docs.
    const auto exclusion_model = [](const std::vector<Docs>& l) {
        Model m;
        for (DocId d : l[0]) {
            bool excluded = false;
            for (std::size_t i = 1; i < l.size(); ++i) excluded = excluded || has(l[i], d);
            if (!excluded) m[d] = VectorScorer::score_of(d, w(0));
        }
        return m;
    };
    out.push_back({"exclusion of one", [=](const std::vector<Docs>& l) {
                       // random_lists may give up to four lists, but this scorer takes a single
                       // excluded member, so the model gets just the first two.
                       std::vector<Docs> two{l[0], l[1]};
                       return std::pair{Boxed(std::make_unique<ExclusionScorer<Boxed>>(vec(l[0], w(0)), vec(l[1]))),
                                        exclusion_model(two)};
                   }});
    out.push_back({"exclusion of a list", [=](const std::vector<Docs>& l) {
                       std::vector<Boxed> rest;
                       for (std::size_t i = 1; i < l.size(); ++i) rest.push_back(vec(l[i]));
                       return std::pair{Boxed(std::make_unique<ExclusionScorer<std::vector<Boxed>>>(vec(l[0], w(0)), std::move(rest))),
                                        exclusion_model(l)};
                   }});
    // Counts for each doc how many lists hold it and sums their scores, then drops docs with fewer
    // than k hits. A doc in lists 0 and 2 has two hits and, for k = 2, keeps the scores with
    // weights 1 and 3.
    const auto msm_model = [](const std::vector<Docs>& l, std::size_t k, bool scored) {
        std::map<DocId, std::pair<std::size_t, Score>> hits;
        for (std::size_t i = 0; i < l.size(); ++i) {
            for (DocId d : l[i]) {
                // A list holds a doc at most once, so this counts members and not occurrences.
                hits[d].first++;
                hits[d].second += VectorScorer::score_of(d, w(i));
            }
        }
        Model m;
        for (auto& [d, h] : hits) {
            if (h.first >= k) m[d] = scored ? h.second : 1.0f;
        }
        return m;
    };
    out.push_back({"min-should-match 2 scored", [=](const std::vector<Docs>& l) {
                       return std::pair{MinShouldMatchScorer<SumAccumulator>::make(boxes(l), 2), msm_model(l, 2, true)};
                   }});
    out.push_back({"min-should-match 2 unscored", [=](const std::vector<Docs>& l) {
                       return std::pair{MinShouldMatchScorer<NoScoreAccumulator>::make(boxes(l), 2), msm_model(l, 2, false)};
                   }});
    out.push_back({"must-with-should", [=](const std::vector<Docs>& l) {
                       Model m;
                       for (DocId d : l[0]) {
                           // The doc set is exactly the first list; the second list can raise a
                           // score but neither adds nor removes a doc.
                           m[d] = VectorScorer::score_of(d, w(0)) + (has(l[1], d) ? VectorScorer::score_of(d, w(1)) : 0.0f);
                       }
                       return std::pair{Boxed(std::make_unique<MustWithShouldScorer>(vec(l[0], w(0)), vec(l[1], w(1)))), m};
                   }});
    out.push_back({"all", [=](const std::vector<Docs>& l) {
                       // Takes only the last doc of the first list, as the size of the range. An
                       // empty list gives 0, hence a scorer and a model without docs.
                       const DocId max_doc = l[0].empty() ? 0 : l[0].back() + 1;
                       Model m;
                       for (DocId d = 0; d < max_doc; ++d) m[d] = 1.0f;
                       return std::pair{Boxed(std::make_unique<AllScorer>(max_doc)), m};
                   }});
    out.push_back({"empty", [=](const std::vector<Docs>&) { return std::pair{Boxed(std::make_unique<EmptyScorer>()), Model{}}; }});
    return out;
}

// Member lists: dense, sparse and window-crossing (docs up to 20,000).
std::vector<Docs> random_lists(std::mt19937& rng) {
    // Two to four members; the kinds above index l[1], so fewer than two would read past the end.
    const std::size_t members = 2 + rng() % 3;
    std::vector<Docs> lists(members);
    for (Docs& l : lists) {
        // Between 100 and 20099, drawn anew for each list, so that some members run out long
        // before others.
        const DocId span = 100 + rng() % 20000;
        const std::uint32_t density = 1 + rng() % 20;
        for (DocId d = 0; d < span; ++d) {
            // A density of 1 takes every doc and 20 about one in twenty. As d rises, the list
            // comes out sorted and free of duplicates, as VectorScorer and has() need.
            if (rng() % density == 0) l.push_back(d);
        }
    }
    return lists;
}

// The model's counterpart of seek: the first doc at or after the target, or kTerminated. Called
// with the current doc + 1 it stands for advance.
DocId model_next(const Model& m, DocId target) {
    auto it = m.lower_bound(target);
    return it == m.end() ? kTerminated : it->first;
}

// Scores equal (relative_tolerance 0) or within a relative tolerance.
void expect_score(Score actual, Score expected, float relative_tolerance, const std::string& where) {
    // A failed ASSERT returns from this helper only, so the caller has to look at HasFatalFailure
    // to stop.
    if (relative_tolerance == 0.0f) {
        ASSERT_EQ(actual, expected) << where;
    } else {
        ASSERT_NEAR(actual, expected, relative_tolerance * std::abs(expected)) << where;
    }
}

// A random walk of advance, seek, fill_buffer and seeks to the current doc, the doc and score
// checked against the model after each step; then count_including_deleted (even rounds) or
// count over a random alive set (odd rounds) of the rest, after which the scorer is exhausted.
void walk_against_model(Scorer& scorer, const Model& model, int round, std::mt19937& rng, const std::string& name,
                        float relative_tolerance = 0.0f) {
    // A new scorer must already stand on its first doc, before any advance.
    DocId expected = model_next(model, 0);
    ASSERT_EQ(scorer.doc(), expected) << name;
    for (int step = 0; step < 60 && expected != kTerminated; ++step) {
        expect_score(scorer.score(), model.at(expected), relative_tolerance, name + " at " + std::to_string(expected));
        if (::testing::Test::HasFatalFailure()) return;
        const int op = static_cast<int>(rng() % 4);
        if (op == 0) {
            expected = model_next(model, expected + 1);
            ASSERT_EQ(scorer.advance(), expected) << name;
        } else if (op == 1) {
            // The offset may be 0, is below 70 for short hops, and may reach 5999 for long ones,
            // which is enough to leave a union window of 4096 docs.
            const DocId target = expected + static_cast<DocId>(rng() % (rng() % 2 ? 70 : 6000));
            expected = model_next(model, target);
            ASSERT_EQ(scorer.seek(target), expected) << name << " seek " << target;
        } else if (op == 2) {
            DocBuffer buffer;
            // The batch starts with the current doc, not the one after it, and leaves the scorer
            // on the first doc that was not delivered; expected is moved along in the same way.
            const std::size_t n = scorer.fill_buffer(buffer);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(buffer[i], expected) << name;
                expected = model_next(model, expected + 1);
            }
            // A batch may be shorter than kBatchLen only when the stream has ended; stopping
            // early, say at a window's edge, would fail here.
            ASSERT_TRUE(n == kBatchLen || expected == kTerminated) << name;
            // The break goes straight to the counting below, with expected already at the next
            // doc. The unscored unions do not match these prefixes and go on with the walk.
            if (name.starts_with("union summed") || name.starts_with("term union summed")) {
                break;  // drained slots are not scored again
            }
        } else {
            // seek to the current doc moves nothing
            ASSERT_EQ(scorer.seek(expected), expected) << name;
        }
        ASSERT_EQ(scorer.doc(), expected) << name << " after op " << op;
    }
    // The current doc is part of the rest. If the walk ended at kTerminated, lower_bound finds
    // nothing at or after it and the expected count is 0.
    const std::uint32_t remaining = static_cast<std::uint32_t>(std::distance(model.lower_bound(expected), model.end()));
    if (round % 2 == 0) {
        ASSERT_EQ(scorer.count_including_deleted(), remaining) << name << " from " << expected;
    } else {
        std::vector<std::uint64_t> words(20000 / 64 + 2);
        // The generator yields 32 bits a draw, so two draws fill a word and about half of the docs
        // are alive.
        for (auto& word : words) word = (static_cast<std::uint64_t>(rng()) << 32) | rng();
        const AliveBitSet alive = AliveBitSet::from_words(static_cast<std::uint32_t>(words.size() * 64), words);
        std::uint32_t alive_count = 0;
        for (auto it = model.lower_bound(expected); it != model.end(); ++it) alive_count += alive.is_alive(it->first);
        ASSERT_EQ(scorer.count(alive), alive_count) << name;
    }
    // Counting uses up the scorer, and an advance after that must stay at kTerminated.
    ASSERT_EQ(scorer.doc(), kTerminated) << name;
    ASSERT_EQ(scorer.advance(), kTerminated) << name;
}

// seek_exact probes with rising targets (how exclusions and intersections use it): found exactly
// for the model's docs; a found target is where the scorer stands.
void probe_against_model(Scorer& scorer, const Model& model, std::mt19937& rng, const std::string& name) {
    // Starts on the scorer's own doc, so the first probe is a hit. For an empty stream this is
    // kTerminated, and the loop is skipped.
    DocId target = scorer.doc();
    while (target < 25000) {
        const SeekExactResult r = scorer.seek_exact(target);
        ASSERT_EQ(r.found, model.contains(target)) << name << " " << target;
        if (r.found) {
            // The position is checked after a hit only; after a miss the test asks just that the
            // reported doc lies beyond the target.
            ASSERT_EQ(scorer.doc(), target) << name;
        } else ASSERT_GT(r.doc, target) << name;
        // Adding at least 1 keeps the targets strictly rising. Most steps are at most 40 and so
        // probe near neighbours, while about a third may go up to 9000 and leap over whole
        // windows.
        target += 1 + static_cast<DocId>(rng() % (rng() % 3 == 0 ? 9000 : 40));
    }
    // kTerminated is not a doc and must not be reported as found, wherever the probes left the
    // scorer.
    EXPECT_EQ(scorer.seek_exact(kTerminated).found, false);
}

TEST(CombiningScorers, MatchTheSortedVectorModel) {
    // A fixed seed makes a failing round repeatable. All kinds draw from this one generator, so
    // adding or reordering a kind changes the lists of those after it.
    std::mt19937 rng(31);
    for (const Kind& kind : kinds()) {
        for (int round = 0; round < 40; ++round) {
            const std::vector<Docs> lists = random_lists(rng);
            auto [scorer, model] = kind.make(lists);
            walk_against_model(*scorer, model, round, rng, kind.name);
            // The helpers' ASSERTs leave only the helper, so without this check the loops would go
            // on after a failure.
            if (HasFatalFailure()) return;
        }
    }
}

TEST(CombiningScorers, SeekExactProbesMatchTheModel) {
    std::mt19937 rng(7);
    for (const Kind& kind : kinds()) {
        for (int round = 0; round < 30; ++round) {
            const std::vector<Docs> lists = random_lists(rng);
            // Each round needs a new scorer, since the probes leave the old one at or near its
            // end.
            auto [scorer, model] = kind.make(lists);
            probe_against_model(*scorer, model, rng, kind.name);
            if (HasFatalFailure()) return;
        }
    }
}

// The variants that hold TermScorers by value (the union summed and unscored, the intersection of
// two terms alone and with a third member, the exclusion of one term) over the postings of a real
// segment: term i is in the docs of list i, repeated 1 to 3 times, with filler words so that the
// field lengths vary. A term's own scores come from a TermScorer walked alone (checked against
// BM25 elsewhere); the model sums them in member order, and the combined scorers may add in
// another order, hence a relative tolerance of 1e-6.
TEST(TermHeldScorers, MatchTheSortedVectorModel) {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, false, {}, false});
    const Schema schema = std::move(builder).build();
    std::mt19937 rng(53);
    for (int round = 0; round < 10; ++round) {
        std::vector<Docs> lists = random_lists(rng);
        // The intersection with a third member needs three terms, while random_lists may return
        // two lists.
        if (lists.size() < 3) lists.push_back(random_lists(rng)[0]);
        // Starts at 1 so that the segment has a document even if every list is empty.
        DocId max_doc = 1;
        for (const Docs& l : lists) {
            if (!l.empty()) max_doc = std::max(max_doc, l.back() + 1);
        }
        // The position in this vector is meant to be the doc id in the segment; the comparison of
        // seen with lists[i] below confirms it.
        std::vector<Document> docs(max_doc);
        for (DocId d = 0; d < max_doc; ++d) {
            std::string text;
            for (std::size_t i = 0; i < lists.size(); ++i) {
                if (!has(lists[i], d)) continue;
                // Runs 1 to 3 times: term 1 in doc 2 has 15 % 3 = 0 and appears once, in doc 1 it
                // has 8 % 3 = 2 and appears three times.
                for (DocId k = 0; k <= (d * 7 + i) % 3; ++k) text += "t" + std::to_string(i) + " ";
            }
            for (DocId k = 0; k < d % 4; ++k) text += "filler ";
            docs[d].add_entry(Field(0), ValueView::str(text));
        }
        WendexIndex index = testing::ram_index(schema);
        const auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
        const SegmentsStatistics statistics({reader});
        const ScoringMode scoring = ScoringMode::with_statistics(schema, statistics);
        const auto boxed_term = [&](std::size_t i) {
            auto weight = TermQuery(Term::from_field_text(Field(0), "t" + std::to_string(i)), RecordOption::WithFreqs).weight(scoring);
            EXPECT_TRUE(weight.has_value());
            auto scorer = (*weight)->scorer(*reader, 1.0f);
            EXPECT_TRUE(scorer.has_value());
            // The by-value variants need real TermScorers; this shows that the query gives one
            // before unbox_term_scorers takes it out of its box.
            EXPECT_NE(dynamic_cast<TermScorer*>(scorer->get()), nullptr);
            return std::move(*scorer);
        };
        const auto term = [&](std::size_t i) {
            std::vector<Boxed> one;
            one.push_back(boxed_term(i));
            return std::move(unbox_term_scorers(std::move(one))[0]);
        };
        // Each call builds new scorers standing at their first docs, because combining scorers
        // consume their members.
        const auto terms = [&](std::size_t n) {
            std::vector<TermScorer> out;
            for (std::size_t i = 0; i < n; ++i) out.push_back(term(i));
            return out;
        };
        const auto intersection_of_terms = [&](std::size_t n) {
            std::vector<Boxed> members;
            for (std::size_t i = 0; i < n; ++i) members.push_back(boxed_term(i));
            return intersection_of_scorers(std::move(members), max_doc);
        };
        // Each term's docs and scores, walked alone.
        std::vector<Model> alone(lists.size());
        for (std::size_t i = 0; i < lists.size(); ++i) {
            TermScorer s = term(i);
            Docs seen;
            for (DocId d = s.doc(); d != kTerminated; d = s.advance()) {
                seen.push_back(d);
                alone[i][d] = s.score();
            }
            // Ties the segment to the lists: if a term's postings differed from its list, the
            // models built from alone would be wrong for every case.
            ASSERT_EQ(seen, lists[i]) << "t" << i;
        }
        const auto in_all = [&](DocId d, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!alone[i].contains(d)) return false;
            }
            return true;
        };
        // Adds the scores of those among the first n terms that hold the doc; a term without it
        // adds nothing.
        const auto summed = [&](DocId d, std::size_t n) {
            Score s = 0.0f;
            for (std::size_t i = 0; i < n; ++i) s += alone[i].contains(d) ? alone[i].at(d) : 0.0f;
            return s;
        };
        Model union_summed, union_unscored, two, three, excluded;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            for (const auto& [d, s] : alone[i]) {
                // A doc held by several terms is assigned the same full sum each time, not added
                // to, so repeated visits do no harm.
                union_summed[d] = summed(d, lists.size());
                union_unscored[d] = 1.0f;
            }
        }
        // Docs of both intersections and of the exclusion all belong to term 0, so its docs are
        // the only candidates.
        for (const auto& [d, s] : alone[0]) {
            if (in_all(d, 2)) two[d] = summed(d, 2);
            if (in_all(d, 3)) three[d] = summed(d, 3);
            if (!alone[1].contains(d)) excluded[d] = s;
        }
        // Holds a factory and not a scorer, since each case needs two: one for the walk, which
        // exhausts it, and one for the probes. model points at the locals above, which outlive the
        // loop.
        struct Case {
            std::string name;
            std::function<Boxed()> make;
            const Model* model;
        };
        const std::vector<Case> cases = {
            {"term union summed",
             [&] { return Boxed(std::make_unique<BufferedUnionScorer<TermScorer, SumAccumulator>>(terms(lists.size()), max_doc)); },
             &union_summed},
            {"term union unscored",
             [&] { return Boxed(std::make_unique<BufferedUnionScorer<TermScorer, NoScoreAccumulator>>(terms(lists.size()), max_doc)); },
             &union_unscored},
            {"term intersection of two", [&] { return intersection_of_terms(2); }, &two},
            {"term intersection with a third member", [&] { return intersection_of_terms(3); }, &three},
            {"exclusion of a term",
             [&] { return Boxed(std::make_unique<ExclusionScorer<TermScorer>>(boxed_term(0), term(1))); },
             &excluded},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Boxed scorer = c.make();
            // The intersections of term scorers take the layout that holds them by value.
            if (c.name.starts_with("term intersection") && !c.model->empty()) {
                ASSERT_NE(dynamic_cast<Intersection<TermScorer>*>(scorer.get()), nullptr);
            }
            walk_against_model(*scorer, *c.model, round, rng, c.name, 1e-6f);
            if (HasFatalFailure()) return;
            // The walk has left the first scorer at kTerminated, where there would be nothing to
            // probe.
            Boxed fresh = c.make();
            probe_against_model(*fresh, *c.model, rng, c.name);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(BufferedUnion, DocumentedExamples) {
    std::vector<Boxed> two;
    two.push_back(vec({3, 7}, 1.0f));
    two.push_back(vec({7, 9}, 2.0f));
    BufferedUnionScorer<Boxed, SumAccumulator> summed(std::move(two), 1000);
    EXPECT_EQ(summed.doc(), 3u);
    EXPECT_EQ(summed.score(), VectorScorer::score_of(3, 1));
    EXPECT_EQ(summed.advance(), 7u);
    // Doc 7 is in both members: 3 * 0.25 * 1 + 3 * 0.25 * 2 = 2.25, returned as one doc.
    EXPECT_EQ(summed.score(), VectorScorer::score_of(7, 1) + VectorScorer::score_of(7, 2));
    EXPECT_EQ(summed.advance(), 9u);
    EXPECT_EQ(summed.advance(), kTerminated);

    // 0 and 4096 fall in two windows; 4095 past the offset stays in the window, 4096 rebuilds it.
    std::vector<Boxed> far;
    far.push_back(vec({0, 4096}));
    BufferedUnionScorer<Boxed, NoScoreAccumulator> windows(std::move(far), 5000);
    EXPECT_EQ(windows.score(), 1.0f);
    EXPECT_EQ(windows.advance(), 4096u);
    EXPECT_EQ(windows.advance(), kTerminated);
    std::vector<Boxed> near_members;
    near_members.push_back(vec({10, 4105, 4106}));
    BufferedUnionScorer<Boxed, NoScoreAccumulator> near(std::move(near_members), 5000);
    // The window starts at the first doc, 10, so offset 4095 is its last slot and 4105 is still
    // inside; the next block seeks one doc further.
    EXPECT_EQ(near.seek(10 + 4095), 4105u);
    std::vector<Boxed> rebuilt_members;
    int moves = 0;
    rebuilt_members.push_back(std::make_unique<VectorScorer>(Docs{10, 4106, 4107}, 1.0f, &moves));
    BufferedUnionScorer<Boxed, NoScoreAccumulator> rebuilt(std::move(rebuilt_members), 5000);
    EXPECT_EQ(rebuilt.seek(10 + 4096), 4106u);
    EXPECT_EQ(moves, 3);  // first window: one advance; the far branch: seek, then one advance

    std::vector<Boxed> hundred;
    Docs docs(100);
    for (DocId d = 0; d < 100; ++d) docs[d] = d * 3;
    hundred.push_back(vec(docs));
    BufferedUnionScorer<Boxed, NoScoreAccumulator> filled(std::move(hundred), 1000);
    DocBuffer buffer;
    // 100 docs come out as a full batch of 64, then the remaining 36, then an empty batch once the
    // union is exhausted.
    EXPECT_EQ(filled.fill_buffer(buffer), 64u);
    EXPECT_EQ(filled.fill_buffer(buffer), 36u);
    EXPECT_EQ(filled.fill_buffer(buffer), 0u);

    std::vector<Boxed> counted_members;
    counted_members.push_back(vec({1, 2, 5000}));
    counted_members.push_back(vec({2, 9000}));
    BufferedUnionScorer<Boxed, SumAccumulator> counted(std::move(counted_members), 10000);
    // Doc 2 is in both members but counts once: 1, 2, 5000 and 9000 make 4. The last two lie
    // outside the first window, so the count has to go on through later windows.
    EXPECT_EQ(counted.count_including_deleted(), 4u);
    EXPECT_EQ(counted.advance(), kTerminated);

    std::vector<Boxed> hinted;
    hinted.push_back(vec(spaced(100)));
    hinted.push_back(vec(spaced(100)));
    // 1 - 0.92 * 0.92 = 0.1536 of 1000
    EXPECT_EQ((BufferedUnionScorer<Boxed, NoScoreAccumulator>(std::move(hinted), 1000).size_hint()), 154u);

    std::vector<Boxed> exhausted;
    // A member with no docs at all must leave the union at kTerminated from the start, with
    // nothing to count.
    exhausted.push_back(vec({}));
    BufferedUnionScorer<Boxed, SumAccumulator> none(std::move(exhausted), 10);
    EXPECT_EQ(none.doc(), kTerminated);
    EXPECT_EQ(none.count_including_deleted(), 0u);
}

TEST(MinShouldMatch, DocumentedExamples) {
    std::vector<Boxed> three;
    three.push_back(vec({1, 2, 3}, 1));
    three.push_back(vec({2, 3}, 2));
    three.push_back(vec({3}, 3));
    auto scorer = MinShouldMatchScorer<SumAccumulator>::make(std::move(three), 2);
    // Doc 1 has one member and is passed over during construction; doc 2 is the first with two.
    EXPECT_EQ(scorer->doc(), 2u);
    EXPECT_EQ(scorer->advance(), 3u);
    // All three members count, not just the two needed to match: 1 + 2 + 3 = 6.
    EXPECT_EQ(scorer->score(), VectorScorer::score_of(3, 1) + VectorScorer::score_of(3, 2) + VectorScorer::score_of(3, 3));
    EXPECT_EQ(scorer->advance(), kTerminated);

    std::vector<Boxed> too_few;
    too_few.push_back(vec({1}));
    too_few.push_back(vec({1}));
    // Two members cannot give three matches, so even doc 1, which both hold, is no result.
    EXPECT_EQ(MinShouldMatchScorer<SumAccumulator>::make(std::move(too_few), 3)->doc(), kTerminated);

    std::vector<Boxed> hinted;
    for (std::uint32_t n : {10, 40, 25}) hinted.push_back(vec(spaced(n)));
    EXPECT_EQ(MinShouldMatchScorer<NoScoreAccumulator>(std::move(hinted), 2).size_hint(), 40u);
}

TEST(MustWithShould, OptionalOnlyAddsScoreAndMovesOnlyWhenAsked) {
    int optional_moves = 0;
    MustWithShouldScorer scorer(vec({1, 5}, 1), std::make_unique<VectorScorer>(Docs{5, 9}, 2.0f, &optional_moves));
    EXPECT_EQ(scorer.doc(), 1u);
    // The optional member lacks doc 1, so the required score of 0.5 stands alone.
    EXPECT_EQ(scorer.score(), VectorScorer::score_of(1, 1));
    EXPECT_EQ(scorer.advance(), 5u);
    EXPECT_EQ(scorer.score(), VectorScorer::score_of(5, 1) + VectorScorer::score_of(5, 2));
    const int moves = optional_moves;
    EXPECT_EQ(scorer.score(), VectorScorer::score_of(5, 1) + VectorScorer::score_of(5, 2));
    // Scoring the same doc again must give the same sum without moving the optional member a
    // second time.
    EXPECT_EQ(optional_moves, moves);
    EXPECT_EQ(scorer.advance(), kTerminated);

    int untouched = 0;
    MustWithShouldScorer counted(vec({1, 5, 7}), std::make_unique<VectorScorer>(Docs{5, 9}, 2.0f, &untouched));
    EXPECT_EQ(counted.count_including_deleted(), 3u);
    // The required member alone decides the count, so neither construction nor counting may touch
    // the optional one.
    EXPECT_EQ(untouched, 0);
}

TEST(IntersectionAndExclusion, DocumentedExamples) {
    std::vector<Boxed> pair;
    pair.push_back(vec({2, 5, 9}, 1));
    pair.push_back(vec({5, 9, 12}, 2));
    auto both = intersection_of_scorers(std::move(pair), 100);
    EXPECT_EQ(both->doc(), 5u);
    EXPECT_EQ(both->score(), VectorScorer::score_of(5, 1) + VectorScorer::score_of(5, 2));
    EXPECT_EQ(both->advance(), 9u);
    EXPECT_EQ(both->advance(), kTerminated);
    EXPECT_EQ(both->doc(), kTerminated);

    std::vector<Boxed> disjoint;
    disjoint.push_back(vec({1}));
    disjoint.push_back(vec({2}));
    auto none = intersection_of_scorers(std::move(disjoint), 100);
    // typeid on the dereferenced pointer gives the dynamic type: with no common doc the factory
    // returns an EmptyScorer instead of an exhausted intersection.
    EXPECT_EQ(typeid(*none), typeid(EmptyScorer));

    const std::uint32_t sizes[] = {100, 50};
    // 100 * 0.05 * 1.2 = 6, with 50 / 1000 as the second member's share.
    EXPECT_EQ(estimate_intersection_size(sizes, 1000), 6u);
    const std::uint32_t three[] = {100, 50, 70};  // factors 1.2, then 1.1
    EXPECT_EQ(estimate_intersection_size(three, 100), 46u);  // 100 * 0.6 * 0.77
    // Without the cap this would be 100 * (50 / 60) * 1.2 = 100.
    EXPECT_EQ(estimate_intersection_size(sizes, 60), 50u);   // never above the smallest member
    const std::uint32_t seven[] = {100, 70};
    EXPECT_EQ(estimate_intersection_size(seven, 1000), 8u);  // 100 * 0.07 * 1.2 = 8.4
    // A doc count of 0 must give 0, although the members' shares cannot be computed from it.
    EXPECT_EQ(estimate_intersection_size(sizes, 0), 0u);

    ExclusionScorer<Boxed> seeker(vec({1, 3, 4, 6}, 1), vec({3, 4}));
    EXPECT_EQ(seeker.doc(), 1u);
    // Docs 3 and 4 are both excluded, so the seek has to step over two docs in a row to reach 6.
    EXPECT_EQ(seeker.seek(3), 6u);
    ExclusionScorer<Boxed> prober(vec({1, 3, 4, 6}, 1), vec({3, 4}));
    // A miss on an excluded doc also reports the next doc that remains, and the scorer then stands
    // there, as the score of doc 6 (0.5) shows.
    EXPECT_EQ(prober.seek_exact(4), (SeekExactResult{false, 6}));
    EXPECT_EQ(prober.score(), VectorScorer::score_of(6, 1));
    ExclusionScorer<Boxed> all_out(vec({3, 4}), vec({3, 4}));
    // With every doc excluded, construction itself must run through to kTerminated.
    EXPECT_EQ(all_out.doc(), kTerminated);
}

}  // namespace
}  // namespace wendex
