// Damaged segment files: bytes of every component flipped, overwritten or cut at random, then
// the segment opened and everything in it walked (terms, postings, positions, seeks, fieldnorms,
// stored documents, fast columns) and searched (term queries with pruning, range queries over
// the column and the term dictionary). Every outcome is a value or an error; nothing may crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/collector/top_score_collector.hpp"
#include "wendex/query/range_query.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/schema/stored_document.hpp"
#include "wendex/tests/damage_util.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// Term queries (scored top-k with pruning, unscored counts) and range queries over the column
// and the term dictionary.
void search(const std::shared_ptr<const SegmentReader>& reader) {
    // The statistics cover just this one segment, so the scores are computed from numbers that may
    // themselves be damaged.
    const SegmentsStatistics statistics({reader});
    const ScoringMode scored = ScoringMode::with_statistics(reader->schema(), statistics);
    for (const char* word : {"w0", "w7", "w39"}) {
        const TermQuery query(Term::from_field_text(Field(0), word), RecordOption::WithFreqs);
        if (auto weight = query.weight(scored); weight) {
            (void)collect_segment(10, **weight, *reader, 0);
            (void)(*weight)->explain(*reader, 3);
        }
        // The unscored weight is built separately without statistics, so counting is tried even
        // when the scored weight could not be made.
        if (auto weight = query.weight(ScoringMode::unscored(reader->schema())); weight) (void)(*weight)->count(*reader);
    }
    const auto n = [](std::uint64_t v) { return Term::from_field_u64(Field(1), v); };
    // One range is half-open, 10 up to but not including 60; the other has no lower bound and
    // includes 99. Together they use all three kinds of bound.
    for (const RangeQuery& range : {RangeQuery(TermBound::included(n(10)), TermBound::excluded(n(60))),
                                    RangeQuery(TermBound::unbounded(), TermBound::included(n(99)))}) {
        // A weight that cannot be built is an accepted outcome, and the next range is still tried.
        if (auto weight = range.weight(ScoringMode::unscored(reader->schema())); weight) {
            (void)(*weight)->for_each(*reader, [](DocId, Score) {});
        }
    }
    // Bounds compare as bytes: "w0" lies below the lower bound "w1", while "w10", "w39" and "w7"
    // lie above it. With no upper bound the scan runs to the end of the field's terms.
    TermRangeWeight terms(Field(0), RangeBound<std::vector<std::uint8_t>>::included({'w', '1'}),
                          RangeBound<std::vector<std::uint8_t>>::unbounded());
    (void)terms.count(*reader);
}

