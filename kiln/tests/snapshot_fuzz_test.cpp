// Short mutation fuzz run of the snapshot file reader and the start-up recovery over it.
#include "snapshot_fuzz_support.hpp"

namespace kiln {
namespace {

TEST(SnapshotFuzz, MutatedSnapshotsRecoverOrFailCleanly) { snapshot_fuzz::run(13, 400); }

}  // namespace
}  // namespace kiln
