// Merges of damaged inputs: bytes of one input segment's component files flipped, overwritten or
// cut at random, then the segment merged with a healthy one. Every merge ends with a segment or
// an error, never a crash; a merged segment opens and reads back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "wendex/indexer/merger.hpp"
#include "wendex/tests/damage_util.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

TEST(MergerDamage, RandomlyDamagedInputsNeverCrashTheMerge) {
    // WENDEX_DAMAGE_SEED picks another run of damage.
    const char* seed = std::getenv("WENDEX_DAMAGE_SEED");
    // Without the variable the seed is 7, so a plain run repeats the same damage each time. The
    // documents, the deletes and the damage all draw from this one generator, and an added draw
    // anywhere changes everything after it.
    std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 7);
    const Schema schema = testing::damage_schema();
    IndexSettings settings;
    settings.docstore_blocksize = 512;
    WendexIndex index = testing::ram_index(schema, settings);
    const Segment healthy = testing::write_segment(index, testing::damage_docs(rng, 150));
    Segment damaged_input = testing::write_segment(index, testing::damage_docs(rng, 300));
    std::vector<bool> deleted(300, false);
    // The 20 draws may hit the same document twice, so at most 20 of the 300 are deleted.
    for (int k = 0; k < 20; ++k) deleted[rng() % 300] = true;
    const Segment with_deletes = testing::delete_docs(index, damaged_input, deleted);

    // Both inputs must merge while undamaged. Otherwise the failures counted later could not be
    // put down to the damage.
    for (const Segment& input : {damaged_input, with_deletes}) {
        auto merger = IndexMerger::open(schema, {healthy, input}, {std::nullopt, std::nullopt});
        ASSERT_TRUE(merger.has_value());
        const Segment target = index.new_segment();
        auto max_doc = std::move(*merger).write(*SegmentSerializer::for_segment(target), target);
        ASSERT_TRUE(max_doc.has_value()) << max_doc.error().to_string();
    }
    // Files are read and replaced through the inner directory, beneath the index's own one, so the
    // same paths can be overwritten and restored in each round.
    const Directory& inner = index.directory().inner();
    const SegmentComponent components[] = {SegmentComponent::Postings, SegmentComponent::Positions,
                                           SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                                           SegmentComponent::Terms, SegmentComponent::Store};
    std::map<WendexError::Kind, std::size_t> failures;
    std::size_t merged = 0;
    for (int round = 0; round < 600; ++round) {
        // Even rounds use the input without deletes and odd rounds the one with them, 300 rounds
        // each.
        const Segment& input = round % 2 == 0 ? damaged_input : with_deletes;
        const std::string path = input.relative_path(components[rng() % 6]);
        const std::vector<std::uint8_t> original = *inner.atomic_read(path);
        std::vector<std::uint8_t> damaged = original;
        testing::damage_bytes(rng, damaged);
        ASSERT_TRUE(inner.atomic_write(path, damaged).has_value());

        // Damage may be noticed when the inputs are opened or not until their contents are read
        // during the write. Both count as a proper refusal.
        auto merger = IndexMerger::open(schema, {healthy, input}, {std::nullopt, std::nullopt});
        if (!merger) {
            ++failures[merger.error().kind()];
        } else {
            const Segment target = index.new_segment();
            auto serializer = SegmentSerializer::for_segment(target);
            ASSERT_TRUE(serializer.has_value());
            auto max_doc = std::move(*merger).write(std::move(*serializer), target);
            if (!max_doc) {
                ++failures[max_doc.error().kind()];
            } else {
                ++merged;
                // A merge that reports success may have carried damaged values along, but what it
                // wrote must still open as a segment.
                auto reader = SegmentReader::open(target.with_max_doc(*max_doc));
                ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
                // 450 is the 150 healthy documents plus the 300 of the other input. Deletes can
                // only lower the count.
                EXPECT_LE((*reader)->max_doc(), 450u);
            }
        }
        // Puts the original bytes back so that each round has damage in one file only and does not
        // add to that of earlier rounds.
        ASSERT_TRUE(inner.atomic_write(path, original).has_value());
    }
    std::string summary;
    for (const auto& [kind, n] : failures) summary += std::to_string(static_cast<int>(kind)) + ":" + std::to_string(n) + " ";
    std::printf("merged %zu, failures by kind %s\n", merged, summary.c_str());
    // If no round failed, the damage did not reach anything the merge checks, and the run would
    // prove little.
    EXPECT_GT(failures.size(), 0u);
}

}  // namespace
}  // namespace wendex
