// Long page cache stress: many operations over several seeds against the model, with a tiny
// cache, blob payloads, frees, paging out, cleaning and a restart.
#include "page_cache_harness.hpp"

namespace kiln {
namespace {

TEST(PageCacheSlowStressTest, ManySeedsLongRuns) {
    for (std::uint64_t seed : {11, 12, 13}) testing::run_model_stress(8000, seed, true);
}

}  // namespace
}  // namespace kiln
