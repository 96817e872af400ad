// Log and geometric merge policies' candidates; segment manager moves between registries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "wendex/indexer/merge_policy.hpp"
#include "wendex/indexer/segment_manager.hpp"

namespace wendex {
namespace {

// Alive documents are max_doc minus deleted, so {1000, 500} has 500 alive. Leaving out the second
// value, as in {100}, gives a segment without deletes.
struct Seg {
    std::uint32_t max_doc;
    std::uint32_t deleted = 0;
};

// Gives every segment a fresh random id and tracks it in the caller's inventory, keeping the order
// of segs. Tests therefore identify results by the ids in the returned metas, never by fixed
// values.
std::vector<SegmentMeta> metas_of(SegmentMetaInventory& inventory, const std::vector<Seg>& segs) {
    std::vector<SegmentMeta> out;
    for (const Seg& s : segs) {
        InnerSegmentMeta record{SegmentId::generate_random(), s.max_doc, std::nullopt};
        // A segment without deletes keeps std::nullopt instead of carrying a record with a zero
        // count.
        if (s.deleted) record.deletes = DeleteMeta{s.deleted, 1};
        out.push_back(inventory.track(record));
    }
    return out;
}

TEST(LogMergePolicy, LevelsAndCandidates) {
    struct Case {
        const char* name;
        std::vector<Seg> segments;
        // One entry per expected candidate, holding its number of segments; an empty list means no
        // merge is proposed.
        std::vector<std::size_t> candidate_sizes;
    };
    std::vector<Seg> eight_plus_two(8, Seg{200'000});
    eight_plus_two.push_back({100});
    eight_plus_two.push_back({100});
    // The rows sit on the edges of the defaults checked below. Seven segments are one short of
    // min_num_segments, and 10,000,000 documents is still allowed while 10,000,001 is not. In
    // base-2 logarithms 100,000 and 50,000 are 1 apart, more than the 0.75 level size, while
    // 12,000 and 10,000 are about 0.26 apart. A segment with 10 of 10 deleted has a ratio equal to
    // the 1.0 threshold, and equality must not trigger a merge.
    const std::vector<Case> cases = {
        {"seven small", std::vector<Seg>(7, Seg{100}), {}},
        {"eight small", std::vector<Seg>(8, Seg{100}), {8}},
        {"too large", std::vector<Seg>(8, Seg{10'000'001}), {}},
        {"exactly max", std::vector<Seg>(8, Seg{10'000'000}), {8}},
        {"100k and 50k apart", {{100'000}, {100'000}, {100'000}, {100'000}, {50'000}, {50'000}, {50'000}, {50'000}}, {}},
        {"12k and 10k together", {{12'000}, {12'000}, {12'000}, {12'000}, {10'000}, {10'000}, {10'000}, {10'000}}, {8}},
        {"eight plus two lower", eight_plus_two, {8}},
        {"all deleted ratio 1.0 never fires", {{10, 10}}, {}},
    };
    SegmentMetaInventory inventory;
    const LogMergePolicy policy;
    for (const Case& c : cases) {
        const auto candidates = policy.compute_merge_candidates(metas_of(inventory, c.segments));
        std::vector<std::size_t> sizes;
        for (const auto& candidate : candidates) sizes.push_back(candidate.segment_ids.size());
        EXPECT_EQ(sizes, c.candidate_sizes) << c.name;
    }
    // Pins the defaults that the rows above depend on; changing one means working out those rows
    // again.
    EXPECT_EQ(policy.debug(),
              "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
              "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

// A large max_doc with few alive documents comes first yet sets a low level; later segments
// with more alive documents join it.
TEST(LogMergePolicy, FewAliveInALargeSegmentSetsALowLevel) {
    SegmentMetaInventory inventory;
    // 1,000,000 less 999,000 leaves 1,000 alive. Only seven others follow, so the minimum of eight
    // is reached only if this segment is grouped with them.
    std::vector<Seg> segs{{1'000'000, 999'000}};
    for (int i = 0; i < 7; ++i) segs.push_back({12'000});
    const auto candidates = LogMergePolicy().compute_merge_candidates(metas_of(inventory, segs));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].segment_ids.size(), 8u);
}

TEST(GeometricMergePolicy, Candidates) {
    struct Case {
        const char* name;
        std::vector<Seg> segments;
        std::vector<std::uint32_t> candidate;  // max_doc of each merged segment, largest first
    };
    // A segment is expected to merge when its alive count is below eight times the sum of the
    // smaller ones. For 9000, 700, 100, 1, 1 the sum under 9000 is 802, and 8 * 802 = 6416 leaves
    // it out, whereas 5000 would go in. Next, 700 is below 8 * 102 = 816, so it merges and takes
    // 100 along, although 100 is above 8 * 2 = 16. The 60,000 segment stays out despite 8 * 10,000
    // = 80,000, because it exceeds large_docs.
    const std::vector<Case> cases = {
        {"one segment", {{1}}, {}},
        {"three in the tail", std::vector<Seg>(3, Seg{1}), {}},
        {"four in the tail", std::vector<Seg>(4, Seg{1}), {1, 1, 1, 1}},
        {"a tail that is not due leaves the larger ones", {{100}, {1}, {1}, {1}}, {}},
        {"a due tail goes with the larger ones it outweighs", {{100}, {60}, {2}, {2}, {2}}, {100, 60, 2, 2, 2}},
        {"a due tail alone", {{1000}, {10}, {2}, {2}, {2}}, {10, 2, 2, 2}},
        {"eight times the smaller ones stays", {{800}, {100}}, {}},
        {"less than eight times merges", {{799}, {100}}, {799, 100}},
        {"the largest outweighed segment decides", {{9000}, {700}, {100}, {1}, {1}}, {700, 100, 1, 1}},
        {"and takes every smaller one", {{5000}, {700}, {100}, {1}, {1}}, {5000, 700, 100, 1, 1}},
        {"alive documents count, not deleted ones", {{1000, 500}, {100}}, {1000, 100}},
        {"below large_docs only", {{60'000}, {5'000}, {5'000}}, {5'000, 5'000}},
        {"seven large ones", std::vector<Seg>(7, Seg{60'000}), {}},
        {"eight large ones in one level", std::vector<Seg>(8, Seg{60'000}), std::vector<std::uint32_t>(8, 60'000)},
        {"too large", std::vector<Seg>(8, Seg{10'000'001}), {}},
        {"exactly max", std::vector<Seg>(8, Seg{10'000'000}), std::vector<std::uint32_t>(8, 10'000'000)},
    };
    SegmentMetaInventory inventory;
    const GeometricMergePolicy policy;
    for (const Case& c : cases) {
        const auto metas = metas_of(inventory, c.segments);
        // Ids are random, so they are mapped back to sizes for comparison. The at() lookup below
        // throws if a candidate names a segment that was not passed in.
        std::map<SegmentId, std::uint32_t> max_doc;
        for (const SegmentMeta& m : metas) max_doc[m.id()] = m.max_doc();
        const auto candidates = policy.compute_merge_candidates(metas);
        std::vector<std::uint32_t> merged;
        if (!c.candidate.empty()) {
            // Must stop the test here, since candidates[0] is read next.
            ASSERT_EQ(candidates.size(), 1u) << c.name;
            for (const SegmentId& id : candidates[0].segment_ids) merged.push_back(max_doc.at(id));
        } else {
            EXPECT_TRUE(candidates.empty()) << c.name;
        }
        // The comparison includes order, so the policy has to list the largest segment first; ties
        // between equal sizes are not distinguished.
        EXPECT_EQ(merged, c.candidate) << c.name;
    }
    EXPECT_EQ(policy.debug(),
              "GeometricMergePolicy { tail_docs: 64, tail_segments: 4, size_ratio: 8, large_docs: 50000, "
              "max_docs_before_merge: 10000000 }");
}

// A stream of segments of `docs` documents each, every merge applied as soon as it is proposed:
// counts the segments after every commit and the documents every merge rewrites.
struct StreamOutcome {
    // Sampled once merging has settled after a commit, so the higher count just before a merge is
    // not seen.
    std::size_t most_segments = 0;
    std::size_t final_segments = 0;
    // A document counts again in every merge it passes through, so dividing by the number of
    // documents gives the average rewrites per document.
    std::uint64_t rewritten = 0;
    std::size_t merges = 0;
};

StreamOutcome segment_stream(const MergePolicy& policy, int commits, std::uint32_t docs = 1) {
    SegmentMetaInventory inventory;
    std::vector<SegmentMeta> segments;
    StreamOutcome out;
    for (int i = 0; i < commits; ++i) {
        segments.push_back(metas_of(inventory, {{docs}})[0]);
        // Asks again after applying merges, because a merged segment can make another merge due.
        // The loop ends only when the policy proposes nothing.
        while (true) {
            const auto candidates = policy.compute_merge_candidates(segments);
            if (candidates.empty()) break;
            for (const MergeCandidate& candidate : candidates) {
                std::uint32_t merged = 0;
                for (const SegmentId& id : candidate.segment_ids) {
                    // Relies on every id still being present, so candidates from one call must not
                    // share segments.
                    auto it = std::find_if(segments.begin(), segments.end(),
                                           [&](const SegmentMeta& m) { return m.id() == id; });
                    // The count is read before erase, which invalidates the iterator.
                    merged += it->num_docs();
                    segments.erase(it);
                }
                out.rewritten += merged;
                ++out.merges;
                // The result goes to the end under a new id, so the policy receives segments that
                // are not sorted by size.
                segments.push_back(metas_of(inventory, {{merged}})[0]);
            }
        }
        out.most_segments = std::max(out.most_segments, segments.size());
    }
    out.final_segments = segments.size();
    return out;
}

// 10,000 one-document commits: the geometric policy never leaves more than eight segments,
// merges at most once every three commits and rewrites each document at most 25 times; the log
// policy (all small segments in one level) rewrites the growing segment every eight commits,
// over 300 times each document. Large segments (a bulk load's) are not rewritten at every flush:
// thirty of 30,000 documents are rewritten less than twice each.
TEST(GeometricMergePolicy, AStreamOfOneDocumentSegmentsStaysSmallAndCheap) {
    const StreamOutcome geometric = segment_stream(GeometricMergePolicy(), 10'000);
    EXPECT_LE(geometric.most_segments, 8u);
    EXPECT_LE(geometric.final_segments, 4u);
    EXPECT_LE(geometric.merges, 10'000u / 3);
    EXPECT_LE(geometric.rewritten, 25u * 10'000u);
    // The whole stream holds 10,000 documents, no more than the log policy's min_layer_size.
    const StreamOutcome log = segment_stream(LogMergePolicy(), 10'000);
    EXPECT_GT(log.rewritten, 300u * 10'000u);
    // Two segments of 30,000 make 60,000, above large_docs, and such segments wait until eight
    // share a level. The bound is 2 * 900,000 = 1,800,000 documents.
    const StreamOutcome bulk = segment_stream(GeometricMergePolicy(), 30, 30'000);
    EXPECT_LE(bulk.rewritten, 2u * 30u * 30'000u);
}

TEST(SegmentManager, MergesNeedOneRegistry) {
    SegmentMetaInventory inventory;
    DeleteQueue queue;
    // The first segment has one document alive and the second none, which matters for
    // drop_empty_committed below.
    const auto committed = metas_of(inventory, {{4, 3}, {4, 4}});
    SegmentManager manager(committed, queue.cursor());
    const auto fresh = metas_of(inventory, {{5}});
    manager.add_segment(SegmentEntry{fresh[0], queue.cursor(), std::nullopt});

    // The ids are passed in reverse of the committed order to show that the result follows the
    // request.
    auto in_order = manager.start_merge({committed[1].id(), committed[0].id()});
    ASSERT_TRUE(in_order.has_value());
    EXPECT_EQ((*in_order)[0].meta.id(), committed[1].id());
    auto mixed = manager.start_merge({committed[0].id(), fresh[0].id()});
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error().to_string(),
              "An invalid argument was passed: 'Merge operation sent for segments that are not all uncommitted or "
              "committed.'");
    // All three segments are still listed, so the successful start_merge above took nothing out of
    // the registry.
    const MergeableMetas metas = manager.mergeable_metas({});
    EXPECT_EQ(metas.committed.size() + metas.uncommitted.size(), 3u);

    manager.drop_empty_committed();  // 4 of 4 deleted goes, 3 of 4 stays
    ASSERT_EQ(manager.committed_metas().size(), 1u);
    EXPECT_EQ(manager.committed_metas()[0].id(), committed[0].id());

    manager.clear();
    // The id was valid until clear(), so ending a merge that was overtaken by a clear has to
    // return an error.
    auto ended = manager.end_merge({committed[0].id()}, std::nullopt);
    ASSERT_FALSE(ended.has_value());
    EXPECT_NE(ended.error().to_string().find("could not be found in the SegmentManager"), std::string::npos);
}

}  // namespace
}  // namespace wendex
