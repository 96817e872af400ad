// The writer's end-to-end scenario, in a size given by the caller: a seeded Zipf corpus (some
// documents repeat one word 50-300 times) added by several producer threads through a writer
// with few workers and a small budget (many segments, merges planned by the log policy), with
// deletes and delete-then-re-add between phases, commits after every phase, a merge of
// everything, and a reopen. Checked against a model of the live documents: stored documents,
// the postings (documents and term frequencies) of sampled words, and term queries at k = 10
// and 1000 (term, OR of two and three words, boosted OR, AND, OR with a must-not) against a
// BM25 reference computed from the raw text of the segments' documents (bm25_reference.hpp) and
// against an exhaustive scoring of every alive matching document.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "wendex/indexer/tests/bm25_reference.hpp"
#include "wendex/indexer/tests/writer_test_util.hpp"
#include "wendex/query/boolean_query/boolean_query.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/reader/index_reader.hpp"

namespace wendex::testing {

struct EndToEndSize {
    int producers = 4;
    int phases = 4;
    int docs_per_producer_phase = 250;
    int vocabulary = 2000;
    int sampled_terms = 100;
    int queries = 60;
    std::uint64_t budget = 8'000'000;
    std::uint32_t min_layer_size = 50;
};

inline std::string word(int rank) { return "w" + std::to_string(rank); }

class Corpus {
public:
    explicit Corpus(const EndToEndSize& size) : size_(size), rng_(20261213) {
        double total = 0;
        for (int r = 1; r <= size.vocabulary; ++r) total += 1.0 / r;
        double acc = 0;
        for (int r = 1; r <= size.vocabulary; ++r) cdf_.push_back(acc += 1.0 / r / total);
    }
    // A body from a generator seeded by the document number (producers build bodies in parallel).
    std::string body(std::uint64_t seed) const {
        std::mt19937_64 rng(seed * 7919 + 17);
        std::uniform_real_distribution<double> u(0, 1);
        std::ostringstream out;
        const int length = 5 + static_cast<int>(rng() % 40);
        for (int i = 0; i < length; ++i) out << word(rank(u(rng))) << ' ';
        if (rng() % 50 == 0) {
            const std::string repeated = word(rank(u(rng)));
            const int times = 50 + static_cast<int>(rng() % 251);
            for (int i = 0; i < times; ++i) out << repeated << ' ';
        }
        return out.str();
    }
    int rank(double p) const {
        return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), p) - cdf_.begin()) + 1;
    }
    std::mt19937_64& rng() { return rng_; }

private:
    EndToEndSize size_;
    std::mt19937_64 rng_;
    std::vector<double> cdf_;
};

inline std::map<std::string, int> word_counts(const std::string& body) {
    std::map<std::string, int> counts;
    std::istringstream in(body);
    for (std::string w; in >> w;) ++counts[w];
    return counts;
}

