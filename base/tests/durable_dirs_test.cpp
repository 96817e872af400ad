// Durable directory creation: each directory created has its parent synced afterwards, so its
// entry survives a power loss; existing directories sync nothing; obstacles are errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/durable_dirs.hpp"
#include "base/testing/synced_dirs.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::inode_of;
using base::testing::take_synced_dirs;
using base::testing::was_synced;

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("durable-dirs-" + std::to_string(::getpid()));
    TempDir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(DurableDirs, EveryCreatedDirectoryHasItsParentSynced) {
    TempDir tmp;
    take_synced_dirs();
    ASSERT_EQ(base::create_directories_durably(tmp.path / "a" / "b" / "c" / ""), 0);
    const auto synced = take_synced_dirs();
    EXPECT_TRUE(fs::is_directory(tmp.path / "a" / "b" / "c"));
    for (const fs::path& parent : {tmp.path, tmp.path / "a", tmp.path / "a" / "b"})
        EXPECT_TRUE(was_synced(synced, parent)) << parent;

    // Already there: nothing to create, nothing synced.
    EXPECT_EQ(base::create_directories_durably(tmp.path / "a" / "b"), 0);
    EXPECT_EQ(base::create_directory_durably(tmp.path / "a"), 0);
    EXPECT_TRUE(take_synced_dirs().empty());

    ASSERT_EQ(base::create_directory_durably(tmp.path / "a" / "d"), 0);
    EXPECT_EQ(take_synced_dirs(), std::vector<ino_t>{inode_of(tmp.path / "a")});
}

TEST(DurableDirs, APathThroughDotDotCreatesWhatTheSystemWillWalkThrough) {
    TempDir tmp;
    ASSERT_EQ(base::create_directories_durably(tmp.path / "x" / ".." / "y" / "z"), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path / "x"));
    EXPECT_TRUE(fs::is_directory(tmp.path / "y" / "z"));
}

TEST(DurableDirs, ObstaclesAreErrorsAndAMissingParentIsNotCreated) {
    TempDir tmp;
    { std::ofstream(tmp.path / "file") << "x"; }
    EXPECT_EQ(base::create_directories_durably(tmp.path / "file"), ENOTDIR);
    EXPECT_EQ(base::create_directories_durably(tmp.path / "file" / "sub"), ENOTDIR);
    EXPECT_EQ(base::create_directory_durably(tmp.path / "file"), ENOTDIR);

    // A single directory under a parent that is gone (a database directory moved away).
    EXPECT_EQ(base::create_directory_durably(tmp.path / "gone" / "indexes"), ENOENT);
    EXPECT_FALSE(fs::exists(tmp.path / "gone"));
}

}  // namespace
