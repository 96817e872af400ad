// Memory of a closed database: once the last database of the process is gone, the arena gives
// its regions back at the close itself.
#include <gtest/gtest.h>

#include "arena.hpp"
#include "db_harness.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

TEST(CloseMemoryTest, TheLastCloseGivesTheArenaRegionsBackAtOnce) {
    ScratchDir dir;
    {
        Db db = open_db(db_config(dir.path()));
        const Tree& t = db.default_tree();
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(t.insert(fmt::format("key{:06}", i), std::string(40, 'v')).has_value());
        ASSERT_GT(arena::testing::regions_held(), 0u);
    }
    EXPECT_EQ(arena::testing::live_blocks(), 0);
    EXPECT_EQ(arena::testing::regions_held(), 0u);
}

}  // namespace
}  // namespace kiln