// Checks stored documents, postings and queries of the committed index against the model; `added`
// holds every (id, body) ever added, of which the segments' deleted documents are some.
inline void check_index(const WendexIndex& index, const std::map<std::string, std::string>& model,
                        const std::set<std::pair<std::string, std::string>>& added, const EndToEndSize& size,
                        Corpus& corpus) {
    const WriterFields f;
    const auto live = live_documents(index);
    ASSERT_EQ(live.size(), model.size());
    for (const auto& [id, value] : live) {
        auto it = model.find(id);
        ASSERT_NE(it, model.end()) << id;
        EXPECT_EQ(value.first, it->second) << id;
    }

    auto searcher_result = Searcher::open(index);
    ASSERT_TRUE(searcher_result.has_value());
    const auto& searcher = *searcher_result;
    // Stored id of every alive document address.
    std::map<DocAddress, std::string> ids;
    for (std::uint32_t s = 0; s < searcher->segment_readers().size(); ++s) {
        const auto& reader = *searcher->segment_readers()[s];
        for (DocId d = 0; d < reader.max_doc(); ++d) {
            if (reader.alive_bitset() && !reader.alive_bitset()->is_alive(d)) continue;
            auto doc = searcher->doc({s, d});
            ASSERT_TRUE(doc.has_value());
            ids[{s, d}] = std::string(doc->entry(0).second.as_str());
        }
    }

    // The reference over every document the segments hold, deleted ones included.
    std::vector<ReferenceDoc> physical;
    std::vector<std::uint64_t> segment_tokens;
    for (std::uint32_t s = 0; s < searcher->segment_readers().size(); ++s) {
        const auto& reader = *searcher->segment_readers()[s];
        auto inverted = reader.inverted_index(f.body);
        ASSERT_TRUE(inverted.has_value());
        segment_tokens.push_back((*inverted)->total_num_tokens());
        for (DocId d = 0; d < reader.max_doc(); ++d) {
            auto doc = searcher->doc({s, d});
            ASSERT_TRUE(doc.has_value());
            const std::string id(doc->entry(0).second.as_str()), body(doc->entry(1).second.as_str());
            ASSERT_TRUE(added.contains({id, body})) << id;
            physical.push_back(reference_doc({s, d}, !reader.alive_bitset() || reader.alive_bitset()->is_alive(d), body));
        }
    }
    const Bm25Reference reference(std::move(physical), segment_tokens);

    // word -> id -> term frequency, from the model.
    std::map<std::string, std::map<std::string, int>> model_postings;
    for (const auto& [id, body] : model) {
        for (const auto& [w, count] : word_counts(body)) model_postings[w][id] = count;
    }
    std::uniform_int_distribution<int> pick(1, size.vocabulary);
    for (int t = 0; t < size.sampled_terms; ++t) {
        const std::string w = word(t < 20 ? t + 1 : pick(corpus.rng()));
        const std::map<std::string, int> expected =
            model_postings.contains(w) ? model_postings.at(w) : std::map<std::string, int>{};
        std::map<std::string, int> found;
        const Term term = Term::from_field_text(f.body, w);
        for (std::uint32_t s = 0; s < searcher->segment_readers().size(); ++s) {
            const auto& reader = *searcher->segment_readers()[s];
            auto inverted = reader.inverted_index(f.body);
            ASSERT_TRUE(inverted.has_value());
            auto info = (*inverted)->term_info(term.value_bytes());
            if (!info) continue;
            auto postings = (*inverted)->read_postings(*info, RecordOption::WithFreqs);
            ASSERT_TRUE(postings.has_value());
            for (DocId d = postings->doc(); d != kTerminated; d = postings->advance()) {
                if (reader.alive_bitset() && !reader.alive_bitset()->is_alive(d)) continue;
                found[ids.at({s, d})] = static_cast<int>(postings->freq());
            }
        }
        EXPECT_EQ(found, expected) << w;
    }

    const auto term_query = [&](const std::string& w) {
        return std::make_unique<TermQuery>(Term::from_field_text(f.body, w), RecordOption::WithFreqs);
    };
    for (int q = 0; q < size.queries; ++q) {
        const std::string w = word(q < 10 ? q + 1 : pick(corpus.rng()));
        const std::string w2 = word(pick(corpus.rng()) % 50 + 1), w3 = word(pick(corpus.rng()));
        // Kinds in turn: term, OR of two and three words, boosted OR, AND, OR with a must-not.
        std::unique_ptr<SearchQuery> built;
        std::vector<BooleanQuery::Clause> clauses;
        using RClause = ReferenceQuery::Clause;
        ReferenceQuery expected_query;
        switch (q % 6) {
            case 0: expected_query.clauses = {RClause{w}}; break;
            case 1: expected_query.clauses = {RClause{w}, RClause{w2}}; break;
            case 2: expected_query.clauses = {RClause{w}, RClause{w2}, RClause{w3}}; break;
            case 3: expected_query.clauses = {RClause{w, 2.5f}, RClause{w3}}; break;
            case 4: expected_query.clauses = {RClause{w, 1.0f, true}, RClause{w2, 1.0f, true}}; break;
            case 5: expected_query.clauses = {RClause{w}, RClause{w3}, RClause{w2, 1.0f, false, true}}; break;
        }
        switch (q % 6) {
            case 0: built = term_query(w); break;
            case 1:
                clauses.emplace_back(Occurrence::Should, term_query(w));
                clauses.emplace_back(Occurrence::Should, term_query(w2));
                break;
            case 2:
                for (const auto& x : {w, w2, w3}) clauses.emplace_back(Occurrence::Should, term_query(x));
                break;
            case 3:
                clauses.emplace_back(Occurrence::Should, std::make_unique<BoostQuery>(term_query(w), 2.5f));
                clauses.emplace_back(Occurrence::Should, term_query(w3));
                break;
            case 4:
                clauses.emplace_back(Occurrence::Must, term_query(w));
                clauses.emplace_back(Occurrence::Must, term_query(w2));
                break;
            case 5:
                clauses.emplace_back(Occurrence::Should, term_query(w));
                clauses.emplace_back(Occurrence::Should, term_query(w3));
                clauses.emplace_back(Occurrence::MustNot, term_query(w2));
                break;
        }
        if (!built) built = std::make_unique<BooleanQuery>(std::move(clauses));
        const SearchQuery& query = *built;
        auto weight = query.weight(ScoringMode::with_statistics(searcher->schema(), searcher->statistics()));
        ASSERT_TRUE(weight.has_value());
        std::vector<ScoredKey<DocAddress>> all;
        for (std::uint32_t s = 0; s < searcher->segment_readers().size(); ++s) {
            const auto& reader = *searcher->segment_readers()[s];
            ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, Score score) {
                if (!reader.alive_bitset() || reader.alive_bitset()->is_alive(d)) all.push_back({score, {s, d}});
            }).has_value());
        }
        std::sort(all.begin(), all.end(), better_first<DocAddress>);
        const std::vector<ScoredKey<DocAddress>> expected = reference.ranked(expected_query);
        std::map<DocAddress, Score> expected_score;
        for (const auto& hit : expected) expected_score[hit.key] = hit.score;
        std::uint64_t counted = 0;
        for (const auto& reader : searcher->segment_readers()) {
            auto c = (*weight)->count(*reader);
            ASSERT_TRUE(c.has_value());
            counted += *c;
        }
        ASSERT_EQ(counted, expected.size()) << query.debug();
        ASSERT_EQ(all.size(), expected.size()) << query.debug();
        for (std::size_t k : {std::size_t{10}, std::size_t{1000}}) {
            auto top = searcher->top_docs(query, k);
            ASSERT_TRUE(top.has_value());
            const std::size_t n = std::min(k, all.size());
            ASSERT_EQ(top->size(), n) << query.debug();
            // The reference: same scores rank by rank, and each returned document scored as the
            // reference scores it (documents tied at the k-th place may differ). Single terms are
            // computed in the same order and agree exactly; sums may add in another order.
            const float tolerance = q % 6 == 0 ? 0.0f : 1e-6f;
            for (std::size_t i = 0; i < n; ++i) {
                const auto it = expected_score.find((*top)[i].key);
                ASSERT_NE(it, expected_score.end()) << query.debug() << " rank " << i;
                EXPECT_NEAR((*top)[i].score, expected[i].score, tolerance * expected[i].score) << query.debug() << " rank " << i;
                EXPECT_NEAR((*top)[i].score, it->second, tolerance * it->second) << query.debug() << " rank " << i;
            }
            // Unions summed through the pruning loop and through the plain union may add their
            // terms in another order: the last bit of a float sum may differ there.
            for (std::size_t i = 0; i < n; ++i) {
                if (q % 6 == 0) {
                    EXPECT_EQ((*top)[i].score, all[i].score) << query.debug() << " rank " << i;
                } else {
                    EXPECT_NEAR((*top)[i].score, all[i].score, 1e-5f * all[i].score) << query.debug() << " rank " << i;
                }
            }
        }
    }
}

