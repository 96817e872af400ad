// The scan of the cache policy test at full size: a cache of 64 MiB, a tree of 512 MiB and a
// hot set of 16 MiB.
#include "cache_policy_harness.hpp"

namespace kiln {
namespace {

TEST(CachePolicySlowTest, FullScanOfA512MiBTreeLeavesA16MiBHotSetResident) {
    testing::check_scan_leaves_hot_set_resident(64 << 20, 144'000, 4'640'000);
}

}  // namespace
}  // namespace kiln
