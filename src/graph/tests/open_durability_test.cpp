// Durability of what an open creates: the directories of a new database have their entries
// synced in their parents, so a commit acknowledged right after the open survives a power loss.
#include <gtest/gtest.h>

#include "base/testing/synced_dirs.hpp"
#include "open_test_support.hpp"

namespace vetchdb {
namespace {

using namespace open_testing;

TEST(OpenDurability, TheDirectoriesOfANewDatabaseAreSyncedIntoTheirParents) {
    TempDir tmp;
    const fs::path dir = tmp.path / "data" / "db";
    base::testing::take_synced_dirs();
    {
        auto graph = open_dir(dir);
        ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    }
    const auto synced = base::testing::take_synced_dirs();
    // tmp holds "data", "data" holds "db", "db" holds "indexes", "blobs", "conf", "db" and the log.
    for (const fs::path& parent : {tmp.path, tmp.path / "data", dir})
        EXPECT_TRUE(base::testing::was_synced(synced, parent)) << parent;
}

}  // namespace
}  // namespace vetchdb