inline void run_end_to_end(const EndToEndSize& size) {
    auto directory = std::make_unique<RamDirectory>();
    auto shared = directory->box_clone();
    WendexIndex index = writer_index(std::move(directory));
    auto policy = std::make_shared<LogMergePolicy>();
    policy->min_layer_size = size.min_layer_size;
    policy->min_num_segments = 4;
    auto writer = make_writer(index, 2, policy, size.budget);
    Corpus corpus(size);
    const WriterFields f;
    std::map<std::string, std::string> model;
    std::set<std::pair<std::string, std::string>> added_ever;
    std::uint64_t next_doc = 0;
    for (int phase = 0; phase < size.phases; ++phase) {
        std::vector<std::thread> producers;
        std::vector<std::vector<std::pair<std::string, std::string>>> added(size.producers);
        for (int p = 0; p < size.producers; ++p) {
            const std::uint64_t first = next_doc + static_cast<std::uint64_t>(p) * size.docs_per_producer_phase;
            producers.emplace_back([&, p, first] {
                for (int i = 0; i < size.docs_per_producer_phase; ++i) {
                    const std::string id = "d" + std::to_string(first + i);
                    std::string body = corpus.body(first + i);
                    if (writer->add_document(writer_doc(id, body, first + i)).has_value()) {
                        added[p].emplace_back(id, std::move(body));
                    }
                }
            });
        }
        for (auto& t : producers) t.join();
        next_doc += static_cast<std::uint64_t>(size.producers) * size.docs_per_producer_phase;
        for (auto& list : added) {
            for (auto& [id, body] : list) {
                added_ever.emplace(id, body);
                model[id] = std::move(body);
            }
        }
        // Deletes and delete-then-re-add of documents of earlier phases.
        std::vector<std::string> ids;
        for (const auto& [id, body] : model) ids.push_back(id);
        std::shuffle(ids.begin(), ids.end(), corpus.rng());
        const std::size_t changes = ids.size() / 20;
        for (std::size_t i = 0; i < changes && i < ids.size(); ++i) {
            ASSERT_TRUE(writer->delete_term(Term::from_field_text(f.id, ids[i])).has_value());
            if (i % 2 == 0) {
                const std::string body = corpus.body(1'000'000 + next_doc + i);
                ASSERT_TRUE(writer->add_document(writer_doc(ids[i], body)).has_value());
                added_ever.emplace(ids[i], body);
                model[ids[i]] = body;
            } else {
                model.erase(ids[i]);
            }
        }
        auto committed = writer->commit();
        ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    }
    writer->wait_merging_threads();
    check_index(index, model, added_ever, size, corpus);

    // Merge everything that is committed, then reopen.
    std::vector<SegmentId> all;
    {
        const auto metas = index.load_metas();
        for (const auto& meta : metas->segments) all.push_back(meta.id());
    }
    if (all.size() > 1) {
        auto merged = writer->merge(all).wait();
        ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    }
    writer->wait_merging_threads();
    ASSERT_TRUE(writer->commit().has_value());
    EXPECT_EQ(index.load_metas()->segments.size(), 1u);
    writer.reset();
    auto reopened = WendexIndex::open_or_create(std::move(shared), writer_schema(), IndexSettings{});
    ASSERT_TRUE(reopened.has_value());
    check_index(*reopened, model, added_ever, size, corpus);
}

}  // namespace wendex::testing
