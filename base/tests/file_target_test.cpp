// create_temp_file: every call gets a new file of its own beside the target, of a fixed-length
// name, and a missing folder is an errno, not a file elsewhere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "base/file_target.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CreateTempFile, EachWriterGetsAFreshFileOfItsOwn) {
    const fs::path dir = fs::temp_directory_path() / ("file-target-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::set<fs::path> made;
    for (int i = 0; i < 20; ++i) {
        auto created = base::create_temp_file(dir, "stem");
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(::write(created->first, "x", 1), 1);
        ::close(created->first);
        const std::string name = created->second.filename().string();
        EXPECT_EQ(name.size(), std::string(".stem-0123456789abcdef.tmp").size()) << name;
        EXPECT_TRUE(name.starts_with(".stem-") && name.ends_with(".tmp")) << name;
        EXPECT_EQ(fs::file_size(created->second), 1u);
        made.insert(created->second);
    }
    EXPECT_EQ(made.size(), 20u);

    auto missing = base::create_temp_file(dir / "missing", "stem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    fs::remove_all(dir);
}

}  // namespace
