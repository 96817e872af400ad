// AutomatonWeight: the weight of the queries that match the terms of one field accepted by a
// byte automaton (fuzzy: fst::LevenshteinDfa; regex: fst::Regex; term set: fst::FstAutomaton
// over the set's FST). Per segment it streams the field's term dictionary through the
// automaton (subtrees the automaton rejects are never entered), reads the document ids of every
// accepted term and marks them in a bit set over the segment; the scorer walks that bit set and
// scores every document with the boost. No frequencies, positions or BM25 are involved.
//
// With a JSON path prefix (path bytes and the end-of-path byte) only the keys starting with it
// are streamed: lower bound the prefix, upper bound (excluded) its prefix end, none when the
// prefix is all 0xFF bytes.
//
// Postings hold deleted documents too: the scorer yields them, `count` leaves them out.
// A weight is shared read-only by the threads searching segments; its automaton is shared by
// reference count with the query that built it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "wendex/fst/raw/automaton.hpp"
#include "wendex/query/bitset_docset.hpp"
#include "wendex/query/weight.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

// The smallest byte string above every string that starts with `prefix`: trailing 0xFF bytes
// dropped and the last remaining byte increased ("ab" -> "ac", "a\xFF" -> "b"); nothing when
// every byte is 0xFF (or there is none).
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix);

// Stream bounds of the keys starting with `prefix`.
std::pair<fst::Bound, fst::Bound> prefix_bounds(std::span<const std::uint8_t> prefix);

// The documents of every term `stream` yields (at most `limit` terms), read as ids only, as a
// bit set over the segment's max_doc. Damaged dictionary bytes are an InvalidData error.
template <class Streamer>
WendexResult<std::unique_ptr<BitSetDocSet>> docs_of_streamed_terms(const InvertedIndexReader& inverted,
                                                                   Streamer& stream, std::uint32_t max_doc,
                                                                   std::optional<std::uint64_t> limit = std::nullopt) {
    std::vector<std::uint64_t> words((max_doc + 63) / 64, 0);
    for (std::uint64_t terms = 0; !(limit && terms >= *limit) && stream.advance(); ++terms) {
        auto postings = TRY(inverted.read_block_postings(stream.term_info(), RecordOption::Basic));
        while (!postings.docs().empty()) {
            for (DocId d : postings.docs()) {
                if (d < max_doc) words[d / 64] |= std::uint64_t{1} << (d % 64);
            }
            postings.advance();
        }
    }
    if (stream.corrupt()) {
        return base::fail(WendexError(IoError::custom(IoErrorKind::InvalidData, "Damaged term dictionary")));
    }
    return std::make_unique<BitSetDocSet>(std::move(words), max_doc);
}

// An automaton held by reference count, so that streams copy a pointer, not the tables.
template <fst::Automaton A>
class SharedAutomaton {
public:
    using State = typename A::State;
    explicit SharedAutomaton(std::shared_ptr<const A> automaton) : a_(std::move(automaton)) {}
    State start() const { return a_->start(); }
    bool is_match(const State& s) const { return a_->is_match(s); }
    bool can_match(const State& s) const { return a_->can_match(s); }
    State accept(const State& s, std::uint8_t b) const { return a_->accept(s, b); }

private:
    std::shared_ptr<const A> a_;
};

template <fst::Automaton A>
class AutomatonWeight final : public Weight {
public:
    AutomatonWeight(Field field, std::shared_ptr<const A> automaton,
                    std::optional<std::vector<std::uint8_t>> json_path_prefix = std::nullopt)
        : field_(field), automaton_(std::move(automaton)), path_prefix_(std::move(json_path_prefix)) {}

    // A ConstScorer of the boost over the segment's matching documents.
    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override {
        auto docs = TRY(matching_docs(reader));
        return std::unique_ptr<Scorer>(std::make_unique<ConstScorer>(std::move(docs), boost));
    }

    // "AutomatonScorer", 1.0 whatever the boost; InvalidArgument "Document does not exist" for
    // a document the automaton's terms do not hold.
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
        auto docs = TRY(matching_docs(reader));
        if (docs->seek(doc) != doc) return base::fail(WendexError::invalid_argument("Document does not exist"));
        return Explanation("AutomatonScorer", 1.0f);
    }

    WendexResult<std::unique_ptr<BitSetDocSet>> matching_docs(const SegmentReader& reader) const {
        const auto inverted = TRY(reader.inverted_index(field_));
        auto [lower, upper] = path_prefix_ ? prefix_bounds(*path_prefix_) : std::pair{fst::Bound{}, fst::Bound{}};
        auto stream = inverted->terms().stream(std::move(lower), std::move(upper), SharedAutomaton<A>(automaton_));
        return docs_of_streamed_terms(*inverted, stream, reader.max_doc());
    }

    Field field() const { return field_; }
    const std::shared_ptr<const A>& automaton() const { return automaton_; }

private:
    Field field_;
    std::shared_ptr<const A> automaton_;
    std::optional<std::vector<std::uint8_t>> path_prefix_;
};

}  // namespace wendex
