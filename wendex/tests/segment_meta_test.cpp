// Segment metas and the inventory that tracks live records.
#include <gtest/gtest.h>

#include <thread>

#include "wendex/index/segment_meta.hpp"

namespace wendex {
namespace {

// Checks that segment metas derive their counts, file names and debug text correctly, and that the
// inventory lists a record just as long as some handle refers to it. New metas are made from
// earlier ones by with_max_doc and with_delete_meta, which leave the source unchanged. The
// inventory tests create and drop handles, first step by step and then from several threads, and
// compare list() and live_count() with the handles still held.
SegmentId counting_id() {
    base::Uuid uuid;
    for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i);
    return SegmentId(uuid);
}

TEST(SegmentMetaTest, CountsDeletesAndFileNames) {
    SegmentMetaInventory inventory;
    const SegmentMeta fresh = inventory.new_segment_meta(counting_id(), 0);
    const SegmentMeta written = fresh.with_max_doc(10);
    EXPECT_EQ(written.num_docs(), 10u);
    EXPECT_FALSE(written.delete_opstamp().has_value());
    EXPECT_EQ(written.relative_path(SegmentComponent::Delete), "000102030405060708090a0b0c0d0e0f.0.del");
    EXPECT_EQ(written.list_files(),
              (std::vector<std::string>{"000102030405060708090a0b0c0d0e0f.idx",
                                        "000102030405060708090a0b0c0d0e0f.pos",
                                        "000102030405060708090a0b0c0d0e0f.fast",
                                        "000102030405060708090a0b0c0d0e0f.fieldnorm",
                                        "000102030405060708090a0b0c0d0e0f.term",
                                        "000102030405060708090a0b0c0d0e0f.store",
                                        "000102030405060708090a0b0c0d0e0f.0.del"}));
    // Documents left are max_doc minus deletes, 10 - 3 = 7, and the opstamp 12 moves into the
    // delete file name.
    const SegmentMeta deleted = written.with_delete_meta(3, 12);
    EXPECT_EQ(deleted.num_docs(), 7u);
    EXPECT_EQ(deleted.delete_opstamp(), 12u);
    EXPECT_EQ(deleted.relative_path(SegmentComponent::Delete), "000102030405060708090a0b0c0d0e0f.12.del");
    // Derived from written, not from deleted, so the ten deletes stand alone and 10 - 10 leaves 0.
    const SegmentMeta all_deleted = written.with_delete_meta(10, 20);
    EXPECT_EQ(all_deleted.num_docs(), 0u);
    EXPECT_EQ(deleted.debug(),
              "InnerSegmentMeta { segment_id: Seg(\"00010203\"), max_doc: 10, deletes: "
              "Some(DeleteMeta { num_deleted_docs: 3, opstamp: 12 }) }");
    EXPECT_EQ(written.debug(),
              "InnerSegmentMeta { segment_id: Seg(\"00010203\"), max_doc: 10, deletes: None }");
    EXPECT_EQ(debug_segment_ids({counting_id(), counting_id()}),
              "[Seg(\"00010203\"), Seg(\"00010203\")]");
}

TEST(SegmentMetaInventoryTest, ListsOnlyReferencedRecords) {
    SegmentMetaInventory inventory;
    std::optional<SegmentMeta> a = inventory.new_segment_meta(SegmentId::generate_random(), 1);
    std::optional<SegmentMeta> b = inventory.new_segment_meta(SegmentId::generate_random(), 2);
    // Copying a meta adds a handle to the same record, so the inventory still counts two records,
    // not three.
    std::optional<SegmentMeta> b_clone = *b;
    EXPECT_EQ(inventory.list().size(), 2u);
    a.reset();
    EXPECT_EQ(inventory.live_count(), 1u);
    auto listed = inventory.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].same_record(*b_clone));
    // The listed metas are handles too. Unless they are dropped here, the record would outlive b
    // and b_clone and the final counts would not reach 0.
    listed.clear();
    b.reset();
    EXPECT_EQ(inventory.list().size(), 1u);  // the clone keeps it listed
    b_clone.reset();
    EXPECT_TRUE(inventory.list().empty());
    EXPECT_EQ(inventory.live_count(), 0u);
}

TEST(SegmentMetaInventoryTest, ConcurrentRegistrationAndRelease) {
    SegmentMetaInventory inventory;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                SegmentMeta m = inventory.new_segment_meta(SegmentId::generate_random(), 0);
                // Both metas die at the end of each pass, while other threads may be listing, so
                // registration, listing and release overlap.
                SegmentMeta w = m.with_max_doc(5);
                (void)inventory.list();
            }
        });
    }
    // The threads use inventory by reference, so they must finish before the counts are read and
    // before it goes out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(inventory.live_count(), 0u);
    EXPECT_TRUE(inventory.list().empty());
}

}  // namespace
}  // namespace wendex