// Walks everything a reader offers; returns normally whatever the bytes were.
void walk(const SegmentReader& reader) {
    for (std::uint32_t field = 0; field < reader.schema().num_fields(); ++field) {
        auto inverted = reader.inverted_index(Field(field));
        // A field that cannot be opened is skipped, so damage to one does not hide the others from
        // the walk.
        if (!inverted) continue;
        std::size_t terms = 0;
        for (auto stream = (*inverted)->terms().stream(); stream.advance() && terms < 500; ++terms) {
            auto postings = (*inverted)->read_postings(stream.term_info(), RecordOption::WithFreqsAndPositions);
            if (!postings) continue;
            std::vector<std::uint32_t> positions;
            std::size_t steps = 0;
            // The step limit ends the loop even when damaged postings go on without reaching
            // kTerminated.
            for (DocId d = postings->doc(); d != kTerminated && steps < 5000; d = postings->advance(), ++steps) {
                positions.clear();
                postings->positions(0, positions);
                (void)postings->freq();
            }
            // A second cursor is needed because the first has already been moved forward by the
            // loop above.
            auto seeking = (*inverted)->read_postings(stream.term_info(), RecordOption::WithFreqs);
            if (!seeking) continue;
            steps = 0;
            // The condition keeps d + 1 below kTerminated. The added stride can still carry the
            // target up to 5 past it, so seeking beyond the end is covered too.
            for (DocId d = seeking->doc(); d < kTerminated - 1 && steps < 5000; ++steps) {
                // The strides cycle from 1 to 7: step 0 seeks d + 1 and step 6 seeks d + 7, which
                // mixes neighbouring documents with short jumps.
                d = seeking->seek(d + 1 + static_cast<DocId>(steps % 7));
            }
            (void)seeking->seek_exact(kTerminated);
        }
        if (auto norms = reader.fieldnorms_reader(Field(field)); norms) {
            for (std::uint32_t doc = 0; doc < norms->num_docs(); ++doc) (void)norms->fieldnorm(doc);
        }
    }
    if (auto store = reader.store_reader(2); store) {
        for (std::uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
            auto bytes = store->document_bytes(doc);
            // Only the reading matters here; the decoded document or its error is thrown away.
            if (bytes) (void)document::de::deserialize_document(bytes->as_slice(), store->store_version());
        }
    }
    const auto& columnar = reader.fast_fields().columnar();
    if (auto columns = columnar.iter_columns(); columns) {
        for (const auto& [name, handle] : *columns) {
            // Columns are opened as u64 whatever they hold; one that cannot be read that way is
            // skipped.
            auto column = handle.open_as_u64();
            if (!column) continue;
            // A damaged row count may be huge: the walk stays within the segment's documents.
            const std::uint32_t rows = std::min(columnar.num_rows(), reader.max_doc() + 8);
            for (std::uint32_t row = 0; row < rows; ++row) {
                const auto range = column->index.value_range(row);
                // A damaged index can claim an enormous range for one row. Rows of 100,000 values
                // or more are not read, which bounds the work and memory of the walk.
                if (range.len() < 100'000) (void)column->values_for_row(row);
            }
        }
    }
}

TEST(SegmentDamage, RandomlyDamagedComponentsNeverCrash) {
    // WENDEX_DAMAGE_SEED picks another run of damage.
    const char* seed = std::getenv("WENDEX_DAMAGE_SEED");
    // Without the variable the seed is 99, so a plain run repeats the same damage. Text that is
    // not a number parses as 0.
    std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 99);
    const Schema schema = testing::damage_schema();
    WendexIndex index = testing::ram_index(schema);
    // The documents draw from the same generator as the damage, so the seed settles both.
    const Segment segment = testing::write_segment(index, testing::damage_docs(rng, 400));
    // The intact segment is walked first, so a failure here points at the walk or the reader and
    // not at damage.
    walk(*testing::open_reader(segment));
    const Directory& inner = index.directory().inner();
    const SegmentComponent components[] = {SegmentComponent::Postings, SegmentComponent::Positions,
                                           SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                                           SegmentComponent::Terms, SegmentComponent::Store};
    std::size_t opened = 0;
    for (int round = 0; round < 3000; ++round) {
        // The 6 must stay equal to the number of components listed above: smaller leaves some
        // undamaged, larger reads past the array.
        const SegmentComponent component = components[rng() % 6];
        const std::string path = segment.relative_path(component);
        // Kept aside so that the end of the round can put the file back.
        const std::vector<std::uint8_t> original = *inner.atomic_read(path);
        std::vector<std::uint8_t> damaged = original;
        testing::damage_bytes(rng, damaged);
        ASSERT_TRUE(inner.atomic_write(path, damaged).has_value());
        // Refusing to open is a valid outcome; only segments that do open are walked and searched.
        if (auto reader = SegmentReader::open(segment); reader) {
            ++opened;
            walk(**reader);
            search(*reader);
        }
        // Restoring the file means that each round has exactly one damaged component, and damage
        // does not pile up.
        ASSERT_TRUE(inner.atomic_write(path, original).has_value());
    }
    // More than a third of the 3000 rounds must get past opening, or the test would mostly
    // exercise the open checks and hardly reach the walk.
    EXPECT_GT(opened, 1000u);
}

}  // namespace
}  // namespace wendex
