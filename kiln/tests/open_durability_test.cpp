// Durability of the files an open creates: a new data file's directory entry is synced, whether
// the open also writes the conf (a new database) or finds one already there.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/synced_dirs.hpp"
#include "kiln/config.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::ScratchDir;

TEST(OpenDurabilityTest, ANewDataFileIsSyncedIntoItsDirectory) {
    for (const bool conf_there : {false, true}) {
        SCOPED_TRACE(conf_there ? "conf already there" : "new database");
        ScratchDir dir;
        Config config;
        config.path(dir.path());
        if (conf_there) {
            ASSERT_TRUE(open_running_config(config).has_value());
            std::filesystem::remove(dir.path() / "db");
        }
        base::testing::take_synced_dirs();
        auto running = open_running_config(config);
        ASSERT_TRUE(running.has_value()) << running.error().to_string();
        ASSERT_TRUE(std::filesystem::exists(dir.path() / "db"));
        EXPECT_TRUE(base::testing::was_synced(base::testing::take_synced_dirs(), dir.path()));
    }
}

TEST(OpenDurabilityTest, AnExistingDataFileIsOpenedWithoutADirectorySync) {
    ScratchDir dir;
    Config config;
    config.path(dir.path());
    ASSERT_TRUE(open_running_config(config).has_value());
    base::testing::take_synced_dirs();
    ASSERT_TRUE(open_running_config(config).has_value());
    EXPECT_FALSE(base::testing::was_synced(base::testing::take_synced_dirs(), dir.path()));
}

}  // namespace
}  // namespace kiln
