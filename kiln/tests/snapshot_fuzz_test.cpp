// Short mutation fuzz run of the snapshot file reader and the database opened over it.
#include "snapshot_fuzz_support.hpp"

namespace kiln {
namespace {

TEST(SnapshotFuzz, TheDatabasesOwnSnapshotOpensIt) {
    EXPECT_TRUE(snapshot_fuzz::fuzz_input(snapshot_fuzz::Fixture::get().snapshot_body));
}

TEST(SnapshotFuzz, MutatedSnapshotsOpenOrFailCleanly) { snapshot_fuzz::run(13, 200); }

}  // namespace
}  // namespace kiln
